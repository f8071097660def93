// The cable mix bus: format admission, the cable format and mix buffer, saturating mix, level to gain.
#include "engine/cable_bus.h"
#include "engine/mix_sse2.h"
#include "engine/working_sample.h"

#include "support/pool.h"
#include "support/processor_features.h"

CableBus::CableBus(SpinLock* cableLockIn, Mutex* cableMutexIn)
    : port(nullptr),
      serviceGroup(nullptr),
      cableLock(cableLockIn),
      cableMutex(cableMutexIn),
      lines(nullptr),
      lineCount(0),
      cableGone(false),
      clockCorrection(0x10000),
      captureStreams("MwInStreams"),
      renderStreams("MwOutStreams"),
      minRate(kMinRate),
      maxRate(kMaxRate),
      minBits(kMinBits),
      maxBits(kMaxBits),
      minChannels(kMinChannels),
      maxChannels(kMaxChannels),
      formatLimiting(kLimitCableFormat),
      volumeControl(false),
      cableSampleBytes(0),
      mixBuffer(nullptr),
      mixBufferSize(0),
      mixBufferUsers(0),
      msPerInterrupt(7),
      lastTickTime(0),
      tickCarry(kTickCarryHalf),
      runningStreams(0),
      tickBusy(0) {
    RtlZeroMemory(&cableFormat, sizeof cableFormat);
    KeInitializeDpc(&tickDpc, TickDpc, this);
    KeInitializeTimerEx(&tickTimer, NotificationTimer);
}

// In this order: no expiry can queue the tick after the cancel; a tick an expiry queued just
// before it is taken off the queue unrun (it would move audio for a cable that is going); and
// the flush waits out a tick that had already started on another processor. Only then may the
// record, with the DPC and timer inside it, and the cable whose lock the tick takes, go.
static VOID StopTickDpcs(CableBus* bus) {
    KeCancelTimer(&bus->tickTimer);
    KeRemoveQueueDpc(&bus->tickDpc);
    KeFlushQueuedDpcs();
}

// The analysis cannot follow the hold across the switch of the lock pointers: the locks
// released here are the cable's, taken through the old pointers.
VOID DisconnectCableBus(CableBus* bus) NO_THREAD_SAFETY_ANALYSIS {
    PAGED_CODE();
    Mutex* cableMutex = bus->cableMutex;
    SpinLock* cableLock = bus->cableLock;
    cableMutex->Acquire();
    HoldDataPath(bus);
    bus->cableGone = true;
    bus->lines = nullptr;
    bus->lineCount = 0;
    // Published atomically: a tick on another processor reads the lock pointer before it can
    // take the lock.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&bus->cableLock), &bus->ownLock);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&bus->cableMutex), &bus->ownMutex);
    cableLock->Release();
    cableMutex->Release();
    // Streams still attached keep their counts (their detach gives them back), but the timer
    // stops here and no tick is left queued: there is no cable to move audio for.
    StopTickDpcs(bus);
}

VOID LinkTopologyLines(CableBus* bus, TopologyLine* lines, ULONG lineCount) {
    HoldDataPath(bus);
    bus->lines = bus->cableGone ? nullptr : lines;
    bus->lineCount = bus->cableGone ? 0 : lineCount;
    ReleaseDataPath(bus);
}

VOID ShutdownCableBus(CableBus* bus) {
    PAGED_CODE();
    StopTickDpcs(bus);
}

FormatLimits LimitsInForce(const CableBus* bus) {
    FormatLimits configured{bus->minRate, bus->maxRate, bus->minBits, bus->maxBits, bus->minChannels, bus->maxChannels};
    return GetFormatLimits(bus->formatLimiting, configured, bus->cableFormat);
}

NTSTATUS CheckStreamFormat(CableBus* bus, const WAVEFORMATEXTENSIBLE& format) {
    if (bus->cableGone) return STATUS_INVALID_DEVICE_STATE;
    if (format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUIDAligned(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_INVALID_PARAMETER;
    FormatLimits limits = LimitsInForce(bus);
    ULONG rate = format.Format.nSamplesPerSec;
    ULONG validBits = format.Samples.wValidBitsPerSample;
    ULONG channels = format.Format.nChannels;
    if (rate < limits.minRate || rate > limits.maxRate) return STATUS_INVALID_PARAMETER;
    if (validBits < limits.minBits || validBits > limits.maxBits) return STATUS_INVALID_PARAMETER;
    if (channels < limits.minChannels || channels > limits.maxChannels) return STATUS_INVALID_PARAMETER;
    if (validBits > format.Format.wBitsPerSample) return STATUS_INVALID_PARAMETER;
    if (format.Format.nBlockAlign != channels * ((format.Format.wBitsPerSample + 7u) / 8u)) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

static ULONG Clamp(ULONG value, ULONG low, ULONG high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

NTSTATUS AcquireMixBuffer(CableBus* bus, const WAVEFORMATEXTENSIBLE& streamFormat) {
    if (bus->cableGone) return STATUS_INVALID_DEVICE_STATE;
    if (bus->mixBufferUsers++ != 0) return STATUS_SUCCESS;  // the cable keeps its format

    WAVEFORMATEXTENSIBLE& cable = bus->cableFormat;
    cable = streamFormat;
    // Clamped into the configured limits whatever the limiting mode: the cable itself always
    // runs within them, even when mode 0 lets streams outside them in.
    ULONG rate = Clamp(cable.Format.nSamplesPerSec, bus->minRate, bus->maxRate);
    ULONG validBits = Clamp(cable.Samples.wValidBitsPerSample, bus->minBits, bus->maxBits);
    ULONG channels = Clamp(cable.Format.nChannels, bus->minChannels, bus->maxChannels);
    if (rate != cable.Format.nSamplesPerSec || validBits != cable.Samples.wValidBitsPerSample ||
        channels != cable.Format.nChannels) {
        ULONG containerBits = (validBits + 7) / 8 * 8;
        cable.Format.nSamplesPerSec = rate;
        cable.Format.nChannels = (WORD)channels;
        cable.Format.wBitsPerSample = (WORD)containerBits;
        cable.Samples.wValidBitsPerSample = (WORD)containerBits;
        cable.Format.nBlockAlign = (WORD)(containerBits * channels / 8);
        cable.Format.nAvgBytesPerSec = cable.Format.nBlockAlign * rate;
        cable.dwChannelMask = DefaultChannelMask(channels);
    }
    bus->cableSampleBytes = cable.Format.nBlockAlign / cable.Format.nChannels;
    // msPerInterrupt is at most 20, so the buffer always holds the 20 ms chunk of a late tick.
    ULONG ms = bus->msPerInterrupt > 20 ? bus->msPerInterrupt : 20;
    bus->mixBufferSize = (ULONG)BytesForDuration(cable, ms);
    bus->mixBuffer = static_cast<UCHAR*>(PoolAlloc(bus->mixBufferSize, 0, PoolKind::MixBuffer));
    if (bus->mixBuffer == nullptr) {
        bus->mixBufferSize = 0;
        if (--bus->mixBufferUsers == 0) cable.Format.wFormatTag = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID ReleaseMixBuffer(CableBus* bus) {
    if (--bus->mixBufferUsers != 0) return;
    PoolFree(bus->mixBuffer);
    bus->mixBuffer = nullptr;
    bus->mixBufferSize = 0;
    bus->cableFormat.Format.wFormatTag = 0;
}

bool PackedMixAllowed(bool vectorStateSaved) { return vectorStateSaved && (VectorFeatures() & kVectorSse2) != 0; }

VOID MixSaturating(const CableBus* bus, UCHAR* dst, const UCHAR* src, ULONG byteCount, bool vectorStateSaved) {
    // 16-bit cables are the common case, and the packed saturating add is exactly the rule.
    if (bus->cableSampleBytes == 2 && PackedMixAllowed(vectorStateSaved)) {
        ULONG done = MixSaturating16Sse2(dst, src, byteCount);
        dst += done;
        src += done;
        byteCount -= done;
    }
    switch (bus->cableSampleBytes) {
        case 1:
            for (ULONG i = 0; i < byteCount; ++i) {
                INT sum = ((INT)src[i] - 0x80) + ((INT)dst[i] - 0x80);
                if (sum > 127) sum = 127;
                if (sum < -128) sum = -128;
                dst[i] = (UCHAR)(sum + 0x80);
            }
            break;
        case 2: {
            // Cable samples are whole and naturally aligned in both buffers (pool blocks, offsets
            // in whole frames); simple element loops let the compiler use packed adds.
            SHORT* __restrict d = reinterpret_cast<SHORT*>(dst);
            const SHORT* __restrict s = reinterpret_cast<const SHORT*>(src);
            for (ULONG i = 0; i < byteCount / 2; ++i) {
                INT sum = (INT)d[i] + (INT)s[i];
                d[i] = (SHORT)(sum > 0x7FFF ? 0x7FFF : sum < -0x8000 ? -0x8000 : sum);
            }
            break;
        }
        case 3:
            // Saturating the left-justified sum at 0x7FFFFFFF keeps bits 8..31 at 0x7FFFFF,
            // the 24-bit maximum.
            for (ULONG i = 0; i + 3 <= byteCount; i += 3) {
                LONGLONG sum = (LONGLONG)working_sample::Widen<3>(src + i) + working_sample::Widen<3>(dst + i);
                working_sample::Narrow<3>(dst + i, SaturateToLong(sum));
            }
            break;
        case 4: {
            LONG* __restrict d = reinterpret_cast<LONG*>(dst);
            const LONG* __restrict s = reinterpret_cast<const LONG*>(src);
            for (ULONG i = 0; i < byteCount / 4; ++i) d[i] = SaturateToLong((LONGLONG)d[i] + s[i]);
            break;
        }
        default:
            break;  // no cable format: nothing is mixed
    }
}

GainRatio LevelToRatio(LONG level) {
    if (level == (LONG)0x80000000) return GainRatio{0, 1};
    ULONG magnitude = level < 0 ? (ULONG)0 - (ULONG)level : (ULONG)level;
    // One step is 6553/65536 dB, a little under 0.1 dB; 1000 steps (about 100 dB) at most.
    ULONG steps = magnitude / 6553;
    if (steps > 1000) steps = 1000;
    ULONGLONG g = 16384;
    for (ULONG i = 0; i < steps; ++i) g = (g * 16574 + 8192) >> 14;  // 0.1 dB in Q14, rounded
    GainRatio ratio = level >= 0 ? GainRatio{(LONG)g, 16384} : GainRatio{16384, (LONG)g};
    if (ratio.numerator == ratio.denominator) return GainRatio{1, 1};
    return ratio;
}
