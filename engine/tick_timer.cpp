// The cable's tick timer, the data-path hold and the system timer-resolution request.
#include "engine/cable_bus.h"
#include "engine/stream_transfer.h"

VOID StartTickTimer(CableBus* bus) {
    if (InterlockedIncrement(&bus->runningStreams) != 1) return;  // already running
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)bus->msPerInterrupt * 10000;  // relative, 100 ns units
    bus->lastTickTime = KeQueryInterruptTime();
    bus->tickCarry = kTickCarryHalf;  // each run of the timer starts on a whole frame
    KeSetTimerEx(&bus->tickTimer, due, (LONG)bus->msPerInterrupt, &bus->tickDpc);
}

VOID StopTickTimer(CableBus* bus) {
    // A tick already queued may still run once; it finds runningStreams at 0 and only
    // notifies the port.
    if (InterlockedDecrement(&bus->runningStreams) == 0) KeCancelTimer(&bus->tickTimer);
}

VOID SetClockCorrection(CableBus* bus, ULONG clockCorrection) { WriteULongNoFence(&bus->clockCorrection, clockCorrection); }

VOID HoldDataPath(CableBus* bus) {
    bus->cableLock->Acquire();
    // The tick counts itself in under this same lock, so once we have seen 0 no tick can
    // enter its body until we release; one already inside finishes without the lock.
    while (ReadLongAcquire(&bus->tickBusy) != 0) YieldProcessor();
}

VOID ReleaseDataPath(CableBus* bus) { bus->cableLock->Release(); }

static bool CableHasNoStreams(CableBus* bus) {
    bus->renderStreams.Guard().Acquire();
    ULONG count = bus->renderStreams.Items().count;
    bus->renderStreams.Guard().Release();
    bus->captureStreams.Guard().Acquire();
    count += bus->captureStreams.Items().count;
    bus->captureStreams.Guard().Release();
    return count == 0;
}

VOID RequestTimerResolution(CableBus* bus) {
    PAGED_CODE();
    if (!CableHasNoStreams(bus)) return;
    // Half the tick period, at least 1 ms, keeps the system timer fine enough for the period.
    ULONG halfPeriodMs = bus->msPerInterrupt / 2;
    if (halfPeriodMs < 1) halfPeriodMs = 1;
    ExSetTimerResolution(10000 * halfPeriodMs, TRUE);
}

VOID JoinStreamList(CableBus* bus, StreamPath* stream) {
    HoldDataPath(bus);
    (stream->isCapture ? bus->captureStreams : bus->renderStreams).append(stream);
    ReleaseDataPath(bus);
}

VOID ReleaseStreamSlot(CableBus* bus, StreamPath* stream) {
    PAGED_CODE();
    bus->cableMutex->Acquire();
    HoldDataPath(bus);
    LockedList& list = stream->isCapture ? bus->captureStreams : bus->renderStreams;
    if (list.contains(stream)) list.remove(stream);
    ReleaseDataPath(bus);
    if (CableHasNoStreams(bus)) ExSetTimerResolution(0, FALSE);
    bus->cableMutex->Release();
}
