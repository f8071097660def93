// Endpoint names: the GUID scheme, the text, the media category entry with its two values, and
// that a registry call failing anywhere leaves neither a half-written entry nor an open handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim_registry.h"
#include "support/guid_text.h"
#include "topology/endpoint_names.h"

namespace {

// The native form of the registry path, under \Registry\Machine, not an HKLM name; each endpoint
// entry is a subkey of it named by its GUID in braces.
const std::string kMediaCategories = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories";

// FormatGuid fills a buffer of kGuidTextChars; with FALSE it yields lower-case digits without
// braces, as the expected strings in NameGuidFor's cases show.
std::string GuidText(const GUID& guid) {
    CHAR text[kGuidTextChars];
    return FormatGuid(text, &guid, FALSE);
}

// Adds the braces GuidText leaves out, so "30001001-..." becomes
// "...\MediaCategories\{30001001-...}".
std::string EntryPath(const std::string& guidText) { return kMediaCategories + "\\{" + guidText + "}"; }

// Every system that names endpoints has the media categories key; the entries go below it.
class EndpointNames : public testing::Test {
protected:
    // Resets the whole simulated registry, so each test starts with only the parent key and no
    // entries, handles or faults from an earlier test.
    void SetUp() override {
        sim::ResetRegistry();
        sim::RegistryCreateKey(kMediaCategories);
    }
};

}  // namespace

// Data1 is 0x30000000 plus the code, so 0x3000 + 2 gives "30003002". Data2 is always 0x3030, and
// Data3 and Data4 never change.
TEST(NameGuidFor, CodeAndCableIndexGoIntoData1AndData2Is3030) {
    struct Case {
        const char* label;
        ULONG code;
        const char* expected;
    };
    // Cable n is written as the base code plus n - 1, so cable 256 of the microphone is 0x1000 +
    // 0xff and shows as "300010ff".
    const Case cases[] = {
        {"output line, cable 1", 0x3000 + 0, "30003000-3030-11db-bc7a-00001b40b067"},
        {"microphone, cable 1", 0x1000 + 0, "30001000-3030-11db-bc7a-00001b40b067"},
        {"line input, cable 1", 0x2000 + 0, "30002000-3030-11db-bc7a-00001b40b067"},
        {"S/PDIF input, cable 1", 0x4000 + 0, "30004000-3030-11db-bc7a-00001b40b067"},
        {"output line, cable 3", 0x3000 + 2, "30003002-3030-11db-bc7a-00001b40b067"},
        {"microphone, cable 256", 0x1000 + 255, "300010ff-3030-11db-bc7a-00001b40b067"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(GuidText(NameGuidFor(c.code)), c.expected);
    }
}

TEST(FormatEndpointText, BaseSpaceNumberUpToThirtyOneCharacters) {
    struct Case {
        const char* label;
        const char* base;
        ULONG number;
        NTSTATUS status;
        const char* expected;
    };
    // 27 letters, a space and "345" make exactly 31 characters and fit; "3456" makes 32, which
    // returns STATUS_NAME_TOO_LONG and leaves the buffer as an empty string rather than a cut-off
    // text.
    const Case cases[] = {
        {"line", "Line", 1, STATUS_SUCCESS, "Line 1"},
        {"S/PDIF, largest cable number", "S/PDIF", 256, STATUS_SUCCESS, "S/PDIF 256"},
        {"exactly 31 characters", "abcdefghijklmnopqrstuvwxyz1", 345, STATUS_SUCCESS, "abcdefghijklmnopqrstuvwxyz1 345"},
        {"32 characters are refused, not cut", "abcdefghijklmnopqrstuvwxyz1", 3456, STATUS_NAME_TOO_LONG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Room for the longest text, its terminator and one guard byte; if the guard 'X' changes,
        // FormatEndpointText wrote beyond the text's allowed size.
        CHAR text[kEndpointTextMaxChars + 2];
        text[kEndpointTextMaxChars + 1] = 'X';
        EXPECT_EQ(FormatEndpointText(text, c.base, c.number), c.status);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(text[kEndpointTextMaxChars + 1], 'X') << "written past the text's buffer";
    }
}

// Name is REG_SZ in little-endian UTF-16 with a two-byte terminator, so "Mic 2" takes 12 bytes.
// Display is four zero bytes of REG_BINARY, and the entry holds no other value.
TEST_F(EndpointNames, RegistrationWritesTheNameAsUtf16WithTerminatorAndFourZeroDisplayBytes) {
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x1000 + 1), "Mic 2"), STATUS_SUCCESS);
    const std::string key = EntryPath("30001001-3030-11db-bc7a-00001b40b067");
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(sim::RegistryGetValue(key, "Name", &type, &data));
    EXPECT_EQ(type, (ULONG)REG_SZ);
    EXPECT_EQ(data, (std::vector<UCHAR>{'M', 0, 'i', 0, 'c', 0, ' ', 0, '2', 0, 0, 0}));
    ASSERT_TRUE(sim::RegistryGetValue(key, "Display", &type, &data));
    EXPECT_EQ(type, (ULONG)REG_BINARY);
    EXPECT_EQ(data, (std::vector<UCHAR>{0, 0, 0, 0}));
    EXPECT_EQ(sim::RegistryValueNames(key).size(), 2u);
    // The key name as a person reads it: lower-case hexadecimal digits.
    EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories),
              (std::vector<std::string>{"{30001001-3030-11db-bc7a-00001b40b067}"}));
}

// Registration and deletion each open exactly one key, one by create and one by open. Both must
// ask for a kernel handle with KEY_ALL_ACCESS.
TEST_F(EndpointNames, EveryKeyIsOpenedAsAKernelHandleWithFullAccess) {
    sim::ClearRegistryCallLog();
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x3000), "Line 1"), STATUS_SUCCESS);
    ASSERT_EQ(DeleteEndpointName(NameGuidFor(0x3000)), STATUS_SUCCESS);
    int opens = 0;
    for (const sim::RegistryCallRecord& r : sim::RegistryCallLog()) {
        // Value writes and key deletions open no key, so only OpenKey and CreateKey records count.
        if (r.call != sim::RegistryCall::OpenKey && r.call != sim::RegistryCall::CreateKey) continue;
        ++opens;
        SCOPED_TRACE(r.subject);
        EXPECT_NE(r.attributes & OBJ_KERNEL_HANDLE, 0u);
        EXPECT_EQ(r.access, (ACCESS_MASK)KEY_ALL_ACCESS);
    }
    EXPECT_EQ(opens, 2);
}

// The entry left here uses upper-case hexadecimal digits and a DWORD Display. Registry names
// ignore case, so the registration must reuse that key: it overwrites Name and changes Display to
// four REG_BINARY bytes instead of adding a second key.
TEST_F(EndpointNames, AnEntryDifferingOnlyInCaseIsTheSameKeyAndGetsBothValuesRewritten) {
    const std::string upper = EntryPath("30002000-3030-11DB-BC7A-00001B40B067");
    sim::RegistrySetString(upper, "Name", "old text");
    sim::RegistrySetDword(upper, "Display", 1);
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x2000), "Line 1"), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories).size(), 1u) << "a second key was made beside the old one";
    EXPECT_EQ(sim::RegistryGetString(upper, "Name"), std::optional<std::string>("Line 1"));
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(sim::RegistryGetValue(upper, "Display", &type, &data));
    EXPECT_EQ(type, (ULONG)REG_BINARY);
    EXPECT_EQ(data, (std::vector<UCHAR>{0, 0, 0, 0}));

    // Deleting through the lower-case name must remove the upper-case key.
    ASSERT_EQ(DeleteEndpointName(NameGuidFor(0x2000)), STATUS_SUCCESS);
    EXPECT_FALSE(sim::RegistryKeyExists(upper));
}

// With two entries present, deleting one must leave the other alone. A second deletion of the same
// entry reports STATUS_OBJECT_NAME_NOT_FOUND and must not recreate it.
TEST_F(EndpointNames, DeletionRemovesTheEntryAndAMissingEntryIsReportedNotCreated) {
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x4000 + 7), "S/PDIF 8"), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x1000 + 7), "Mic 8"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteEndpointName(NameGuidFor(0x4000 + 7)), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories),
              (std::vector<std::string>{"{30001007-3030-11db-bc7a-00001b40b067}"}))
        << "the other cable line's entry must stay";
    EXPECT_EQ(DeleteEndpointName(NameGuidFor(0x4000 + 7)), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories).size(), 1u);
    EXPECT_EQ(DeleteEndpointName(NameGuidFor(0x1000 + 7)), STATUS_SUCCESS);
}

// Registration must also create the MediaCategories key when it is missing, not only the entry
// below it.
TEST_F(EndpointNames, WithoutTheMediaCategoriesKeyItIsCreatedAsAParent) {
    ASSERT_TRUE(sim::RegistryDeleteTree(kMediaCategories));
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x3000), "Line 1"), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryGetString(EntryPath("30003000-3030-11db-bc7a-00001b40b067"), "Name"),
              std::optional<std::string>("Line 1"));
    ASSERT_EQ(DeleteEndpointName(NameGuidFor(0x3000)), STATUS_SUCCESS);
}

// Each registry call of a registration fails in turn (the first, then the second, ...) until
// one registration makes no failing call at all. Whatever call fails, its status comes back,
// the registry is as it was before (no entry missing a value, no empty entry) and no handle is
// left open; the harness checks the handles again at the end.
TEST_F(EndpointNames, AFailureAtAnyRegistryCallLeavesTheRegistryAsItWasAndNoHandleOpen) {
    const NTSTATUS injected = STATUS_ACCESS_DENIED;
    struct Case {
        const char* label;
        bool entryExists;  // an entry left by an earlier run that did not clean up
    };
    const Case cases[] = {{"new entry", false}, {"entry left over from an earlier run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string key = EntryPath("30003004-3030-11db-bc7a-00001b40b067");
        ULONG calls = 0;
        // n chooses which registry call fails. The loop ends at the first n the registration never
        // reaches, and 50 bounds it.
        for (ULONG n = 1; n < 50; ++n) {
            SCOPED_TRACE("registry call " + std::to_string(n) + " fails");
            sim::ResetRegistry();
            sim::RegistryCreateKey(kMediaCategories);
            if (c.entryExists) {
                sim::RegistrySetString(key, "Name", "Line 5");
                sim::RegistrySetValue(key, "Display", REG_BINARY, {0, 0, 0, 0});
            }
            // A text snapshot of the whole registry, taken before the call, to compare against
            // after a failed registration.
            const std::string before = sim::RegistryText();
            // If this count has not grown after the call, call n was never made, so the
            // registration needed fewer than n calls.
            ULONGLONG injectedBefore = sim::RegistryInjectedFailures();
            // Fails the nth call of any kind on any subject with STATUS_ACCESS_DENIED.
            sim::FailRegistryCall(sim::RegistryCall::Any, nullptr, n, injected);
            NTSTATUS status = RegisterEndpointName(NameGuidFor(0x3000 + 4), "Line 5");
            // Faults are cleared before the checks, so the calls the checks themselves make are
            // not failed.
            sim::ResetRegistryFaults();
            EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
            if (sim::RegistryInjectedFailures() == injectedBefore) {
                // No call failed: the registration went through.
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(sim::RegistryGetString(key, "Name"), std::optional<std::string>("Line 5"));
                // Call n did not happen, so the registration made n - 1 calls; for example, if n =
                // 4 is the first clean run, calls is 3.
                calls = n - 1;
                break;
            }
            EXPECT_EQ(status, injected);
            // With a leftover entry there are two accepted outcomes: the entry is deleted
            // entirely, leaving the parent with no subkeys, or the registry is exactly as it was.
            if (c.entryExists && !sim::RegistryKeyExists(key)) {
                // The old entry is rewritten in place; when a write fails it goes, since
                // what is left of it can no longer be trusted to hold both values.
                EXPECT_TRUE(sim::RegistrySubkeys(kMediaCategories).empty());
            } else {
                EXPECT_EQ(sim::RegistryText(), before);
            }
            // Closes anything that leaked, so a leak in one iteration, already reported above,
            // does not also count against the next.
            sim::CloseAllRegistryHandles();
        }
        // Create, two value writes; when a write fails, one deletion.
        EXPECT_GE(calls, 3u) << "fewer registry calls than a registration needs";
    }
}

// Only the Display write fails. By then the key has been created and Name written, so the registry
// matching its earlier text proves the key was deleted again.
TEST_F(EndpointNames, AFailedDisplayWriteDeletesTheKeyAndReturnsTheStatus) {
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "\\Display", 0, STATUS_INSUFFICIENT_RESOURCES);
    const std::string before = sim::RegistryText();
    EXPECT_EQ(RegisterEndpointName(NameGuidFor(0x1000), "Mic 1"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::RegistryText(), before);
}

// A failing DeleteKey must return its status and still close the key. The later successful
// deletion shows the entry survived the failed attempt.
TEST_F(EndpointNames, AFailedDeletionIsReportedAndClosesItsHandle) {
    ASSERT_EQ(RegisterEndpointName(NameGuidFor(0x1000), "Mic 1"), STATUS_SUCCESS);
    sim::FailRegistryCall(sim::RegistryCall::DeleteKey, nullptr, 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(DeleteEndpointName(NameGuidFor(0x1000)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
    sim::ResetRegistryFaults();
    EXPECT_EQ(DeleteEndpointName(NameGuidFor(0x1000)), STATUS_SUCCESS);
}
