// The control requests as records and the replies decoded, over any way of sending a buffered
// device-control request: the simulated machine's I/O manager on Linux, DeviceIoControl on
// Windows. Both builds of the command line compile this pair, so it includes nothing of the
// platform but the protocol's records.
#pragma once

#include <functional>
#include <vector>

#include "control/control_protocol.h"
#include "platform/ntstatus.h"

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

// Decoding, apart from sending so that a reply can be checked without a driver: a successful
// reply must carry exactly the record's size, else STATUS_UNSUCCESSFUL (a reply the protocol
// does not have); a failed one keeps its status.
ControlResult<DriverInfo> DecodeDriverInfo(const RawReply& raw);
ControlResult<CableInfo> DecodeCableInfo(const RawReply& raw);

// One open control handle, whatever carries its requests. Each request completes before its
// call returns.
class ControlConnection {
public:
    virtual ~ControlConnection() = default;

    // Any buffered code with any input, and an output buffer of outputLength bytes.
    virtual RawReply Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) = 0;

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

    // Called after each set request above that the driver accepted, with the request as sent:
    // the command line keeps them to give a driver that stays loaded between its runs the same
    // history.
    using AcceptedSetObserver = std::function<void(ULONG code, const std::vector<UCHAR>& input)>;
    void ObserveAcceptedSets(AcceptedSetObserver observer) { acceptedSet_ = std::move(observer); }

private:
    template <typename Request>
    NTSTATUS SendSet(ULONG code, const Request& request);

    AcceptedSetObserver acceptedSet_;
};

}  // namespace host
