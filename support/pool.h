// Pool allocation: PoolAlloc / PoolFree, and object creation and deletion through them.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "platform/kernel.h"

// PoolAlloc flags.
constexpr ULONG AllocPaged = 0x1;   // paged pool; otherwise nonpaged
constexpr ULONG AllocZeroed = 0x2;  // fill the block with zeros

// Every block of the driver carries this tag; it reads "Wdm " in memory order.
constexpr ULONG kPoolTag = 0x206D6457;

// What a block is for. With one tag for the whole driver, the kind is what lets the stand-in
// fail only one kind of block (every mix buffer, the third mapping record) and name it in a
// leak report; on the target it is never stored and costs nothing.
enum class PoolKind {
    Unnamed,        // an object or block whose kind nobody needs to tell apart
    ExitList,       // the library's exit list
    ExitEntry,      // one routine on it
    RoutineName,    // a routine name widened for the look-up
    MixBuffer,      // a cable's mix buffer
    WorkBuffer,     // a stream's work buffer
    MappingRecord,  // a mapping the stream holds
    TopologyNodes,        // a topology miniport's node descriptors
    TopologyPins,         // a topology miniport's pin descriptors
    TopologyConnections,  // a topology miniport's connection descriptors
    TopologyLines,  // a topology miniport's line records
    WaveStream,     // a wave stream object
    ControlClient,  // a control handle's record
};
// The kind's name, as the stand-in's fault injection takes it: "MixBuffer", "MappingRecord".
PCSTR PoolKindName(PoolKind kind);

// A block of exactly `size` bytes (never 0), or null. No header, no accounting, no retry: the
// caller turns a null into STATUS_INSUFFICIENT_RESOURCES. Without AllocZeroed the content is
// undefined, so every constructor sets every field. Paged blocks only below DISPATCH_LEVEL,
// and touched only there.
PVOID PoolAlloc(SIZE_T size, ULONG flags, PoolKind kind = PoolKind::Unnamed);
// Null does nothing.
VOID PoolFree(PVOID block);

// Every driver object is made here and nowhere else: nonpaged, not zeroed, constructed in
// place. Null when the pool refuses (the constructor then does not run). A constructor cannot
// fail; work that can fail belongs to the object's Init, after which the creator either keeps
// the object or deletes it. The form with a kind first names what the object is for.
template <typename T, typename... Args>
T* PoolNew(PoolKind kind, Args&&... args) {
    void* block = PoolAlloc(sizeof(T), 0, kind);
    return block ? ::new (block) T(std::forward<Args>(args)...) : nullptr;
}
template <typename T, typename... Args>
T* PoolNew(Args&&... args) {
    return PoolNew<T>(PoolKind::Unnamed, std::forward<Args>(args)...);
}

// The same with the pool type the caller was given (wave streams, whose port says which pool
// the stream may live in): paged when poolType is PagedPool, never zeroed.
template <typename T, typename... Args>
T* PoolNewOfType(POOL_TYPE poolType, Args&&... args) {
    void* block = PoolAlloc(sizeof(T), poolType == PagedPool ? AllocPaged : 0);
    return block ? ::new (block) T(std::forward<Args>(args)...) : nullptr;
}

// Runs the destructor and frees the block; null does nothing. For an object with a virtual
// destructor `object` may point at any base: the block is found from the most derived object
// (a cast to void* needs no run-time type information). The deleting destructors the compiler
// still puts in vtables go unused; they name the global operator delete, which the kernel
// image gets from support/kernel_runtime.cpp.
template <typename T>
VOID PoolDelete(T* object) {
    if (object == nullptr) return;
    void* block;
    if constexpr (std::is_polymorphic_v<T>) {
        static_assert(std::has_virtual_destructor_v<T>, "deleting through a base needs a virtual destructor");
        block = dynamic_cast<void*>(object);
    } else {
        block = object;
    }
    object->~T();
    PoolFree(block);
}
