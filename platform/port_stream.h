// The stand-in port's side of a WavePci stream (client buffers lent as mappings), and the
// service group that the engine's tick signals.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/portcls.h"
#include "platform/thread_annotations.h"
#include "platform/verifier.h"

namespace sim {

namespace port_detail {

// std::mutex with the annotations clang's thread-safety analysis needs.
class CAPABILITY("mutex") Lock {
public:
    void Acquire() ACQUIRE() { mutex_.lock(); }
    void Release() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY Hold {
public:
    explicit Hold(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Acquire(); }
    ~Hold() RELEASE() { lock_.Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Lock& lock_;
};

// A pool block standing for the port class library's own memory behind one of its objects:
// taking it can fail under the pool's fault injection, so every creation call of the library
// can be made to fail, and an object the driver never releases shows in the leak report under
// the block's kind. Freed when the object goes.
class PoolAccount {
public:
    PoolAccount() = default;
    ~PoolAccount() { Give(); }
    PoolAccount(const PoolAccount&) = delete;
    PoolAccount& operator=(const PoolAccount&) = delete;

    // `kind` has static storage. IRQL <= DISPATCH_LEVEL.
    bool Take(const char* kind);
    void Give();

private:
    PVOID block_ = nullptr;
};

// The IUnknown part of a library object that offers one interface besides IUnknown: the
// interface queries and a reference count whose last Release deletes the object. Derived
// names itself in kObjectName for the verifier's report of a Release too many, and befriends
// this class when its destructor is private.
template <typename Derived, typename Interface, const GUID& kInterfaceId>
class SingleInterfaceObject : public Interface {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, kInterfaceId)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&references_);
        if (left < 0) VerifierFailure("%s released more often than referenced", Derived::kObjectName);
        if (left == 0) delete static_cast<Derived*>(this);
        return (ULONG)left;
    }

private:
    LONG references_ = 1;
};

}  // namespace port_detail

// How the port cuts each client buffer into mappings: pieces of minBytes..maxBytes each, the
// last piece of a buffer being whatever is left. minBytes == maxBytes is a fixed size;
// otherwise the sizes come from a generator seeded with `seed` (our own, so a run repeats
// exactly on every compiler and library).
//
// The port may also lend mappings of zero bytes, which a stream must take and give back like
// any other. With zeroByteEvery n (0: never), an empty mapping is lent just before every n-th
// piece of each buffer (n == 1: before every piece), and an empty buffer lends one empty
// mapping instead of completing at once.
struct MappingCut {
    ULONG minBytes;
    ULONG maxBytes;
    ULONGLONG seed;
    ULONG zeroByteEvery = 0;

    static MappingCut Fixed(ULONG bytes) { return {bytes, bytes, 0}; }
    static MappingCut Random(ULONG minBytes, ULONG maxBytes, ULONGLONG seed) { return {minBytes, maxBytes, seed}; }
    MappingCut WithZeroByteMappings(ULONG every) const {
        MappingCut cut = *this;
        cut.zeroByteEvery = every;
        return cut;
    }
};

enum class MappingEvent {
    Lent,            // GetMapping handed it out
    Returned,        // ReleaseMapping took it back
    Revoked,         // revoked, and the stream confirmed it dropped it
    ReturnedLate,    // in a revoked range, but the stream still released it (it had it done already)
};

struct MappingLogEntry {
    MappingEvent event;
    PVOID tag;
    ULONG bufferId;
    ULONG offset;     // bytes into the buffer
    ULONG byteCount;
};

enum class BufferOutcome {
    Completed,   // every mapping came back through ReleaseMapping
    Terminated,  // TerminatePacket cut it short; only the part lent before came back
    Cancelled,   // the client stopped or cancelled it; its lent mappings were revoked
};

struct CompletedBuffer {
    ULONG id;  // SubmitBuffer's return value
    BufferOutcome outcome;
    ULONG size;           // bytes submitted
    ULONG bytesReturned;  // bytes of its mappings that came back through ReleaseMapping
    // The buffer's bytes when it completed: for a capture stream, what the stream wrote.
    std::vector<UCHAR> data;
};

struct PortStreamCounters {
    ULONG mappingsLent;
    ULONG mappingsReturned;       // by ReleaseMapping, including late ones
    ULONG getMappingRefusals;     // GetMapping calls refused for want of a mapping
    ULONG mappingAvailableCalls;  // MappingAvailable calls made on the stream
    ULONG revokeMappingsCalls;    // RevokeMappings calls made on the stream
    ULONG mappingsRevoked;        // sum of the counts the stream reported
    ULONG releasesAfterRevoke;    // mappings in a revoked range the stream released instead
    ULONG terminatePacketCalls;
};

// The port's side of one WavePci stream. A client queues buffers; each is cut into mappings
// that GetMapping lends in order under the caller's tag and ReleaseMapping takes back in any
// order; a buffer completes when all its mappings are back. Attached to the miniport stream it
// serves, which it calls for MappingAvailable and RevokeMappings, never under its own lock (the
// stream calls back into GetMapping and ReleaseMapping from inside both).
//
// GetMapping and ReleaseMapping may run on DPC threads at DISPATCH_LEVEL while a control
// thread submits, revokes and reads; every member is safe to call from any thread.
class PortStream final : public IPortWavePciStream {
public:
    // Returns the stream with one reference for the caller.
    static PortStream* Create();
    // The same with the library's pool account (a pin's port stream); nullptr when the
    // account's block is refused.
    static PortStream* CreateAccounted();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IRQL <= DISPATCH_LEVEL. Refused with STATUS_NOT_FOUND when nothing is queued, as the
    // port does when no mapping is available at once; the next SubmitBuffer then calls the
    // stream's MappingAvailable once.
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                          PULONG ByteCount, PULONG Flags) override EXCLUDES(lock_);
    // IRQL <= DISPATCH_LEVEL. A tag that is not lent is a verifier failure.
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID Tag) override EXCLUDES(lock_);
    // Ends the buffer being lent: its pieces not yet lent are dropped, and it completes as
    // Terminated when the lent ones are back.
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override EXCLUDES(lock_);

    // The miniport stream served, not counted: the owner keeps it alive until Detach.
    void Attach(PMINIPORTWAVEPCISTREAM stream) EXCLUDES(lock_);
    void Detach() EXCLUDES(lock_);

    // Applies to buffers submitted afterwards. A random cut restarts from its seed.
    void SetMappingCut(const MappingCut& cut) EXCLUDES(lock_);

    // Queues a client buffer of `size` bytes copied from `data` (render: the audio to play;
    // capture: the room to fill, whose initial bytes let a test spot overruns). Returns the
    // buffer's id, counting from 0. Calls MappingAvailable, from this thread, if a GetMapping
    // was refused since the last such call.
    ULONG SubmitBuffer(const void* data, ULONG size) EXCLUDES(lock_);
    ULONG SubmitBuffer(ULONG size, UCHAR fill) EXCLUDES(lock_);
    // The same for a buffer a request carries: when it completes it goes to `done` instead of
    // the Completed list, on whichever thread completes it (a DPC thread at DISPATCH_LEVEL, or
    // the caller's own, even before this call returns), outside the stream's lock.
    using CompletionHandler = std::function<void(CompletedBuffer&&)>;
    ULONG SubmitBuffer(const void* data, ULONG size, CompletionHandler done) EXCLUDES(lock_);

    // Client stop: revokes every lent mapping through the stream's RevokeMappings (at
    // DISPATCH_LEVEL, as the port does) and cancels every queued buffer. Returns the number of
    // mappings the stream said it revoked.
    ULONG RevokeOutstanding() EXCLUDES(lock_);
    // Client cancels one buffer: revokes its lent mappings and drops the rest. False when no
    // buffer with that id is pending.
    bool CancelBuffer(ULONG bufferId) EXCLUDES(lock_);

    std::vector<MappingLogEntry> MappingLog() const EXCLUDES(lock_);
    void ClearMappingLog() EXCLUDES(lock_);
    // Completed buffers in completion order (which need not be submission order).
    std::vector<CompletedBuffer> Completed() const EXCLUDES(lock_);
    std::vector<CompletedBuffer> TakeCompleted() EXCLUDES(lock_);
    // Mappings lent and neither returned nor revoked.
    ULONG Outstanding() const EXCLUDES(lock_);
    // Buffers submitted and not completed.
    ULONG PendingBuffers() const EXCLUDES(lock_);
    PortStreamCounters Counters() const EXCLUDES(lock_);

private:
    struct Piece {
        ULONG offset;
        ULONG byteCount;
    };
    struct Buffer {
        ULONG id;
        ULONGLONG streamOffset;  // bytes submitted before it; gives each byte its own physical address
        std::vector<UCHAR> data;
        std::vector<Piece> pieces;
        ULONG nextPiece;      // first piece not yet lent; pieces.size() when none is left to lend
        ULONG held;           // pieces lent, or revoked and not yet settled, and not back
        ULONG bytesReturned;
        BufferOutcome outcome;
        CompletionHandler done;  // empty: completes into completed_
        std::list<Buffer>::iterator self;
    };
    struct Lent {
        Buffer* buffer;
        ULONG piece;
        ULONGLONG serial;  // lending order, for revocation ranges
    };
    // Mappings in a revoked range. The stream's count tells how many it dropped; the others it
    // had already finished with and will still release. Until those are back the group stays
    // open, and so do their buffers, whose memory the stream may still name.
    struct Revocation {
        std::unordered_map<ULONG_PTR, Lent> tags;
        bool countKnown;
        ULONG lateSoFar;
        ULONG expectedLate;  // valid once countKnown
    };
    struct TagRange {
        ULONG_PTR first;
        ULONG_PTR last;
    };

    PortStream();
    ~PortStream();

    ULONG Queue(std::vector<UCHAR> bytes, CompletionHandler done) EXCLUDES(lock_);
    // Runs the handlers of the buffers completed so far; never under the lock.
    void RunHandlers() EXCLUDES(lock_);
    NTSTATUS ReleaseLocked(PVOID Tag) EXCLUDES(lock_);
    ULONG NextPieceSize() REQUIRES(lock_);
    void Log(MappingEvent event, ULONG_PTR tag, const Buffer& buffer, ULONG piece) REQUIRES(lock_);
    void CompleteIfDone(Buffer* buffer) REQUIRES(lock_);
    void CloseRevocation(std::list<Revocation>::iterator group) REQUIRES(lock_);
    bool TagHeldElsewhere(ULONG_PTR tag) const REQUIRES(lock_);
    // Revokes the lent mappings of one buffer, or of every buffer, and cancels what is left.
    ULONG Revoke(ULONG bufferId, bool allBuffers, bool* found) EXCLUDES(lock_);

    std::atomic<LONG> references_;
    port_detail::PoolAccount account_;
    mutable port_detail::Lock lock_;
    PMINIPORTWAVEPCISTREAM stream_ GUARDED_BY(lock_);
    MappingCut cut_ GUARDED_BY(lock_);
    ULONGLONG cutState_ GUARDED_BY(lock_);
    ULONG nextBufferId_ GUARDED_BY(lock_);
    ULONGLONG bytesSubmitted_ GUARDED_BY(lock_);
    ULONGLONG nextSerial_ GUARDED_BY(lock_);
    bool refused_ GUARDED_BY(lock_);  // a GetMapping was refused since the last MappingAvailable
    std::list<Buffer> buffers_ GUARDED_BY(lock_);   // pending, in submission order
    std::deque<Buffer*> toLend_ GUARDED_BY(lock_);  // with pieces left to lend; the front lends next
    std::unordered_map<ULONG_PTR, Lent> lent_ GUARDED_BY(lock_);
    std::list<Revocation> revocations_ GUARDED_BY(lock_);  // open groups
    std::vector<MappingLogEntry> log_ GUARDED_BY(lock_);
    std::vector<CompletedBuffer> completed_ GUARDED_BY(lock_);
    std::vector<std::pair<CompletionHandler, CompletedBuffer>> handlersDue_ GUARDED_BY(lock_);
    PortStreamCounters counters_ GUARDED_BY(lock_);
};

// Service group: RequestService services every member in the order they were added. Members
// are counted references. Delayed service is recorded, not scheduled (nothing needs it yet).
class ServiceGroup final : public IServiceGroup {
public:
    // Returns the group with one reference for the caller.
    static ServiceGroup* Create();
    // The same with the library's pool account (PcNewServiceGroup's group); nullptr when the
    // account's block is refused.
    static ServiceGroup* CreateAccounted();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Members are called outside the group's lock, so a member may add or remove members.
    VOID STDMETHODCALLTYPE RequestService() override EXCLUDES(lock_);
    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK serviceSink) override EXCLUDES(lock_);
    // Removing a sink that is not a member is a verifier failure.
    VOID STDMETHODCALLTYPE RemoveMember(PSERVICESINK serviceSink) override EXCLUDES(lock_);
    VOID STDMETHODCALLTYPE SupportDelayedService() override EXCLUDES(lock_);
    VOID STDMETHODCALLTYPE RequestDelayedService(ULONGLONG ullDelay) override EXCLUDES(lock_);
    VOID STDMETHODCALLTYPE CancelDelayedService() override EXCLUDES(lock_);

    ULONG MemberCount() const EXCLUDES(lock_);
    ULONG ServiceRequests() const EXCLUDES(lock_);
    ULONG DelayedServiceRequests() const EXCLUDES(lock_);

private:
    ServiceGroup();
    ~ServiceGroup();

    std::atomic<LONG> references_;
    port_detail::PoolAccount account_;
    mutable port_detail::Lock lock_;
    std::vector<PSERVICESINK> members_ GUARDED_BY(lock_);
    bool delayedServiceSupported_ GUARDED_BY(lock_);
    ULONG serviceRequests_ GUARDED_BY(lock_);
    ULONG delayedServiceRequests_ GUARDED_BY(lock_);
};

}  // namespace sim
