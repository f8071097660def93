// The control application's library: opens the driver's control interface and sends the
// device-control requests, decoding the replies into records.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/io_manager.h"
#include "platform/ks.h"

namespace host {

// What the driver information request answers.
struct DriverInfo {
    ULONG versionMajor, versionMinor, versionRelease, versionBuild;
    bool restartRequired;   // a stored change waits for a restart or reload
    ULONG numCables;        // in effect since the driver loaded
    ULONG openStreamCount;  // wave streams on all cables
    ULONG openHandleCount;  // handles open on the device, control handles included
};

// The six format limits, set and reported together.
struct CableFormatLimits {
    ULONG minSampleRate, maxSampleRate;  // Hz
    ULONG minBitsPerSample, maxBitsPerSample;
    ULONG minChannels, maxChannels;
};

// What the cable information request answers: the cable's live values.
struct CableInfo {
    bool volumeControl;
    ULONG msPerInterrupt;
    ULONG maxInstances;  // in effect since the cable started
    CableFormatLimits limits;
    WAVEFORMATEXTENSIBLE cableFormat;  // Format.wFormatTag 0 while the cable has none
    ULONG captureStreams;
    ULONG renderStreams;
    ULONG formatLimiting;
    ULONG sourceLineTypesMask;
    ULONG connectedSourceLinesMask;
    ULONG clockCorrection;  // 16.16
};

// A reply and the status it came with; `value` is meaningful only when the status succeeded.
template <typename T>
struct ControlResult {
    NTSTATUS status;
    T value;
};

// A request sent as given: the completed status, the byte count the driver reported and the
// output buffer as the caller gets it back.
struct RawReply {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<UCHAR> output;
};

enum class ControlAccess {
    Read,       // reading requests only; the driver refuses changes
    ReadWrite,  // every request
};

// One open control handle. Calls run at passive level on the caller's thread; each request
// completes before its call returns.
class ControlClient {
public:
    // Finds the control interface of `physicalDevice` (it must be enabled: the device has
    // started) and opens it with the control open name. STATUS_OBJECT_NAME_NOT_FOUND when the
    // interface is not enabled, else the open's status; null on failure.
    static std::unique_ptr<ControlClient> Open(PDEVICE_OBJECT physicalDevice, ControlAccess access,
                                               NTSTATUS* status = nullptr);
    // Closes the handle: cleanup, then close.
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    ControlResult<DriverInfo> GetDriverInfo();
    ControlResult<CableInfo> GetCableInfo(ULONG cableIndex);  // 0-based

    // For the next driver load.
    NTSTATUS SetCableCount(ULONG count);
    // The byte the request carries: 0 and 1 are the valid ones.
    NTSTATUS SetVolumeControl(ULONG cableIndex, UCHAR volumeControl);
    NTSTATUS SetMsPerInterrupt(ULONG cableIndex, ULONG ms);
    NTSTATUS SetFormatLimits(ULONG cableIndex, const CableFormatLimits& limits);
    NTSTATUS SetFormatLimiting(ULONG cableIndex, ULONG mode);
    NTSTATUS SetMaxInstances(ULONG cableIndex, ULONG instances);
    NTSTATUS SetSourceLineTypes(ULONG cableIndex, ULONG mask);
    NTSTATUS SetConnectedSourceLines(ULONG cableIndex, ULONG mask);
    NTSTATUS SetClockCorrection(ULONG cableIndex, ULONG factor16_16);

    // Any buffered code with any input, and an output buffer of outputLength bytes.
    RawReply Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength);

    // Called after each set request above that the driver accepted, with the request as sent:
    // the command line keeps them to give a driver that stays loaded between its runs the same
    // history.
    using AcceptedSetObserver = std::function<void(ULONG code, const std::vector<UCHAR>& input)>;
    void ObserveAcceptedSets(AcceptedSetObserver observer) { acceptedSet_ = std::move(observer); }

    PFILE_OBJECT File() const { return file_; }

private:
    explicit ControlClient(PFILE_OBJECT file) : file_(file) {}
    template <typename Request>
    NTSTATUS SendSet(ULONG code, const Request& request);

    PFILE_OBJECT file_;
    AcceptedSetObserver acceptedSet_;
};

// The file name a control open carries: a backslash and the control open name.
std::u16string ControlFileName();

}  // namespace host
