// The stand-in port's stream side: mapping cuts, lending and return by tag, buffer completion,
// MappingAvailable after a refusal, revocation ranges, and concurrent lending and submitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/port_class.h"
#include "platform/port_stream.h"
#include "tests/support/harness.h"

namespace {

// Tags travel as PVOID; the ULONG is widened through ULONG_PTR, so ValueOf(TagOf(x)) gives x back
// for every ULONG, including 0xFFFFFFFF.
PVOID TagOf(ULONG value) { return (PVOID)(ULONG_PTR)value; }
ULONG ValueOf(PVOID tag) { return (ULONG)(ULONG_PTR)tag; }

// Byte i of a test buffer: a pattern that repeats only every 251 bytes, so a piece read from
// the wrong place or out of order shows.
UCHAR Pattern(ULONG i) { return (UCHAR)((i * 7 + 3) % 251); }

// Builds the pattern buffer a test submits. Size 0 gives an empty vector. Bytes 0, 1, 2 are 3, 10,
// 17, and byte 251 is 3 again because (251*7+3) % 251 is 3.
std::vector<UCHAR> PatternBytes(ULONG size) {
    std::vector<UCHAR> bytes(size);
    for (ULONG i = 0; i < size; ++i) bytes[i] = Pattern(i);
    return bytes;
}

// Miniport stream double: holds the mappings a test lends through it, revokes them by the
// wrapping tag-range rule, and records what the port asked of it. Mappings it has finished
// with ("done") are no longer revocable and must still be released, as in the real engine.
class FakeMiniportStream : public IMiniportWavePciStream {
public:
    // One entry per RevokeMappings call. The IRQL is captured inside the call so a test can check
    // the level the port revokes at. The revoked count is the one reported to the port, so it
    // includes any over-report.
    struct RevokeCall {
        ULONG firstTag;
        ULONG lastTag;
        ULONG revoked;
        KIRQL irql;
    };

    // Refuses every interface and nulls the output, so the port can get nothing else from this
    // double.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Lives on the test's stack; the port does not count its reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG position) override {
        *position = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING) override { return STATUS_NOT_IMPLEMENTED; }

    // Revokes only tags still in held_. A tag passed to Finish is gone from held_, so it is
    // neither found nor counted. The count, plus one when over-reporting, is what the port reads
    // back through mappingsRevoked.
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) override {
        std::lock_guard<std::mutex> guard(mutex_);
        ULONG first = ValueOf(firstTag), last = ValueOf(lastTag), count = 0;
        for (auto it = held_.begin(); it != held_.end();) {
            // When first > last the range wraps. With first 0xFFFFFFFE and last 1, the tags
            // 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1 match, but 2 and 0xFFFFFFFD do not. When first ==
            // last, only that one tag matches.
            bool inRange = first <= last ? (first <= *it && *it <= last) : (*it >= first || *it <= last);
            if (inRange) {
                it = held_.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
        // Claims one more mapping than it dropped.
        // StreamCountingMoreRevokedThanWereLentIsAVerifierFailure uses this to trip the port's
        // check.
        if (overReport_) count += 1;
        *mappingsRevoked = count;
        // Records the IRQL of the calling thread at the moment of revocation.
        // StopRevokesLentTagsAsRanges expects DISPATCH_LEVEL here.
        revokeCalls_.push_back(RevokeCall{first, last, count, KeGetCurrentIrql()});
        return STATUS_SUCCESS;
    }

    // Takes no lock, so the hook may call Take, which locks mutex_, without deadlocking on the
    // non-recursive std::mutex.
    VOID STDMETHODCALLTYPE MappingAvailable() override {
        mappingAvailableCalls_.fetch_add(1);
        if (onMappingAvailable_) onMappingAvailable_();
    }
    VOID STDMETHODCALLTYPE Service() override {}

    // Lends one mapping under `tag` and holds it. Returns the GetMapping status.
    NTSTATUS Take(sim::PortStream* port, ULONG tag, PVOID* address = nullptr, ULONG* bytes = nullptr,
                  PHYSICAL_ADDRESS* physical = nullptr) {
        PHYSICAL_ADDRESS pa;
        PVOID va;
        ULONG count, flags;
        // The tag is recorded only when the port lends. A refused call leaves held_ as it was, but
        // its outputs are still copied out below.
        NTSTATUS status = port->GetMapping(TagOf(tag), &pa, &va, &count, &flags);
        if (NT_SUCCESS(status)) {
            // Every mapping the port lends in these tests is expected to carry flags of zero.
            EXPECT_EQ(flags, 0u);
            std::lock_guard<std::mutex> guard(mutex_);
            held_.push_back(tag);
        }
        if (address) *address = va;
        if (bytes) *bytes = count;
        if (physical) *physical = pa;
        return status;
    }
    // Stops using a held mapping without releasing it yet: a revocation no longer finds it.
    bool Finish(ULONG tag) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Removes only the first matching entry. Returns false when the tag is not held, for
        // example because a revocation already dropped it. The lender thread relies on that false
        // to skip releasing a revoked tag.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (*it == tag) {
                held_.erase(it);
                return true;
            }
        }
        return false;
    }
    // Finishes (if still held) and releases.
    NTSTATUS Give(sim::PortStream* port, ULONG tag) {
        // The result of Finish is ignored, so Give releases a tag whether or not it was still
        // held. That covers a tag finished earlier.
        Finish(tag);
        return port->ReleaseMapping(TagOf(tag));
    }
    // Returns a snapshot in lending order, with erased tags left out.
    // CancellingOneBufferRevokesOnlyItsTags compares against {3, 4} in that order.
    std::vector<ULONG> Held() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::vector<ULONG>(held_.begin(), held_.end());
    }
    // Returns a copy taken under the lock, so a caller can read it while another thread revokes.
    std::vector<RevokeCall> RevokeCalls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return revokeCalls_;
    }
    int MappingAvailableCalls() const { return mappingAvailableCalls_.load(); }
    // Not guarded by mutex_. A test sets it before anything can make the port call
    // MappingAvailable.
    void OnMappingAvailable(std::function<void()> f) { onMappingAvailable_ = std::move(f); }
    void OverReportRevocations() { overReport_ = true; }

private:
    // Guards held_ and revokeCalls_. The counter is atomic on its own, and the hook and the
    // over-report flag are set before use.
    std::mutex mutex_;
    std::deque<ULONG> held_;
    std::vector<RevokeCall> revokeCalls_;
    std::atomic<int> mappingAvailableCalls_{0};
    std::function<void()> onMappingAvailable_;
    bool overReport_ = false;
};

class PortStreamTest : public testing::Test {
protected:
    // Attaching first makes the port's MappingAvailable and RevokeMappings calls land on this
    // fixture's double.
    void SetUp() override {
        port = sim::PortStream::Create();
        port->Attach(&miniport);
    }
    // Detaches before the final Release, so the port stops naming the double, which is a member
    // destroyed after the fixture.
    void TearDown() override {
        port->Detach();
        port->Release();
    }

    // Lends every mapping queued now under tags from `firstTag` up; returns the tags used.
    std::vector<ULONG> TakeAll(ULONG firstTag) {
        std::vector<ULONG> tags;
        // Stops at the first failed Take, so the returned tags run without a gap from firstTag.
        // With a 400-byte buffer and a 100-byte cut, TakeAll(10) returns 10, 11, 12, 13.
        for (ULONG tag = firstTag; NT_SUCCESS(miniport.Take(port, tag)); ++tag) tags.push_back(tag);
        return tags;
    }

    FakeMiniportStream miniport;
    sim::PortStream* port = nullptr;
};

struct Piece {
    ULONG offset;
    ULONG bytes;
};

// The pieces a buffer was cut into, read from the port's log.
std::vector<Piece> PiecesOf(const std::vector<sim::MappingLogEntry>& log, ULONG bufferId) {
    std::vector<Piece> pieces;
    // Keeps only Lent events for the one buffer, in log order. That gives the offset and size of
    // each piece as it was cut.
    for (const auto& e : log)
        if (e.event == sim::MappingEvent::Lent && e.bufferId == bufferId) pieces.push_back(Piece{e.offset, e.byteCount});
    return pieces;
}

}  // namespace

// ---- Cutting buffers into mappings --------------------------------------------------------

struct FixedCutCase {
    const char* label;
    ULONG mappingBytes;
    ULONG bufferBytes;
    std::vector<ULONG> expected;  // piece sizes, worked out by hand
};

TEST_F(PortStreamTest, FixedCutsCoverTheBufferExactlyInOrder) {
    // 10000 = 2*4096 + 1808, and 2500 = 2*1001 + 498. 2002 is exactly two pieces of 1001. A 7-byte
    // buffer is one short piece.
    const FixedCutCase cases[] = {
        {"one page", 4096, 10000, {4096, 4096, 1808}},
        {"one byte", 1, 5, {1, 1, 1, 1, 1}},
        {"1,001 bytes", 1001, 2500, {1001, 1001, 498}},
        {"exact multiple", 1001, 2002, {1001, 1001}},
        {"buffer smaller than a mapping", 4096, 7, {7}},
    };
    // Tags keep counting across cases, so no case reuses a tag from an earlier one.
    ULONG tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        port->SetMappingCut(sim::MappingCut::Fixed(c.mappingBytes));
        std::vector<UCHAR> data = PatternBytes(c.bufferBytes);
        port->SubmitBuffer(data.data(), c.bufferBytes);

        std::vector<ULONG> sizes, tags;
        std::vector<UCHAR> seen;
        // -1 marks that no piece has been seen yet. The first piece is only checked to be nonzero,
        // and each later piece must start where the previous one ended.
        LONGLONG nextPhysical = -1;
        PVOID va;
        ULONG bytes;
        PHYSICAL_ADDRESS pa;
        while (NT_SUCCESS(miniport.Take(port, tag, &va, &bytes, &pa))) {
            sizes.push_back(bytes);
            tags.push_back(tag++);
            const UCHAR* p = (const UCHAR*)va;
            seen.insert(seen.end(), p, p + bytes);
            // Physical addresses run on through a buffer, as pages of one client buffer would.
            if (nextPhysical >= 0) {
                EXPECT_EQ(pa.QuadPart, nextPhysical);
            }
            EXPECT_NE(pa.QuadPart, 0);
            nextPhysical = pa.QuadPart + bytes;
        }
        EXPECT_EQ(sizes, c.expected);
        EXPECT_EQ(seen, data) << "the mappings, read in lending order, must be the buffer";
        // Returning every tag completes the buffer. The final PendingBuffers check shows that all
        // five cases completed.
        for (ULONG t : tags) miniport.Give(port, t);
    }
    EXPECT_EQ(port->PendingBuffers(), 0u);
}

TEST_F(PortStreamTest, RandomCutStaysWithinBoundsCoversTheBufferAndRepeatsForTheSameSeed) {
    const ULONG size = 20000;
    std::vector<UCHAR> data = PatternBytes(size);
    // Takes the port and double as parameters so the same run can be repeated on a fresh pair.
    // Returns the piece sizes in lending order.
    auto cutOnce = [&](sim::PortStream* p, FakeMiniportStream& m, ULONGLONG seed) {
        p->SetMappingCut(sim::MappingCut::Random(1, 700, seed));
        p->SubmitBuffer(data.data(), size);
        std::vector<ULONG> sizes;
        std::vector<UCHAR> seen;
        PVOID va;
        ULONG bytes;
        for (ULONG tag = 0; NT_SUCCESS(m.Take(p, tag, &va, &bytes)); ++tag) {
            sizes.push_back(bytes);
            seen.insert(seen.end(), (const UCHAR*)va, (const UCHAR*)va + bytes);
        }
        EXPECT_EQ(seen, data);
        // Returns each tag so the buffer completes and the next run on that port starts from an
        // empty queue.
        for (ULONG tag = 0; tag < sizes.size(); ++tag) m.Give(p, tag);
        return sizes;
    };
    std::vector<ULONG> first = cutOnce(port, miniport, 42);
    // 20000 bytes in pieces of at most 700 need at least 29 pieces, so any valid cut passes this
    // bound.
    ASSERT_GT(first.size(), 20u);
    // Every piece but the last must fall within 1..700. The last piece is whatever remains,
    // checked below only against the upper bound.
    for (size_t i = 0; i + 1 < first.size(); ++i) {
        EXPECT_GE(first[i], 1u);
        EXPECT_LE(first[i], 700u);
    }
    EXPECT_LE(first.back(), 700u);
    // Counts pieces whose size differs from the first one. Zero would mean every piece had the
    // same size.
    EXPECT_GT(std::count_if(first.begin(), first.end(), [&](ULONG s) { return s != first[0]; }), 0)
        << "a random cut that never varies is not random";

    // A second port and double, so the repeated run starts from fresh port state. Equal sizes then
    // show that the cut follows only from the seed.
    sim::PortStream* again = sim::PortStream::Create();
    FakeMiniportStream otherMiniport;
    again->Attach(&otherMiniport);
    EXPECT_EQ(cutOnce(again, otherMiniport, 42), first) << "same seed, same cut";
    again->Release();
}

TEST_F(PortStreamTest, CutChangedBetweenBuffersAppliesToTheLaterBufferOnly) {
    port->SetMappingCut(sim::MappingCut::Fixed(1001));
    // The second argument is the fill byte, as CaptureClientReads... shows. The 1001 cut is
    // captured when this buffer is submitted, so it still applies after the cut changes below.
    ULONG a = port->SubmitBuffer(2500, 0);
    port->SetMappingCut(sim::MappingCut::Fixed(1));
    ULONG b = port->SubmitBuffer(3, 0);
    std::vector<ULONG> tags = TakeAll(0);
    auto log = port->MappingLog();
    std::vector<Piece> pa = PiecesOf(log, a), pb = PiecesOf(log, b);
    // 2500 bytes at a 1001 cut give pieces at offsets 0, 1001 and 2002, the last of 498 bytes.
    ASSERT_EQ(pa.size(), 3u);
    EXPECT_EQ(pa[2].offset, 2002u);
    EXPECT_EQ(pa[2].bytes, 498u);
    // b, submitted under the 1-byte cut, is three 1-byte pieces at offsets 0, 1, 2.
    ASSERT_EQ(pb.size(), 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(pb[i].offset, i);
        EXPECT_EQ(pb[i].bytes, 1u);
    }
    for (ULONG t : tags) miniport.Give(port, t);
}

TEST_F(PortStreamTest, ZeroOrInvertedCutIsAVerifierFailureAndKeepsTheOldCut) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    {
        // Both bad cuts are made inside the scope of an object expecting exactly two verifier
        // failures. Fixed(0) is a zero size, and Random(9, 3, ...) has its minimum above its
        // maximum.
        testsupport::ExpectVerifierFailures two(2);
        port->SetMappingCut(sim::MappingCut::Fixed(0));
        port->SetMappingCut(sim::MappingCut::Random(9, 3, 1));
    }
    port->SubmitBuffer(25, 0);
    ULONG bytes;
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 0, nullptr, &bytes)));
    // 10 bytes of a 25-byte buffer shows the earlier Fixed(10) cut survived both refusals.
    EXPECT_EQ(bytes, 10u);
    // Tag 0 is still lent. Revoking before TearDown avoids the verifier failure that destroying a
    // port with lent mappings raises.
    port->RevokeOutstanding();
}

// ---- Return by tag and completion ---------------------------------------------------------

TEST_F(PortStreamTest, MappingsReturnedByTagOutOfOrderCompleteTheBufferOnlyWhenAllAreBack) {
    port->SetMappingCut(sim::MappingCut::Fixed(100));
    port->SubmitBuffer(400, 0);
    ASSERT_EQ(TakeAll(10), (std::vector<ULONG>{10, 11, 12, 13}));
    EXPECT_EQ(port->Outstanding(), 4u);

    // Tag 11 is held back on purpose, so each of the first three returns must leave the buffer
    // incomplete.
    for (ULONG tag : {12u, 10u, 13u}) {
        EXPECT_EQ(miniport.Give(port, tag), STATUS_SUCCESS);
        EXPECT_TRUE(port->Completed().empty()) << "completed with tag 11 still lent";
    }
    EXPECT_EQ(port->Outstanding(), 1u);
    EXPECT_EQ(miniport.Give(port, 11), STATUS_SUCCESS);

    auto done = port->Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Completed);
    EXPECT_EQ(done[0].bytesReturned, 400u);
    EXPECT_EQ(port->Outstanding(), 0u);

    // The log names each mapping by its tag, with the piece it covered.
    auto log = port->MappingLog();
    std::vector<std::pair<ULONG, ULONG>> returned;  // tag, offset
    for (const auto& e : log)
        if (e.event == sim::MappingEvent::Returned) returned.push_back({ValueOf(e.tag), e.offset});
    // Each offset is (tag - 10) * 100, listed in the order the tags came back: 12, 10, 13, 11.
    EXPECT_EQ(returned, (std::vector<std::pair<ULONG, ULONG>>{{12, 200}, {10, 0}, {13, 300}, {11, 100}}));
}

TEST_F(PortStreamTest, BuffersCompleteInTheOrderTheirLastMappingComesBack) {
    port->SetMappingCut(sim::MappingCut::Fixed(100));
    ULONG a = port->SubmitBuffer(200, 0);  // tags 0, 1
    ULONG b = port->SubmitBuffer(100, 0);  // tag 2
    TakeAll(0);
    // b's only tag is 2, so returning it first completes b before a. a waits for tag 1, its last
    // outstanding piece.
    miniport.Give(port, 2);
    miniport.Give(port, 0);
    miniport.Give(port, 1);
    auto done = port->Completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].id, b);
    EXPECT_EQ(done[1].id, a);
}

TEST_F(PortStreamTest, CaptureClientReadsWhatTheStreamWroteAndTheMarkerBeyondIsUntouched) {
    // An 8-byte buffer at a 3-byte cut is lent as pieces of 3, 3 and 2. Every byte starts as the
    // fill 0xEE.
    port->SetMappingCut(sim::MappingCut::Fixed(3));
    port->SubmitBuffer(8, 0xEE);
    PVOID va[3];
    ULONG bytes[3];
    for (ULONG t = 0; t < 3; ++t) ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, t, &va[t], &bytes[t])));
    // Fill only the first two pieces and two bytes of the last.
    const UCHAR audio[] = {1, 2, 3, 4, 5, 6, 7};
    std::memcpy(va[0], audio, 3);
    std::memcpy(va[1], audio + 3, 3);
    // Only one of the last piece's two bytes is written, so byte 7 keeps 0xEE and shows the client
    // reads exactly the buffer.
    std::memcpy(va[2], audio + 6, 1);
    // Tags go back out of order. The buffer completes on tag 0, the last of its three.
    for (ULONG t : {1u, 2u, 0u}) miniport.Give(port, t);
    auto done = port->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 0xEE}));
    EXPECT_TRUE(port->Completed().empty()) << "TakeCompleted hands the records over";
}

TEST_F(PortStreamTest, EmptyBufferCompletesAtOnce) {
    // A buffer with no bytes and no zero-byte mappings has nothing to lend, so it completes at
    // submission. The following Take is refused.
    ULONG id = port->SubmitBuffer(nullptr, 0);
    auto done = port->Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, id);
    EXPECT_EQ(miniport.Take(port, 0), STATUS_NOT_FOUND);
}

TEST_F(PortStreamTest, ARefusedGetMappingSaysNotFoundAndFillsTheOutputsWithNothing) {
    // The port's answer when no mapping is available at once (it calls MappingAvailable later).
    PHYSICAL_ADDRESS pa;
    // Every output is preset to a nonzero value, so the checks below show the port overwrote each
    // of them.
    pa.QuadPart = 0x1234;
    PVOID va = &pa;
    ULONG bytes = 77, flags = 5;
    EXPECT_EQ(port->GetMapping(TagOf(0), &pa, &va, &bytes, &flags), STATUS_NOT_FOUND);
    // STATUS_NOT_FOUND fails NT_SUCCESS, which is what ends every Take loop in these tests.
    EXPECT_FALSE(NT_SUCCESS(STATUS_NOT_FOUND));
    EXPECT_EQ(pa.QuadPart, 0);
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(flags, 0u);
}

struct ZeroByteCutCase {
    const char* label;
    ULONG mappingBytes;
    ULONG every;
    ULONG bufferBytes;
    std::vector<ULONG> expected;  // sizes lent, worked out by hand
};

TEST_F(PortStreamTest, ZeroByteMappingsAreLentWhereTheCutSaysAndTheBufferStillCompletesWhole) {
    // With 100-byte pieces: every 1 puts an empty mapping before each piece. Every 2 puts one
    // before pieces 2 and 4 of 400 bytes. Every 3 puts one before piece 3 of 500 bytes. A 60-byte
    // buffer has no second piece, so it gets none. An empty buffer lends one empty mapping either
    // way.
    const ZeroByteCutCase cases[] = {
        {"before every piece", 100, 1, 250, {0, 100, 0, 100, 0, 50}},
        {"before every second piece", 100, 2, 400, {100, 0, 100, 100, 0, 100}},
        {"before every third piece", 100, 3, 500, {100, 100, 0, 100, 100, 100}},
        {"before every second piece, buffer of one piece", 100, 2, 60, {60}},
        {"empty buffer lends one empty mapping", 100, 3, 0, {0}},
        {"empty buffer, every mapping empty", 100, 1, 0, {0}},
    };
    ULONG tag = 0;
    for (const ZeroByteCutCase& c : cases) {
        SCOPED_TRACE(c.label);
        port->SetMappingCut(sim::MappingCut::Fixed(c.mappingBytes).WithZeroByteMappings(c.every));
        std::vector<UCHAR> data = PatternBytes(c.bufferBytes);
        ULONG id = port->SubmitBuffer(data.data(), c.bufferBytes);
        // Unlike EmptyBufferCompletesAtOnce, even a 0-byte buffer here waits, because it still has
        // an empty mapping to lend.
        EXPECT_TRUE(port->Completed().empty()) << "a buffer with a mapping to lend is not done yet";
        std::vector<ULONG> sizes, tags;
        std::vector<UCHAR> seen;
        PVOID va;
        ULONG bytes;
        while (NT_SUCCESS(miniport.Take(port, tag, &va, &bytes))) {
            sizes.push_back(bytes);
            tags.push_back(tag++);
            seen.insert(seen.end(), (const UCHAR*)va, (const UCHAR*)va + bytes);
        }
        EXPECT_EQ(sizes, c.expected);
        EXPECT_EQ(seen, data) << "the empty mappings take nothing away and add nothing";
        // The empty ones come back like any other; the buffer completes when the last one does.
        for (ULONG t : tags) {
            EXPECT_TRUE(port->Completed().empty());
            EXPECT_EQ(miniport.Give(port, t), STATUS_SUCCESS);
        }
        auto done = port->TakeCompleted();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].id, id);
        EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Completed);
        // Empty mappings add nothing, so the bytes returned equal the buffer size, 0 for the
        // empty-buffer cases.
        EXPECT_EQ(done[0].bytesReturned, c.bufferBytes);
    }
}

TEST_F(PortStreamTest, ReleasingATagThatIsNotLentIsAVerifierFailure) {
    // Lends the first mapping under tag 1, so tag 2 below was never lent.
    port->SubmitBuffer(100, 0);
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 1)));
    {
        testsupport::ExpectVerifierFailures one(1);
        EXPECT_EQ(port->ReleaseMapping(TagOf(2)), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(miniport.Give(port, 1), STATUS_SUCCESS);
    {
        testsupport::ExpectVerifierFailures one(1);
        // Tag 1 was already released by the Give above, so a second release is refused like an
        // unknown tag.
        EXPECT_EQ(port->ReleaseMapping(TagOf(1)), STATUS_INVALID_PARAMETER) << "released twice";
    }
}

TEST_F(PortStreamTest, LendingUnderATagAlreadyLentIsAVerifierFailure) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    port->SubmitBuffer(20, 0);
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 7)));
    PHYSICAL_ADDRESS pa;
    PVOID va;
    ULONG bytes, flags;
    {
        testsupport::ExpectVerifierFailures one(1);
        // Tag 7 is still lent from the Take above. Lending the buffer's second piece under the
        // same tag must be refused.
        EXPECT_FALSE(NT_SUCCESS(port->GetMapping(TagOf(7), &pa, &va, &bytes, &flags)));
    }
    EXPECT_EQ(port->Outstanding(), 1u) << "the refused GetMapping lent nothing";
    miniport.Give(port, 7);
    // After tag 7 goes back, the buffer's second 10 bytes are still queued. Revoking cancels them
    // before TearDown.
    port->RevokeOutstanding();
}

TEST(PortStreamLifetime, DestroyingThePortStreamWithMappingsStillLentIsAVerifierFailure) {
    // No miniport is attached. GetMapping is called on the port directly, and no revocation can
    // reach a double.
    sim::PortStream* port = sim::PortStream::Create();
    port->SubmitBuffer(10, 0);
    PHYSICAL_ADDRESS pa;
    PVOID va;
    ULONG bytes, flags;
    ASSERT_TRUE(NT_SUCCESS(port->GetMapping(TagOf(0), &pa, &va, &bytes, &flags)));
    // Tag 0 is never released, so the Release below must raise exactly one verifier failure.
    testsupport::ExpectVerifierFailures one(1);
    port->Release();
}

// ---- MappingAvailable ---------------------------------------------------------------------

TEST_F(PortStreamTest, SubmitAfterARefusedGetMappingCallsMappingAvailableExactlyOnce) {
    // Submitting before any refused GetMapping makes no MappingAvailable call.
    port->SubmitBuffer(100, 0);
    EXPECT_EQ(miniport.MappingAvailableCalls(), 0) << "nothing was refused yet";
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 0)));
    EXPECT_EQ(miniport.Take(port, 1), STATUS_NOT_FOUND);
    EXPECT_EQ(miniport.Take(port, 1), STATUS_NOT_FOUND);

    // The two refusals above are pending, yet an empty buffer still makes no call.
    port->SubmitBuffer(nullptr, 0);
    EXPECT_EQ(miniport.MappingAvailableCalls(), 0) << "an empty buffer makes no mapping available";
    port->SubmitBuffer(100, 0);
    EXPECT_EQ(miniport.MappingAvailableCalls(), 1);
    port->SubmitBuffer(100, 0);
    EXPECT_EQ(miniport.MappingAvailableCalls(), 1) << "no refusal since the last call";
    EXPECT_EQ(port->Counters().mappingAvailableCalls, 1u);
    // Both refused Takes are counted, though they led to a single MappingAvailable call.
    EXPECT_EQ(port->Counters().getMappingRefusals, 2u);

    // Drains both queued 100-byte buffers and ends on a fresh refusal, which arms the next submit
    // to call MappingAvailable again.
    TakeAll(1);
    port->SubmitBuffer(100, 0);
    EXPECT_EQ(miniport.MappingAvailableCalls(), 2);
    port->RevokeOutstanding();
}

TEST_F(PortStreamTest, MappingAvailableIsCalledOutsideThePortLockSoTheStreamCanLendAtOnce) {
    ULONG nextTag = 0;
    // What the engine does: refill from inside MappingAvailable.
    miniport.OnMappingAvailable([&] {
        while (NT_SUCCESS(miniport.Take(port, nextTag))) ++nextTag;
    });
    port->SetMappingCut(sim::MappingCut::Fixed(50));
    // This refusal at tag 0 is what makes the next submit call MappingAvailable.
    EXPECT_EQ(miniport.Take(port, nextTag), STATUS_NOT_FOUND);
    port->SubmitBuffer(200, 0);
    // 200 bytes at a 50-byte cut give four mappings under tags 0..3. The loop stops at tag 4 on a
    // refusal.
    EXPECT_EQ(nextTag, 4u);
    EXPECT_EQ(port->Outstanding(), 4u);
    port->RevokeOutstanding();
}

// ---- Revocation ---------------------------------------------------------------------------

struct RevokeCase {
    const char* label;
    // Each tag gets its own 10-byte mapping, because the buffer is 10 bytes per tag under a
    // Fixed(10) cut.
    std::vector<ULONG> tags;      // tags to lend, in order, one 10-byte mapping each
    std::vector<ULONG> released;  // released before the stop
    std::vector<std::pair<ULONG, ULONG>> ranges;  // RevokeMappings calls expected
    // The number RevokeOutstanding is expected to return.
    ULONG revoked;
};

TEST_F(PortStreamTest, StopRevokesLentTagsAsRanges) {
    // The wrap case is one range covering four tags. In the gap case, 6 was already returned, so
    // the double revokes only 5, 7 and 8 from the range 5..8. Tags that do not rise get one call
    // each.
    const RevokeCase cases[] = {
        {"rising tags, one range", {5, 6, 7}, {}, {{5, 7}}, 3},
        {"range wraps past the top tag", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, {}, {{0xFFFFFFFE, 1}}, 4},
        {"a gap left by an early return", {5, 6, 7, 8}, {6}, {{5, 8}}, 3},
        {"tags not rising, one call per tag", {5, 9, 7}, {}, {{5, 5}, {9, 9}, {7, 7}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case builds its own double and port, so revocation records from earlier cases do
        // not mix in. The fixture's port is not used.
        FakeMiniportStream fake;
        sim::PortStream* p = sim::PortStream::Create();
        p->Attach(&fake);
        p->SetMappingCut(sim::MappingCut::Fixed(10));
        p->SubmitBuffer((ULONG)(10 * c.tags.size()), 0);
        for (ULONG t : c.tags) ASSERT_TRUE(NT_SUCCESS(fake.Take(p, t)));
        for (ULONG t : c.released) fake.Give(p, t);

        EXPECT_EQ(p->RevokeOutstanding(), c.revoked);
        std::vector<std::pair<ULONG, ULONG>> ranges;
        for (const auto& call : fake.RevokeCalls()) {
            ranges.push_back({call.firstTag, call.lastTag});
            EXPECT_EQ(call.irql, DISPATCH_LEVEL) << "the port revokes at dispatch level";
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_TRUE(fake.Held().empty());
        EXPECT_EQ(p->Outstanding(), 0u);
        auto done = p->Completed();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Cancelled);
        // Only the mappings released before the stop count as returned bytes, 10 each.
        EXPECT_EQ(done[0].bytesReturned, 10u * c.released.size());
        p->Detach();
        p->Release();
    }
}

TEST_F(PortStreamTest, StopCancelsQueuedBuffersThatWereNeverLent) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    ULONG a = port->SubmitBuffer(20, 0);
    ULONG b = port->SubmitBuffer(20, 0);
    // Only a's first 10 bytes are lent. a's second half and all of b are still queued.
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 0)));  // first half of a
    port->RevokeOutstanding();
    auto done = port->Completed();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& d : done) {
        EXPECT_TRUE(d.id == a || d.id == b);
        EXPECT_EQ(d.outcome, sim::BufferOutcome::Cancelled);
        // Both buffers report 0 bytes. a's lent piece was revoked, not returned, so it adds
        // nothing.
        EXPECT_EQ(d.bytesReturned, 0u);
    }
    EXPECT_EQ(miniport.Take(port, 1), STATUS_NOT_FOUND) << "nothing is left to lend after a stop";
}

TEST_F(PortStreamTest, CancellingOneBufferRevokesOnlyItsTags) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    ULONG a = port->SubmitBuffer(20, 0);  // tags 1, 2
    ULONG b = port->SubmitBuffer(20, 0);  // tags 3, 4
    TakeAll(1);
    // Only a's tags 1 and 2 are revoked, as one range. b's tags 3 and 4 stay held and outstanding.
    EXPECT_TRUE(port->CancelBuffer(a));
    auto calls = miniport.RevokeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].firstTag, 1u);
    EXPECT_EQ(calls[0].lastTag, 2u);
    EXPECT_EQ(miniport.Held(), (std::vector<ULONG>{3, 4}));
    EXPECT_EQ(port->Outstanding(), 2u);
    miniport.Give(port, 3);
    miniport.Give(port, 4);
    auto done = port->Completed();
    ASSERT_EQ(done.size(), 2u);
    // a appears first because its cancellation completes it before b's last tag comes back.
    EXPECT_EQ(done[0].id, a);
    EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Cancelled);
    EXPECT_EQ(done[1].id, b);
    EXPECT_EQ(done[1].outcome, sim::BufferOutcome::Completed);
    EXPECT_FALSE(port->CancelBuffer(a)) << "no longer pending";
}

TEST_F(PortStreamTest, CancelNeverRevokesAnotherBuffersTagThatLiesInsideItsRange) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    ULONG a = port->SubmitBuffer(20, 0);
    port->SubmitBuffer(10, 0);
    // Lent in order a, a, b, but under tags 1, 5, 3: the range 1..5 would take b's tag too.
    for (ULONG tag : {1u, 5u, 3u}) ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, tag)));
    EXPECT_TRUE(port->CancelBuffer(a));
    std::vector<std::pair<ULONG, ULONG>> ranges;
    for (const auto& call : miniport.RevokeCalls()) ranges.push_back({call.firstTag, call.lastTag});
    EXPECT_EQ(ranges, (std::vector<std::pair<ULONG, ULONG>>{{1, 1}, {5, 5}}));
    EXPECT_EQ(miniport.Held(), (std::vector<ULONG>{3}));
    miniport.Give(port, 3);
}

TEST_F(PortStreamTest, MappingTheStreamHadFinishedComesBackLateAndHoldsItsBufferUntilThen) {
    port->SetMappingCut(sim::MappingCut::Fixed(10));
    port->SubmitBuffer(30, 0);
    TakeAll(5);  // 5, 6, 7
    // Tag 7 leaves the double's held list, so the revocation finds only 5 and 6 and reports 2.
    miniport.Finish(7);  // done with it, not yet released: the stream will not count it
    EXPECT_EQ(port->RevokeOutstanding(), 2u);
    EXPECT_TRUE(port->Completed().empty()) << "the stream may still name tag 7's memory";
    EXPECT_EQ(port->Counters().mappingsRevoked, 2u);

    // The late release of tag 7 is what lets the cancelled buffer complete. It is counted as a
    // release after revocation.
    EXPECT_EQ(port->ReleaseMapping(TagOf(7)), STATUS_SUCCESS);
    auto done = port->Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Cancelled);
    EXPECT_EQ(port->Counters().releasesAfterRevoke, 1u);
    auto log = port->MappingLog();
    std::vector<std::pair<sim::MappingEvent, ULONG>> events;
    for (const auto& e : log)
        if (e.event != sim::MappingEvent::Lent) events.push_back({e.event, ValueOf(e.tag)});
    // Lent entries are filtered out. The expected order puts tag 7's late return ahead of the two
    // Revoked entries.
    EXPECT_EQ(events, (std::vector<std::pair<sim::MappingEvent, ULONG>>{{sim::MappingEvent::ReturnedLate, 7},
                                                                         {sim::MappingEvent::Revoked, 5},
                                                                         {sim::MappingEvent::Revoked, 6}}));
    testsupport::ExpectVerifierFailures one(1);
    // Tag 5 was revoked, so releasing it is refused as for a tag that is not lent.
    EXPECT_EQ(port->ReleaseMapping(TagOf(5)), STATUS_INVALID_PARAMETER) << "5 was revoked, not lent";
}

TEST_F(PortStreamTest, StreamCountingMoreRevokedThanWereLentIsAVerifierFailure) {
    port->SubmitBuffer(10, 0);
    ASSERT_TRUE(NT_SUCCESS(miniport.Take(port, 0)));
    // With one mapping lent, the double will report 2 revoked.
    miniport.OverReportRevocations();
    testsupport::ExpectVerifierFailures one(1);
    port->RevokeOutstanding();
}

// ---- Port and service group ---------------------------------------------------------------

namespace {

// Counts references and service requests. references starts at 1 for the owning stack frame.
// Release never deletes.
class CountingSink : public IServiceSink {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++references; }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--references; }
    VOID STDMETHODCALLTYPE RequestService() override { ++serviced; }
    int references = 1;
    int serviced = 0;
};

}  // namespace

TEST(WavePciPortTest, NotifyServicesTheGroupThenRunsTheHookAndCounts) {
    sim::WavePciPort* port = sim::WavePciPort::Create();
    sim::ServiceGroup* group = sim::ServiceGroup::Create();
    CountingSink sink;
    // Adding a member takes a reference, which brings the count to 2.
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    EXPECT_EQ(sink.references, 2) << "a member is a counted reference";

    std::vector<int> servicedWhenHookRan;
    // Records how many service requests the sink had seen when the hook ran. {1, 2} shows that
    // each Notify serviced the group before running the hook.
    port->SetNotifyHook([&](PSERVICEGROUP g) {
        EXPECT_EQ(g, group);
        servicedWhenHookRan.push_back(sink.serviced);
    });
    port->Notify(group);
    port->Notify(group);
    EXPECT_EQ(port->NotifyCount(), 2u);
    EXPECT_EQ(group->ServiceRequests(), 2u);
    EXPECT_EQ(servicedWhenHookRan, (std::vector<int>{1, 2}));

    // Removal drops the group's reference. Removing the same sink again, when it is no longer a
    // member, is a verifier failure.
    group->RemoveMember(&sink);
    EXPECT_EQ(sink.references, 1);
    {
        testsupport::ExpectVerifierFailures one(1);
        group->RemoveMember(&sink);
    }

    PVOID asGroup = nullptr;
    EXPECT_EQ(group->QueryInterface(IID_IServiceGroup, &asGroup), STATUS_SUCCESS);
    EXPECT_EQ(asGroup, static_cast<IServiceGroup*>(group));
    // Balances the reference implied by the interface the query handed out.
    static_cast<IServiceGroup*>(asGroup)->Release();
    // Preset to a non-null value, so the check below shows that a refused query clears the output.
    PVOID wrong = &asGroup;
    EXPECT_EQ(port->QueryInterface(IID_IPortWavePciStream, &wrong), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wrong, nullptr);

    port->Release();
    group->Release();
}

// ---- Concurrency --------------------------------------------------------------------------

// One thread lends and returns at dispatch level the way the engine's tick does, holding a
// few mappings and returning them out of order; another submits buffers with random cuts. In
// the second variant the client also stops now and then: the lender then has some mappings
// still in use (the stream revokes those) and some finished that it releases during and after
// the stop (those come back through ReleaseMapping, before the revocation or late). Run under
// the thread sanitizer in CI.
namespace {

// Stop handshake between the two threads.
enum StopPhase { kNoStop, kStopWanted, kLenderReady, kStopDone };

// Runs two threads against one port. withStops adds stops in the middle of lending and checks the
// final counters for either mode.
void RunLenderAgainstSubmitter(bool withStops) {
    constexpr ULONG kBuffers = 300;
    sim::PortStream* port = sim::PortStream::Create();
    FakeMiniportStream miniport;
    port->Attach(&miniport);
    std::atomic<bool> submitterDone{false};
    // Drives the handshake: submitter asks, lender finishes half and answers, submitter revokes
    // and marks done, lender resets to kNoStop.
    std::atomic<int> stop{kNoStop};
    // Written only by the submitter and read only after both joins.
    ULONG stops = 0;

    std::thread lender([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Starting 256 below the top makes the tags wrap past 0xFFFFFFFF to 0 during the run, so
        // revocations can span the wrap.
        ULONG nextTag = 0xFFFFFF00;  // run the tags through the wrap
        std::deque<ULONG> holding;
        for (;;) {
            while (holding.size() < 6 && NT_SUCCESS(miniport.Take(port, nextTag))) holding.push_back(nextTag++);
            if (stop.load() == kStopWanted && !holding.empty()) {
                // With 6 held, the first 3 are finished and the other 3 stay in use. Those 3 are
                // what the stop revokes.
                std::vector<ULONG> finished(holding.begin(), holding.begin() + holding.size() / 2);
                holding.erase(holding.begin(), holding.begin() + finished.size());
                for (ULONG tag : finished) miniport.Finish(tag);
                // From here the double no longer holds the finished tags, so the revocation cannot
                // count them.
                stop.store(kLenderReady);
                // All but the last of the finished ones go back while the stop runs...
                size_t next = 0;
                while (stop.load() != kStopDone) {
                    // Releases race with RevokeOutstanding, so each of these may land before or
                    // after the revocation.
                    if (next + 1 < finished.size()) port->ReleaseMapping(TagOf(finished[next++]));
                    std::this_thread::yield();
                }
                // ...and the last after it is over, when the port knows what the stream kept.
                for (; next < finished.size(); ++next) port->ReleaseMapping(TagOf(finished[next]));
                stop.store(kNoStop);
                // The 3 tags kept in use were revoked. Finish later returns false for them, so
                // they are not released.
                continue;
            }
            // Return the second-oldest first, then the oldest: out of order, but steady.
            if (holding.size() >= 2) std::swap(holding[0], holding[1]);
            for (int i = 0; i < 2 && !holding.empty(); ++i) {
                // Returns up to two mappings per pass, oldest first after the swap.
                ULONG tag = holding.front();
                holding.pop_front();
                // A revoked tag was dropped by the double, so it is no longer released.
                if (miniport.Finish(tag)) port->ReleaseMapping(TagOf(tag));
            }
            // Exits only when the submitter is finished, nothing is held and no buffer waits. A
            // buffer still waiting on a late release keeps the loop running.
            if (submitterDone.load() && holding.empty() && port->PendingBuffers() == 0) break;
            if (holding.empty()) std::this_thread::yield();
        }
        // Restores the IRQL saved when the thread started.
        KeLowerIrql(old);
    });

    std::thread submitter([&] {
        for (ULONG i = 0; i < kBuffers; ++i) {
            // A client keeps only a few buffers queued, so both threads are busy at once.
            bool stopHere = withStops && i % 50 == 25;
            // A client keeps only a few buffers queued, so both threads are busy at once. Before
            // a stop it lets the queue run dry, then queues one buffer of at least 7 mappings:
            // the lender, asked first, takes 6 of them, finishes 3 and keeps 3 in use.
            while (port->PendingBuffers() >= (stopHere ? 1u : 4u)) std::this_thread::yield();
            // Set before the buffer is queued, so the lender, on taking the new mappings, enters
            // the stop branch holding 6 of them.
            if (stopHere) stop.store(kStopWanted);
            port->SetMappingCut(sim::MappingCut::Random(1, 300, i));
            // A 2100-byte stop buffer at pieces of at most 300 bytes needs at least 7 pieces.
            // Other sizes run from 1 to 900 bytes, and the fill byte is i truncated to a UCHAR.
            port->SubmitBuffer(stopHere ? 2100 : 1 + (i * 37) % 900, (UCHAR)i);
            if (stopHere) {
                while (stop.load() != kLenderReady) std::this_thread::yield();
                port->RevokeOutstanding();
                ++stops;
                stop.store(kStopDone);
                while (stop.load() != kNoStop) std::this_thread::yield();
            }
        }
        submitterDone.store(true);
    });
    submitter.join();
    lender.join();

    auto done = port->Completed();
    // Every buffer ends in the completed list, either completed or cancelled.
    EXPECT_EQ(done.size(), kBuffers);
    EXPECT_EQ(port->Outstanding(), 0u);
    EXPECT_EQ(port->PendingBuffers(), 0u) << "a revoked range still waits for a late release";
    sim::PortStreamCounters counters = port->Counters();
    // A mapping counts either as returned or as revoked, never both.
    EXPECT_EQ(counters.mappingsLent, counters.mappingsReturned + counters.mappingsRevoked)
        << "every mapping lent comes back exactly once, one way or the other";
    EXPECT_EQ(counters.mappingsRevoked, 3 * stops) << "each stop finds the 3 mappings still in use";
    EXPECT_GE(counters.releasesAfterRevoke, stops) << "each stop sees at least one finished mapping come back late";
    ULONG cancelled = 0;
    for (const auto& d : done) {
        if (d.outcome == sim::BufferOutcome::Cancelled) {
            ++cancelled;
            // A cancelled buffer reports only what came back before or after the stop, so it may
            // be short of its size.
            EXPECT_LE(d.bytesReturned, d.size);
        } else {
            EXPECT_EQ(d.outcome, sim::BufferOutcome::Completed);
            EXPECT_EQ(d.bytesReturned, d.size);
        }
    }
    // Only stops cancel buffers, so cancellations appear exactly when stops were run.
    EXPECT_EQ(cancelled > 0, withStops);
    port->Detach();
    port->Release();
}

}  // namespace

TEST(PortStreamThreads, LenderAndSubmitterOnTwoThreads) { RunLenderAgainstSubmitter(false); }

TEST(PortStreamThreads, LenderAndSubmitterWithStopsWhileMappingsAreLent) { RunLenderAgainstSubmitter(true); }
