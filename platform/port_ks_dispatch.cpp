// Kernel-streaming requests on a port class device: filter and pin handles (their creation from
// the names the audio stack sends, close and cleanup), property requests on them with the pin
// properties the port answers itself, and the stream requests that carry client buffers to a
// pin's port stream and complete when the port stream gives each buffer back.
#include "platform/port_ks_dispatch.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/port_filter.h"
#include "platform/verifier.h"

namespace sim::port_detail {
namespace {

constexpr ULONG kFilterMagic = 0x746C6946;  // 'Filt'
constexpr ULONG kPinMagic = 0x206E6950;     // 'Pin '

// What a filter or pin handle's file object holds in FsContext. FsContext2 is left alone: the
// record says which kind of handle it is.
struct KsHandle {
    ULONG magic;
    Filter* filter;  // the filter instance; a pin handle's is its filter's
    Pin* pin;        // null for a filter handle
    KsHandle* parent;  // a pin handle's filter handle
    ULONG openPins;    // a filter handle's pin handles still open
    // Stands for the port's own memory behind the handle, so a handle never closed shows in the
    // leak report.
    PoolAccount account;

    // A pin handle's stream requests in flight, by the serial given at submission: the buffer id
    // and the request. Guarded by ioLock: their completions run on the thread that completes the
    // buffer (a DPC thread), which may be before the submitting thread has listed them.
    struct InFlight {
        ULONG bufferId;
        PIRP irp;
        bool listed;    // the submitter has recorded the buffer id
        bool finished;  // the completion ran
    };
    std::mutex ioLock;
    std::map<ULONGLONG, InFlight> inFlight;
    ULONGLONG nextSerial = 0;
    // Bytes of the buffers submitted on the pin since it last stopped: the write offset the
    // position reports. Control thread only.
    ULONGLONG bytesSubmitted = 0;
    // The format the pin runs with (creation, then each accepted set). Control thread only.
    std::vector<UCHAR> format;
};

KsHandle* HandleOf(PFILE_OBJECT file) {
    if (file == nullptr || file->FsContext == nullptr) return nullptr;
    KsHandle* handle = static_cast<KsHandle*>(file->FsContext);
    return handle->magic == kFilterMagic || handle->magic == kPinMagic ? handle : nullptr;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool SameTextIgnoringCase(const WCHAR* name, const char* text, ULONG chars) {
    for (ULONG i = 0; i < chars; ++i) {
        WCHAR a = name[i], b = (WCHAR)(UCHAR)text[i];
        if (a >= u'a' && a <= u'z') a = (WCHAR)(a - 32);
        if (b >= u'a' && b <= u'z') b = (WCHAR)(b - 32);
        if (a != b) return false;
    }
    return true;
}

// ---- Creation -----------------------------------------------------------------------------

// "\<subdevice name>" with no related file: a filter on the port registered under the name.
NTSTATUS CreateFilter(PDEVICE_OBJECT device, PFILE_OBJECT file, SubdeviceLookup lookup) {
    const UNICODE_STRING& name = file->FileName;
    ULONG chars = name.Length / sizeof(WCHAR);
    if (name.Buffer == nullptr || chars < 2 || name.Buffer[0] != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
    PPORT port = lookup != nullptr ? lookup(device, name.Buffer + 1, chars - 1) : nullptr;
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    KsHandle* handle = new KsHandle();
    handle->magic = kFilterMagic;
    if (!handle->account.Take("port class filter handle")) {
        delete handle;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = OpenFilter(port, &handle->filter);
    if (!NT_SUCCESS(status)) {
        delete handle;
        return status;
    }
    file->FsContext = handle;
    return STATUS_SUCCESS;
}

// The connect record names the standard interface and medium unless the pin factory lists its
// own, in which case it must name one of those.
bool IdentifierOffered(const KSIDENTIFIER& asked, ULONG count, const KSIDENTIFIER* offered, const GUID& standardSet,
                       ULONG standardId) {
    if (count == 0 || offered == nullptr) return IsEqualGUIDAligned(asked.Set, standardSet) && asked.Id == standardId;
    for (ULONG i = 0; i < count; ++i)
        if (IsEqualGUIDAligned(asked.Set, offered[i].Set) && asked.Id == offered[i].Id) return true;
    return false;
}

// The pin-create name: the pin object's class text, a backslash, a KSPIN_CONNECT and the data
// format, nothing more (the last character may carry one byte of padding after an odd-sized
// format). Every size is checked against the name's own length before anything is read.
NTSTATUS CreatePin(PFILE_OBJECT file, KsHandle* parent) {
    const UNICODE_STRING& name = file->FileName;
    const ULONG prefixBytes = (kKsPinStringChars + 1) * sizeof(WCHAR);
    const ULONG nameBytes = name.Length;
    if (name.Buffer == nullptr || nameBytes < prefixBytes ||
        !SameTextIgnoringCase(name.Buffer, KSSTRING_Pin_Text, kKsPinStringChars) ||
        name.Buffer[kKsPinStringChars] != u'\\')
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(name.Buffer) + prefixBytes;
    const ULONG recordBytes = nameBytes - prefixBytes;
    if (recordBytes < sizeof(KSPIN_CONNECT)) return STATUS_INVALID_BUFFER_SIZE;
    KSPIN_CONNECT connect;
    std::memcpy(&connect, bytes, sizeof connect);
    const UCHAR* format = bytes + sizeof(KSPIN_CONNECT);
    const ULONG formatBytes = recordBytes - (ULONG)sizeof(KSPIN_CONNECT);

    PortCore& core = parent->filter->Core();
    if (connect.PinId >= core.Description().PinCount) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = core.PinDescriptor(connect.PinId).KsPinDescriptor;
    if (!IdentifierOffered(connect.Interface, ks.InterfacesCount, ks.Interfaces, KSINTERFACESETID_Standard,
                           KSINTERFACE_STANDARD_STREAMING) ||
        !IdentifierOffered(connect.Medium, ks.MediumsCount, ks.Mediums, KSMEDIUMSETID_Standard,
                           KSMEDIUM_TYPE_ANYINSTANCE))
        return STATUS_NO_MATCH;
    // A client's pin takes the client's own buffers; no pin of these filters connects to another.
    if (connect.PinToHandle != nullptr) return STATUS_NOT_SUPPORTED;
    if (formatBytes >= sizeof(KSDATAFORMAT)) {
        KSDATAFORMAT header;
        std::memcpy(&header, format, sizeof header);
        ULONG padded = (header.FormatSize + 1) & ~1u;
        if (header.FormatSize >= sizeof(KSDATAFORMAT) && header.FormatSize <= formatBytes && padded != formatBytes)
            return STATUS_INVALID_BUFFER_SIZE;  // bytes after the format that nothing accounts for
    }

    KsHandle* handle = new KsHandle();
    handle->magic = kPinMagic;
    handle->filter = parent->filter;
    handle->parent = parent;
    if (!handle->account.Take("port class pin handle")) {
        delete handle;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = parent->filter->CreatePin(connect.PinId, format, formatBytes, &handle->pin);
    if (!NT_SUCCESS(status)) {
        delete handle;
        return status;
    }
    KSDATAFORMAT header;
    std::memcpy(&header, format, sizeof header);
    handle->format.assign(format, format + header.FormatSize);
    ++parent->openPins;
    file->FsContext = handle;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp, SubdeviceLookup lookup) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status;
    if (file->RelatedFileObject == nullptr) {
        status = CreateFilter(device, file, lookup);
    } else {
        KsHandle* parent = HandleOf(file->RelatedFileObject);
        // Pins are the only objects made on a filter; nothing is made on a pin.
        status = parent != nullptr && parent->magic == kFilterMagic ? CreatePin(file, parent)
                                                                     : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return Complete(irp, status);
}

// ---- Close and cleanup --------------------------------------------------------------------

// The client's handle is gone: its stream requests still in flight are cancelled, as a pin
// does for the requests of a file being cleaned up.
void CancelInFlight(KsHandle* handle) {
    std::vector<ULONG> buffers;
    {
        std::lock_guard<std::mutex> lock(handle->ioLock);
        for (const auto& [serial, request] : handle->inFlight)
            if (request.listed && !request.finished) buffers.push_back(request.bufferId);
    }
    for (ULONG id : buffers) handle->pin->Client()->CancelBuffer(id);
}

NTSTATUS DispatchCleanup(PIRP irp) {
    KsHandle* handle = HandleOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (handle != nullptr && handle->pin != nullptr) CancelInFlight(handle);
    return Complete(irp, STATUS_SUCCESS);
}

// A close cannot fail. The system sends it only when nothing refers to the file any more (no
// pin open on a filter, no request in flight on a pin), so anything else is a fault of whoever
// sent it, reported and survived as well as may be.
NTSTATUS DispatchClose(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KsHandle* handle = HandleOf(file);
    if (handle == nullptr) {
        VerifierFailure("close of file object %p, which is no filter or pin handle of this device", (void*)file);
        return Complete(irp, STATUS_SUCCESS);
    }
    if (handle->pin == nullptr) {
        if (handle->openPins != 0) {
            // Closing the filter would take the pins with it and leave their handles dangling.
            VerifierFailure("filter handle closed with %u pin handles still open on it", handle->openPins);
            return Complete(irp, STATUS_SUCCESS);
        }
        handle->filter->Close();
    } else {
        bool busy;
        {
            std::lock_guard<std::mutex> lock(handle->ioLock);
            busy = !handle->inFlight.empty();
        }
        if (busy) VerifierFailure("pin handle closed with stream requests still in flight");
        handle->pin->Close();  // stops the pin, which cancels whatever is still queued
        --handle->parent->openPins;
    }
    file->FsContext = nullptr;
    handle->magic = 0;
    delete handle;
    return Complete(irp, STATUS_SUCCESS);
}

// ---- Properties ---------------------------------------------------------------------------

// A GET answer of `size` bytes: a caller with no buffer asks for the size; a smaller one is
// refused.
NTSTATUS CheckGetBuffer(PVOID value, ULONG valueSize, ULONG size, ULONG_PTR* information) {
    *information = 0;
    if (valueSize == 0) {
        *information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (valueSize < size) return STATUS_BUFFER_TOO_SMALL;
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    *information = size;
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS AnswerGet(const T& answer, PVOID value, ULONG valueSize, ULONG_PTR* information) {
    NTSTATUS status = CheckGetBuffer(value, valueSize, sizeof(T), information);
    if (NT_SUCCESS(status)) std::memcpy(value, &answer, sizeof(T));
    return status;
}

NTSTATUS ConnectionProperty(KsHandle* handle, ULONG id, ULONG verb, PVOID value, ULONG valueSize,
                            ULONG_PTR* information) {
    Pin* pin = handle->pin;
    *information = 0;
    switch (id) {
    case KSPROPERTY_CONNECTION_STATE:
        if (verb == KSPROPERTY_TYPE_GET) return AnswerGet(pin->State(), value, valueSize, information);
        if (verb == KSPROPERTY_TYPE_SET) {
            if (valueSize < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
            if (value == nullptr) return STATUS_INVALID_PARAMETER;
            KSSTATE state;
            std::memcpy(&state, value, sizeof state);
            NTSTATUS status = pin->SetState(state);
            if (pin->State() == KSSTATE_STOP) handle->bytesSubmitted = 0;
            return status;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    case KSPROPERTY_CONNECTION_DATAFORMAT:
        if (verb == KSPROPERTY_TYPE_SET) {
            if (value == nullptr && valueSize != 0) return STATUS_INVALID_PARAMETER;
            NTSTATUS status = pin->SetFormat(value, valueSize);
            if (NT_SUCCESS(status)) {
                KSDATAFORMAT header;
                std::memcpy(&header, value, sizeof header);
                const UCHAR* bytes = static_cast<const UCHAR*>(value);
                handle->format.assign(bytes, bytes + header.FormatSize);
            }
            return status;
        }
        if (verb == KSPROPERTY_TYPE_GET) {
            NTSTATUS status = CheckGetBuffer(value, valueSize, (ULONG)handle->format.size(), information);
            if (NT_SUCCESS(status)) std::memcpy(value, handle->format.data(), handle->format.size());
            return status;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    case KSPROPERTY_CONNECTION_ALLOCATORFRAMING: {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        KSALLOCATOR_FRAMING framing;
        std::memset(&framing, 0, sizeof framing);
        NTSTATUS status = CheckGetBuffer(value, valueSize, sizeof framing, information);
        if (!NT_SUCCESS(status)) return status;
        status = pin->GetAllocatorFraming(&framing);
        if (!NT_SUCCESS(status)) {
            *information = 0;
            return status;
        }
        std::memcpy(value, &framing, sizeof framing);
        return status;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS PositionProperty(KsHandle* handle, ULONG verb, PVOID value, ULONG valueSize, ULONG_PTR* information) {
    *information = 0;
    // The client's buffers are a stream, not a loop: there is no position to move to.
    if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    KSAUDIO_POSITION position{0, handle->bytesSubmitted};
    NTSTATUS status = CheckGetBuffer(value, valueSize, sizeof position, information);
    if (!NT_SUCCESS(status)) return status;
    status = handle->pin->GetPosition(&position.PlayOffset);
    if (!NT_SUCCESS(status)) {
        *information = 0;
        return status;
    }
    std::memcpy(value, &position, sizeof position);
    return status;
}

NTSTATUS DispatchProperty(PIRP irp, KsHandle* handle) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const void* request = sl->Parameters.DeviceIoControl.Type3InputBuffer;
    const ULONG requestSize = sl->Parameters.DeviceIoControl.InputBufferLength;
    PVOID value = irp->UserBuffer;
    const ULONG valueSize = sl->Parameters.DeviceIoControl.OutputBufferLength;
    if ((request == nullptr && requestSize != 0) || (value == nullptr && valueSize != 0))
        return Complete(irp, STATUS_INVALID_PARAMETER);
    if (handle->pin != nullptr && requestSize >= sizeof(KSPROPERTY)) {
        KSPROPERTY header;
        std::memcpy(&header, request, sizeof header);
        ULONG_PTR information = 0;
        if (IsEqualGUIDAligned(header.Set, KSPROPSETID_Connection)) {
            NTSTATUS status = ConnectionProperty(handle, header.Id, header.Flags, value, valueSize, &information);
            return Complete(irp, status, information);
        }
        if (IsEqualGUIDAligned(header.Set, KSPROPSETID_Audio) && header.Id == KSPROPERTY_AUDIO_POSITION) {
            NTSTATUS status = PositionProperty(handle, header.Flags, value, valueSize, &information);
            return Complete(irp, status, information);
        }
    }
    PropertyReply reply = handle->pin != nullptr ? handle->pin->Property(request, requestSize, value, valueSize)
                                                 : handle->filter->Property(request, requestSize, value, valueSize);
    return Complete(irp, reply.status, reply.bytesReturned);
}

// ---- Stream requests ----------------------------------------------------------------------

// The buffer came back from the port stream: the request completes with what it did. Runs on the
// thread that completed the buffer, at up to DISPATCH_LEVEL.
void StreamRequestDone(KsHandle* handle, ULONGLONG serial, PIRP irp, KSSTREAM_HEADER* header, bool read,
                       CompletedBuffer&& buffer) {
    if (read) {
        ULONG filled = buffer.bytesReturned < buffer.data.size() ? buffer.bytesReturned : (ULONG)buffer.data.size();
        if (filled != 0) std::memcpy(header->Data, buffer.data.data(), filled);
        header->DataUsed = filled;
    }
    {
        std::lock_guard<std::mutex> lock(handle->ioLock);
        KsHandle::InFlight& request = handle->inFlight[serial];
        request.finished = true;
        if (request.listed) handle->inFlight.erase(serial);
    }
    irp->IoStatus.Status = buffer.outcome == BufferOutcome::Cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(KSSTREAM_HEADER);
    IofCompleteRequest(irp, IO_SOUND_INCREMENT);
}

// One KSSTREAM_HEADER in the caller's buffer: a write plays its DataUsed bytes, a read fills up to
// FrameExtent bytes. The request stays pending until the port stream gives its buffer back.
NTSTATUS DispatchStream(PIRP irp, KsHandle* handle, bool read) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    Pin* pin = handle->pin;
    if (pin == nullptr || (pin->Capture() != FALSE) != read) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG headerBytes = sl->Parameters.DeviceIoControl.OutputBufferLength;
    KSSTREAM_HEADER* header = static_cast<KSSTREAM_HEADER*>(irp->UserBuffer);
    if (header == nullptr || headerBytes != sizeof(KSSTREAM_HEADER) || header->Size != sizeof(KSSTREAM_HEADER))
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    const ULONG bytes = read ? header->FrameExtent : header->DataUsed;
    if (!read && header->DataUsed > header->FrameExtent) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    if (bytes != 0 && header->Data == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    // A stopped pin has no queue to put the buffer in.
    if (pin->State() == KSSTATE_STOP) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    if (read) header->DataUsed = 0;

    ULONGLONG serial;
    {
        std::lock_guard<std::mutex> lock(handle->ioLock);
        serial = handle->nextSerial++;
        handle->inFlight[serial] = KsHandle::InFlight{0, irp, false, false};
    }
    handle->bytesSubmitted += bytes;
    IoMarkIrpPending(irp);
    // The buffer may come back before SubmitBuffer returns (an empty one at once, or one the
    // stream takes and gives back inside MappingAvailable); the request is already pending then.
    ULONG id = pin->Client()->SubmitBuffer(
        read ? nullptr : header->Data, bytes,
        [handle, serial, irp, header, read](CompletedBuffer&& buffer) {
            StreamRequestDone(handle, serial, irp, header, read, std::move(buffer));
        });
    std::lock_guard<std::mutex> lock(handle->ioLock);
    KsHandle::InFlight& request = handle->inFlight[serial];
    if (request.finished) {
        handle->inFlight.erase(serial);
    } else {
        request.bufferId = id;
        request.listed = true;
    }
    return STATUS_PENDING;
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    KsHandle* handle = HandleOf(sl->FileObject);
    if (handle == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return DispatchProperty(irp, handle);
    case IOCTL_KS_WRITE_STREAM:
        return DispatchStream(irp, handle, false);
    case IOCTL_KS_READ_STREAM:
        return DispatchStream(irp, handle, true);
    default:
        // No methods, events or state resets on these filters and pins.
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

NTSTATUS DispatchKsRequest(PDEVICE_OBJECT device, PIRP irp, SubdeviceLookup lookup) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("kernel-streaming request above PASSIVE_LEVEL");
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(device, irp, lookup);
    case IRP_MJ_CLOSE:
        return DispatchClose(irp);
    case IRP_MJ_CLEANUP:
        return DispatchCleanup(irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

Filter* FilterOfHandle(PFILE_OBJECT file) {
    KsHandle* handle = HandleOf(file);
    return handle != nullptr ? handle->filter : nullptr;
}

Pin* PinOfHandle(PFILE_OBJECT file) {
    KsHandle* handle = HandleOf(file);
    return handle != nullptr ? handle->pin : nullptr;
}

}  // namespace sim::port_detail
