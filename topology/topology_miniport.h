// TopologyMiniport: a cable's IMiniportTopology — filter description built from its source lines, line records, endpoint names.
#pragma once

#include "engine/cable_bus.h"
#include "platform/portcls.h"
#include "support/mutex.h"
#include "support/spin_lock.h"
#include "support/subdevice_name.h"
#include "support/unknown.h"
#include "topology/topology_line.h"

struct Cable;

// Source line types: bit 0 microphone, bit 1 line input, bit 2 S/PDIF input (the rules of
// both masks are config's CheckSourceLineTypes and CheckConnectedSourceLines).
constexpr ULONG kDefaultSourceLineTypes = 0x7;
constexpr ULONG kDefaultConnectedSourceLines = 0x2;  // the line input

// One per cable. The port wraps it in a topology port, calls Init once at PASSIVE_LEVEL and
// reads the description; from then on only the lines' controls and the connected source
// lines mask change. Created by the cable with one reference, which the cable holds; the
// port takes its own.
//
// The cable may go while the port still holds the miniport (the device's start can fail
// after earlier cables registered their subdevices). The cable then clears `cable` and
// `linkedBus` first, and from then on every entry point that would reach into it answers
// STATUS_DEVICE_NOT_READY: cableLock and cableMutex are read only while cable is set.
class TopologyMiniport : public IMiniportTopology, public Unknown {
public:
    // The cable's index and its two locks; the miniport is its own outer unknown.
    TopologyMiniport(Cable* cable, ULONG cableIndex, SpinLock* cableLock, Mutex* cableMutex);
    // Passive level (it deletes the endpoint names). Nothing reaches the object any more.
    ~TopologyMiniport() override;

    IMP_UNKNOWN_FORWARDING

    // IID_IUnknown, IID_IMiniport and IID_IMiniportTopology all give the IMiniportTopology
    // interface (so MajorTarget of a property request is always that pointer).
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;

    // ---- IMiniport ----
    // The description Init built; it stays valid for the life of the object. Answers even
    // once the cable is gone: the description lives here, and the port already holds it.
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    // STATUS_NOT_IMPLEMENTED: the port's own intersection serves the analog pins.
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                                     PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                                     PVOID resultantFormat, PULONG resultantFormatLength) override;
    // ---- IMiniportTopology ----
    // Builds the description from sourceLineTypesMask and, from NT 6.0 on, registers an
    // endpoint name per line. STATUS_INSUFFICIENT_RESOURCES or a registration's failure;
    // what was built or registered by then is undone by the destructor. Passive level, once.
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

    // ---- for the driver ----
    // 1..7; used by the next Init (a running filter's description does not change).
    // Otherwise STATUS_INVALID_PARAMETER and nothing stored.
    NTSTATUS SetSourceLineTypes(ULONG mask);
    // A mask sharing at least one bit with sourceLineTypesMask and none outside it, stored
    // under the cable mutex (taken here; the caller may hold it already). The jack
    // descriptions follow at once. STATUS_INVALID_PARAMETER otherwise.
    NTSTATUS SetConnectedSourceLines(ULONG mask);
    // The first line of the given type, or null (before Init, or no such line).
    TopologyLine* FindLine(ULONG lineType) { return ::FindLine(lines, lineCount, lineType); }
    // A zeroed array of count lines (at least one); entry 0 becomes the output line.
    // Replaces any earlier one; a linked mix bus is pointed at the new array before the old
    // one is freed. Passive level.
    NTSTATUS AllocateLines(ULONG count);

    // The miniport of a property request: MajorTarget is the IMiniportTopology the port was
    // given.
    static TopologyMiniport* FromMajorTarget(PUNKNOWN majorTarget) {
        return static_cast<TopologyMiniport*>(static_cast<IMiniportTopology*>(majorTarget));
    }

    // Uncounted: the cable clears it before it drops its reference; null from then on.
    Cable* cable;
    ULONG cableIndex;  // 0-based
    // The cable's locks; valid only while cable is set. The spin lock guards the lines'
    // levels, ratios and mutes (written with the data path held once a mix bus is linked);
    // the mutex guards connectedSourceLinesMask.
    SpinLock* cableLock;
    Mutex* cableMutex;
    // The cable's mix bus that reads the output line, or null. Uncounted: the cable links and
    // unlinks it.
    CableBus* linkedBus;
    WCHAR subdeviceName[kSubdeviceNameChars];  // "topo1", "topo2", ...; terminated

    ULONG sourceLineTypesMask;      // 1..7; read by Init
    ULONG sourceLineCount;          // bits of the mask when Init ran
    ULONG connectedSourceLinesMask;  // non-empty subset of the types mask; cable mutex

    TopologyLine* lines;  // lineCount entries, entry 0 the output line; nonpaged
    ULONG lineCount;
    PCNODE_DESCRIPTOR* nodes;  // nonpaged, owned; nodeCount entries once allocated
    ULONG nodeCount;
    PCPIN_DESCRIPTOR* pins;
    ULONG pinCount;
    PCCONNECTION_DESCRIPTOR* connections;
    ULONG connectionCount;
    PCFILTER_DESCRIPTOR filterDescriptor;  // zero until Init succeeds

private:
    // The next Init steps; each returns its status and leaves what it made to the destructor.
    NTSTATUS AllocateDescription(ULONG sourceLines);
    NTSTATUS NameLine(TopologyLine* line, ULONG lineTypeRow);
    VOID AddSourceLine(ULONG j, ULONG lineTypeRow);
    VOID FillFilterDescriptor();
};
