// The stand-in port's side of a WavePci stream and its service group.
#include "platform/port_stream.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/allocation_kind.h"
#include "platform/verifier.h"

namespace sim {
namespace {

using port_detail::Hold;

// Where the stand-in pretends client buffers lie in physical memory. Nothing reads it back;
// it only has to look like an address and differ from mapping to mapping.
constexpr ULONGLONG kPhysicalBase = 0x10000000;
// One page: what the port lends at most in one mapping on the target.
constexpr ULONG kDefaultMappingBytes = 4096;

// Advances state by a fixed increment and mixes the result into a pseudo-random 64-bit value. The
// same seed always gives the same sequence, so piece sizes drawn by NextPieceSize repeat from a
// given MappingCut::seed.
ULONGLONG SplitMix64(ULONGLONG& state) {
    ULONGLONG z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The tag range rule the miniport applies: first > last means the range wraps.
bool InRange(ULONG_PTR tag, ULONG_PTR first, ULONG_PTR last) {
    // For example, first 0xFFF0 and last 0x10 make a wrapping range that takes in 0xFFF5 and 0x5
    // but not 0x100.
    if (first <= last) return first <= tag && tag <= last;
    return tag >= first || tag <= last;
}

// This reports through the verifier and does not stop the caller, so the caller's work goes on
// after a failure.
void CheckDispatchOrBelow(const char* what) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) VerifierFailure("%s called at IRQL %u", what, (unsigned)irql);
}

}  // namespace

// ---- PoolAccount --------------------------------------------------------------------------

// The library's own tag, so its blocks never pass for the driver's.
constexpr ULONG kPortClassTag = 0x6C437350;  // 'PsCl' as the pool shows it

// Frees any earlier block first, so a second Take leaves one block rather than two. The 8-byte
// block is never read; it only has to exist in the pool under the library tag until Give. Returns
// false if the pool refuses.
bool port_detail::PoolAccount::Take(const char* kind) {
    Give();
    PlatformNoteAllocationKind(kind);
    block_ = ExAllocatePoolWithTag(NonPagedPool, 8, kPortClassTag);
    return block_ != nullptr;
}

// A second call finds block_ null and does nothing.
void port_detail::PoolAccount::Give() {
    if (block_ != nullptr) ExFreePoolWithTag(block_, kPortClassTag);
    block_ = nullptr;
}

// ---- PortStream ---------------------------------------------------------------------------

PortStream* PortStream::Create() { return new PortStream(); }

// Unlike Create, this returns nullptr when the accounting block cannot be taken. The stream is
// deleted directly because no reference has been handed out yet.
PortStream* PortStream::CreateAccounted() {
    PortStream* stream = new PortStream();
    if (!stream->account_.Take("port class port stream")) {
        delete stream;
        return nullptr;
    }
    return stream;
}

// Starts with one reference owned by the creator and no miniport stream attached. Until
// SetMappingCut is called, every piece is one page.
PortStream::PortStream()
    : references_(1),
      stream_(nullptr),
      cut_(MappingCut::Fixed(kDefaultMappingBytes)),
      cutState_(0),
      nextBufferId_(0),
      bytesSubmitted_(0),
      nextSerial_(0),
      refused_(false),
      counters_{} {}

// The last reference is gone, so no other thread can be inside; the lock is not needed.
PortStream::~PortStream() {
    // At teardown, every lent mapping must already have been released or moved into a revocation
    // group.
    if (!lent_.empty())
        VerifierFailure("port stream destroyed with %zu mappings still lent (not released or revoked)", lent_.size());
    // A group whose count is unknown is still inside RevokeMappings. A group with a known count
    // still expects late releases from the stream. When the count is unknown, the message reports
    // the group's tag count.
    for (const Revocation& group : revocations_) {
        if (!group.countKnown || group.expectedLate > 0)
            VerifierFailure("port stream destroyed while its miniport stream still has %u revoked mappings to release",
                            group.countKnown ? group.expectedLate : (ULONG)group.tags.size());
    }
}

// IUnknown and IPortWavePciStream get the same pointer. Any other ID clears *object and fails. The
// AddRef gives the caller a reference of its own.
NTSTATUS PortStream::QueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IPortWavePciStream)) {
        *object = static_cast<IPortWavePciStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG PortStream::AddRef() { return (ULONG)(references_.fetch_add(1) + 1); }

ULONG PortStream::Release() {
    LONG left = references_.fetch_sub(1) - 1;
    // An over-release is reported. It does not delete, because only a count of exactly zero
    // deletes.
    if (left < 0) VerifierFailure("port stream released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

// Lends the next piece of the oldest buffer that still has pieces, under a tag the miniport
// chooses. A tag is refused while it is lent, and also while it sits in an open revocation group,
// because a late release of that tag must not be mistaken for another.
NTSTATUS PortStream::GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                PULONG ByteCount, PULONG Flags) {
    CheckDispatchOrBelow("GetMapping");
    if (PhysicalAddress == nullptr || VirtualAddress == nullptr || ByteCount == nullptr || Flags == nullptr) {
        VerifierFailure("GetMapping with a null output pointer");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG_PTR tag = (ULONG_PTR)Tag;
    Hold hold(lock_);
    if (lent_.count(tag) != 0 || TagHeldElsewhere(tag)) {
        VerifierFailure("GetMapping with tag %p, which is already lent", Tag);
        return STATUS_INVALID_PARAMETER;
    }
    // With nothing to lend, refused_ is set so that the next queued buffer triggers
    // MappingAvailable. All outputs are zeroed and STATUS_NOT_FOUND is returned.
    if (toLend_.empty()) {
        refused_ = true;
        ++counters_.getMappingRefusals;
        PhysicalAddress->QuadPart = 0;
        *VirtualAddress = nullptr;
        *ByteCount = 0;
        *Flags = 0;
        return STATUS_NOT_FOUND;
    }
    Buffer* buffer = toLend_.front();
    // Pieces go out strictly in order. After the last piece is taken, the buffer leaves toLend_
    // but stays in buffers_ until held drops back to zero.
    ULONG index = buffer->nextPiece++;
    if (buffer->nextPiece == buffer->pieces.size()) toLend_.pop_front();
    ++buffer->held;
    // serial records the lending order across all buffers. Revocations sort by it to find the
    // oldest and newest tag, even when tags wrap.
    lent_.emplace(tag, Lent{buffer, index, nextSerial_++});
    ++counters_.mappingsLent;
    Log(MappingEvent::Lent, tag, *buffer, index);

    const Piece& piece = buffer->pieces[index];
    // The physical address is the base plus the buffer's offset in the whole stream plus the piece
    // offset. For example, a second buffer queued after 10000 bytes, with its piece at 4096, gives
    // base + 14096.
    PhysicalAddress->QuadPart = (LONGLONG)(kPhysicalBase + buffer->streamOffset + piece.offset);
    *VirtualAddress = buffer->data.data() + piece.offset;
    *ByteCount = piece.byteCount;
    *Flags = 0;
    return STATUS_SUCCESS;
}

// ReleaseLocked does the bookkeeping under lock_ and returns with the lock released. RunHandlers
// then calls any completion handlers that were queued, outside the lock.
NTSTATUS PortStream::ReleaseMapping(PVOID Tag) {
    CheckDispatchOrBelow("ReleaseMapping");
    NTSTATUS status = ReleaseLocked(Tag);
    RunHandlers();
    return status;
}

NTSTATUS PortStream::ReleaseLocked(PVOID Tag) {
    ULONG_PTR tag = (ULONG_PTR)Tag;
    Hold hold(lock_);
    auto lent = lent_.find(tag);
    if (lent != lent_.end()) {
        Lent mapping = lent->second;
        lent_.erase(lent);
        Buffer* buffer = mapping.buffer;
        --buffer->held;
        // bytesReturned sums only the returned pieces. A terminated or cancelled buffer can
        // therefore report fewer bytes than its size.
        buffer->bytesReturned += buffer->pieces[mapping.piece].byteCount;
        ++counters_.mappingsReturned;
        Log(MappingEvent::Returned, tag, *buffer, mapping.piece);
        CompleteIfDone(buffer);
        return STATUS_SUCCESS;
    }
    // A mapping in a revoked range that the stream had already finished with when the range
    // was revoked comes back the ordinary way.
    for (auto group = revocations_.begin(); group != revocations_.end(); ++group) {
        auto found = group->tags.find(tag);
        if (found == group->tags.end()) continue;
        Lent mapping = found->second;
        group->tags.erase(found);
        // lateSoFar counts every late return. expectedLate only counts down once RevokeMappings
        // has reported, and the group closes when it reaches zero.
        ++group->lateSoFar;
        Buffer* buffer = mapping.buffer;
        --buffer->held;
        buffer->bytesReturned += buffer->pieces[mapping.piece].byteCount;
        ++counters_.mappingsReturned;
        ++counters_.releasesAfterRevoke;
        Log(MappingEvent::ReturnedLate, tag, *buffer, mapping.piece);
        CompleteIfDone(buffer);
        // CloseRevocation erases the group, which is why the loop returns at once.
        if (group->countKnown && --group->expectedLate == 0) CloseRevocation(group);
        return STATUS_SUCCESS;
    }
    VerifierFailure("ReleaseMapping of tag %p, which is not lent", Tag);
    return STATUS_INVALID_PARAMETER;
}

// Ends the front buffer early only if at least one of its pieces has been lent. Its unlent pieces
// are dropped, and it completes as Terminated once its lent pieces come back. An empty queue or an
// unstarted buffer is left as it is; only the call is counted.
NTSTATUS PortStream::TerminatePacket() {
    CheckDispatchOrBelow("TerminatePacket");
    {
        Hold hold(lock_);
        ++counters_.terminatePacketCalls;
        if (!toLend_.empty() && toLend_.front()->nextPiece > 0) {
            Buffer* buffer = toLend_.front();
            toLend_.pop_front();
            buffer->nextPiece = (ULONG)buffer->pieces.size();
            buffer->outcome = BufferOutcome::Terminated;
            CompleteIfDone(buffer);
        }
    }
    RunHandlers();
    return STATUS_SUCCESS;
}

// Only the pointer is stored; no AddRef is taken on the miniport stream here.
void PortStream::Attach(PMINIPORTWAVEPCISTREAM stream) {
    Hold hold(lock_);
    stream_ = stream;
}

void PortStream::Detach() {
    Hold hold(lock_);
    stream_ = nullptr;
}

// An invalid cut is reported and ignored, leaving the old cut in force. A valid cut also reseeds,
// so the same seed repeats the same piece sizes from this point on.
void PortStream::SetMappingCut(const MappingCut& cut) {
    if (cut.minBytes == 0 || cut.maxBytes < cut.minBytes) {
        VerifierFailure("mapping cut of %u..%u bytes", cut.minBytes, cut.maxBytes);
        return;
    }
    Hold hold(lock_);
    cut_ = cut;
    cutState_ = cut.seed;
}

ULONG PortStream::SubmitBuffer(const void* data, ULONG size) { return SubmitBuffer(data, size, nullptr); }

ULONG PortStream::SubmitBuffer(ULONG size, UCHAR fill) { return Queue(std::vector<UCHAR>(size, fill), nullptr); }

ULONG PortStream::SubmitBuffer(const void* data, ULONG size, CompletionHandler done) {
    std::vector<UCHAR> bytes(size);
    // Null data with a non-zero size queues that many zero bytes.
    if (size != 0 && data != nullptr) std::memcpy(bytes.data(), data, size);
    return Queue(std::move(bytes), std::move(done));
}

// Cuts the bytes into pieces and queues them. For example, with a fixed 4096 cut, a size of 10000
// and zeroByteEvery 0, the pieces are (0,4096), (4096,4096) and (8192,1808). With zeroByteEvery 2,
// a zero-length piece goes before every second cut, giving (0,4096), (4096,0), (4096,4096) and
// (8192,1808).
ULONG PortStream::Queue(std::vector<UCHAR> bytes, CompletionHandler done) {
    CheckDispatchOrBelow("SubmitBuffer");
    PMINIPORTWAVEPCISTREAM notify = nullptr;
    ULONG id;
    {
        Hold hold(lock_);
        Buffer& buffer = buffers_.emplace_back();
        // self lets CompleteIfDone erase the buffer without a search. Because buffers_ is a
        // std::list, the Buffer pointers kept in toLend_ and lent_ stay valid while other buffers
        // are added and removed.
        buffer.self = std::prev(buffers_.end());
        buffer.id = id = nextBufferId_++;
        // streamOffset is the running total of submitted bytes, so consecutive buffers get
        // physical addresses that do not overlap.
        buffer.streamOffset = bytesSubmitted_;
        buffer.nextPiece = 0;
        buffer.held = 0;
        buffer.bytesReturned = 0;
        buffer.outcome = BufferOutcome::Completed;
        buffer.done = std::move(done);
        buffer.data = std::move(bytes);
        ULONG size = (ULONG)buffer.data.size();
        bytesSubmitted_ += size;
        const ULONG every = cut_.zeroByteEvery;
        for (ULONG offset = 0, cut = 0; offset < size; ++cut) {
            if (every != 0 && cut % every == every - 1) buffer.pieces.push_back(Piece{offset, 0});
            ULONG piece = std::min(NextPieceSize(), size - offset);
            buffer.pieces.push_back(Piece{offset, piece});
            offset += piece;
        }
        // When zero-length cuts are on, an empty buffer still gets one zero-length piece to lend.
        // Otherwise it has no pieces and completes at once.
        if (every != 0 && size == 0) buffer.pieces.push_back(Piece{0, 0});
        if (buffer.pieces.empty()) {
            CompleteIfDone(&buffer);  // an empty buffer has nothing to lend and is done at once
        } else {
            toLend_.push_back(&buffer);
            // MappingAvailable is called only after a refusal, and only once per refusal.
            if (refused_ && stream_ != nullptr) {
                refused_ = false;
                notify = stream_;
                ++counters_.mappingAvailableCalls;
            }
        }
    }
    // Outside the lock: the stream answers by calling GetMapping (and ReleaseMapping) at once.
    if (notify != nullptr) notify->MappingAvailable();
    // Runs handlers queued by CompleteIfDone, including any queued while MappingAvailable called
    // back into the stream.
    RunHandlers();
    return id;
}

ULONG PortStream::NextPieceSize() {
    // Otherwise the size is drawn evenly from min..max. For example, min 100 and max 300 give a
    // span of 201 and a size from 100 to 300.
    if (cut_.minBytes == cut_.maxBytes) return cut_.minBytes;
    ULONGLONG span = (ULONGLONG)cut_.maxBytes - cut_.minBytes + 1;
    return cut_.minBytes + (ULONG)(SplitMix64(cutState_) % span);
}

void PortStream::Log(MappingEvent event, ULONG_PTR tag, const Buffer& buffer, ULONG piece) {
    // Records the piece's offset and length as they were set when the buffer was cut.
    const Piece& p = buffer.pieces[piece];
    log_.push_back(MappingLogEntry{event, (PVOID)tag, buffer.id, p.offset, p.byteCount});
}

// Must run under lock_. A buffer completes only when none of its pieces are lent and none are left
// to lend. With a handler, the record waits in handlersDue_ for RunHandlers; without one, it goes
// to completed_. The erase destroys the Buffer, so callers must not touch it afterwards.
void PortStream::CompleteIfDone(Buffer* buffer) {
    if (buffer->held != 0 || buffer->nextPiece != buffer->pieces.size()) return;
    CompletedBuffer record{buffer->id, buffer->outcome, (ULONG)buffer->data.size(), buffer->bytesReturned,
                           std::move(buffer->data)};
    if (buffer->done) {
        handlersDue_.emplace_back(std::move(buffer->done), std::move(record));
    } else {
        completed_.push_back(std::move(record));
    }
    buffers_.erase(buffer->self);
}

// Swaps the queue out under the lock and calls each handler without it, so a handler may submit
// buffers or release mappings. Handlers queued meanwhile wait for the next RunHandlers.
void PortStream::RunHandlers() {
    std::vector<std::pair<CompletionHandler, CompletedBuffer>> due;
    {
        Hold hold(lock_);
        due.swap(handlersDue_);
    }
    for (auto& [handler, record] : due) handler(std::move(record));
}

bool PortStream::TagHeldElsewhere(ULONG_PTR tag) const {
    for (const Revocation& group : revocations_)
        if (group.tags.count(tag) != 0) return true;
    return false;
}

// Runs under lock_ once the stream owes no more late releases. The entries are copied before the
// group is erased, so the loop does not depend on the erased group.
void PortStream::CloseRevocation(std::list<Revocation>::iterator group) {
    // Whatever is left in the group the stream has dropped for good. Log it in lending order.
    std::vector<std::pair<ULONG_PTR, Lent>> dropped(group->tags.begin(), group->tags.end());
    std::sort(dropped.begin(), dropped.end(),
              [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
    revocations_.erase(group);
    for (const auto& [tag, mapping] : dropped) {
        --mapping.buffer->held;
        Log(MappingEvent::Revoked, tag, *mapping.buffer, mapping.piece);
        CompleteIfDone(mapping.buffer);
    }
}

// Cancels all pending buffers and revokes every lent mapping. Returns the count the miniport
// reported as revoked.
ULONG PortStream::RevokeOutstanding() {
    ULONG revoked = Revoke(0, true, nullptr);
    RunHandlers();
    return revoked;
}

// Returns whether a buffer with this id was still pending; the id of a buffer that has already
// completed is not found.
bool PortStream::CancelBuffer(ULONG bufferId) {
    bool found = false;
    Revoke(bufferId, false, &found);
    RunHandlers();
    return found;
}

// Works in three phases. Under the lock, it marks buffers Cancelled, drops unlent pieces, moves
// lent mappings into a new group and plans tag ranges. Outside the lock, at DISPATCH_LEVEL, it
// calls RevokeMappings. Under the lock again, it reconciles. For example, with 5 revoked, 1
// released meanwhile and 3 reported, expectedLate is 5-3-1, which is 1.
ULONG PortStream::Revoke(ULONG bufferId, bool allBuffers, bool* found) {
    CheckDispatchOrBelow("a client stop or cancel");
    std::vector<TagRange> ranges;
    std::list<Revocation>::iterator group;
    ULONG total = 0;
    PMINIPORTWAVEPCISTREAM stream;
    {
        Hold hold(lock_);
        std::vector<Buffer*> affected;
        for (Buffer& buffer : buffers_)
            if (allBuffers || buffer.id == bufferId) affected.push_back(&buffer);
        if (found != nullptr) *found = !affected.empty();
        for (Buffer* buffer : affected) {
            buffer->outcome = BufferOutcome::Cancelled;
            if (buffer->nextPiece < buffer->pieces.size()) {
                // A buffer is in toLend_ exactly while nextPiece is below its piece count.
                toLend_.erase(std::find(toLend_.begin(), toLend_.end(), buffer));
                buffer->nextPiece = (ULONG)buffer->pieces.size();
            }
        }
        std::vector<std::pair<ULONG_PTR, Lent>> victims;
        for (auto it = lent_.begin(); it != lent_.end();) {
            if (allBuffers || it->second.buffer->id == bufferId) {
                victims.push_back(*it);
                it = lent_.erase(it);
            } else {
                ++it;
            }
        }
        // Buffers with nothing lent are done now; the others wait for their revocation.
        for (Buffer* buffer : affected) CompleteIfDone(buffer);
        // With no lent mappings, no group is made and the miniport is not called; Hold releases
        // the lock on return.
        if (victims.empty()) return 0;

        std::sort(victims.begin(), victims.end(),
                  [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
        total = (ULONG)victims.size();
        // One range from the oldest to the newest lent tag, as the port does, when the tags
        // were handed out in rising (possibly wrapping) order and the range takes in no tag
        // that stays lent. Otherwise one range per tag, so nothing else is revoked with them.
        ULONG_PTR first = victims.front().first;
        ULONG_PTR last = victims.back().first;
        bool oneRange = true;
        for (const auto& victim : victims)
            if (!InRange(victim.first, first, last)) oneRange = false;
        for (const auto& other : lent_)
            if (InRange(other.first, first, last)) oneRange = false;
        for (const Revocation& other : revocations_)
            for (const auto& held : other.tags)
                if (InRange(held.first, first, last)) oneRange = false;
        if (oneRange) {
            ranges.push_back(TagRange{first, last});
        } else {
            for (const auto& victim : victims) ranges.push_back(TagRange{victim.first, victim.first});
        }

        // The group starts with its count unknown, so releases during the call are counted in
        // lateSoFar and not taken off expectedLate.
        group = revocations_.emplace(revocations_.end());
        group->tags.insert(victims.begin(), victims.end());
        group->countKnown = false;
        group->lateSoFar = 0;
        group->expectedLate = 0;
        stream = stream_;
    }

    // The stream takes its own spin lock and may release mappings of the range meanwhile on
    // another processor; those arrive through ReleaseMapping as late returns.
    ULONG reported = 0;
    if (stream != nullptr) {
        KIRQL oldIrql;
        // RevokeMappings is called at DISPATCH_LEVEL. A range whose call fails adds nothing to
        // reported.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        for (const TagRange& range : ranges) {
            ULONG revoked = 0;
            NTSTATUS status = stream->RevokeMappings((PVOID)range.first, (PVOID)range.last, &revoked);
            if (NT_SUCCESS(status)) reported += revoked;
        }
        KeLowerIrql(oldIrql);
    }

    Hold hold(lock_);
    if (stream != nullptr) {
        counters_.revokeMappingsCalls += (ULONG)ranges.size();
    } else {
        // With no stream attached, every victim not already returned counts as revoked.
        reported = total - group->lateSoFar;  // nobody attached, so nobody can still hold one
    }
    // Clamping keeps expectedLate from underflowing when the stream over-reports.
    if (reported + group->lateSoFar > total) {
        VerifierFailure("RevokeMappings reported %u of %u mappings revoked, but %u of them were released meanwhile",
                        reported, total, group->lateSoFar);
        reported = total - group->lateSoFar;
    }
    counters_.mappingsRevoked += reported;
    group->countKnown = true;
    group->expectedLate = total - reported - group->lateSoFar;
    // Otherwise ReleaseMapping closes the group when the last expected late return arrives.
    if (group->expectedLate == 0) CloseRevocation(group);
    return reported;
}

std::vector<MappingLogEntry> PortStream::MappingLog() const {
    // Returns a copy, so the caller holds a consistent snapshot.
    Hold hold(lock_);
    return log_;
}

void PortStream::ClearMappingLog() {
    Hold hold(lock_);
    log_.clear();
}

std::vector<CompletedBuffer> PortStream::Completed() const {
    Hold hold(lock_);
    return completed_;
}

// Empties completed_, while Completed only copies it.
std::vector<CompletedBuffer> PortStream::TakeCompleted() {
    Hold hold(lock_);
    std::vector<CompletedBuffer> taken;
    taken.swap(completed_);
    return taken;
}

ULONG PortStream::Outstanding() const {
    Hold hold(lock_);
    // Counts only mappings lent right now; mappings in open revocation groups are not included.
    return (ULONG)lent_.size();
}

ULONG PortStream::PendingBuffers() const {
    Hold hold(lock_);
    // Includes buffers that are only waiting for lent pieces to come back.
    return (ULONG)buffers_.size();
}

PortStreamCounters PortStream::Counters() const {
    Hold hold(lock_);
    return counters_;
}

// ---- ServiceGroup -------------------------------------------------------------------------

ServiceGroup* ServiceGroup::Create() { return new ServiceGroup(); }

// Returns nullptr when the accounting block cannot be taken.
ServiceGroup* ServiceGroup::CreateAccounted() {
    ServiceGroup* group = new ServiceGroup();
    if (!group->account_.Take("port class service group")) {
        delete group;
        return nullptr;
    }
    return group;
}

ServiceGroup::ServiceGroup()
    : references_(1), delayedServiceSupported_(false), serviceRequests_(0), delayedServiceRequests_(0) {}

// Last reference gone: no other thread is inside.
ServiceGroup::~ServiceGroup() {
    // Drops the reference AddMember took for each member that is still in the list.
    for (PSERVICESINK member : members_) member->Release();
}

NTSTATUS ServiceGroup::QueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // One pointer answers all three interface IDs.
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IServiceSink) ||
        IsEqualGUID(interfaceId, IID_IServiceGroup)) {
        *object = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG ServiceGroup::AddRef() { return (ULONG)(references_.fetch_add(1) + 1); }

ULONG ServiceGroup::Release() {
    LONG left = references_.fetch_sub(1) - 1;
    if (left < 0) VerifierFailure("service group released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

// Copies the members and takes references under the lock, then calls each member without the lock,
// so a member may call back into the group.
VOID ServiceGroup::RequestService() {
    CheckDispatchOrBelow("RequestService");
    std::vector<PSERVICESINK> members;
    {
        Hold hold(lock_);
        ++serviceRequests_;
        members = members_;
        // Held across the calls so a member removed meanwhile stays alive until serviced.
        for (PSERVICESINK member : members) member->AddRef();
    }
    for (PSERVICESINK member : members) {
        member->RequestService();
        member->Release();
    }
}

// The same sink may be added more than once. Each add takes a reference, and each RemoveMember
// drops one entry and one reference.
NTSTATUS ServiceGroup::AddMember(PSERVICESINK serviceSink) {
    if (serviceSink == nullptr) return STATUS_INVALID_PARAMETER;
    serviceSink->AddRef();
    Hold hold(lock_);
    members_.push_back(serviceSink);
    return STATUS_SUCCESS;
}

VOID ServiceGroup::RemoveMember(PSERVICESINK serviceSink) {
    {
        Hold hold(lock_);
        auto found = std::find(members_.begin(), members_.end(), serviceSink);
        if (found == members_.end()) {
            // An unknown sink is reported, and nothing is released.
            VerifierFailure("RemoveMember of %p, which is not a member of the service group", (void*)serviceSink);
            return;
        }
        members_.erase(found);
    }
    serviceSink->Release();
}

VOID ServiceGroup::SupportDelayedService() {
    Hold hold(lock_);
    delayedServiceSupported_ = true;
}

// The delay is ignored: no timer is set and the request is only counted.
VOID ServiceGroup::RequestDelayedService(ULONGLONG ullDelay) {
    UNREFERENCED_PARAMETER(ullDelay);
    Hold hold(lock_);
    if (!delayedServiceSupported_) {
        VerifierFailure("RequestDelayedService on a service group without SupportDelayedService");
        return;
    }
    ++delayedServiceRequests_;
}

// Nothing is ever scheduled, so there is nothing to cancel.
VOID ServiceGroup::CancelDelayedService() {}

ULONG ServiceGroup::MemberCount() const {
    Hold hold(lock_);
    return (ULONG)members_.size();
}

ULONG ServiceGroup::ServiceRequests() const {
    Hold hold(lock_);
    return serviceRequests_;
}

ULONG ServiceGroup::DelayedServiceRequests() const {
    Hold hold(lock_);
    return delayedServiceRequests_;
}

}  // namespace sim
