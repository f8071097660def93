// Cable: one cable's number, its two miniports, its instance limit and the two per-cable locks.
#pragma once

#include "support/list.h"
#include "support/mutex.h"
#include "support/spin_lock.h"

class Adapter;
class WaveMiniport;
class TopologyMiniport;

// Not reference counted: owned by the adapter's "Cables" list and freed by the adapter.
// The cable number shown everywhere else is index + 1 ("Cable %u", wave1, topo1, ...).
struct Cable : ListNode {
    // Takes a counted reference to the adapter.
    Cable(ULONG index, Adapter* adapter);
    // Unlinks the miniports from the cable and each other, clears their back pointers and
    // drops the cable's references (miniports still referenced by their ports outlive the
    // cable and must not reach into it afterwards), then drops the adapter reference.
    ~Cable();
    // Once both miniports exist: the wave miniport's mix bus reads the topology's output line.
    // Passive level.
    VOID LinkMiniports();
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    ULONG index;                 // 0-based
    Adapter* adapter;            // counted
    WaveMiniport* wave;          // counted; null until the cable starts
    TopologyMiniport* topology;  // counted; null until the cable starts
    ULONG maxInstances;          // streaming pin instance limit
    // Guards the data path (HoldDataPath) and the topology lines' levels, ratios and mutes.
    SpinLock spinLock;
    // Serialises parameter access and stream creation, format and state changes, deletion.
    Mutex mutex;
};
