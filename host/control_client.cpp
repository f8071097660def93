// The control application's library: the control interface opened by its name, requests
// built byte by byte from the protocol records, replies decoded.
#include "host/control_client.h"

#include <cstring>
#include <string>

#include "control/control_protocol.h"
#include "platform/sim_io.h"

namespace host {

namespace {

template <typename Record>
std::vector<UCHAR> Bytes(const Record& record) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(p, p + sizeof(Record));
}

// STATUS_SUCCESS when an enabled control interface is registered on the device.
NTSTATUS FindControlInterface(PDEVICE_OBJECT physicalDevice) {
    PZZWSTR links = nullptr;
    NTSTATUS status = IoGetDeviceInterfaces(&ControlDeviceInterface, physicalDevice, 0, &links);
    if (!NT_SUCCESS(status)) return status;
    const bool found = links[0] != 0;
    ExFreePool(links);
    return found ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

std::u16string ControlFileName() {
    const std::string name = "\\" TRELLANE_CONTROL_OPEN_NAME;
    return std::u16string(name.begin(), name.end());
}

std::unique_ptr<ControlClient> ControlClient::Open(PDEVICE_OBJECT physicalDevice, ControlAccess access,
                                                   NTSTATUS* status) {
    NTSTATUS s = FindControlInterface(physicalDevice);
    PFILE_OBJECT file = nullptr;
    if (NT_SUCCESS(s)) {
        // The interface's link leads to the device stack; the open reaches its top with the
        // part of the path after the link, which is what the driver tells control opens by.
        const ACCESS_MASK desired =
            access == ControlAccess::ReadWrite ? (FILE_GENERIC_READ | FILE_GENERIC_WRITE) : FILE_GENERIC_READ;
        s = sim::OpenFile(physicalDevice, ControlFileName(), desired, &file);
    }
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return nullptr;
    return std::unique_ptr<ControlClient>(new ControlClient(file));
}

ControlClient::~ControlClient() { sim::CloseFile(file_); }

RawReply ControlClient::Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) {
    RawReply reply;
    reply.output.assign(outputLength, 0);
    reply.information = 0;
    reply.status = sim::DeviceIoControl(file_, code, input.empty() ? nullptr : input.data(), (ULONG)input.size(),
                                        outputLength ? reply.output.data() : nullptr, outputLength,
                                        &reply.information);
    return reply;
}

ControlResult<DriverInfo> ControlClient::GetDriverInfo() {
    const ControlRequest request = {kControlProtocolVersion};
    RawReply raw = Send(IOCTL_CABLE_GET_DRIVER_INFO, Bytes(request), sizeof(DriverInfoReply));
    ControlResult<DriverInfo> result = {raw.status, {}};
    if (!NT_SUCCESS(raw.status)) return result;
    if (raw.information != sizeof(DriverInfoReply)) {
        result.status = STATUS_UNSUCCESSFUL;  // a reply the protocol does not have
        return result;
    }
    DriverInfoReply reply;
    std::memcpy(&reply, raw.output.data(), sizeof reply);
    result.value = {reply.versionMajor,   reply.versionMinor,         reply.versionRelease,
                    reply.versionBuild,   reply.restartRequired != 0, reply.numCables,
                    reply.openStreamCount, reply.openHandleCount};
    return result;
}

ControlResult<CableInfo> ControlClient::GetCableInfo(ULONG cableIndex) {
    const CableRequest request = {kControlProtocolVersion, cableIndex};
    RawReply raw = Send(IOCTL_CABLE_GET_CABLE_INFO, Bytes(request), sizeof(CableInfoReply));
    ControlResult<CableInfo> result = {raw.status, {}};
    if (!NT_SUCCESS(raw.status)) return result;
    if (raw.information != sizeof(CableInfoReply)) {
        result.status = STATUS_UNSUCCESSFUL;
        return result;
    }
    CableInfoReply reply;
    std::memcpy(&reply, raw.output.data(), sizeof reply);
    CableInfo& info = result.value;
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

template <typename Request>
NTSTATUS ControlClient::SendSet(ULONG code, const Request& request) {
    std::vector<UCHAR> input = Bytes(request);
    NTSTATUS status = Send(code, input, 0).status;
    if (NT_SUCCESS(status) && acceptedSet_) acceptedSet_(code, input);
    return status;
}

NTSTATUS ControlClient::SetCableCount(ULONG count) {
    return SendSet(IOCTL_CABLE_SET_CABLE_COUNT, CableCountRequest{kControlProtocolVersion, count});
}

NTSTATUS ControlClient::SetVolumeControl(ULONG cableIndex, UCHAR volumeControl) {
    return SendSet(IOCTL_CABLE_SET_VOLUME_CONTROL,
                   CableVolumeControlRequest{kControlProtocolVersion, cableIndex, volumeControl, {0, 0, 0}});
}

NTSTATUS ControlClient::SetMsPerInterrupt(ULONG cableIndex, ULONG ms) {
    return SendSet(IOCTL_CABLE_SET_MS_PER_INTERRUPT, CableValueRequest{kControlProtocolVersion, cableIndex, ms});
}

NTSTATUS ControlClient::SetFormatLimits(ULONG cableIndex, const CableFormatLimits& l) {
    return SendSet(IOCTL_CABLE_SET_FORMAT_LIMITS,
                   CableFormatLimitsRequest{kControlProtocolVersion, cableIndex, l.minSampleRate, l.maxSampleRate,
                                            l.minBitsPerSample, l.maxBitsPerSample, l.minChannels, l.maxChannels});
}

NTSTATUS ControlClient::SetFormatLimiting(ULONG cableIndex, ULONG mode) {
    return SendSet(IOCTL_CABLE_SET_FORMAT_LIMITING, CableValueRequest{kControlProtocolVersion, cableIndex, mode});
}

NTSTATUS ControlClient::SetMaxInstances(ULONG cableIndex, ULONG instances) {
    return SendSet(IOCTL_CABLE_SET_MAX_INSTANCES, CableValueRequest{kControlProtocolVersion, cableIndex, instances});
}

NTSTATUS ControlClient::SetSourceLineTypes(ULONG cableIndex, ULONG mask) {
    return SendSet(IOCTL_CABLE_SET_SOURCE_LINE_TYPES, CableValueRequest{kControlProtocolVersion, cableIndex, mask});
}

NTSTATUS ControlClient::SetConnectedSourceLines(ULONG cableIndex, ULONG mask) {
    return SendSet(IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES,
                   CableValueRequest{kControlProtocolVersion, cableIndex, mask});
}

NTSTATUS ControlClient::SetClockCorrection(ULONG cableIndex, ULONG factor16_16) {
    return SendSet(IOCTL_CABLE_SET_CLOCK_CORRECTION,
                   CableValueRequest{kControlProtocolVersion, cableIndex, factor16_16});
}

}  // namespace host
