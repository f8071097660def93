// An audio client that behaves like the system's audio stack, only through requests: it finds
// the filters through their KSCATEGORY_AUDIO interfaces, opens them, asks for a format
// intersection, creates pins with a KSDATAFORMAT and a WAVEFORMATEXTENSIBLE, steps their states,
// submits buffers, reads positions, and gets and sets properties.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/ks_property.h"
#include "platform/sim_io.h"

namespace host {

// ---- Records as the audio stack builds them ------------------------------------------------

// KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE (104 bytes): PCM, or IEEE float when
// floating; validBits 0 means the container's bits; the channel mask the usual one for the
// count.
std::vector<UCHAR> WaveFormat(ULONG rate, ULONG containerBits, ULONG channels, ULONG validBits = 0,
                              bool floating = false);
// A KSDATARANGE_AUDIO (88 bytes) as a client offers it for an intersection.
std::vector<UCHAR> AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate);
// The name a pin is created with on a filter handle: the pin class text, a backslash, the
// connect record (standard interface and medium, normal priority) and the format.
std::vector<UCHAR> PinCreateName(ULONG pinId, const std::vector<UCHAR>& format);

// ---- Buffers --------------------------------------------------------------------------------

// A buffer submitted on a pin, in flight until the driver completes its request. It owns the
// stream header and the data the request points at, so it must outlive the request: destroying
// one still pending is a verifier failure (the header and data are then left allocated on
// purpose, since the driver may still write them).
class PendingBuffer {
public:
    ~PendingBuffer();
    PendingBuffer(const PendingBuffer&) = delete;
    PendingBuffer& operator=(const PendingBuffer&) = delete;

    // The status the request was sent with: STATUS_PENDING while the driver holds it, or the
    // final one when it completed (or was refused) at once.
    NTSTATUS SendStatus() const { return sendStatus_; }
    bool Done() const;
    // STATUS_PENDING until done.
    NTSTATUS Status() const;
    // Blocks until done (a machine on the real clock); see sim::WaitForRequest.
    NTSTATUS Wait();
    // After completion: the bytes the driver filled (a read) or the bytes played (a write).
    ULONG DataUsed() const { return storage_->header.DataUsed; }
    // The buffer itself; for a read, its first DataUsed() bytes are the recording.
    const std::vector<UCHAR>& Data() const { return storage_->data; }

private:
    friend class AudioPin;
    // What the request points at, in a block of its own so it can outlive this object.
    struct Storage {
        KSSTREAM_HEADER header{};
        std::vector<UCHAR> data;
    };
    PendingBuffer() : storage_(new Storage()) {}

    std::unique_ptr<Storage> storage_;
    sim::IoRequest* request_ = nullptr;
    NTSTATUS sendStatus_ = STATUS_PENDING;
};

// ---- Pins and filters -----------------------------------------------------------------------

// An open pin handle. Closing it (the destructor) lets the driver stop and close the pin once its
// requests are done; buffers in flight are cancelled by the handle's cleanup.
class AudioPin {
public:
    ~AudioPin();
    AudioPin(const AudioPin&) = delete;
    AudioPin& operator=(const AudioPin&) = delete;

    PFILE_OBJECT Handle() const { return file_; }

    // KSPROPERTY_CONNECTION_STATE set, one state at a time as the audio stack steps
    // (STOP, ACQUIRE, PAUSE, RUN and back), stopping at the first refusal.
    NTSTATUS SetState(KSSTATE state);
    // KSPROPERTY_CONNECTION_STATE get.
    NTSTATUS GetState(KSSTATE* state);
    // KSPROPERTY_CONNECTION_DATAFORMAT set.
    NTSTATUS SetFormat(const std::vector<UCHAR>& format);
    // KSPROPERTY_AUDIO_POSITION get.
    NTSTATUS GetPosition(KSAUDIO_POSITION* position);
    // KSPROPERTY_CONNECTION_ALLOCATORFRAMING get.
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing);

    // IOCTL_KS_WRITE_STREAM with one header: the bytes to play.
    std::unique_ptr<PendingBuffer> Write(const std::vector<UCHAR>& bytes);
    // IOCTL_KS_READ_STREAM with one header: room for `bytes` bytes of recording, filled with
    // `fill` first so that what the driver did not write shows.
    std::unique_ptr<PendingBuffer> Read(ULONG bytes, UCHAR fill = 0xEE);

    // A property request to the pin: a KSPROPERTY (or, with a node, a KSNODEPROPERTY with
    // KSPROPERTY_TYPE_TOPOLOGY), the instance bytes after it, and a value buffer of valueSize
    // bytes starting with `value`.
    PropertyResult Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                            ULONG valueSize, const std::vector<UCHAR>& value = {}, ULONG node = (ULONG)-1);

private:
    friend class AudioFilter;
    explicit AudioPin(PFILE_OBJECT file) : file_(file) {}
    NTSTATUS SetStateOnce(KSSTATE state);
    std::unique_ptr<PendingBuffer> Submit(ULONG code, std::unique_ptr<PendingBuffer> buffer);

    PFILE_OBJECT file_;
    KSSTATE state_ = KSSTATE_STOP;  // what the client last set successfully
};

// An open filter handle.
class AudioFilter {
public:
    ~AudioFilter();
    AudioFilter(const AudioFilter&) = delete;
    AudioFilter& operator=(const AudioFilter&) = delete;

    PFILE_OBJECT Handle() const { return file_; }

    // Creates a pin with the format (see WaveFormat), as the public pin-creation helper does.
    NTSTATUS CreatePin(ULONG pinId, const std::vector<UCHAR>& format, std::unique_ptr<AudioPin>* pin,
                       ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
    // The same with a name the caller built byte by byte (tests of the name's layout).
    NTSTATUS CreatePinWithName(const std::vector<UCHAR>& name, std::unique_ptr<AudioPin>* pin,
                               ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

    // KSPROPERTY_PIN_DATAINTERSECTION with one client range: the format the filter proposes.
    NTSTATUS Intersect(ULONG pinId, const std::vector<UCHAR>& range, std::vector<UCHAR>* format);
    // KSPROPERTY_PIN_CTYPES.
    NTSTATUS PinCount(ULONG* count);

    // Node volume (1/65536 dB) and mute of one channel (-1: all, on a set).
    NTSTATUS GetVolume(ULONG node, LONG channel, LONG* level);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG level);
    NTSTATUS GetMute(ULONG node, LONG channel, bool* mute);
    NTSTATUS SetMute(ULONG node, LONG channel, bool mute);

    // A property request to the filter (see AudioPin::Property).
    PropertyResult Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                            ULONG valueSize, const std::vector<UCHAR>& value = {}, ULONG node = (ULONG)-1);

private:
    friend class AudioClient;
    explicit AudioFilter(PFILE_OBJECT file) : file_(file) {}

    PFILE_OBJECT file_;
};

// The client of one device: its physical device (where the interfaces are registered) and the
// top of its stack (where requests go).
class AudioClient {
public:
    AudioClient(PDEVICE_OBJECT topOfStack, PDEVICE_OBJECT physicalDevice);

    // Reference strings of the device's enabled KSCATEGORY_AUDIO interfaces, in registration
    // order: the subdevices a client can open.
    std::vector<std::u16string> Subdevices() const;
    // Opens the filter behind the enabled interface with that reference string (compared without
    // regard to case); STATUS_OBJECT_NAME_NOT_FOUND when the device has no such interface.
    NTSTATUS OpenFilter(const std::u16string& name, std::unique_ptr<AudioFilter>* filter,
                        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

private:
    PDEVICE_OBJECT top_;
    PDEVICE_OBJECT physicalDevice_;
};

// A property request sent on any kernel-streaming handle.
PropertyResult SendProperty(PFILE_OBJECT file, const std::vector<UCHAR>& request, ULONG valueSize,
                            const std::vector<UCHAR>& value = {});

}  // namespace host
