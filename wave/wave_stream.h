// WaveStream: one open streaming pin of a cable's wave filter — the IMiniportWavePciStream the
// port drives, on the engine's per-stream record.
#pragma once

#include "engine/stream_transfer.h"
#include "support/unknown.h"

class WaveMiniport;

// Lock order (engine/cable_bus.h): cable mutex, data path (cable spin lock), stream lock.
// Always in non-paged memory: the tick reads and writes the stream at dispatch level.
class WaveStream : public IMiniportWavePciStream, public Unknown {
public:
    // Made by the miniport's NewStream with the cable mutex held, in KSSTATE_STOP with no format.
    // The creation reference is the caller's. Takes counted references on the miniport, the
    // port's stream and the adapter, and counts itself in the adapter's open streams.
    WaveStream(PUNKNOWN outer, WaveMiniport* miniport, PPORTWAVEPCISTREAM portStream, bool capture);
    // Passive level. Steps down to KSSTATE_STOP, leaves the cable's list (and with the cable's
    // last stream gives the timer resolution back), hands every mapping still held back to the
    // port, then lets go of the port's stream, the miniport and the adapter.
    ~WaveStream() override;

    IMP_UNKNOWN_FORWARDING

    // IID_IUnknown and IID_IMiniportWavePciStream.
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;

    // ---- IMiniportWavePciStream ----
    // Passive level; cable mutex. Refused while running.
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) override;
    // Passive level; cable mutex, data path, stream lock.
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) override;
    // Any IRQL up to dispatch; stream lock.
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG Position) override;
    // Any IRQL up to dispatch; stream lock. Bytes of the stream's format in, 100 ns units out.
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) override;
    // Any IRQL up to dispatch; stream lock.
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) override;
    // Any IRQL up to dispatch.
    VOID STDMETHODCALLTYPE MappingAvailable() override;
    VOID STDMETHODCALLTYPE Service() override;

    // ---- for the miniport ----
    // Joins the cable: asks for the system timer resolution if the cable had no stream, then
    // enters the render or capture list. Cable mutex held, format admitted.
    VOID JoinCable();

    // ---- bodies of the wave filter's properties on a stream ----
    // Cable mutex and data path held. STATUS_INVALID_DEVICE_REQUEST for a stream without a
    // format and, on a set, for a capture stream (its converter's source is the cable).
    NTSTATUS GetSamplingRate(PULONG rate);
    NTSTATUS SetSamplingRate(ULONG rate);
    // Data path held. channel 0..7; -1 (all channels) on a set only.
    NTSTATUS GetChannelLevel(LONG channel, PLONG level);
    NTSTATUS SetChannelLevel(LONG channel, LONG level);

    WaveMiniport* miniport;  // counted
    PUNKNOWN adapter;        // counted, or null when the cable was assembled without one
    LONG volatile* openStreamCount;
    // Set once the stream is in its miniport's list. Only a member leaves the list, and only the
    // departure of the cable's last member gives back the timer resolution its first asked for:
    // a stream refused at creation never asked, and must not cancel what other streams hold.
    bool joined;
    StreamPath path;
    // Where NormalizePhysicalPosition counts from: the byte position and the time (100 ns) it
    // stood for when the stream's rate or block size last changed; both 0 after KSSTATE_STOP.
    // Positions are converted at the format in force since then, so a change of rate never
    // makes the time jump.
    ULONGLONG timeBaseBytes GUARDED_BY(path.lock);
    LONGLONG timeBase100ns GUARDED_BY(path.lock);

private:
    // One step of the state machine; all three locks held.
    NTSTATUS ChangeState(KSSTATE newState) REQUIRES(path.lock);
    // Stream lock held.
    LONGLONG PositionToTime(LONGLONG bytes) REQUIRES(path.lock);
    // The stream's format is about to change; RebaseTimeAfter moves the time base to the
    // current position if the change moved the rate or the block size. Cable mutex held.
    struct TimeMark {
        ULONG blockAlign;
        ULONG rate;
        ULONGLONG bytes;
        LONGLONG time100ns;
    };
    TimeMark MarkTimeBefore() EXCLUDES(path.lock);
    VOID RebaseTimeAfter(const TimeMark& mark) EXCLUDES(path.lock);
};

// The stream behind a property request's MinorTarget, or null when there is none (the request
// is for the filter). The port's reference keeps it alive for the request.
WaveStream* WaveStreamOfTarget(PUNKNOWN target);

// Bytes of a format with blockAlign-byte frames at rate Hz, as 100 ns units rounded to the
// nearest: (bytes * 10^7 + B*R/2) div (B*R), in arithmetic that cannot overflow for any
// result that fits; beyond that it saturates. Through whole frames, with the one rounding.
LONGLONG BytesToTime100ns(ULONGLONG bytes, ULONG blockAlign, ULONG rate);
