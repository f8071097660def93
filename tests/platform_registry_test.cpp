// The stand-in's registry: the verifier's handle and IRQL checks, the documented status and
// size rules of the Zw calls, case-insensitive names, the text file form and fault injection.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim_registry.h"
#include "platform/verifier.h"
#include "tests/support/harness.h"

namespace {

// Exercises the simulated registry through the Zw calls a driver makes, and through the sim::
// helpers that seed, inspect, save, load and fault the tree. Small wrappers below build each
// call's arguments. Counted owns the text behind a UNICODE_STRING. Open and Create fill
// OBJECT_ATTRIBUTES, by default with the case-insensitive and kernel-handle flags held here. Query
// and Enumerate prepare or size the output buffer. The fixture resets the registry before every
// test, and most tests close each handle they open, so the open-handle count that several tests
// assert returns to zero.
constexpr ULONG kKernelAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;
// Full path of a key that exists in a freshly reset tree; the verifier and access tests open it
// without creating it first.
const char16_t kSoftware[] = u"\\Registry\\Machine\\SOFTWARE";

// A counted string over text the object owns.
class Counted {
public:
    // Length and MaximumLength are byte counts, two per character, with no terminator counted:
    // u"Value" gives 10 and 10. Buffer points into text_, so the string is usable only while this
    // object lives.
    explicit Counted(std::u16string text) : text_(std::move(text)) {
        string_.Buffer = text_.data();
        string_.Length = (USHORT)(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = string_.Length;
    }
    // Copying is deleted because a copy's Buffer would still point into the source's text_.
    // Declaring these also suppresses the implicit move, so a Counted stays where it was built.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    // Returns the member's address, so callers can alter Length or MaximumLength afterwards, as
    // the verifier cases do to build malformed names.
    PUNICODE_STRING get() { return &string_; }

private:
    std::u16string text_;
    UNICODE_STRING string_;
};

// The Counted lives until ZwOpenKey returns, which is as long as the call needs the name. A
// nonnull root makes path relative to that open key, as in the case that opens "software" under an
// open "\\Registry\\Machine".
NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, HANDLE* key, ULONG attributes = kKernelAttributes,
              HANDLE root = nullptr) {
    Counted name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
    return ZwOpenKey(key, access, &oa);
}

// Same setup as Open, with title index 0 and no class name. options chooses volatile or
// non-volatile storage, and disposition may be null, which one test checks.
NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, HANDLE* key, ULONG* disposition = nullptr,
                ULONG options = REG_OPTION_NON_VOLATILE, ULONG attributes = kKernelAttributes, HANDLE root = nullptr) {
    Counted name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
    return ZwCreateKey(key, access, &oa, 0, nullptr, options, disposition);
}

// Passes the address of the by-value parameter, so the call receives sizeof value bytes, four, as
// a REG_DWORD.
NTSTATUS SetDword(HANDLE key, const std::u16string& name, ULONG value) {
    Counted valueName(name);
    return ZwSetValueKey(key, valueName.get(), 0, REG_DWORD, &value, sizeof value);
}

// Queries into a buffer of `length` bytes filled with 0xAB beforehand.
NTSTATUS Query(HANDLE key, const std::u16string& name, ULONG length, std::vector<UCHAR>* buffer, ULONG* resultLength) {
    Counted valueName(name);
    // Because every byte starts as the marker, a test can compare each byte afterwards and tell
    // written bytes from untouched ones.
    buffer->assign(length, 0xAB);
    // A zero length passes a null buffer, the usual size probe, so only *resultLength comes back
    // with the size needed.
    return ZwQueryValueKey(key, valueName.get(), KeyValuePartialInformation, length ? buffer->data() : nullptr,
                           length, resultLength);
}

NTSTATUS Enumerate(HANDLE key, ULONG index, std::u16string* name) {
    // 256 bytes held as ULONGs, so the buffer is aligned for KEY_BASIC_INFORMATION. After its
    // 16-byte fixed part, that leaves room for names of up to 120 characters.
    ULONG buffer[64];
    ULONG resultLength = 0;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &resultLength);
    // STATUS_BUFFER_OVERFLOW is a warning rather than a success, so a partly filled buffer leaves
    // *name unchanged.
    if (NT_SUCCESS(status)) {
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        // NameLength is in bytes and the name carries no terminator, so it is halved into a
        // character count: 10 bytes give 5 characters.
        name->assign(info->Name, info->Name + info->NameLength / sizeof(WCHAR));
    }
    return status;
}

// Resetting in SetUp gives every test the same starting tree, whatever an earlier test created,
// deleted or left open.
class PlatformRegistry : public testing::Test {
protected:
    void SetUp() override { sim::ResetRegistry(); }
};

}  // namespace

// ---- The verifier -------------------------------------------------------------------------

TEST_F(PlatformRegistry, VerifierFlagsHandleMisuseMissingKernelHandlesAndCallsAbovePassiveLevel) {
    // Each case performs one misuse and names the status the call itself still returns; the
    // verifier must report exactly one failure per case.
    struct Case {
        const char* label;
        std::function<NTSTATUS()> misuse;
        NTSTATUS expected;
    };
    // Opens and closes a real key, then returns the handle value, which is now stale. Every case
    // that uses it passes a handle that was valid once.
    auto closedHandle = [] {
        HANDLE key = nullptr;
        EXPECT_EQ(Open(kSoftware, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        return key;
    };
    // Raises to irql only around call, then lowers back to the saved level whatever the call
    // returned, so the next case runs at PASSIVE_LEVEL again.
    auto atIrql = [](KIRQL irql, std::function<NTSTATUS()> call) {
        KIRQL old;
        KeRaiseIrql(irql, &old);
        NTSTATUS status = call();
        KeLowerIrql(old);
        return status;
    };
    // The IRQL and missing OBJ_KERNEL_HANDLE cases expect STATUS_SUCCESS: the call is carried out
    // and only the verifier objects. Setup steps inside a case run at PASSIVE_LEVEL with proper
    // attributes, so the single misuse is the only thing flagged.
    const Case cases[] = {
        {"ZwClose twice", [&] { return ZwClose(closedHandle()); }, STATUS_INVALID_HANDLE},
        {"query after close",
         [&] {
             std::vector<UCHAR> buffer;
             ULONG n;
             return Query(closedHandle(), u"x", 32, &buffer, &n);
         },
         STATUS_INVALID_HANDLE},
        {"set after close", [&] { return SetDword(closedHandle(), u"x", 1); }, STATUS_INVALID_HANDLE},
        {"delete after close", [&] { return ZwDeleteKey(closedHandle()); }, STATUS_INVALID_HANDLE},
        {"relative open under a closed root",
         [&] {
             HANDLE key = nullptr;
             return Open(u"Foo", KEY_READ, &key, kKernelAttributes, closedHandle());
         },
         STATUS_INVALID_HANDLE},
        {"ZwClose of a made-up handle", [] { return ZwClose((HANDLE)(ULONG_PTR)0x1234); }, STATUS_INVALID_HANDLE},
        {"ZwClose of a null handle", [] { return ZwClose(nullptr); }, STATUS_INVALID_HANDLE},
        {"enumerate through a null handle",
         [] {
             std::u16string name;
             return Enumerate(nullptr, 0, &name);
         },
         STATUS_INVALID_HANDLE},
        {"open at DISPATCH_LEVEL",
         [&] {
             HANDLE key = nullptr;
             // Only the open runs at DISPATCH_LEVEL. The close comes after lowering, so it adds no
             // second verifier failure.
             NTSTATUS status = atIrql(DISPATCH_LEVEL, [&] { return Open(kSoftware, KEY_READ, &key); });
             ZwClose(key);
             return status;
         },
         STATUS_SUCCESS},
        {"close at APC_LEVEL",
         [&] {
             HANDLE key = nullptr;
             Open(kSoftware, KEY_READ, &key);
             // The open above ran at PASSIVE_LEVEL, and only the close is raised. The close still
             // takes effect, which keeps the final handle count at zero.
             return atIrql(APC_LEVEL, [&] { return ZwClose(key); });
         },
         STATUS_SUCCESS},
        {"open without OBJ_KERNEL_HANDLE",
         [] {
             HANDLE key = nullptr;
             NTSTATUS status = Open(kSoftware, KEY_READ, &key, OBJ_CASE_INSENSITIVE);
             // The handle opened without OBJ_KERNEL_HANDLE is still closed, so this case leaks
             // nothing.
             ZwClose(key);
             return status;
         },
         STATUS_SUCCESS},
        {"create without OBJ_KERNEL_HANDLE",
         [] {
             HANDLE key = nullptr;
             NTSTATUS status = Create(u"\\Registry\\Machine\\SOFTWARE\\New", KEY_ALL_ACCESS, &key, nullptr,
                                      REG_OPTION_NON_VOLATILE, OBJ_CASE_INSENSITIVE);
             ZwClose(key);
             return status;
         },
         STATUS_SUCCESS},
        {"odd Length in the object name",
         [] {
             Counted name(kSoftware);
             // An odd byte count cannot hold whole UTF-16 characters; the real Length of this
             // 26-character path is 52.
             name.get()->Length = 7;
             OBJECT_ATTRIBUTES oa;
             InitializeObjectAttributes(&oa, name.get(), kKernelAttributes, nullptr, nullptr);
             HANDLE key = nullptr;
             return ZwOpenKey(&key, KEY_READ, &oa);
         },
         STATUS_INVALID_PARAMETER},
        {"Length beyond MaximumLength in the value name",
         [] {
             HANDLE key = nullptr;
             Open(kSoftware, KEY_ALL_ACCESS, &key);
             Counted name(u"Value");
             // A MaximumLength of 2 is below the 10-byte Length of "Value".
             name.get()->MaximumLength = 2;
             ULONG v = 1;
             NTSTATUS status = ZwSetValueKey(key, name.get(), 0, REG_DWORD, &v, 4);
             ZwClose(key);
             return status;
         },
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop, so each case gets its own expectation of exactly one verifier
        // failure.
        testsupport::ExpectVerifierFailures one(1);
        EXPECT_EQ(c.misuse(), c.expected);
    }
    // Every case, including each misuse, closes what it opened, so no handle survives the loop.
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

TEST_F(PlatformRegistry, VerifierLetsLegitimateUsesPass) {
    // Mirror of the table above: each use is correct, and none may draw a verifier failure.
    struct Case {
        const char* label;
        std::function<NTSTATUS()> use;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"open and close at PASSIVE_LEVEL",
         [] {
             HANDLE key = nullptr;
             NTSTATUS status = Open(kSoftware, KEY_READ, &key);
             ZwClose(key);
             return status;
         },
         STATUS_SUCCESS},
        {"a size probe with no buffer",
         [] {
             // The value is a dword: a 12-byte partial-information header plus 4 bytes of data
             // make the 16 the probe must report.
             sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE", "Probe", 3);
             HANDLE key = nullptr;
             Open(kSoftware, KEY_READ, &key);
             std::vector<UCHAR> buffer;
             ULONG n = 0;
             NTSTATUS status = Query(key, u"Probe", 0, &buffer, &n);
             ZwClose(key);
             // Folds the size check into the status. A wrong size becomes STATUS_UNSUCCESSFUL, so
             // the table's single expected value checks both.
             return n == 16 ? status : STATUS_UNSUCCESSFUL;
         },
         STATUS_BUFFER_TOO_SMALL},
        {"open relative to an open key",
         [] {
             HANDLE parent = nullptr, key = nullptr;
             Open(u"\\Registry\\Machine", KEY_READ, &parent);
             // A lowercase relative name under an open parent, so relative opens must also match
             // without regard to case.
             NTSTATUS status = Open(u"software", KEY_READ, &key, kKernelAttributes, parent);
             ZwClose(key);
             ZwClose(parent);
             return status;
         },
         STATUS_SUCCESS},
        {"close after a delete",
         [] {
             HANDLE key = nullptr;
             Create(u"\\Registry\\Machine\\SOFTWARE\\Gone", KEY_ALL_ACCESS, &key);
             // The handle outlives the delete and still has to be closed; closing it is not a
             // misuse.
             ZwDeleteKey(key);
             return ZwClose(key);
         },
         STATUS_SUCCESS},
        {"a registry call while holding a kernel mutex (still PASSIVE_LEVEL)",
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             // Acquiring a kernel mutex leaves the thread at PASSIVE_LEVEL, so registry calls made
             // while holding it stay allowed.
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             HANDLE key = nullptr;
             NTSTATUS status = Open(kSoftware, KEY_READ, &key);
             ZwClose(key);
             KeReleaseMutex(&mutex, FALSE);
             return status;
         },
         STATUS_SUCCESS},
        {"two handles on one key, closed in either order",
         [] {
             HANDLE a = nullptr, b = nullptr;
             Open(kSoftware, KEY_READ, &a);
             NTSTATUS status = Open(kSoftware, KEY_READ, &b);
             // Closed in the order opened, a first: handles on one key are independent of each
             // other.
             ZwClose(a);
             ZwClose(b);
             return status;
         },
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::ExpectVerifierFailures none(0);
        EXPECT_EQ(c.use(), c.expected);
    }
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

TEST_F(PlatformRegistry, OpenHandlesAreCountedAndReportedWithTheirPaths) {
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Held", KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryOpenHandles(), 1u);
    std::string report = sim::RegistryHandleReport();
    EXPECT_NE(report.find("\\Registry\\Machine\\SOFTWARE\\Held"), std::string::npos) << report;
    // The report shows the access mask in hex; this is the KEY_READ mask the handle was opened
    // with.
    EXPECT_NE(report.find("0x20019"), std::string::npos) << report;
    ZwClose(key);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
    // With no handle open, the report is empty, not even a header.
    EXPECT_EQ(sim::RegistryHandleReport(), "");
}

// ---- Names, creation, access --------------------------------------------------------------

TEST_F(PlatformRegistry, KeyAndValueNamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    HANDLE key = nullptr;
    ULONG disposition = 0;
    // The path spells the existing components in other cases, yet the create lands under the
    // tree's SOFTWARE key and reports a new key.
    ASSERT_EQ(Create(u"\\REGISTRY\\machine\\software\\MixedCase", KEY_ALL_ACCESS, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(SetDword(key, u"Volume", 5), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"VOLUME", 6), STATUS_SUCCESS) << "the same value, not a second one";
    ZwClose(key);

    // A create of an existing key, spelled differently, opens it and says so through the
    // disposition.
    ASSERT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\mixedcase", KEY_READ, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::vector<UCHAR> buffer;
    ULONG n = 0;
    ASSERT_EQ(Query(key, u"vOlUmE", 64, &buffer, &n), STATUS_SUCCESS);
    // Byte 12 is the first data byte after the 12-byte header. The dword is little-endian, so that
    // byte holds the low byte of the later value, 6.
    EXPECT_EQ(buffer[12], 6);
    ZwClose(key);

    // Listings show the spelling from the first create and the first set, not the later
    // "mixedcase" or "VOLUME".
    EXPECT_EQ(sim::RegistrySubkeys("\\Registry\\Machine\\SOFTWARE"), std::vector<std::string>{"MixedCase"});
    EXPECT_EQ(sim::RegistryValueNames("\\Registry\\Machine\\Software\\MIXEDCASE"), std::vector<std::string>{"Volume"});
}

TEST_F(PlatformRegistry, CreateMakesOnlyTheLastComponentAndRefusesBadNames) {
    struct Case {
        const char* label;
        std::u16string path;
        NTSTATUS expected;
    };
    // 256 characters is one more than a component may have; substr(1) below makes the 255 that is
    // allowed.
    const std::u16string longName(256, u'k');
    const Case cases[] = {
        {"missing parent", u"\\Registry\\Machine\\SOFTWARE\\Absent\\Child", STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing grandparent", u"\\Registry\\Machine\\SOFTWARE\\A\\B\\C", STATUS_OBJECT_NAME_NOT_FOUND},
        {"no leading backslash", u"Registry\\Machine\\SOFTWARE\\X", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty name", u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"double backslash", u"\\Registry\\Machine\\\\SOFTWARE", STATUS_OBJECT_NAME_INVALID},
        {"trailing backslash", u"\\Registry\\Machine\\SOFTWARE\\X\\", STATUS_OBJECT_NAME_INVALID},
        {"component of 256 characters", u"\\Registry\\Machine\\SOFTWARE\\" + longName, STATUS_OBJECT_NAME_INVALID},
        {"control character", u"\\Registry\\Machine\\SOFTWARE\\a\nb", STATUS_OBJECT_NAME_INVALID},
        {"outside \\Registry", u"\\Device\\X", STATUS_OBJECT_NAME_NOT_FOUND},
        {"a new hive under \\Registry\\Machine", u"\\Registry\\Machine\\NEWHIVE", STATUS_ACCESS_DENIED},
    };
    // A snapshot of the whole tree's text proves that no failed create leaves anything behind, not
    // even a parent key.
    std::string before = sim::RegistryText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HANDLE key = nullptr;
        // Sentinel values: a failed create must write neither the handle nor the disposition.
        ULONG disposition = 0xFFFF;
        EXPECT_EQ(Create(c.path, KEY_ALL_ACCESS, &key, &disposition), c.expected);
        EXPECT_EQ(key, nullptr) << "no handle on failure";
        EXPECT_EQ(disposition, 0xFFFFu) << "no disposition on failure";
    }
    EXPECT_EQ(sim::RegistryText(), before) << "nothing created by a failed create";

    HANDLE key = nullptr;
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\" + longName.substr(1), KEY_READ, &key), STATUS_SUCCESS)
        << "255 characters are allowed";
    ZwClose(key);
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\NoDisposition", KEY_READ, &key, nullptr), STATUS_SUCCESS);
    ZwClose(key);
    // ZwOpenKey does not create: SOFTWARE exists but Absent was never made.
    EXPECT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\Absent", KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PlatformRegistry, EveryCallChecksTheAccessItsHandleWasOpenedWith) {
    // Setting a value here also brings the keys on its path into being, as the opens below rely
    // on. Leaf is made first, then Rights gets a value of its own.
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\Rights\\Leaf", "V", 1);
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\Rights", "V", 1);
    struct Case {
        const char* label;
        ACCESS_MASK access;
        // The status expected from each of the four calls under this row's access.
        NTSTATUS query, set, enumerate, del;
    };
    const NTSTATUS ok = STATUS_SUCCESS, denied = STATUS_ACCESS_DENIED;
    const Case cases[] = {
        {"KEY_READ", KEY_READ, ok, denied, ok, denied},
        {"KEY_WRITE", KEY_WRITE, denied, ok, denied, denied},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ok, denied, denied, denied},
        {"GENERIC_READ maps to KEY_READ", GENERIC_READ, ok, denied, ok, denied},
        {"DELETE alone", DELETE, denied, denied, denied, ok},
        {"no access", 0, denied, denied, denied, denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HANDLE key = nullptr;
        ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\Rights\\Leaf", c.access, &key), STATUS_SUCCESS);
        std::vector<UCHAR> buffer;
        ULONG n;
        std::u16string name;
        EXPECT_EQ(Query(key, u"V", 64, &buffer, &n), c.query);
        EXPECT_EQ(SetDword(key, u"V", 2), c.set);
        // Leaf has no subkeys, so an enumeration that passes the access check ends at index 0 with
        // STATUS_NO_MORE_ENTRIES.
        EXPECT_EQ(Enumerate(key, 0, &name), c.enumerate == ok ? STATUS_NO_MORE_ENTRIES : c.enumerate);
        // With DELETE access this really removes Leaf, so the open in the next row depends on the
        // restore below.
        EXPECT_EQ(ZwDeleteKey(key), c.del);
        ZwClose(key);
        // Restores Leaf when a row deleted it, and the value 1 when a row overwrote it with 2.
        sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\Rights\\Leaf", "V", 1);  // put back
    }
    HANDLE key = nullptr;
    // A handle with full access on the parent can write, so the denials above come from the access
    // masks alone.
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\Rights", KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"V", 9), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(sim::RegistryGetDword("\\Registry\\Machine\\SOFTWARE\\Rights", "V"), 9u);
}

// ---- ZwQueryValueKey and ZwEnumerateKey size rules ----------------------------------------

TEST_F(PlatformRegistry, QueryValueFollowsTheDocumentedSizeRules) {
    // 6 bytes of data: 18 bytes of partial information in all.
    sim::RegistrySetValue("\\Registry\\Machine\\SOFTWARE\\Sizes", "Data", REG_BINARY, {1, 2, 3, 4, 5, 6});
    struct Case {
        const char* label;
        ULONG length;
        NTSTATUS expected;
        size_t bytesWritten;  // from the start of the buffer
    };
    // The header holds TitleIndex, Type and DataLength at four bytes each, 12 in all. Below 12
    // nothing is written. From 12 to 17 the header and as much data as fits are written, with
    // STATUS_BUFFER_OVERFLOW. At 18 or more the call succeeds, and bytes past 18 keep the marker.
    const Case cases[] = {
        {"no buffer", 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"one byte short of the header", 11, STATUS_BUFFER_TOO_SMALL, 0},
        {"just the header", 12, STATUS_BUFFER_OVERFLOW, 12},
        {"header and one data byte", 13, STATUS_BUFFER_OVERFLOW, 13},
        {"one byte short of the data", 17, STATUS_BUFFER_OVERFLOW, 17},
        {"exactly enough", 18, STATUS_SUCCESS, 18},
        {"more than enough", 40, STATUS_SUCCESS, 18},
    };
    // The expected 18 bytes: title index 0, the type, data length 6, then the six data bytes, each
    // field little-endian.
    const UCHAR full[18] = {0, 0, 0, 0, REG_BINARY, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    HANDLE key = nullptr;
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\Sizes", KEY_READ, &key), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<UCHAR> buffer;
        // 0xDEAD is a sentinel, so the check below proves the needed length is written for every
        // outcome.
        ULONG resultLength = 0xDEAD;
        EXPECT_EQ(Query(key, u"Data", c.length, &buffer, &resultLength), c.expected);
        EXPECT_EQ(resultLength, 18u) << "the size needed, whatever the outcome";
        for (size_t i = 0; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], i < c.bytesWritten ? full[i] : 0xAB) << "byte " << i;
    }
    std::vector<UCHAR> buffer;
    ULONG resultLength = 0xDEAD;
    // A missing value fails before any size handling; resultLength is not examined for it.
    EXPECT_EQ(Query(key, u"Absent", 40, &buffer, &resultLength), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(PlatformRegistry, EnumerationListsSubkeysInCaseInsensitiveOrderWithTheSameSizeRules) {
    // The keys are created out of order and in mixed case, so the listing order can only come from
    // a comparison that ignores case.
    for (const char* name : {"beta", "Alpha", "GAMMA"})
        sim::RegistryCreateKey(std::string("\\Registry\\Machine\\SOFTWARE\\E\\") + name);
    HANDLE key = nullptr;
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\E", KEY_READ, &key), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    std::u16string name;
    // Stops at the first status other than success, which for three subkeys happens at index 3.
    for (ULONG i = 0; Enumerate(key, i, &name) == STATUS_SUCCESS; ++i) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
    EXPECT_EQ(Enumerate(key, 3, &name), STATUS_NO_MORE_ENTRIES);

    // "Alpha" is 10 bytes of name after a 16-byte fixed part.
    UCHAR buffer[32];
    ULONG resultLength = 0;
    // 15 bytes cannot hold the 16-byte fixed part, so nothing is written, and only the 26 bytes
    // needed are reported.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 15, &resultLength), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(resultLength, 26u);
    // Fills with the marker, so the overflow call below can be seen to stop at its length.
    std::memset(buffer, 0xAB, sizeof buffer);
    // 20 bytes hold the fixed part and the first two UTF-16 characters of "Alpha", while
    // NameLength still reports the full 10 bytes.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 20, &resultLength), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(resultLength, 26u);
    EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->NameLength, 10u);
    // Byte 16 is the low byte of the first character, directly after the fixed part.
    EXPECT_EQ(buffer[16], 'A');
    EXPECT_EQ(buffer[20], 0xAB) << "nothing past the buffer's length";
    ZwClose(key);
}

// ---- Deletion -----------------------------------------------------------------------------

TEST_F(PlatformRegistry, DeleteRefusesKeysWithSubkeysAndLeavesHandlesOpenButDead) {
    // Child is made first, with a value, and then D gets a value too, so D holds both a value and
    // a subkey.
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\D\\Child", "V", 1);
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\D", "V", 1);
    HANDLE parent = nullptr, child = nullptr, second = nullptr;
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\D", KEY_ALL_ACCESS, &parent), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "a subkey blocks the delete";

    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\D\\Child", KEY_ALL_ACCESS, &child), STATUS_SUCCESS);
    // A second handle with fewer rights shows that a delete kills handles other than the one it
    // was made through.
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\D\\Child", KEY_READ, &second), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS) << "values do not block it: they go with the key";
    EXPECT_FALSE(sim::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\D\\Child"));

    std::vector<UCHAR> buffer;
    ULONG n;
    std::u16string name;
    HANDLE reopened = nullptr;
    EXPECT_EQ(Query(second, u"V", 64, &buffer, &n), STATUS_KEY_DELETED) << "every handle to the key is dead";
    EXPECT_EQ(SetDword(child, u"V", 2), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    // A relative open under a deleted key reports the deletion, not a missing name.
    EXPECT_EQ(Open(u"Sub", KEY_READ, &reopened, kKernelAttributes, child), STATUS_KEY_DELETED);
    EXPECT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\D\\Child", KEY_READ, &reopened), STATUS_OBJECT_NAME_NOT_FOUND);
    // parent, child and second are all still open at this point.
    EXPECT_EQ(sim::RegistryOpenHandles(), 3u) << "a delete closes nothing";
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);

    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS) << "empty now";
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);

    HANDLE hive = nullptr;
    // Opened before the reset, so this handle refers to the old tree.
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE", KEY_ALL_ACCESS, &hive), STATUS_SUCCESS);
    sim::ResetRegistry();
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_KEY_DELETED) << "a reset leaves old handles dead, not pointing at the new tree";
    ZwClose(hive);
}

TEST_F(PlatformRegistry, VolatileKeysAreNotSavedAndTakeOnlyVolatileChildren) {
    HANDLE key = nullptr, child = nullptr;
    ASSERT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Run", KEY_ALL_ACCESS, &key, nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"Pid", 7), STATUS_SUCCESS);
    // Create defaults to REG_OPTION_NON_VOLATILE, which a volatile parent refuses.
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Run\\Stays", KEY_ALL_ACCESS, &child),
              STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Run\\Goes", KEY_ALL_ACCESS, &child, nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(key);
    EXPECT_TRUE(sim::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Run\\Goes"));
    // The volatile keys exist in memory, yet the text form contains no trace of "Run", neither a
    // header nor a value.
    EXPECT_EQ(sim::RegistryText().find("Run"), std::string::npos) << sim::RegistryText();
}

// ---- Text form, load and save -------------------------------------------------------------

namespace {

// A folder of its own per test, removed with everything in it.
class TempFolder {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is first copied into a
    // writable buffer with a terminating NUL.
    TempFolder() {
        std::string pattern = testing::TempDir() + "registry_test_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        path_ = mkdtemp(name.data());
    }
    ~TempFolder() {
        // Unlinks only the entries directly inside the folder; rmdir then fails if a test left a
        // subfolder behind.
        for (auto& f : Files()) unlink((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Lists every entry except . and .., in readdir order. The tests compare it only to one-entry
    // lists, where order cannot matter.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path) {
    // Binary mode keeps every byte, \r included, exactly as stored. A file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or truncates the file. The temporary stream is flushed and closed at the end of the
// statement.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Emits little-endian UTF-16, low byte first: 'a' becomes 0x61, 0x00. Characters outside the basic
// plane are already two surrogate units in a u"" literal, and a terminator adds two zero bytes.
std::vector<UCHAR> Utf16Bytes(const std::u16string& text, bool terminator) {
    std::vector<UCHAR> bytes;
    for (char16_t c : text) {
        bytes.push_back((UCHAR)c);
        bytes.push_back((UCHAR)(c >> 8));
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

}  // namespace

TEST_F(PlatformRegistry, TextFormIsSortedReadableAndExact) {
    // A subkey name and a value name that both contain spaces, holding a dword above 0xFFFF.
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\T\\Cable 1", "Clock correction", 0x10000);
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\T", "b", 7);
    sim::RegistrySetString("\\Registry\\Machine\\SOFTWARE\\T", "A", "say \"hi\" \\ bye");
    sim::RegistrySetValue("\\Registry\\Machine\\SOFTWARE\\T", "c", REG_BINARY, {0x01, 0x02, 0xff});
    sim::RegistrySetValue("\\Registry\\Machine\\SOFTWARE\\T", "d", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    sim::RegistryCreateKey("\\Registry\\Machine\\SOFTWARE\\T\\Empty");
    std::string text = sim::RegistryText();
    // Values are sorted ignoring case (A, b, c, d). Dwords print as eight hex digits, REG_BINARY
    // as hex:, and other types as hex(N): with the type number in hex. Strings escape quote and
    // backslash, a blank line separates keys, and a key without values still gets its header.
    const std::string expected =
        "[\\Registry\\Machine\\SOFTWARE\\T]\n"
        "\"A\"=sz:\"say \\\"hi\\\" \\\\ bye\"\n"
        "\"b\"=dword:00000007\n"
        "\"c\"=hex:01,02,ff\n"
        "\"d\"=hex(b):01,00,00,00,00,00,00,00\n"
        "\n"
        "[\\Registry\\Machine\\SOFTWARE\\T\\Cable 1]\n"
        "\"Clock correction\"=dword:00010000\n"
        "\n"
        "[\\Registry\\Machine\\SOFTWARE\\T\\Empty]\n";
    // find rather than equality, because the keys of the base tree surround T's block.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // rfind starting at position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("[\\Registry]\n", 0), 0u) << "the root comes first";
}

TEST_F(PlatformRegistry, SaveThenLoadGivesTheSameTreeForEveryTypeAndEscape) {
    // The narrow literal carries a non-ASCII character, so key names must pass through the text
    // form's UTF-8 intact.
    const std::string key = "\\Registry\\Machine\\SOFTWARE\\Round trip\\K\u00e9y";
    struct Case {
        const char* name;
        ULONG type;
        std::vector<UCHAR> data;
    };
    // The data need not suit its type: a two-byte dword, an unterminated string, a lone surrogate,
    // inner NULs and an unknown type number must all return byte for byte. The names cover the
    // empty name, quotes, a backslash and a newline.
    const Case cases[] = {
        {"dword", REG_DWORD, {0xFE, 0xFF, 0xFF, 0x7F}},
        {"dword of two bytes", REG_DWORD, {1, 2}},
        {"string with quote, backslash, newline, tab", REG_SZ, Utf16Bytes(u"a\"b\\c\nd\te", true)},
        {"string with accents and a pair", REG_SZ, Utf16Bytes(u"\u00e9t\u00e9 \U0001F50A", true)},
        {"string with a lone surrogate", REG_SZ, Utf16Bytes(u"x\xD800y", true)},
        {"string without terminator", REG_SZ, Utf16Bytes(u"open", false)},
        {"string with an inner terminator", REG_SZ, Utf16Bytes(std::u16string(u"a\0b", 3), true)},
        {"empty string", REG_SZ, Utf16Bytes(u"", true)},
        {"binary", REG_BINARY, {0x00, 0x80, 0xFF}},
        {"empty binary", REG_BINARY, {}},
        {"none", REG_NONE, {}},
        {"multi", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0b\0", 4), true)},
        {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"odd type", 0x12345678, {9}},
        {"", REG_DWORD, {1, 0, 0, 0}},
        {"name with \"quotes\" and \\", REG_DWORD, {2, 0, 0, 0}},
        {"name with\ncontrol", REG_DWORD, {3, 0, 0, 0}},
    };
    for (const Case& c : cases) sim::RegistrySetValue(key, c.name, c.type, c.data);
    // An empty key in a different hive, with a space in its name, must also survive the round
    // trip.
    sim::RegistryCreateKey("\\Registry\\User\\Empty key");
    std::string before = sim::RegistryText();

    TempFolder folder;
    std::string path = folder.path() + "/registry.txt";
    std::string error;
    ASSERT_TRUE(sim::SaveRegistry(path, &error)) << error;
    // The saved file is exactly the text form, byte for byte.
    EXPECT_EQ(ReadFile(path), before);
    sim::ResetRegistry();
    // Shows the reset removed the custom key, so the checks below can only pass through the load.
    ASSERT_FALSE(sim::RegistryKeyExists(key));
    ASSERT_TRUE(sim::LoadRegistry(path, &error)) << error;
    EXPECT_EQ(sim::RegistryText(), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG type = 0;
        std::vector<UCHAR> data;
        ASSERT_TRUE(sim::RegistryGetValue(key, c.name, &type, &data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    EXPECT_TRUE(sim::RegistryKeyExists("\\Registry\\User\\Empty key"));
}

TEST_F(PlatformRegistry, MalformedFilesFailWithTheLineAndLeaveTheTreeAlone) {
    struct Case {
        const char* label;
        std::string text;
        const char* message;  // part of the error
    };
    // Each text breaks one rule of the format. message is a fragment the error must contain, often
    // including the line number.
    const Case cases[] = {
        {"value before any key", "\"a\"=dword:00000001\n", "line 1: value before the first key"},
        {"key line without ]", "[\\Registry\\Machine\n", "line 1"},
        {"key outside \\Registry", "[\\Machine\\X]\n", "must start with \\Registry"},
        {"empty key name", "[\\Registry\\Machine\\\\X]\n", "invalid key name"},
        {"short dword", "[\\Registry\\Machine]\n\"a\"=dword:0001\n", "line 2: dword"},
        {"bad hex digit", "[\\Registry\\Machine]\n\"a\"=hex:0g\n", "line 2"},
        {"hex without commas", "[\\Registry\\Machine]\n\"a\"=hex:0102\n", "comma"},
        {"trailing comma", "[\\Registry\\Machine]\n\"a\"=hex:01,\n", "line 2"},
        {"unknown form", "[\\Registry\\Machine]\n\"a\"=float:1.0\n", "unknown value form"},
        {"unterminated name", "[\\Registry\\Machine]\n\"a=dword:00000001\n", "line 2"},
        {"unknown escape", "[\\Registry\\Machine]\n\"a\"=sz:\"\\q\"\n", "unknown escape"},
        {"short \\u", "[\\Registry\\Machine]\n\"a\"=sz:\"\\u12\"\n", "four hexadecimal digits"},
        {"text after the string", "[\\Registry\\Machine]\n\"a\"=sz:\"x\" y\n", "after the closing quote"},
        {"bad UTF-8", "[\\Registry\\Machine]\n\"a\xff\"=dword:00000001\n", "UTF-8"},
        {"value twice", "[\\Registry\\Machine]\n\"a\"=dword:00000001\n\"A\"=dword:00000002\n", "line 3: value"},
        {"key twice", "[\\Registry\\Machine\\SOFTWARE]\n\n[\\registry\\machine\\software]\n",
         "line 3: key listed twice"},
        {"stray text", "[\\Registry\\Machine]\nhello\n", "line 2: expected"},
        {"bad type number", "[\\Registry\\Machine]\n\"a\"=hex(zz):01\n", "hex(N)"},
    };
    // A custom key makes the snapshot differ from a fresh tree, so a load that cleared or replaced
    // the tree would show up.
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\Keep", "V", 1);
    std::string before = sim::RegistryText();
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The same file is rewritten for each case, and WriteFile truncates it first.
        std::string path = folder.path() + "/bad.txt";
        WriteFile(path, c.text);
        std::string error;
        EXPECT_FALSE(sim::LoadRegistry(path, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << "the error names the file: " << error;
        // A failed load changes nothing, even when earlier lines of the file were valid.
        EXPECT_EQ(sim::RegistryText(), before);
    }
    std::string error;
    EXPECT_FALSE(sim::LoadRegistry(folder.path() + "/missing.txt", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_EQ(sim::RegistryText(), before);
}

TEST_F(PlatformRegistry, AFileWithCommentsAndCarriageReturnsLoads) {
    std::string error;
    // A line starting with ; is a comment, \r\n endings are accepted, and dword:0000000A reads as
    // 10.
    ASSERT_TRUE(sim::RegistryFromText("; settings\r\n[\\Registry\\Machine\\SOFTWARE\\X]\r\n\"V\"=dword:0000000A\r\n",
                                      &error))
        << error;
    // The lookup uses the lowercase name "v" and still finds "V".
    EXPECT_EQ(sim::RegistryGetDword("\\Registry\\Machine\\SOFTWARE\\X", "v"), 10u);
    EXPECT_TRUE(sim::RegistryKeyExists("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services"))
        << "a load keeps the keys every system has";
}

TEST_F(PlatformRegistry, LoadIsRefusedWhileAHandleIsOpen) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(kSoftware, KEY_READ, &key), STATUS_SUCCESS);
    std::string error;
    // The single open handle on SOFTWARE is enough to refuse a load, even of text that touches
    // another key.
    EXPECT_FALSE(sim::RegistryFromText("[\\Registry\\Machine\\SOFTWARE\\New]\n", &error));
    EXPECT_NE(error.find("handles are open"), std::string::npos) << error;
    EXPECT_FALSE(sim::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\New"));
    ZwClose(key);
}

TEST_F(PlatformRegistry, AFailedSaveLeavesTheTargetAsItWasAndNoTemporaryBehind) {
    TempFolder folder;
    std::string path = folder.path() + "/registry.txt";
    // Known old contents, so each check can show that a failed save leaves the target untouched.
    WriteFile(path, "old contents\n");
    sim::RegistrySetDword("\\Registry\\Machine\\SOFTWARE\\S", "V", 1);
    struct Case {
        const char* label;
        sim::RegistrySaveStep step;
        const char* message;
    };
    const Case cases[] = {
        {"temporary file cannot be made", sim::RegistrySaveStep::CreateTemporary, "cannot create a temporary"},
        {"write fails", sim::RegistrySaveStep::Write, "cannot write"},
        {"flush fails", sim::RegistrySaveStep::Flush, "cannot flush"},
        {"rename fails", sim::RegistrySaveStep::Rename, "cannot rename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Arms a failure at the named save step before each attempt.
        sim::FailRegistrySave(c.step);
        std::string error;
        EXPECT_FALSE(sim::SaveRegistry(path, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(ReadFile(path), "old contents\n");
        // Only the target remains, so whatever the save made before the failing step has been
        // removed.
        EXPECT_EQ(folder.Files(), std::vector<std::string>{"registry.txt"});
    }
    sim::ResetRegistryFaults();

    std::string error;
    // With no injection left, a folder that does not exist fails at the first step.
    EXPECT_FALSE(sim::SaveRegistry(folder.path() + "/no such folder/registry.txt", &error));
    EXPECT_NE(error.find("cannot create a temporary"), std::string::npos) << error;

    ASSERT_TRUE(sim::SaveRegistry(path, &error)) << error;
    EXPECT_EQ(ReadFile(path), sim::RegistryText());
    EXPECT_EQ(folder.Files(), std::vector<std::string>{"registry.txt"});
}

// ---- Fault injection ----------------------------------------------------------------------

TEST_F(PlatformRegistry, FaultsHitTheCallKindAndPathTheyNameAndHaveNoEffect) {
    sim::RegistryCreateKey("\\Registry\\Machine\\SOFTWARE\\Morvell");
    sim::RegistryCreateKey("\\Registry\\Machine\\SOFTWARE\\Other");
    // The path fragments are matched ignoring case: "morvell\\new" hits the create of
    // ...\\Morvell\\New. The value fault hits the set whose subject ends in \\Display, a subject
    // made of the key path and the value name, as the call log test shows.
    sim::FailRegistryCall(sim::RegistryCall::CreateKey, "morvell\\new", 0, STATUS_INSUFFICIENT_RESOURCES);
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "\\Display", 0, STATUS_ACCESS_DENIED);

    HANDLE key = nullptr;
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Morvell\\New", KEY_ALL_ACCESS, &key),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(sim::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Morvell\\New")) << "a failed call does nothing";
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\Other\\New", KEY_ALL_ACCESS, &key), STATUS_SUCCESS)
        << "another path is not hit";
    EXPECT_EQ(SetDword(key, u"Name", 1), STATUS_SUCCESS) << "another value is not hit";
    EXPECT_EQ(SetDword(key, u"Display", 1), STATUS_ACCESS_DENIED);
    // Passes null outputs, so only whether the value exists is asked; the failed set stored
    // nothing.
    EXPECT_FALSE(sim::RegistryGetValue("\\Registry\\Machine\\SOFTWARE\\Other\\New", "Display", nullptr, nullptr));
    std::vector<UCHAR> buffer;
    ULONG n;
    EXPECT_EQ(Query(key, u"Display", 64, &buffer, &n), STATUS_OBJECT_NAME_NOT_FOUND) << "another call kind is not hit";
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS) << "ZwClose never fails";
}

TEST_F(PlatformRegistry, AnNthFaultHitsOnlyThatMatchingCallAndAnyHitsEveryKind) {
    sim::RegistryCreateKey("\\Registry\\Machine\\SOFTWARE\\N");
    // With 2, only the second matching open fails; the first, third and fourth succeed, as the
    // results show.
    sim::FailRegistryCall(sim::RegistryCall::OpenKey, "\\N", 2, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<NTSTATUS> results;
    for (int i = 0; i < 4; ++i) {
        HANDLE key = nullptr;
        results.push_back(Open(u"\\Registry\\Machine\\SOFTWARE\\N", KEY_READ, &key));
        // Only a successful open yields a handle to close.
        if (key) ZwClose(key);
    }
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS,
                                              STATUS_SUCCESS}));

    // Read before arming the Any fault, so the check below counts only that fault's hits.
    ULONGLONG injected = sim::RegistryInjectedFailures();
    // RegistryCall::Any with no path fails an open and a create alike, until the faults are reset.
    sim::FailRegistryCall(sim::RegistryCall::Any, nullptr, 0, STATUS_UNSUCCESSFUL);
    HANDLE key = nullptr;
    EXPECT_EQ(Open(kSoftware, KEY_READ, &key), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Create(u"\\Registry\\Machine\\SOFTWARE\\N", KEY_READ, &key), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::RegistryInjectedFailures(), injected + 2);
    sim::ResetRegistryFaults();
    EXPECT_EQ(Open(kSoftware, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(PlatformRegistry, TheCallLogRecordsAccessAttributesDispositionAndStatus) {
    // Cleared first, so only the three calls below appear in the log.
    sim::ClearRegistryCallLog();
    HANDLE key = nullptr;
    ULONG disposition = 0;
    Create(u"\\Registry\\Machine\\SOFTWARE\\Logged", KEY_ALL_ACCESS, &key, &disposition);
    SetDword(key, u"V", 1);
    ZwClose(key);
    auto log = sim::RegistryCallLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].call, sim::RegistryCall::CreateKey);
    EXPECT_EQ(log[0].subject, "\\Registry\\Machine\\SOFTWARE\\Logged");
    EXPECT_EQ(log[0].access, (ACCESS_MASK)KEY_ALL_ACCESS);
    EXPECT_EQ(log[0].attributes, kKernelAttributes);
    EXPECT_EQ(log[0].disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(log[1].call, sim::RegistryCall::SetValue);
    // A set's subject is its key path with the value name appended.
    EXPECT_EQ(log[1].subject, "\\Registry\\Machine\\SOFTWARE\\Logged\\V");
    EXPECT_EQ(log[2].call, sim::RegistryCall::Close);
    // RegistryCallName labels any failing record, so the message says which call it was.
    for (auto& r : log) EXPECT_EQ(r.status, STATUS_SUCCESS) << sim::RegistryCallName(r.call);
}
