// The control channel: recognising control handles, tracking them from open to close, and
// answering their device-control requests from the adapter's cables.
#include "control/control_channel.h"

#include "config/parameters.h"
#include "control/control_protocol.h"
#include "driver/adapter.h"
#include "driver/cable.h"
#include "driver/cable_lookup.h"
#include "driver/cable_params_apply.h"
#include "driver/device_state.h"
#include "driver/request.h"
#include "support/list.h"
#include "support/mutex.h"
#include "support/pool.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

namespace {

// One open control handle. Owned by the channel's client list from its open to its close;
// handles are independent and carry no state beyond their existence and their access.
struct ControlClient : ListNode {
    explicit ControlClient(PFILE_OBJECT file) : fileObject(file) {}
    // The handle's file object: the key later requests find the client by, and the access its
    // open was granted.
    PFILE_OBJECT fileObject;
};

// The channel's module state, one per driver load.
struct ControlChannel {
    ControlChannel() {}
    // Held for the whole of every close, cleanup and device-control request on a control
    // handle, and to add a client: requests of all handles run one at a time. It is the first
    // lock in the driver's order; a request takes a cable mutex only under it.
    Mutex mutex;
    List clients GUARDED_BY(mutex);  // "Clients": in open order
};

// A kernel image runs no static constructors: ControlChannelStart builds the state in place
// here, and until it has (and after ControlChannelStop) `channel` is null and no request is the
// channel's. Static storage, so starting cannot fail for want of pool.
alignas(ControlChannel) UCHAR channelStorage[sizeof(ControlChannel)];
ControlChannel* channel;

// The file name of a control open: a backslash and the open name, compared case-sensitively.
const WCHAR kControlFileName[] = W16("\\" TRELLANE_CONTROL_OPEN_NAME);

BOOLEAN IsControlOpen(PFILE_OBJECT file) {
    if (file == nullptr || file->FileName.Buffer == nullptr) return FALSE;
    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, kControlFileName);
    return RtlCompareUnicodeString(&file->FileName, &expected, FALSE) == 0;
}

ControlClient* FindClient(PFILE_OBJECT file) REQUIRES(channel->mutex) {
    for (ListNode* node = channel->clients.head; node != nullptr; node = node->next) {
        ControlClient* client = static_cast<ControlClient*>(node);
        if (client->fileObject == file) return client;
    }
    return nullptr;
}

// ---- one device-control request ---------------------------------------------------------

// The request's one system buffer as the I/O manager hands it over: the request in its first
// inLength bytes, room for the reply in its first outLength bytes. Every read and write goes
// through Read and Reply, which check the length first, so a short buffer is refused without a
// byte outside it being touched.
struct ControlBuffer {
    PVOID systemBuffer;
    ULONG inLength;
    ULONG outLength;
};

// Copies the request record out (the reply will overwrite the buffer); false when the input
// is too short to hold it.
template <typename Record>
bool Read(const ControlBuffer& buffer, Record* record) {
    if (buffer.inLength < sizeof(Record)) return false;
    RtlMoveMemory(record, buffer.systemBuffer, sizeof(Record));
    return true;
}

template <typename Record>
ULONG Reply(const ControlBuffer& buffer, const Record& record) {
    RtlMoveMemory(buffer.systemBuffer, &record, sizeof(Record));
    return sizeof(Record);
}

bool IsSetCode(ULONG code) {
    return code >= IOCTL_CABLE_SET_CABLE_COUNT && code <= IOCTL_CABLE_SET_CLOCK_CORRECTION &&
           ControlCode(ControlFunction(code)) == code;
}

LONG OpenStreams(Adapter* adapter) { return adapter != nullptr ? ReadNoFence(&adapter->openStreamCount) : 0; }

NTSTATUS GetDriverInfo(Adapter* adapter, const ControlBuffer& buffer, ULONG* replyLength) {
    if (buffer.inLength != sizeof(ControlRequest) || buffer.outLength < sizeof(DriverInfoReply))
        return STATUS_INVALID_DEVICE_REQUEST;
    DriverInfoReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.versionMajor = kProductVersionMajor;
    reply.versionMinor = kProductVersionMinor;
    reply.versionRelease = kProductVersionRelease;
    reply.versionBuild = kProductVersionBuild;
    reply.restartRequired = g_driver.params.restartRequired;
    reply.numCables = g_driver.params.numCables;
    reply.openStreamCount = (ULONG)OpenStreams(adapter);
    reply.openHandleCount = (ULONG)ReadNoFence(&g_driver.openHandleCount);
    *replyLength = Reply(buffer, reply);
    return STATUS_SUCCESS;
}

// The cable a per-cable request names, or null. Without an adapter there is no cable; a cable
// whose miniports are not both there yet (its start is under way) is not one a request may
// reach either.
Cable* CableOfRequest(Adapter* adapter, ULONG cableIndex) {
    if (adapter == nullptr) return nullptr;
    Cable* cable = FindCable(adapter, cableIndex);
    if (cable == nullptr || cable->wave == nullptr || cable->topology == nullptr) return nullptr;
    return cable;
}

NTSTATUS GetCableInfo(Adapter* adapter, const ControlBuffer& buffer, ULONG* replyLength) {
    CableRequest request;
    if (!Read(buffer, &request) || buffer.outLength < sizeof(CableInfoReply)) return STATUS_INVALID_DEVICE_REQUEST;
    Cable* cable = CableOfRequest(adapter, request.cableIndex);
    if (cable == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    CableInfoReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    // The cable mutex makes the reply one consistent snapshot: streams join and leave their
    // lists, and the first and last of them set and clear the cable format, only under it.
    cable->mutex.Acquire();
    const CableParams params = CableParamsOf(cable);
    const CableBus& bus = cable->wave->bus;
    reply.cableFormat = bus.cableFormat;
    reply.captureStreams = bus.captureStreams.Items().count;
    reply.renderStreams = bus.renderStreams.Items().count;
    cable->mutex.Release();

    reply.volumeControl = params.volumeControl;
    reply.msPerInterrupt = params.msPerInterrupt;
    reply.maxInstances = params.maxInstances;
    reply.minSampleRate = params.limits.minSampleRate;
    reply.maxSampleRate = params.limits.maxSampleRate;
    reply.minBitsPerSample = params.limits.minBitsPerSample;
    reply.maxBitsPerSample = params.limits.maxBitsPerSample;
    reply.minChannels = params.limits.minChannels;
    reply.maxChannels = params.limits.maxChannels;
    reply.formatLimiting = params.formatLimiting;
    reply.sourceLineTypesMask = params.sourceLineTypesMask;
    reply.connectedSourceLinesMask = params.connectedSourceLinesMask;
    reply.clockCorrection = params.clockCorrection;
    *replyLength = Reply(buffer, reply);
    return STATUS_SUCCESS;
}

// The count is for the next driver load; the cables of this one are untouched. A count the
// driver would not load is refused rather than silently dropped, before the stream check, so
// the caller learns about the value whatever is playing.
NTSTATUS SetCableCount(Adapter* adapter, const ControlBuffer& buffer) {
    CableCountRequest request;
    if (!Read(buffer, &request)) return STATUS_INVALID_DEVICE_REQUEST;
    if (request.cableCount < kMinCables || request.cableCount > kMaxCables) return STATUS_INVALID_PARAMETER;
    if (OpenStreams(adapter) != 0) return STATUS_CONNECTION_IN_USE;
    return SaveCableCount(&g_driver.params, request.cableCount);
}

// One per-cable change with the cable mutex held. The length is checked before anything
// else, so a short request is refused even while the cable streams; the stream checks,
// validation, saving and the restart flag are the Change* routines'.
NTSTATUS ApplyCableSet(Cable* cable, ULONG code, const ControlBuffer& buffer) {
    if (code == IOCTL_CABLE_SET_FORMAT_LIMITS) {
        CableFormatLimitsRequest request;
        if (!Read(buffer, &request)) return STATUS_INVALID_PARAMETER;
        const FormatLimitSet limits = {request.minSampleRate,    request.maxSampleRate, request.minBitsPerSample,
                                       request.maxBitsPerSample, request.minChannels,   request.maxChannels};
        return ChangeFormatLimits(cable, limits);
    }
    if (code == IOCTL_CABLE_SET_VOLUME_CONTROL) {
        CableVolumeControlRequest request;
        if (!Read(buffer, &request)) return STATUS_INVALID_PARAMETER;
        return ChangeVolumeControl(cable, request.volumeControl);
    }
    CableValueRequest request;
    if (!Read(buffer, &request)) return STATUS_INVALID_PARAMETER;
    switch (code) {
        case IOCTL_CABLE_SET_MS_PER_INTERRUPT: return ChangeMsPerInterrupt(cable, request.value);
        case IOCTL_CABLE_SET_FORMAT_LIMITING: return ChangeFormatLimiting(cable, request.value);
        case IOCTL_CABLE_SET_MAX_INSTANCES: return ChangeMaxInstances(cable, &g_driver.params, request.value);
        case IOCTL_CABLE_SET_SOURCE_LINE_TYPES: return ChangeSourceLineTypes(cable, &g_driver.params, request.value);
        case IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES:
            return ChangeConnectedSourceLines(cable, &g_driver.params, request.value, RestartTopologyInterface);
        case IOCTL_CABLE_SET_CLOCK_CORRECTION: return ChangeClockCorrection(cable, request.value);
    }
    return STATUS_INVALID_DEVICE_REQUEST;  // not a per-cable code; the caller never sends one
}

NTSTATUS SetCableParameter(Adapter* adapter, ULONG code, const ControlBuffer& buffer) {
    CableRequest request;
    if (!Read(buffer, &request)) return STATUS_INVALID_DEVICE_REQUEST;
    Cable* cable = CableOfRequest(adapter, request.cableIndex);
    if (cable == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    cable->mutex.Acquire();
    NTSTATUS status = ApplyCableSet(cable, code, buffer);
    cable->mutex.Release();
    return status;
}

// The request's status; *replyLength is set only by the two reading requests.
NTSTATUS RunControlRequest(const ControlClient* client, Adapter* adapter, ULONG code, const ControlBuffer& buffer,
                           ULONG* replyLength) {
    ControlRequest head;
    if (!Read(buffer, &head) || head.version != kControlProtocolVersion) return STATUS_INVALID_DEVICE_REQUEST;
    // Every code is FILE_ANY_ACCESS, so the I/O manager lets any handle send any of them: the
    // handle's own access is what keeps a reading client from changing settings.
    if (IsSetCode(code) && !client->fileObject->WriteAccess) return STATUS_ACCESS_DENIED;
    switch (code) {
        case IOCTL_CABLE_GET_DRIVER_INFO: return GetDriverInfo(adapter, buffer, replyLength);
        case IOCTL_CABLE_GET_CABLE_INFO: return GetCableInfo(adapter, buffer, replyLength);
        case IOCTL_CABLE_SET_CABLE_COUNT: return SetCableCount(adapter, buffer);
        case IOCTL_CABLE_SET_VOLUME_CONTROL:
        case IOCTL_CABLE_SET_MS_PER_INTERRUPT:
        case IOCTL_CABLE_SET_FORMAT_LIMITS:
        case IOCTL_CABLE_SET_FORMAT_LIMITING:
        case IOCTL_CABLE_SET_MAX_INSTANCES:
        case IOCTL_CABLE_SET_SOURCE_LINE_TYPES:
        case IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES:
        case IOCTL_CABLE_SET_CLOCK_CORRECTION: return SetCableParameter(adapter, code, buffer);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS ProcessControlRequest(const ControlClient* client, PIRP irp) REQUIRES(channel->mutex) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ControlBuffer buffer = {irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                                  stack->Parameters.DeviceIoControl.OutputBufferLength};
    // The adapter is read once, under the channel mutex, and held for the request: a device
    // restart may replace or drop it meanwhile, and this request keeps working on the one it
    // started with.
    Adapter* adapter = g_driver.adapter;
    if (adapter != nullptr) adapter->NonDelegatingAddRef();
    ULONG replyLength = 0;
    NTSTATUS status =
        RunControlRequest(client, adapter, stack->Parameters.DeviceIoControl.IoControlCode, buffer, &replyLength);
    if (adapter != nullptr) adapter->NonDelegatingRelease();
    CompleteRequest(irp, status, NT_SUCCESS(status) ? replyLength : 0);
    return status;
}

}  // namespace

VOID ControlChannelStart() {
    PAGED_CODE();
    channel = ::new (static_cast<void*>(channelStorage)) ControlChannel();
}

VOID ControlChannelStop() {
    PAGED_CODE();
    if (channel == nullptr) return;
    // Every handle was closed before the driver could be unloaded; a client left here is one
    // whose close never came, and its record must not outlive the driver.
    channel->mutex.Acquire();
    while (ListNode* node = channel->clients.popFront()) PoolDelete(static_cast<ControlClient*>(node));
    channel->mutex.Release();
    channel->~ControlChannel();
    channel = nullptr;
}

VOID ControlChannelHoldRequests() NO_THREAD_SAFETY_ANALYSIS {
    PAGED_CODE();
    if (channel != nullptr) channel->mutex.Acquire();
}

VOID ControlChannelReleaseRequests() NO_THREAD_SAFETY_ANALYSIS {
    if (channel != nullptr) channel->mutex.Release();
}

NTSTATUS ControlChannelOpen(PIRP irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Without an adapter the device is not started (or is being restarted): the open goes to
    // the port class library, which refuses it, as it would for a device with no interface
    // enabled.
    if (channel == nullptr || g_driver.adapter == nullptr || !IsControlOpen(stack->FileObject))
        return STATUS_MORE_PROCESSING_REQUIRED;

    ControlClient* client = PoolNew<ControlClient>(PoolKind::ControlClient, stack->FileObject);
    if (client == nullptr) {
        CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    channel->mutex.Acquire();
    channel->clients.append(client);
    channel->mutex.Release();
    CompleteRequest(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS ControlChannelLookup(PIRP irp) {
    PAGED_CODE();
    if (channel == nullptr) return STATUS_MORE_PROCESSING_REQUIRED;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;

    channel->mutex.Acquire();
    ControlClient* client = FindClient(stack->FileObject);
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    if (client != nullptr) {
        switch (major) {
            case IRP_MJ_CLOSE:
                channel->clients.remove(client);
                PoolDelete(client);
                status = STATUS_SUCCESS;
                CompleteRequest(irp, status, 0);
                break;
            case IRP_MJ_CLEANUP:  // the client stays until its close
                status = STATUS_SUCCESS;
                CompleteRequest(irp, status, 0);
                break;
            case IRP_MJ_DEVICE_CONTROL:
                status = ProcessControlRequest(client, irp);
                break;
            default:  // the overrides route no other request here; a control handle's is still ours
                status = STATUS_INVALID_DEVICE_REQUEST;
                CompleteRequest(irp, status, 0);
                break;
        }
    }
    channel->mutex.Release();
    return status;
}
