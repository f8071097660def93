// A client's view of a port: filter instances and the pins opened on them, driven the way the
// system's audio stack drives them (pin creation with a data format, state steps, client
// buffers, property requests with the caller's buffers).
#pragma once

#include <memory>
#include <vector>

#include "platform/port_class.h"
#include "platform/port_stream.h"
#include "platform/portcls.h"

namespace sim {

class Pin;

// What a property request gives back to its user-mode caller.
struct PropertyReply {
    NTSTATUS status;
    ULONG bytesReturned;  // bytes of the value buffer that hold the answer, or the size a size query asks for
};

// One open instance of a port's filter. It holds a reference on the port while open. Per-filter
// instance limits count the pins of this instance; global limits count those of every filter of
// the port.
class Filter {
public:
    // Creates a pin as a client's create request does, with the data format bytes the client
    // chose (`formatSize` is the size of the buffer; the format's own FormatSize must fit in it).
    // Checked by the port, in this order:
    //   pin id out of range: STATUS_INVALID_PARAMETER; a topology port: STATUS_INVALID_DEVICE_REQUEST;
    //   a buffer or FormatSize below a KSDATAFORMAT, or FormatSize past the buffer:
    //   STATUS_INVALID_BUFFER_SIZE; major format, subformat and specifier matching none of the
    //   pin's data ranges (a range's wildcard matches anything, and its WAVEFORMATEX specifier
    //   the DirectSound one too): STATUS_NO_MATCH; the pin's
    //   filter or global instance limit reached: STATUS_INSUFFICIENT_RESOURCES.
    // Then the miniport's NewStream gets an exact copy of FormatSize bytes, which is gone once
    // it returns, and whatever it answers is the result.
    NTSTATUS CreatePin(ULONG pinId, const void* format, ULONG formatSize, Pin** pin);

    // A property request to the filter, as DeviceIoControl with IOCTL_KS_PROPERTY carries it:
    // `request` holds the KSPROPERTY (or KSNODEPROPERTY) header and the instance data after it,
    // `value` the value buffer, both with the sizes the caller chose. See DispatchProperty.
    PropertyReply Property(const void* request, ULONG requestSize, void* value, ULONG valueSize);

    // Pins of the factory open on this filter.
    ULONG OpenPins(ULONG pinId) const;
    PortCore& Core() { return *core_; }

    // Every pin must be closed first (a verifier failure otherwise). Deletes the filter.
    void Close();

private:
    friend NTSTATUS OpenFilter(PPORT port, Filter** filter);
    friend class Pin;
    Filter(PPORT port, PortCore* core);
    ~Filter();

    void PinClosed(Pin* pin);

    PPORT port_;  // counted
    PortCore* core_;
    std::vector<ULONG> instances_;  // per pin factory
    std::vector<Pin*> pins_;
};

// One open pin of a WavePci filter, with the miniport stream that NewStream made for it and the
// port stream that lends it the client's buffers.
class Pin {
public:
    ULONG PinId() const { return pinId_; }
    // TRUE for a pin whose data flows out of the filter to the client (capture).
    BOOLEAN Capture() const { return capture_; }
    KSSTATE State() const { return state_; }

    // The state a client asks for. The audio stack never skips a state: a request two or three
    // states away is carried out as single steps, each one a SetState on the stream, stopping at
    // the first the stream refuses (the pin then stays in the last state reached). Going down
    // from PAUSE to ACQUIRE the client stops: once the stream is in ACQUIRE the port revokes
    // every mapping it lent and cancels the queued buffers. An undefined state is refused with
    // STATUS_INVALID_PARAMETER before it reaches the stream.
    NTSTATUS SetState(KSSTATE state);
    // A new format for the open pin, checked as at creation (buffer and FormatSize, the pin's
    // ranges), then an exact copy to the stream's SetFormat.
    NTSTATUS SetFormat(const void* format, ULONG formatSize);
    NTSTATUS GetPosition(PULONGLONG position);
    NTSTATUS NormalizePhysicalPosition(PLONGLONG physicalPosition);
    NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING framing);

    // A property request to the pin instance (MinorTarget the stream). See DispatchProperty.
    PropertyReply Property(const void* request, ULONG requestSize, void* value, ULONG valueSize);

    // The client's buffers: submit, cancel (CancelBuffer), and the completed ones.
    PortStream* Client() { return portStream_; }

    // What NewStream handed back. The DMA channel carries no reference of the port's.
    PMINIPORTWAVEPCISTREAM Stream() const { return stream_; }
    PDMACHANNEL DmaChannel() const { return dmaChannel_; }
    PSERVICEGROUP ServiceGroup() const { return serviceGroup_; }

    struct StateCall {
        KSSTATE state;
        NTSTATUS status;
    };
    // Every SetState the port made on the stream, in order.
    const std::vector<StateCall>& StateCalls() const { return stateCalls_; }
    // Times the stream's service group serviced this pin.
    ULONG Services() const;

    // As a client's close: steps the stream down to STOP, revokes what is still lent, leaves the
    // service group, and releases the stream and the group. Deletes the pin.
    void Close();

private:
    friend class Filter;
    class Sink;
    Pin(Filter* filter, ULONG pinId, BOOLEAN capture);
    ~Pin();

    NTSTATUS Step(KSSTATE next);

    Filter* filter_;
    ULONG pinId_;
    BOOLEAN capture_;
    KSSTATE state_;
    port_detail::PoolAccount account_;
    PortStream* portStream_;               // counted
    PMINIPORTWAVEPCISTREAM stream_;        // counted (NewStream's reference)
    PDMACHANNEL dmaChannel_;               // not counted
    PSERVICEGROUP serviceGroup_;           // counted (NewStream's reference)
    Sink* sink_;                           // counted; a member of serviceGroup_ while open
    std::vector<StateCall> stateCalls_;
};

// Opens a filter on an initialised port, as a client opening the subdevice does.
// STATUS_INVALID_DEVICE_STATE for a port that is not initialised.
NTSTATUS OpenFilter(PPORT port, Filter** filter);

// The one dispatch of every property request, to a filter (pin == nullptr) or to a pin:
//   - the request must hold a KSPROPERTY (STATUS_INVALID_BUFFER_SIZE otherwise); with
//     KSPROPERTY_TYPE_TOPOLOGY in its flags a KSNODEPROPERTY, whose node id must be one of the
//     filter's nodes (STATUS_NOT_FOUND otherwise);
//   - the flags without TOPOLOGY must name exactly one verb (STATUS_INVALID_PARAMETER otherwise);
//   - the automation table is the node's, else the pin's, else the filter's; the item is found
//     by set and id. Neither the set in that table: STATUS_PROPSET_NOT_FOUND; the set but not
//     the id: STATUS_NOT_FOUND; an item whose flags lack the verb: STATUS_INVALID_DEVICE_REQUEST;
//   - a filter request that the filter's table does not answer may be one the port answers
//     itself (the pin factory and topology properties, the data intersection);
//   - the handler gets MajorTarget the miniport, MinorTarget the pin's stream (NULL for the
//     filter), Node (ULONG(-1) without TOPOLOGY), Verb the request's flags, the instance as an
//     exact copy of what follows the header (NULL when nothing does) and the value as an exact
//     copy of the caller's buffer (NULL when it has no bytes).
// Bytes returned: the handler's ValueSize after success or STATUS_BUFFER_OVERFLOW, else 0.
PropertyReply DispatchProperty(Filter& filter, Pin* pin, const void* request, ULONG requestSize, void* value,
                               ULONG valueSize);

}  // namespace sim
