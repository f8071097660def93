// StreamPath: one stream's side of the cable data path — format, state, position, mapping queue,
// work buffer and converter — and the transfer that moves its audio each tick.
#pragma once

#include "engine/cable_bus.h"
#include "engine/sample_converter.h"
#include "platform/portcls.h"
#include "support/locked_list.h"
#include "support/spin_lock.h"

struct StreamPath;

// One port mapping the stream holds. Non-paged; allocated at dispatch level by the refill.
struct MappingRecord : ListNode {
    StreamPath* stream;
    ULONG tag;  // the value given to GetMapping
    PVOID virtualAddress;
    ULONG byteCount;
    ULONG offset;  // bytes of the mapping already used
};
static_assert(sizeof(void*) != 4 || sizeof(MappingRecord) == 28, "a mapping record is 28 bytes on the target");

constexpr ULONG kMinQueuedMappings = 4;
constexpr ULONG kMaxQueuedMappings = 16;
constexpr ULONG kDefaultLowWater = 4096;     // bytes, while the stream has no format
constexpr ULONG kDefaultHighWater = 0x8000;  // bytes, while the stream has no format
constexpr ULONG kFrameStageBytes = 32;       // one frame of up to 8 channels of 4 bytes

// The per-stream record a wave stream embeds. The list links place it in the cable's
// renderStreams or captureStreams.
struct StreamPath : ListNode {
    // Every field takes the value of a fresh stream: no format, stopped, position 0, unity
    // gains, empty queues, no work buffer, converter unconfigured.
    StreamPath(CableBus* miniport, IPortWavePciStream* portStream, bool isCapture);
    StreamPath(const StreamPath&) = delete;
    StreamPath& operator=(const StreamPath&) = delete;

    bool isCapture;
    CableBus* miniport;
    IPortWavePciStream* portStream;
    LONG channelLevel[kMaxChannels];     // 1/65536 dB
    GainRatio channelGain[kMaxChannels];  // LevelToRatio of channelLevel; render streams only
    alignas(8) WAVEFORMATEXTENSIBLE format;  // wFormatTag 0: none; aligned for by-reference use
    KSSTATE state;  // written with the data path held and the stream lock; the tick reads it unlocked
    ULONGLONG positionAccumulator GUARDED_BY(lock);  // remainder of the cable-to-stream byte conversion
    ULONGLONG position GUARDED_BY(lock);             // stream bytes, on the cable clock
    // Guards state, position, the two mapping lists and queuedBytes. The lists share it rather
    // than carry locks of their own: every list operation of the tick happens while the stream
    // lock is held anyway, and a nested acquire of a recursive lock costs no bus-locked cycle.
    SpinLock lock;
    LockedList mappings;                   // "MwsMapps": held mappings, oldest (in use) first
    ULONG nextTag;                         // tag for the next GetMapping
    ULONG lowWater GUARDED_BY(lock);       // bytes: refill while fewer are queued
    ULONG highWater GUARDED_BY(lock);      // bytes: refill up to this many
    ULONG queuedBytes GUARDED_BY(lock);    // sum of byteCount over mappings
    LONG volatile refillBusy;              // interlocked: one refill at a time
    LockedList doneMappings;               // "DoneMapps": used mappings waiting to go back
    UCHAR frameStage[kFrameStageBytes];    // one stream frame straddling two mappings
    ULONG frameStageFill GUARDED_BY(lock);  // 0 (empty) or the stream's nBlockAlign
    ULONG frameStageDone GUARDED_BY(lock);  // bytes filled (render) or delivered (capture)
    UCHAR* workBuffer;                     // converted audio not yet passed on
    ULONG workBufferSize;
    ULONG workLength;  // bytes of converted audio in workBuffer
    ULONG workOffset;  // bytes of it already passed on
    SampleConverter converter;
    // Set between a successful attach and its detach. Every attach must be matched by exactly
    // one detach, also when a format change leaves the stream detached in ACQUIRE or PAUSE
    // (its re-attach failed): the detach on the way down then finds nothing to give back.
    bool attached;
};

// Admits a format (CheckStreamFormat) and sets the refill marks from it; on refusal the stream
// has no format afterwards. Cable mutex held.
NTSTATUS SetStreamFormat(StreamPath* stream, const WAVEFORMATEXTENSIBLE& format);

// Converter configured for the stream's direction and a work buffer of one mix chunk.
NTSTATUS PrepareStreamPath(StreamPath* stream);
VOID FreeStreamPath(StreamPath* stream);

// Join and leave the cable data path. Cable mutex held and data path held (HoldDataPath).
// Detaching a stream that is not attached does nothing.
NTSTATUS AttachStream(StreamPath* stream);
VOID DetachStream(StreamPath* stream);

// The engine side of a format change. Cable mutex held, data path not held (it is taken here).
NTSTATUS ChangeActiveFormat(StreamPath* stream, const WAVEFORMATEXTENSIBLE& newFormat);

// How a render stream's audio meets the mix buffer: added with saturation, or (for the first
// render stream of a chunk, onto a buffer that holds nothing yet) copied, which is the same
// as adding to silence.
enum class MixInto { Add, Copy };

// Moves one chunk of n cable bytes between the stream and the mix buffer at mixPosition.
// Returns the cable bytes handled; for a render stream they are the first bytes of the chunk.
// Tick only, dispatch level.
ULONG TransferStream(StreamPath* stream, UCHAR* mixPosition, ULONG n, bool vectorStateSaved = false,
                     MixInto mix = MixInto::Add) EXCLUDES(stream->lock);

// The mapping queue.
VOID RefillMappings(StreamPath* stream) EXCLUDES(stream->lock);
ULONG CopyThroughMappings(StreamPath* stream, UCHAR* area, ULONG length) REQUIRES(stream->lock);
VOID ReleaseDoneMappings(StreamPath* stream) EXCLUDES(stream->lock);

// Bodies of IMiniportWavePciStream::RevokeMappings and ::MappingAvailable.
NTSTATUS RevokeMappings(StreamPath* stream, ULONG firstTag, ULONG lastTag, PULONG revokedCount)
    EXCLUDES(stream->lock);
VOID MappingAvailable(StreamPath* stream) EXCLUDES(stream->lock);

// Moves the position by n cable bytes' worth of whole stream frames. Stream lock held.
VOID AdvancePosition(StreamPath* stream, ULONG n) REQUIRES(stream->lock);

// For a stream being torn down: hands every record still held or done back to the port and
// frees it. The port revokes its mappings before it lets a stream go, but a refill on another
// processor can take a mapping just after the revoke looked; the port then still waits for it,
// and a record silently dropped here would keep the client's buffer from ever completing.
VOID ReturnAllMappings(StreamPath* stream) EXCLUDES(stream->lock);
