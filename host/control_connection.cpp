// The control requests built byte by byte from the protocol records, and the replies decoded.
#include "host/control_connection.h"

#include <cstring>

namespace host {

namespace {

// Copies the record's bytes, padding included, into a vector of exactly sizeof(Record). Every
// request record reaches Send this way, so the record's in-memory layout is what the driver
// receives.
template <typename Record>
std::vector<UCHAR> Bytes(const Record& record) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(p, p + sizeof(Record));
}

// The reply record when the request succeeded with exactly its size; else the status to report.
template <typename Reply>
NTSTATUS ReplyRecord(const RawReply& raw, Reply* reply) {
    if (!NT_SUCCESS(raw.status)) return raw.status;
    // Both sizes are checked. If the reported count matched but the returned vector were shorter,
    // the memcpy below would read past its end. A count larger or smaller than the record is
    // treated as a reply the protocol does not have.
    if (raw.information != sizeof(Reply) || raw.output.size() < sizeof(Reply)) return STATUS_UNSUCCESSFUL;
    std::memcpy(reply, raw.output.data(), sizeof(Reply));
    return STATUS_SUCCESS;
}

}  // namespace

ControlResult<DriverInfo> DecodeDriverInfo(const RawReply& raw) {
    DriverInfoReply reply;
    // value starts value-initialized, so on any failure the caller gets zeros alongside the
    // failing status.
    ControlResult<DriverInfo> result = {ReplyRecord(raw, &reply), {}};
    if (!NT_SUCCESS(result.status)) return result;
    // restartRequired is turned into a bool by comparing with zero, so any nonzero value reads as
    // true.
    result.value = {reply.versionMajor,   reply.versionMinor,         reply.versionRelease,
                    reply.versionBuild,   reply.restartRequired != 0, reply.numCables,
                    reply.openStreamCount, reply.openHandleCount};
    return result;
}

ControlResult<CableInfo> DecodeCableInfo(const RawReply& raw) {
    CableInfoReply reply;
    ControlResult<CableInfo> result = {ReplyRecord(raw, &reply), {}};
    if (!NT_SUCCESS(result.status)) return result;
    CableInfo& info = result.value;
    // As with restartRequired, any nonzero volumeControl byte reads as true.
    info.volumeControl = reply.volumeControl != 0;
    info.msPerInterrupt = reply.msPerInterrupt;
    info.maxInstances = reply.maxInstances;
    info.limits = {reply.minSampleRate,    reply.maxSampleRate, reply.minBitsPerSample,
                   reply.maxBitsPerSample, reply.minChannels,   reply.maxChannels};
    info.cableFormat = reply.cableFormat;
    info.captureStreams = reply.captureStreams;
    info.renderStreams = reply.renderStreams;
    info.formatLimiting = reply.formatLimiting;
    info.sourceLineTypesMask = reply.sourceLineTypesMask;
    info.connectedSourceLinesMask = reply.connectedSourceLinesMask;
    info.clockCorrection = reply.clockCorrection;
    return result;
}

ControlResult<DriverInfo> ControlConnection::GetDriverInfo() {
    const ControlRequest request = {kControlProtocolVersion};
    // The output buffer is exactly sizeof(DriverInfoReply), the only reported size
    // DecodeDriverInfo accepts.
    return DecodeDriverInfo(Send(IOCTL_CABLE_GET_DRIVER_INFO, Bytes(request), sizeof(DriverInfoReply)));
}

ControlResult<CableInfo> ControlConnection::GetCableInfo(ULONG cableIndex) {
    // cableIndex goes out unchecked. For an index the driver rejects, its status comes back
    // through the decoder unchanged, with a zeroed value.
    const CableRequest request = {kControlProtocolVersion, cableIndex};
    return DecodeCableInfo(Send(IOCTL_CABLE_GET_CABLE_INFO, Bytes(request), sizeof(CableInfoReply)));
}

// Set requests pass an output length of 0, so only the completed status matters.
template <typename Request>
NTSTATUS ControlConnection::SendSet(ULONG code, const Request& request) {
    // The bytes are built once, so the observer is handed exactly the input that was sent.
    std::vector<UCHAR> input = Bytes(request);
    NTSTATUS status = Send(code, input, 0).status;
    // The observer runs only after success, so a refused set is never recorded. The emptiness
    // check skips the call when nothing is registered; calling an empty std::function would throw
    // std::bad_function_call.
    if (NT_SUCCESS(status) && acceptedSet_) acceptedSet_(code, input);
    return status;
}

NTSTATUS ControlConnection::SetCableCount(ULONG count) {
    return SendSet(IOCTL_CABLE_SET_CABLE_COUNT, CableCountRequest{kControlProtocolVersion, count});
}

NTSTATUS ControlConnection::SetVolumeControl(ULONG cableIndex, UCHAR volumeControl) {
    // The trailing three-byte field is zeroed explicitly, so the bytes sent and the bytes the
    // observer keeps are the same on every call.
    return SendSet(IOCTL_CABLE_SET_VOLUME_CONTROL,
                   CableVolumeControlRequest{kControlProtocolVersion, cableIndex, volumeControl, {0, 0, 0}});
}

NTSTATUS ControlConnection::SetMsPerInterrupt(ULONG cableIndex, ULONG ms) {
    return SendSet(IOCTL_CABLE_SET_MS_PER_INTERRUPT, CableValueRequest{kControlProtocolVersion, cableIndex, ms});
}

NTSTATUS ControlConnection::SetFormatLimits(ULONG cableIndex, const CableFormatLimits& l) {
    // The six limits are copied field by field from CableFormatLimits into the request, in the
    // same min/max order.
    return SendSet(IOCTL_CABLE_SET_FORMAT_LIMITS,
                   CableFormatLimitsRequest{kControlProtocolVersion, cableIndex, l.minSampleRate, l.maxSampleRate,
                                            l.minBitsPerSample, l.maxBitsPerSample, l.minChannels, l.maxChannels});
}

NTSTATUS ControlConnection::SetFormatLimiting(ULONG cableIndex, ULONG mode) {
    return SendSet(IOCTL_CABLE_SET_FORMAT_LIMITING, CableValueRequest{kControlProtocolVersion, cableIndex, mode});
}

NTSTATUS ControlConnection::SetMaxInstances(ULONG cableIndex, ULONG instances) {
    return SendSet(IOCTL_CABLE_SET_MAX_INSTANCES, CableValueRequest{kControlProtocolVersion, cableIndex, instances});
}

NTSTATUS ControlConnection::SetSourceLineTypes(ULONG cableIndex, ULONG mask) {
    return SendSet(IOCTL_CABLE_SET_SOURCE_LINE_TYPES, CableValueRequest{kControlProtocolVersion, cableIndex, mask});
}

NTSTATUS ControlConnection::SetConnectedSourceLines(ULONG cableIndex, ULONG mask) {
    return SendSet(IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES,
                   CableValueRequest{kControlProtocolVersion, cableIndex, mask});
}

// The factor is 16.16 fixed point: 1.0 is 0x10000 (65536), so a factor of 1.001 is about 65602.
NTSTATUS ControlConnection::SetClockCorrection(ULONG cableIndex, ULONG factor16_16) {
    return SendSet(IOCTL_CABLE_SET_CLOCK_CORRECTION,
                   CableValueRequest{kControlProtocolVersion, cableIndex, factor16_16});
}

}  // namespace host
