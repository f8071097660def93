// Stream transfer: joining and leaving the data path, the mapping queue, the per-tick move of
// one chunk between mappings and the mix bus, and the stream position on the cable clock.
#include "engine/stream_transfer.h"

#include "support/pool.h"

StreamPath::StreamPath(CableBus* miniportIn, IPortWavePciStream* portStreamIn, bool isCaptureIn)
    : isCapture(isCaptureIn),
      miniport(miniportIn),
      portStream(portStreamIn),
      state(KSSTATE_STOP),
      positionAccumulator(0),
      position(0),
      mappings("MwsMapps", &lock),
      nextTag(0),
      lowWater(kDefaultLowWater),
      highWater(kDefaultHighWater),
      queuedBytes(0),
      refillBusy(0),
      doneMappings("DoneMapps", &lock),
      frameStageFill(0),
      frameStageDone(0),
      workBuffer(nullptr),
      workBufferSize(0),
      workLength(0),
      workOffset(0),
      attached(false) {
    for (ULONG i = 0; i < kMaxChannels; ++i) {
        channelLevel[i] = 0;
        channelGain[i] = GainRatio{1, 1};
    }
    RtlZeroMemory(&format, sizeof format);
    RtlZeroMemory(frameStage, sizeof frameStage);
}

NTSTATUS SetStreamFormat(StreamPath* stream, const WAVEFORMATEXTENSIBLE& format) {
    NTSTATUS status = CheckStreamFormat(stream->miniport, format);
    ULONG lowWater = kDefaultLowWater;
    ULONG highWater = kDefaultHighWater;
    if (NT_SUCCESS(status)) {
        // The client's redundant fields are not trusted: the first stream's format becomes the
        // cable format, and the cable's byte rate paces every stream's position.
        stream->format = format;
        NormaliseRedundantFields(&stream->format);
        lowWater = (ULONG)BytesForDuration(stream->format, 50);
        highWater = (ULONG)BytesForDuration(stream->format, 1000);
    } else {
        stream->format.Format.wFormatTag = 0;
    }
    // A refill on another processor (the port's MappingAvailable) reads the marks under the
    // stream lock.
    stream->lock.Acquire();
    stream->lowWater = lowWater;
    stream->highWater = highWater;
    stream->lock.Release();
    return status;
}

NTSTATUS PrepareStreamPath(StreamPath* stream) {
    CableBus* bus = stream->miniport;
    SampleConverter& converter = stream->converter;
    bool configured = stream->isCapture ? converter.Configure(bus->cableFormat, stream->format)
                                        : converter.Configure(stream->format, bus->cableFormat);
    if (!configured) {
        FreeStreamPath(stream);
        return STATUS_UNSUCCESSFUL;
    }
    // One mix chunk in the format the work buffer holds: the stream's for capture (the chunk
    // converted, frames rounded up), the cable's for render.
    stream->workBufferSize = stream->isCapture ? converter.ConvertSize(bus->mixBufferSize, true) : bus->mixBufferSize;
    stream->workBuffer = static_cast<UCHAR*>(PoolAlloc(stream->workBufferSize, 0, PoolKind::WorkBuffer));
    if (stream->workBuffer == nullptr) {
        FreeStreamPath(stream);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->workLength = stream->workOffset = 0;
    return STATUS_SUCCESS;
}

VOID FreeStreamPath(StreamPath* stream) {
    PoolFree(stream->workBuffer);
    stream->workBuffer = nullptr;
    stream->workBufferSize = stream->workLength = stream->workOffset = 0;
    if (stream->converter.Configured()) stream->converter.Reset();
}

NTSTATUS AttachStream(StreamPath* stream) {
    // Attached already: its converter carries the signal position and must not start again.
    if (stream->attached) return STATUS_SUCCESS;
    if (stream->format.Format.wFormatTag == 0) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = AcquireMixBuffer(stream->miniport, stream->format);
    if (!NT_SUCCESS(status)) return status;
    status = PrepareStreamPath(stream);
    if (!NT_SUCCESS(status)) {
        ReleaseMixBuffer(stream->miniport);
        return status;
    }
    stream->lock.Acquire();
    stream->frameStageFill = stream->frameStageDone = 0;
    stream->lock.Release();
    StartTickTimer(stream->miniport);
    stream->attached = true;
    return STATUS_SUCCESS;
}

VOID DetachStream(StreamPath* stream) {
    if (!stream->attached) return;
    // Queued mappings, the position and the frame stage stay: a stream that pauses and runs
    // again continues where it was.
    StopTickTimer(stream->miniport);
    FreeStreamPath(stream);
    ReleaseMixBuffer(stream->miniport);
    stream->attached = false;
}

NTSTATUS ChangeActiveFormat(StreamPath* stream, const WAVEFORMATEXTENSIBLE& newFormat) {
    if (stream->state == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    CableBus* bus = stream->miniport;
    bool wasAttached = stream->attached != 0;
    if (wasAttached) {
        HoldDataPath(bus);
        DetachStream(stream);
        ReleaseDataPath(bus);
    }

    WAVEFORMATEXTENSIBLE previous = stream->format;
    NTSTATUS status = SetStreamFormat(stream, newFormat);
    if (!NT_SUCCESS(status)) {
        if (previous.Format.wFormatTag == 0) return status;
        // The previous format passed the same check before; it can fail now only if the
        // limits moved. Then the stream stays detached without a format.
        if (!NT_SUCCESS(SetStreamFormat(stream, previous))) return status;
    }
    if (!wasAttached) return status;

    HoldDataPath(bus);
    NTSTATUS r = STATUS_INSUFFICIENT_RESOURCES;
    if (stream->format.Format.wFormatTag != 0) r = AttachStream(stream);
    ReleaseDataPath(bus);
    return NT_SUCCESS(status) ? r : status;
}

// ---- the mapping queue ----

static MappingRecord* HeadMapping(StreamPath* stream) {
    return static_cast<MappingRecord*>(stream->mappings.Items().head);
}

static VOID RetireMapping(StreamPath* stream, MappingRecord* record) REQUIRES(stream->lock) {
    stream->mappings.remove(record);
    stream->queuedBytes -= record->byteCount;
    stream->doneMappings.append(record);
}

ULONG CopyThroughMappings(StreamPath* stream, UCHAR* area, ULONG length) {
    ULONG copied = 0;
    while (copied < length) {
        MappingRecord* head = HeadMapping(stream);
        if (head == nullptr) break;
        ULONG count = length - copied;
        if (count > head->byteCount - head->offset) count = head->byteCount - head->offset;
        if (count == 0) break;
        UCHAR* mapped = static_cast<UCHAR*>(head->virtualAddress) + head->offset;
        if (stream->isCapture) RtlCopyMemory(mapped, area + copied, count);
        else RtlCopyMemory(area + copied, mapped, count);
        head->offset += count;
        copied += count;
        if (head->offset == head->byteCount) RetireMapping(stream, head);
    }
    return copied;
}

// Below the low mark (or short of four mappings) and not at the high mark.
static bool RefillWanted(StreamPath* stream) REQUIRES(stream->lock) {
    return (stream->queuedBytes < stream->lowWater || stream->mappings.Items().count < kMinQueuedMappings) &&
           stream->queuedBytes < stream->highWater;
}

VOID RefillMappings(StreamPath* stream) {
    if (InterlockedExchange(&stream->refillBusy, 1) == 1) return;  // another refill runs

    stream->lock.Acquire();
    bool wanted = RefillWanted(stream);
    stream->lock.Release();

    // Once below the low mark (or short of four mappings) the queue is filled up to the high
    // mark, so refills come in bursts rather than one mapping per tick.
    while (wanted) {
        stream->lock.Acquire();
        ULONG held = stream->mappings.Items().count;
        stream->lock.Release();
        if (held >= kMaxQueuedMappings) break;

        PHYSICAL_ADDRESS physical;
        PVOID virtualAddress;
        ULONG byteCount, flags;
        // GetMapping is a call into the port; it is made without the stream lock.
        PVOID tag = reinterpret_cast<PVOID>((ULONG_PTR)stream->nextTag);
        if (!NT_SUCCESS(stream->portStream->GetMapping(tag, &physical, &virtualAddress, &byteCount, &flags))) break;
        MappingRecord* record = PoolNew<MappingRecord>(PoolKind::MappingRecord);
        if (record == nullptr) {
            stream->portStream->ReleaseMapping(tag);
            break;
        }
        record->stream = stream;
        record->tag = stream->nextTag;
        record->virtualAddress = virtualAddress;
        record->byteCount = byteCount;
        record->offset = 0;

        stream->lock.Acquire();
        stream->nextTag += 1;
        if (byteCount == 0) {
            // An empty mapping can never be used up at the head of the queue, where it would
            // stall the stream for good; it goes straight back.
            stream->doneMappings.append(record);
        } else {
            stream->mappings.append(record);
            stream->queuedBytes += byteCount;
        }
        bool full = stream->queuedBytes >= stream->highWater;
        stream->lock.Release();
        if (full) break;
    }
    InterlockedExchange(&stream->refillBusy, 0);
}

// Moves every done record to `out` (a plain list of the caller's), so they can be handed back
// without the lock and with one acquire for the lot.
static VOID TakeDoneMappings(StreamPath* stream, List* out) REQUIRES(stream->lock) {
    List& done = stream->doneMappings.Items();
    while (ListNode* node = done.popFront()) out->append(node);
}

// Without the stream lock: ReleaseMapping is a call into the port.
static VOID HandBackMappings(StreamPath* stream, List* taken) {
    while (ListNode* node = taken->popFront()) {
        MappingRecord* record = static_cast<MappingRecord*>(node);
        stream->portStream->ReleaseMapping(reinterpret_cast<PVOID>((ULONG_PTR)record->tag));
        PoolDelete(record);
    }
}

VOID ReleaseDoneMappings(StreamPath* stream) {
    List taken;
    stream->lock.Acquire();
    TakeDoneMappings(stream, &taken);
    stream->lock.Release();
    HandBackMappings(stream, &taken);
}

NTSTATUS RevokeMappings(StreamPath* stream, ULONG firstTag, ULONG lastTag, PULONG revokedCount) {
    ULONG count = 0;
    stream->lock.Acquire();
    MappingRecord* record = HeadMapping(stream);
    while (record) {
        MappingRecord* following = static_cast<MappingRecord*>(record->next);
        ULONG t = record->tag;
        bool revoked = firstTag <= lastTag ? (t >= firstTag && t <= lastTag) : (t >= firstTag || t <= lastTag);
        if (revoked) {
            stream->mappings.remove(record);
            stream->queuedBytes -= record->byteCount;
            PoolDelete(record);  // the port takes the mapping back itself
            ++count;
        }
        record = following;
    }
    stream->lock.Release();
    *revokedCount = count;
    return STATUS_SUCCESS;
}

VOID MappingAvailable(StreamPath* stream) {
    // Taking and dropping the lock waits for a transfer step running on another processor.
    stream->lock.Acquire();
    stream->lock.Release();
    ReleaseDoneMappings(stream);
    RefillMappings(stream);
}

VOID ReturnAllMappings(StreamPath* stream) {
    List taken;
    stream->lock.Acquire();
    while (ListNode* node = stream->mappings.popFront()) {
        stream->queuedBytes -= static_cast<MappingRecord*>(node)->byteCount;
        taken.append(node);
    }
    TakeDoneMappings(stream, &taken);
    stream->lock.Release();
    HandBackMappings(stream, &taken);
}

VOID AdvancePosition(StreamPath* stream, ULONG n) {
    // Counted in frames and rates, which admission has checked, rather than in the byte rates
    // a client states: the accumulator holds stream frames in units of 1 / cable rate.
    const WAVEFORMATEX& cable = stream->miniport->cableFormat.Format;
    const WAVEFORMATEX& own = stream->format.Format;
    if (cable.nBlockAlign == 0 || cable.nSamplesPerSec == 0) return;  // no cable format: nothing moved
    stream->positionAccumulator += (ULONGLONG)(n / cable.nBlockAlign) * own.nSamplesPerSec;
    ULONGLONG frames = stream->positionAccumulator / cable.nSamplesPerSec;
    stream->position += frames * own.nBlockAlign;
    stream->positionAccumulator -= frames * cable.nSamplesPerSec;
}

// ---- the transfer ----

namespace {

struct Cursor {
    UCHAR* p;    // next mix-buffer byte
    ULONG done;  // cable bytes handled
    ULONG n;     // chunk size in cable bytes
    MixInto mix;
};

// Moves the rest of a frame that straddles two mappings between the frame stage and the
// mappings: out of them for a render stream, into them for a capture stream. A capture stage
// is empty again once the whole frame is delivered; a render stage, once it is whole, waits
// for the converter. False when no mapping had a byte to give or take.
bool ContinueFrameStage(StreamPath* s) REQUIRES(s->lock) {
    ULONG copied = CopyThroughMappings(s, s->frameStage + s->frameStageDone, s->frameStageFill - s->frameStageDone);
    if (copied == 0) return false;
    s->frameStageDone += copied;
    if (s->isCapture && s->frameStageDone == s->frameStageFill) s->frameStageFill = s->frameStageDone = 0;
    return true;
}

// One step of a capture stream: deliver converted audio into the mappings, or convert more of
// the chunk. The stream keeps stepping after the chunk is converted, until what it converted
// has reached the mappings or they are full, so a client finds this tick's audio in its buffer
// as soon as the position says it is there. False to end the transfer for this chunk.
bool DeliverOrConvertCapture(StreamPath* s, Cursor& c, bool vectorStateSaved) REQUIRES(s->lock) {
    if (s->frameStageFill > 0) return ContinueFrameStage(s);
    if (s->workLength > 0) {
        ULONG ba = s->format.Format.nBlockAlign;
        ULONG m = s->workLength - s->workOffset;  // whole stream frames
        MappingRecord* head = HeadMapping(s);
        ULONG room = head ? head->byteCount - head->offset : 0;
        ULONG k = m < room ? m : room;
        if (k == 0) return false;  // no room: what is converted waits for the next buffer
        if (k < ba) {
            // The frame straddles two mappings: it goes through the stage.
            RtlCopyMemory(s->frameStage, s->workBuffer + s->workOffset, ba);
            s->frameStageFill = ba;
            s->workOffset += ba;
        } else {
            k -= k % ba;
            RtlCopyMemory(static_cast<UCHAR*>(head->virtualAddress) + head->offset, s->workBuffer + s->workOffset, k);
            head->offset += k;
            if (head->offset == head->byteCount) RetireMapping(s, head);
            s->workOffset += k;
        }
        if (s->workOffset == s->workLength) s->workOffset = s->workLength = 0;
        return true;
    }
    if (c.done == c.n) return false;  // the chunk is converted and passed on
    ULONG consumed, produced;
    s->converter.Convert(c.p, c.n - c.done, nullptr, s->workBuffer, s->workBufferSize, &consumed, &produced,
                         vectorStateSaved);
    s->workLength = produced;
    c.p += consumed;
    c.done += consumed;
    return consumed != 0 || produced != 0;
}

// One step of a render stream: mix converted audio into the chunk, or convert more from the
// mappings. Only what the chunk still needs is converted: audio converted ahead would retire
// its mapping (and complete the client's buffer) before it is played, and a client that stops
// on that completion would lose it with the work buffer. False to end the transfer for this
// chunk (an underrun).
bool MixOrConvertRender(StreamPath* s, Cursor& c, bool vectorStateSaved) REQUIRES(s->lock) {
    ULONG r = c.n - c.done;  // whole cable frames, never more than the work buffer holds
    if (s->workLength > 0) {
        ULONG m = r < s->workLength - s->workOffset ? r : s->workLength - s->workOffset;
        if (c.mix == MixInto::Copy) RtlCopyMemory(c.p, s->workBuffer + s->workOffset, m);
        else MixSaturating(s->miniport, c.p, s->workBuffer + s->workOffset, m, vectorStateSaved);
        c.p += m;
        c.done += m;
        s->workOffset += m;
        if (s->workOffset == s->workLength) s->workOffset = s->workLength = 0;
        return true;
    }
    ULONG ba = s->format.Format.nBlockAlign;
    const GainRatio* gains = s->miniport->volumeControl ? s->channelGain : nullptr;
    ULONG consumed, produced;
    if (s->frameStageFill > 0) {
        if (s->frameStageDone < s->frameStageFill) return ContinueFrameStage(s);
        s->converter.Convert(s->frameStage, s->frameStageFill, gains, s->workBuffer, r, &consumed, &produced,
                             vectorStateSaved);
        s->workLength = produced;
        if (consumed > 0) s->frameStageFill = s->frameStageDone = 0;
        return consumed != 0 || produced != 0;
    }
    MappingRecord* head = HeadMapping(s);
    ULONG a = head ? head->byteCount - head->offset : 0;
    if (a > 0 && a < ba) {
        s->frameStageFill = ba;
        return ContinueFrameStage(s);
    }
    ULONG w = a - a % ba;
    const UCHAR* src = head ? static_cast<const UCHAR*>(head->virtualAddress) + head->offset : nullptr;
    s->converter.Convert(src, w, gains, s->workBuffer, r, &consumed, &produced, vectorStateSaved);
    s->workLength = produced;
    if (consumed == 0) return produced != 0;  // nothing held and no data: underrun
    head->offset += consumed;
    if (head->offset == head->byteCount) RetireMapping(s, head);
    return true;
}

// The transfer stopped with the chunk not finished because no mapping was left: a render
// stream with cable bytes still to deliver, or a capture stream with cable audio still to
// convert or converted audio still to write.
bool RanOutOfMappings(StreamPath* s, const Cursor& c) REQUIRES(s->lock) {
    if (HeadMapping(s) != nullptr) return false;
    if (c.done < c.n) return true;
    return s->isCapture && (s->workLength > 0 || s->frameStageFill > 0);
}

}  // namespace

ULONG TransferStream(StreamPath* stream, UCHAR* mixPosition, ULONG n, bool vectorStateSaved, MixInto mix) {
    if (stream->state != KSSTATE_RUN) return 0;
    Cursor cursor{mixPosition, 0, n, mix};
    List taken;
    // One hold for the chunk's steps: no step calls out of the driver, and the port's calls
    // that need the lock (RevokeMappings, GetPosition) wait at most for one chunk's steps. It
    // is let go only to call the port for mappings. Most ticks need no refill; looking under
    // the same hold spares a second bus-locked acquire.
    stream->lock.Acquire();
    if (RefillWanted(stream)) {
        stream->lock.Release();
        RefillMappings(stream);  // calls the port, so without the lock
        stream->lock.Acquire();
    }
    for (;;) {
        if (stream->isCapture) {
            while (DeliverOrConvertCapture(stream, cursor, vectorStateSaved)) {
            }
        } else {
            while (cursor.done < n && MixOrConvertRender(stream, cursor, vectorStateSaved)) {
            }
        }
        // The stream holds at most sixteen mappings, and a chunk may need more of them: small
        // client buffers, or a high byte rate under a long tick period (20 ms of 8 channels
        // of 32 bits at 192 kHz is thirty page-sized mappings). Stopping here would cut every
        // chunk short, for good, while the client has audio (or room) waiting at the port:
        // the render stream would fall further behind each tick, the capture stream lose the
        // rest of each chunk. So the used mappings go back and the port is asked for more,
        // as long as it has any. Refilling needs the port, so the lock is let go meanwhile.
        if (!RanOutOfMappings(stream, cursor)) break;
        ULONG tagBefore = stream->nextTag;
        TakeDoneMappings(stream, &taken);
        stream->lock.Release();
        HandBackMappings(stream, &taken);
        RefillMappings(stream);
        stream->lock.Acquire();
        if (stream->nextTag == tagBefore) break;  // nothing more at the port for now
    }
    // By the whole chunk, whether or not the stream had data or room: the position follows
    // the cable clock.
    AdvancePosition(stream, n);
    TakeDoneMappings(stream, &taken);
    stream->lock.Release();
    HandBackMappings(stream, &taken);
    return cursor.done;
}
