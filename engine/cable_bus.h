// CableBus: a cable's mix bus, tick timer and data-path hold — the record a wave miniport embeds.
#pragma once

#include "engine/sample_converter.h"
#include "platform/portcls.h"
#include "platform/timer.h"
#include "support/locked_list.h"
#include "support/mutex.h"
#include "support/spin_lock.h"
#include "topology/topology_line.h"
#include "wave/wave_format.h"

// Lock order, wherever more than one is taken:
//   1. the control channel's mutex (every control request holds it throughout)
//   2. the cable mutex
//   3. the cable spin lock, taken as HoldDataPath (which also waits until no tick is inside
//      its body)
//   4. a stream's spin lock
// The tick itself takes only the cable spin lock (briefly, to count itself in) and stream
// locks; it relies on HoldDataPath for everything else it reads.

struct StreamPath;

// One cable frame in the tick's arithmetic: 100 ns units per second times the 16.16 unit of
// the clock correction. Elapsed time times rate times correction counts frames in this unit.
constexpr ULONGLONG kTickFrameUnit = 10000000ull << 16;
constexpr ULONGLONG kTickCarryHalf = kTickFrameUnit / 2;
// An elapsed time above this (100 ns units, one second) is a gap in the clock (sleep, a
// debugger break), not audio due; a late tick below it (100 ms, say) is still moved in full.
constexpr ULONGLONG kMaxTickGap100ns = 10000000;
constexpr ULONG kMaxClockCorrection = 0x3FFFF;

// Everything the engine keeps per cable. The wave miniport embeds it and fills in the links
// to the outside (port, service group, the cable's locks, the topology's lines).
struct CableBus {
    // Every field takes the value of a fresh cable: full format range limits, limiting mode 2,
    // volume control off, 7 ms ticks, clock correction 1.0, no format, empty lists, timer and
    // DPC initialised. The outside links are null until the owner sets them.
    CableBus(SpinLock* cableLock, Mutex* cableMutex);
    CableBus(const CableBus&) = delete;
    CableBus& operator=(const CableBus&) = delete;

    // ---- links to the outside, set by the owner before the first stream exists ----
    IPortWavePci* port;            // notified after every tick
    IServiceGroup* serviceGroup;   // the group the port services on Notify
    // The cable's spin lock (the data-path hold) and mutex (stream creation, state and format
    // changes). When the cable goes before the miniport (its port still holds it), they point
    // at the record's own pair below, so a late call never touches the freed cable.
    SpinLock* cableLock;
    Mutex* cableMutex;
    // The topology's lines (entry 0 is the output line), or null. Set and cleared only with
    // the data path held (LinkTopologyLines), so the tick never reads a freed array.
    TopologyLine* lines;
    ULONG lineCount;
    // Set once the cable is gone: no stream is admitted or attached any more, no tick moves
    // audio. Written with the cable mutex and the data path held.
    bool cableGone;
    SpinLock ownLock;
    Mutex ownMutex;

    // ---- clock ----
    // Rate factor in 16.16 fixed point (0x10000 = 1.0); read afresh by every tick cycle.
    // Written only through SetClockCorrection.
    ULONG volatile clockCorrection;

    // ---- mix bus ----
    // Changed only with the data path held (JoinStreamList, ReleaseStreamSlot); the tick walks
    // them without their locks.
    LockedList captureStreams;  // "MwInStreams": StreamPaths with isCapture set, creation order
    LockedList renderStreams;   // "MwOutStreams": the others, creation order
    // Configured format limits: rates in Hz, bits are valid bits. Changed only while the cable
    // has no streams.
    ULONG minRate, maxRate, minBits, maxBits, minChannels, maxChannels;
    ULONG formatLimiting;  // "Stream format limiting" 0, 1 or 2
    bool volumeControl;    // "Volume control": stream gains and the cable gain apply
    // wFormatTag 0: no format. Fixed by the first attached stream, cleared by the last.
    // Aligned so that its GUID and ULONG members can be passed by reference.
    alignas(8) WAVEFORMATEXTENSIBLE cableFormat;
    ULONG cableSampleBytes;  // container bytes of one cable sample
    UCHAR* mixBuffer;        // non-paged, mixBufferSize bytes, or null
    ULONG mixBufferSize;     // bytes: 20 ms of cable audio in whole frames
    ULONG mixBufferUsers;    // attached streams; 0 exactly when there is no mix buffer

    // ---- tick timer ----
    ULONG msPerInterrupt;       // tick period in ms, 1..20; takes effect at the next timer start
    ULONGLONG lastTickTime;     // interrupt time (100 ns) of the previous tick cycle or timer start
    // The part of a frame the previous cycles could not move, in units of kTickFrameUnit per
    // frame; half a frame when the timer starts. Tick body only (and the timer start).
    ULONGLONG tickCarry;
    KDPC tickDpc;               // TickDpc, context this record
    KTIMER tickTimer;           // periodic notification timer
    LONG volatile runningStreams;  // attached streams; interlocked, and only under HoldDataPath
    LONG volatile tickBusy;        // tick cycles still owed; 0 when no processor is in the body
};

// Before the owner frees the record: cancels the timer and waits until no tick is queued or
// running, so no DPC can touch freed memory. Passive level; no stream may still be attached.
VOID ShutdownCableBus(CableBus* bus);

// The cable is going away while the miniport may live on (its port still holds it): the
// record stops pointing into the cable and the topology, refuses streams from now on, and
// no tick runs after it returns. Passive level; the caller is the cable's teardown, so no
// other thread is inside a call on this cable.
VOID DisconnectCableBus(CableBus* bus);

// Points the tick at a topology's line array (or at none), with the data path held so that no
// tick is reading the array it replaces. The caller frees the old array after the call.
VOID LinkTopologyLines(CableBus* bus, TopologyLine* lines, ULONG lineCount);

// The tick reads the correction afresh on every cycle without a lock; any thread may change it.
VOID SetClockCorrection(CableBus* bus, ULONG clockCorrection);

// ---- mix bus ----

// The limits a stream format must meet on this cable now: its configured limits through the
// limiting mode and the cable format. The caller holds the cable mutex.
FormatLimits LimitsInForce(const CableBus* bus);

// STATUS_SUCCESS when a stream may use format on this cable, else STATUS_INVALID_PARAMETER.
// The caller holds the cable mutex.
NTSTATUS CheckStreamFormat(CableBus* bus, const WAVEFORMATEXTENSIBLE& format);

// Takes one use of the mix buffer; the first fixes the cable format (clamped into the
// configured limits) and allocates 20 ms of it. Cable mutex and data path held.
NTSTATUS AcquireMixBuffer(CableBus* bus, const WAVEFORMATEXTENSIBLE& streamFormat);

// Gives one use back; the last frees the buffer and clears the cable format. Cable mutex and
// data path held.
VOID ReleaseMixBuffer(CableBus* bus);

// dst[i] += src[i] for byteCount bytes of cable-format samples, saturating per sample.
// vectorStateSaved: the caller holds a KeSaveFloatingPointState, so packed adds may be used.
VOID MixSaturating(const CableBus* bus, UCHAR* dst, const UCHAR* src, ULONG byteCount, bool vectorStateSaved = false);

// The one rule from a volume level (1/65536 dB; 0x80000000 is silence) to a gain ratio.
GainRatio LevelToRatio(LONG level);

// ---- tick timer and data-path hold ----

// One more attached stream; the first starts the periodic timer. Data path held.
VOID StartTickTimer(CableBus* bus);
// One attached stream less; the last cancels the timer. Data path held.
VOID StopTickTimer(CableBus* bus);

// Returns with the cable spin lock held and no tick inside its body. IRQL <= DISPATCH_LEVEL.
VOID HoldDataPath(CableBus* bus) ACQUIRE(*bus->cableLock) NO_THREAD_SAFETY_ANALYSIS;
// Ends a HoldDataPath.
VOID ReleaseDataPath(CableBus* bus) RELEASE(*bus->cableLock) NO_THREAD_SAFETY_ANALYSIS;

// For the first stream of the cable: asks for half the tick period (at least 1 ms) as the
// system timer resolution. Cable mutex held; call before the new stream joins its list.
VOID RequestTimerResolution(CableBus* bus);

// A new stream joins the cable's render or capture list (by its isCapture). The lists change
// only with the data path held, which is what lets the tick walk them without locks. Cable
// mutex held; call after RequestTimerResolution.
VOID JoinStreamList(CableBus* bus, StreamPath* stream);

// A stream is being destroyed: takes it off its list and, with the last stream, gives the
// timer resolution back. Passive level; takes the cable mutex and the data path itself.
VOID ReleaseStreamSlot(CableBus* bus, StreamPath* stream);

// ---- the tick ----

// The timer's deferred routine; context is the CableBus.
VOID NTAPI TickDpc(PKDPC dpc, PVOID context, PVOID systemArgument1, PVOID systemArgument2);

// Moves byteCount bytes (whole cable frames) from the render streams through the mix to the
// capture streams, in chunks of at most the mix buffer. Dispatch level, data path not held:
// the tick's busy count keeps the lists and buffers from changing.
// Vector registers are saved once for the whole pass, so the converters may use them.
VOID RunCablePass(CableBus* bus, ULONG byteCount);

// One gain per channel from a line: 0/1 where muted, else the line's ratio.
VOID BuildLineGainTable(const TopologyLine* line, ULONG channels, GainRatio* table);

// Scales byteCount bytes of samples in place by table[channel] (no rounding term; saturating).
VOID ApplyGainTable(UCHAR* buffer, ULONG byteCount, const WAVEFORMATEXTENSIBLE& format, const GainRatio* table);
