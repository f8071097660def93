// The timer tick and the cable pass: elapsed time to cable frames, mix, cable gain, capture.
#include "engine/cable_bus.h"
#include "engine/stream_transfer.h"
#include "engine/working_sample.h"

// The stream lists change only with the data path held (JoinStreamList, ReleaseStreamSlot),
// never while a tick is in its body, so the tick walks them without their locks. The walk
// reads each link through the list's guard-free view on purpose.
static StreamPath* First(LockedList& list) { return static_cast<StreamPath*>(list.Items().head); }
static StreamPath* Next(StreamPath* stream) { return static_cast<StreamPath*>(stream->next); }

// With many cables a stream's record has left the cache by the next tick. Asking for the
// lines the transfer touches first (state, the lock, the mapping queue) while the previous
// stream is transferred hides most of that wait.
static VOID PrefetchStream(const StreamPath* stream) {
    if (stream == nullptr) return;
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, &stream->state);
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, &stream->lock);
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, &stream->mappings);
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, &stream->workBuffer);
}

// The cable frames due since the previous cycle, as bytes, and the clock moved on to now.
// The rate is the nominal one times the clock correction, against interrupt time, exactly:
// the part of a frame a cycle cannot move is carried to the next one, so over any run the
// cable moves its rate within a frame, whatever the period (a 44.1 kHz cable with 7 ms
// ticks does not run 0.1 % fast, and a 200 Hz one with 1 ms ticks moves at all). The carry
// starts at half a frame, so each cycle's total is the elapsed time rounded to the nearest
// frame. Interrupt time keeps counting through sleep and debugger breaks; such a gap is not
// audio that was due, and moving it would stall the processor at dispatch level for as long
// as the gap was, chunk by chunk, so it counts as one ordinary period and the clock starts
// afresh from there.
static ULONG ElapsedCableBytes(CableBus* bus, ULONGLONG now) {
    ULONGLONG delta = now - bus->lastTickTime;
    bus->lastTickTime = now;
    if (delta > kMaxTickGap100ns) {
        delta = (ULONGLONG)bus->msPerInterrupt * 10000;
        bus->tickCarry = kTickCarryHalf;
    }
    ULONG correction = ReadULongNoFence(&bus->clockCorrection);
    // The arithmetic below stays inside 64 bits for corrections up to this (4.0); the settings
    // allow 0.9 to 1.1.
    if (correction > kMaxClockCorrection) correction = kMaxClockCorrection;
    // delta < 2^24 (one second), rate <= 2^20, correction < 2^18: the product is below 2^62,
    // and the carry below 2^40.
    ULONGLONG due = delta * bus->cableFormat.Format.nSamplesPerSec * correction + bus->tickCarry;
    ULONGLONG frames = due / kTickFrameUnit;
    bus->tickCarry = due - frames * kTickFrameUnit;
    // At most 4,000,000 frames of at most 32 bytes in one second: the bytes fit 32 bits.
    return (ULONG)(frames * bus->cableFormat.Format.nBlockAlign);
}

VOID NTAPI TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
    CableBus* bus = static_cast<CableBus*>(context);

    // Counting in under the cable spin lock is what lets HoldDataPath know, once it has seen
    // 0 with the lock held, that no tick can enter the body until it lets go.
    // The lock pointer is read once, atomically: a cable going away switches it (under the
    // lock it points at) while a tick may be reading it on another processor.
    SpinLock* cableLock =
        static_cast<SpinLock*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&bus->cableLock)));
    cableLock->Acquire();
    LONG busy = InterlockedIncrement(&bus->tickBusy);
    cableLock->Release();
    if (busy != 1) return;  // the processor inside the body makes one more cycle for us

    do {
        ULONGLONG now = KeQueryInterruptTime();
        ULONG bytes = ElapsedCableBytes(bus, now);
        if (bytes != 0 && ReadLongAcquire(&bus->runningStreams) != 0 && !bus->cableGone) RunCablePass(bus, bytes);
        // Also when nothing moved: the port services the group and lends new buffers.
        bus->port->Notify(bus->serviceGroup);
    } while (InterlockedDecrement(&bus->tickBusy) != 0);
}

VOID RunCablePass(CableBus* bus, ULONG n) {
    KFLOATING_SAVE floatSave;
    bool vectorStateSaved = NT_SUCCESS(KeSaveFloatingPointState(&floatSave));
    UCHAR silence = bus->cableSampleBytes < 2 ? 0x80 : 0x00;
    GainRatio table[kMaxChannels];

    for (ULONG done = 0; done < n;) {
        ULONG chunk = n - done < bus->mixBufferSize ? n - done : bus->mixBufferSize;
        // The mix buffer holds nothing from one chunk to the next: what render streams put in
        // is what capture streams read, so the cable adds no delay. Each chunk starts as
        // silence; the first render stream's audio is copied in (adding to silence changes
        // nothing), and silence fills whatever it did not deliver.
        MixInto mix = MixInto::Copy;
        for (StreamPath* s = First(bus->renderStreams); s; s = Next(s)) {
            PrefetchStream(Next(s) ? Next(s) : First(bus->captureStreams));
            ULONG moved = TransferStream(s, bus->mixBuffer, chunk, vectorStateSaved, mix);
            if (mix == MixInto::Copy && s->state == KSSTATE_RUN) {
                RtlFillMemory(bus->mixBuffer + moved, chunk - moved, silence);
                mix = MixInto::Add;
            }
        }
        if (mix == MixInto::Copy) RtlFillMemory(bus->mixBuffer, chunk, silence);
        if (bus->volumeControl) {
            const TopologyLine* output = FindLine(bus->lines, bus->lineCount, kLineOutput);
            if (output) {
                BuildLineGainTable(output, bus->cableFormat.Format.nChannels, table);
                ApplyGainTable(bus->mixBuffer, chunk, bus->cableFormat, table);
            }
        }
        for (StreamPath* s = First(bus->captureStreams); s; s = Next(s)) {
            PrefetchStream(Next(s));
            TransferStream(s, bus->mixBuffer, chunk, vectorStateSaved);
        }
        done += chunk;
    }
    if (vectorStateSaved) KeRestoreFloatingPointState(&floatSave);
}

VOID BuildLineGainTable(const TopologyLine* line, ULONG channels, GainRatio* table) {
    for (ULONG i = 0; i < channels && i < kMaxChannels; ++i) {
        GainRatio ratio;
        UCHAR mute;
        ReadLineGain(line, i, &ratio, &mute);
        table[i] = mute ? GainRatio{0, 1} : ratio;
    }
}

VOID ApplyGainTable(UCHAR* buffer, ULONG byteCount, const WAVEFORMATEXTENSIBLE& format, const GainRatio* table) {
    ULONG channels = format.Format.nChannels;
    ULONG blockAlign = format.Format.nBlockAlign;
    if (channels == 0 || blockAlign == 0) return;
    ULONG frames = byteCount / blockAlign;
    ULONG b = blockAlign / channels;
    UCHAR* p = buffer;
    for (ULONG f = 0; f < frames; ++f)
        for (ULONG c = 0; c < channels; ++c, p += b)
            working_sample::WriteSample(p, b, ApplyGainRatio(working_sample::ReadSample(p, b), table[c], GainRounding::Truncate));
}
