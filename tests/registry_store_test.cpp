// Registry store: which key a parameter is read from, what a write creates, the name bounds,
// wrong-typed values, and that no handle and no half-made key chain is left behind on any path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/registry_store.h"
#include "platform/kernel.h"
#include "platform/sim_registry.h"

namespace {

// The key that is written first and read first; its levels below Software do not exist until the
// first write.
const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane";
// Derived by the store from the registry path given to RegistryStoreStart, with Parameters
// appended.
const std::string kParameters = kService + "\\Parameters";

// Little-endian bytes, the layout of REG_DWORD data: Dword(4) is {4, 0, 0, 0}.
std::vector<UCHAR> Dword(ULONG v) { return {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)}; }

// Fixture: empty registry, store started with kService as the registry path, and stopped again in
// TearDown.
class RegistryStore : public testing::Test {
protected:
    void SetUp() override {
        sim::ResetRegistry();
        // Each char is widened to one UTF-16 unit, which gives the right text only because
        // kService is ASCII.
        std::u16string path(kService.begin(), kService.end());
        UNICODE_STRING registryPath;
        registryPath.Buffer = path.data();
        // UNICODE_STRING lengths are in bytes, and no terminator is counted.
        registryPath.Length = registryPath.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
        ASSERT_EQ(RegistryStoreStart(&registryPath), STATUS_SUCCESS);
    }
    void TearDown() override { RegistryStoreStop(); }

    // A 4-byte read into a value preset to `preset`.
    static NTSTATUS Read(const char* subKey, const char* name, ULONG* value, ULONG type = REG_DWORD,
                         ULONG preset = 0) {
        *value = preset;
        // length goes in as the buffer size and comes back as the number of bytes read; the preset
        // lets a test tell an untouched value from a read of zero.
        ULONG length = sizeof *value;
        return ReadParameter(subKey, name, type, value, &length);
    }
    static NTSTATUS Write(const char* subKey, const char* name, ULONG value) {
        return WriteParameter(subKey, name, REG_DWORD, &value, sizeof value);
    }
};

}  // namespace

// ---- Start ----------------------------------------------------------------------------------

TEST(RegistryStoreStart, TheParametersPathIsTheCountedServicePathFollowedByParameters) {
    // Only the counted length of the registry path counts; it need not be terminated.
    std::u16string text = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellaneXXXX";
    // Length leaves out the four trailing X characters while MaximumLength includes them, so the
    // derived path comes out right only if the store stops at Length.
    UNICODE_STRING registryPath;
    registryPath.Buffer = text.data();
    registryPath.Length = (USHORT)((text.size() - 4) * sizeof(WCHAR));
    registryPath.MaximumLength = (USHORT)(text.size() * sizeof(WCHAR));
    ASSERT_EQ(RegistryStoreStart(&registryPath), STATUS_SUCCESS);
    EXPECT_STREQ(ParametersKeyPath(), "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane\\Parameters");
    RegistryStoreStop();
    EXPECT_STREQ(ParametersKeyPath(), "");
}

TEST(RegistryStoreStart, APathThatCannotBeKeptWholeLeavesTheStoreUnstarted) {
    const std::u16string root = u"\\Registry\\Machine\\System\\S\\";
    // fill is chosen so that root + fill + the Parameters suffix is exactly kKeyPathMaxChars;
    // strlen counts the escaped backslash once, so the suffix counts as 11 characters.
    const size_t fill = kKeyPathMaxChars - root.size() - std::strlen("\\Parameters");
    struct Case {
        const char* label;
        std::u16string path;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"result of exactly 255 characters", root + std::u16string(fill, u's'), STATUS_SUCCESS},
        {"result of 256 characters", root + std::u16string(fill + 1, u's'), STATUS_NAME_TOO_LONG},
        {"far too long", root + std::u16string(400, u's'), STATUS_NAME_TOO_LONG},
        {"not ASCII", u"\\Registry\\Machine\\System\\S\\tr\u00e9llane", STATUS_OBJECT_NAME_INVALID},
        {"control character", u"\\Registry\\Machine\\System\\S\\a\tb", STATUS_OBJECT_NAME_INVALID},
        {"empty", u"", STATUS_OBJECT_NAME_INVALID},
        {"relative", u"Registry\\Machine\\System\\S\\trellane", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::u16string path = c.path;
        UNICODE_STRING registryPath;
        registryPath.Buffer = path.data();
        registryPath.Length = registryPath.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
        // A refused path must leave the store unstarted: its path is empty, and reads and writes
        // give STATUS_INVALID_DEVICE_STATE.
        EXPECT_EQ(RegistryStoreStart(&registryPath), c.expected);
        ULONG value = 0, length = 4;
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(std::strlen(ParametersKeyPath()), (size_t)kKeyPathMaxChars);
        } else {
            EXPECT_STREQ(ParametersKeyPath(), "");
            EXPECT_EQ(ReadParameter(nullptr, "x", REG_DWORD, &value, &length), STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(WriteParameter(nullptr, "x", REG_DWORD, &value, length), STATUS_INVALID_DEVICE_STATE);
        }
        // Stopped after every case, refused or not, so each case starts from an unstarted store.
        RegistryStoreStop();
    }
}

// ---- Reading and writing parameters -------------------------------------------------------

TEST_F(RegistryStore, TheFirstWriteCreatesEveryMissingLevelAndWritesBothKeys) {
    // The fresh registry has neither the first product level nor the service key, so the write has
    // to create every level of both chains.
    ASSERT_FALSE(sim::RegistryKeyExists("\\Registry\\Machine\\Software\\Morvell"));
    ASSERT_FALSE(sim::RegistryKeyExists(kService));
    EXPECT_EQ(Write("Cable 1", "Maximum instances", 20), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryGetDword(kProduct + "\\Cable 1", "Maximum instances"), 20u);
    EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 1", "Maximum instances"), 20u);
    EXPECT_EQ(sim::RegistryValueNames(kProduct), std::vector<std::string>{}) << "a per-cable value stays in its subkey";
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);

    // A null subkey and an empty one both address the key itself; the second write replaces 3 with
    // 4 under both keys.
    EXPECT_EQ(Write(nullptr, "Number of cables", 3), STATUS_SUCCESS);
    EXPECT_EQ(Write("", "Number of cables", 4), STATUS_SUCCESS) << "an empty subkey name is the key itself";
    EXPECT_EQ(sim::RegistryGetDword(kProduct, "Number of cables"), 4u);
    EXPECT_EQ(sim::RegistryGetDword(kParameters, "Number of cables"), 4u);
}

// The call log lets the test check the attributes of every open or create and compare successful
// opens with closes.
TEST_F(RegistryStore, EveryKeyIsOpenedAsACaseInsensitiveKernelHandleAndClosed) {
    sim::ClearRegistryCallLog();
    Write("Cable 2", "Volume control", 1);
    ULONG value;
    Read("Cable 2", "Volume control", &value);
    Read("Cable 9", "Volume control", &value);
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKeyPath((kProduct + "\\Extra").c_str(), KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(DeleteKeyPath((kProduct + "\\Extra").c_str()), STATUS_SUCCESS);

    ULONG opened = 0, closed = 0;
    for (const auto& r : sim::RegistryCallLog()) {
        if (r.call == sim::RegistryCall::OpenKey || r.call == sim::RegistryCall::CreateKey) {
            EXPECT_EQ(r.attributes, (ULONG)(OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE)) << r.subject;
            // Only successful opens count, because a failed open, such as the one for the missing
            // Cable 9 key, yields no handle to close.
            if (NT_SUCCESS(r.status)) ++opened;
        }
        if (r.call == sim::RegistryCall::Close) ++closed;
    }
    // The write opens 4 product levels (Morvell, Trellane, 4, Cable 2) and 3 service levels
    // (trellane, Parameters, Cable 2); the reads open 1 and 0 keys; create and delete 1 each.
    EXPECT_EQ(opened, 10u);
    // Each successful open is matched by one close, and no handle stays open afterwards.
    EXPECT_EQ(closed, opened);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// The registry is reset before each case while the store stays started, so each arrange starts
// from empty keys.
TEST_F(RegistryStore, TheProductKeyIsReadFirstAndTheParametersKeyOnlyWhenItLacksTheValue) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        NTSTATUS expected;
        ULONG value;
    };
    const Case cases[] = {
        {"value only under the Parameters key",
         [] { sim::RegistrySetDword(kParameters + "\\Cable 1", "Clock correction", 65000); }, STATUS_SUCCESS, 65000},
        {"both keys: the product key wins",
         [] {
             sim::RegistrySetDword(kParameters + "\\Cable 1", "Clock correction", 65000);
             sim::RegistrySetDword(kProduct + "\\Cable 1", "Clock correction", 66000);
         },
         STATUS_SUCCESS, 66000},
        {"product key without the value, no Parameters key",
         [] { sim::RegistrySetDword(kProduct + "\\Cable 1", "Other", 1); }, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"empty registry", [] {}, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"names compare case-insensitively",
         [] { sim::RegistrySetDword(kParameters + "\\CABLE 1", "CLOCK CORRECTION", 65001); }, STATUS_SUCCESS, 65001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetRegistry();
        c.arrange();
        ULONG value;
        EXPECT_EQ(Read("Cable 1", "Clock correction", &value), c.expected);
        // On failure the value keeps Read's default preset of 0.
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
    }
}

// A 2-byte value fills only the first 2 bytes and reports length 2; bytes 2 and 3 keep their 0xCC
// and 0xDD.
TEST_F(RegistryStore, AShortValueReportsItsLengthAndLeavesTheRestOfTheBufferAlone) {
    sim::RegistrySetValue(kProduct, "Short", REG_DWORD, {0x34, 0x12});
    UCHAR data[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    ULONG length = sizeof data;
    ASSERT_EQ(ReadParameter(nullptr, "Short", REG_DWORD, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(data[0], 0x34);
    EXPECT_EQ(data[1], 0x12);
    EXPECT_EQ(data[2], 0xCC);
    EXPECT_EQ(data[3], 0xDD);

    // A longer value than asked for gives its first bytes.
    sim::RegistrySetValue(kProduct, "Long", REG_DWORD, {1, 2, 3, 4, 5, 6});
    // Asking for 3 bytes of a 6-byte value succeeds and reports 3; byte 3 keeps its 0xEE fill.
    length = 3;
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(ReadParameter(nullptr, "Long", REG_DWORD, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::vector<UCHAR>(data, data + 4), (std::vector<UCHAR>{1, 2, 3, 0xEE}));
}

// A value of the wrong type is skipped like an absent one, whatever its size, so the Parameters
// key is tried next. A REG_DWORD value of 517 bytes instead fails with STATUS_BUFFER_OVERFLOW and
// stops the search, while 516 bytes is the largest size read: its first four bytes of 0x02 give
// 0x02020202.
TEST_F(RegistryStore, AValueOfAnotherTypeReadsAsAbsentSoTheNextKeyAndThenTheDefaultApply) {
    std::vector<UCHAR> text = {'7', 0, 0, 0};  // "7" as REG_SZ
    struct Case {
        const char* label;
        std::function<void()> arrange;
        NTSTATUS expected;
        ULONG value;  // the preset 99 stays on failure
    };
    const Case cases[] = {
        {"string under the product key, number under Parameters",
         [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_SZ, text);
             sim::RegistrySetDword(kParameters, "Number of cables", 5);
         },
         STATUS_SUCCESS, 5},
        {"string under both keys", [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_SZ, text);
             sim::RegistrySetValue(kParameters, "Number of cables", REG_SZ, text);
         },
         STATUS_OBJECT_NAME_NOT_FOUND, 99},
        {"binary under the product key", [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_BINARY, Dword(4));
             sim::RegistrySetDword(kParameters, "Number of cables", 6);
         },
         STATUS_SUCCESS, 6},
        {"a wrong-typed value too long for the record", [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_BINARY, std::vector<UCHAR>(600, 1));
             sim::RegistrySetDword(kParameters, "Number of cables", 7);
         },
         STATUS_SUCCESS, 7},
        {"a number too long for the record stops the search", [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_DWORD, std::vector<UCHAR>(517, 1));
             sim::RegistrySetDword(kParameters, "Number of cables", 8);
         },
         STATUS_BUFFER_OVERFLOW, 99},
        {"a number of exactly 516 bytes is read", [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_DWORD, std::vector<UCHAR>(516, 2));
         },
         STATUS_SUCCESS, 0x02020202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetRegistry();
        c.arrange();
        ULONG value;
        // The preset 99 stays in the value whenever the read fails.
        EXPECT_EQ(Read(nullptr, "Number of cables", &value, REG_DWORD, 99), c.expected);
        EXPECT_EQ(value, c.value);
    }
    // A string is read when a string is asked for.
    sim::ResetRegistry();
    sim::RegistrySetValue(kProduct, "Name", REG_SZ, text);
    UCHAR data[8] = {};
    ULONG length = sizeof data;
    EXPECT_EQ(ReadParameter(nullptr, "Name", REG_SZ, data, &length), STATUS_SUCCESS);
    // The whole 4-byte string is returned, terminator bytes included.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(data[0], '7');
}

// A failure other than not-found on the product key is returned as it is: the Parameters value 3
// is never read, and the value keeps its preset 0.
TEST_F(RegistryStore, AnAccessFailureUnderTheProductKeyHidesTheParametersKey) {
    sim::RegistrySetDword(kProduct, "Number of cables", 2);
    sim::RegistrySetDword(kParameters, "Number of cables", 3);
    sim::FailRegistryCall(sim::RegistryCall::QueryValue, kProduct.c_str(), 0, STATUS_ACCESS_DENIED);
    ULONG value;
    EXPECT_EQ(Read(nullptr, "Number of cables", &value), STATUS_ACCESS_DENIED);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// Write status follows only the Parameters key: a refusal on the product key goes unreported,
// while a refusal on the Parameters key is reported even though the product key was already
// written.
TEST_F(RegistryStore, AWriteReportsTheParametersKeyAndStillWritesTheOtherKey) {
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "Trellane\\4", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Write(nullptr, "Number of cables", 2), STATUS_SUCCESS) << "a refused product key is not reported";
    EXPECT_EQ(sim::RegistryGetDword(kParameters, "Number of cables"), 2u);
    EXPECT_FALSE(sim::RegistryGetDword(kProduct, "Number of cables").has_value());
    sim::ResetRegistryFaults();

    sim::FailRegistryCall(sim::RegistryCall::SetValue, "\\Parameters", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Write(nullptr, "Number of cables", 3), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim::RegistryGetDword(kProduct, "Number of cables"), 3u) << "the product key was written first";
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// A write that reports success must be what the next read returns. The read prefers the
// product key, so a refused product key may go unreported only when that key does not answer
// the read with something else.
TEST_F(RegistryStore, AWriteReportedAsDoneReadsBackWhateverTheProductKeyRefused) {
    // reported is false only when the product key keeps an older REG_DWORD value that differs from
    // 7, since that value would be what the next read returns; a matching value, a value of
    // another type, or no product key at all leaves 7 as the answer.
    struct Case {
        const char* label;
        std::function<void()> arrange;  // before the write of 7 to "Number of cables"
        bool reported;                  // whether the write may report success
        ULONG readBack;                 // what a read returns afterwards
    };
    const std::string productValue = "Trellane\\4\\Number of cables";
    const Case cases[] = {
        {"no refusal, an older value in the product key",
         [] { sim::RegistrySetDword(kProduct, "Number of cables", 3); }, true, 7},
        {"product value refused, the product key holds none",
         [&] { sim::FailRegistryCall(sim::RegistryCall::SetValue, productValue.c_str(), 0, STATUS_ACCESS_DENIED); },
         true, 7},
        {"product key cannot be made at all",
         [] { sim::FailRegistryCall(sim::RegistryCall::CreateKey, "Morvell", 0, STATUS_ACCESS_DENIED); }, true, 7},
        {"product value refused, the product key holds an older value",
         [&] {
             sim::RegistrySetDword(kProduct, "Number of cables", 3);
             sim::FailRegistryCall(sim::RegistryCall::SetValue, productValue.c_str(), 0, STATUS_ACCESS_DENIED);
         },
         false, 3},
        {"product value refused, the product key already holds the same value",
         [&] {
             sim::RegistrySetDword(kProduct, "Number of cables", 7);
             sim::FailRegistryCall(sim::RegistryCall::SetValue, productValue.c_str(), 0, STATUS_ACCESS_DENIED);
         },
         true, 7},
        {"product value refused, the product key holds it with another type",
         [&] {
             sim::RegistrySetValue(kProduct, "Number of cables", REG_BINARY, Dword(3));
             sim::FailRegistryCall(sim::RegistryCall::SetValue, productValue.c_str(), 0, STATUS_ACCESS_DENIED);
         },
         true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetRegistry();
        c.arrange();
        NTSTATUS status = Write(nullptr, "Number of cables", 7);
        // Faults are cleared before the checks, so the read-back itself is not refused.
        sim::ResetRegistryFaults();
        EXPECT_EQ(NT_SUCCESS(status), c.reported) << std::hex << status;
        if (!c.reported) {
            EXPECT_EQ(status, STATUS_ACCESS_DENIED) << "the product key's own refusal";
        }
        EXPECT_EQ(sim::RegistryGetDword(kParameters, "Number of cables"), 7u) << "the Parameters key is written";
        ULONG value = 0;
        EXPECT_EQ(Read(nullptr, "Number of cables", &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.readBack);
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
    }
}

// ---- Bounds -------------------------------------------------------------------------------

TEST_F(RegistryStore, NamesPastTheBoundFailWithNameTooLongAndWriteNothing) {
    // The Parameters path is the longer of the two: a subkey that fits under the product key
    // may not fit under it, and then neither key is written.
    const size_t room = kKeyPathMaxChars - kParameters.size() - 1;
    // The bound is computed on the Parameters path, so the shorter product path fits whenever that
    // one does.
    ASSERT_LT(kProduct.size(), kParameters.size());
    struct Case {
        const char* label;
        std::string subKey;
        std::string valueName;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"full path of 255 characters", std::string(room, 'c'), "V", STATUS_SUCCESS},
        {"full path of 256 characters", std::string(room + 1, 'c'), "V", STATUS_NAME_TOO_LONG},
        {"subkey far too long", std::string(1000, 'c'), "V", STATUS_NAME_TOO_LONG},
        {"value name of 255 characters", "", std::string(255, 'v'), STATUS_SUCCESS},
        {"value name of 256 characters", "", std::string(256, 'v'), STATUS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetRegistry();
        // A snapshot of the whole registry, compared after a refused write to show that no key or
        // value was created.
        std::string before = sim::RegistryText();
        EXPECT_EQ(Write(c.subKey.c_str(), c.valueName.c_str(), 1), c.expected);
        ULONG value;
        // The read applies the same bounds: refused names give STATUS_NAME_TOO_LONG, and accepted
        // ones read back the 1 just written.
        EXPECT_EQ(Read(c.subKey.c_str(), c.valueName.c_str(), &value),
                  NT_SUCCESS(c.expected) ? STATUS_SUCCESS : STATUS_NAME_TOO_LONG);
        if (NT_SUCCESS(c.expected)) {
            // Read back whole, under both keys: the path was neither cut nor left unterminated.
            std::string sub = c.subKey.empty() ? "" : "\\" + c.subKey;
            EXPECT_EQ(sim::RegistryGetDword(kProduct + sub, c.valueName), 1u);
            EXPECT_EQ(sim::RegistryGetDword(kParameters + sub, c.valueName), 1u);
        } else {
            EXPECT_EQ(sim::RegistryText(), before) << "nothing written, no key created";
        }
    }
    // Preset to a non-null value so the test can see that the refused create clears the handle.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    // kProduct + one backslash + (kKeyPathMaxChars - kProduct.size()) characters is
    // kKeyPathMaxChars + 1, one past the bound.
    std::string tooLong = kProduct + "\\" + std::string(kKeyPathMaxChars - kProduct.size(), 'k');
    std::string before = sim::RegistryText();
    EXPECT_EQ(CreateKeyPath(tooLong.c_str(), KEY_ALL_ACCESS, &key), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(OpenKeyPath(tooLong.c_str(), KEY_READ, &key), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(DeleteKeyPath(tooLong.c_str()), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(sim::RegistryText(), before);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// ---- Key paths ----------------------------------------------------------------------------

TEST_F(RegistryStore, CreateKeyPathOpensAnExistingKeyInAnyCaseAndRefusesRelativePaths) {
    // The subkey is stored in lower case and opened below in upper case.
    sim::RegistrySetDword(kProduct + "\\{30001000-3030-11db-bc7a-00001b40b067}", "V", 5);
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKeyPath((kProduct + "\\{30001000-3030-11DB-BC7A-00001B40B067}").c_str(), KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    ULONG value = 0, length = sizeof value;
    // Value names compare case-insensitively; asking for the same value as REG_SZ reads it as
    // absent, because the types differ.
    EXPECT_EQ(QueryValueData(key, "v", REG_DWORD, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(QueryValueData(key, "v", REG_SZ, &value, &length), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
    EXPECT_EQ(sim::RegistrySubkeys(kProduct).size(), 1u) << "no second key differing in case";

    // Relative and empty paths are refused with STATUS_INVALID_PARAMETER, and the handle comes
    // back null.
    EXPECT_EQ(CreateKeyPath("Registry\\Machine\\Software\\X", KEY_ALL_ACCESS, &key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OpenKeyPath("", KEY_READ, &key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
}

// The nth create is made to fail; every key made earlier in the call must be deleted again, while
// a level that already existed, with its Kept value, stays.
TEST_F(RegistryStore, AFailedCreateLeavesNoHalfMadeChainAndKeepsKeysThatWereThere) {
    sim::RegistrySetDword("\\Registry\\Machine\\Software\\Morvell", "Kept", 1);
    const std::string target = kProduct + "\\Cable 1";
    // With Morvell there, the creates run: the key (not found), ...\4 (not found), ...\Trellane
    // (made), ...\4 (made), the key (made).
    struct Case {
        const char* label;
        ULONG failingCreate;
        ULONG undone;  // keys made and deleted again
    };
    const Case cases[] = {
        {"the key itself fails", 5, 2},
        {"its parent fails", 4, 1},
        {"the first missing level fails", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string before = sim::RegistryText();
        sim::ClearRegistryCallLog();
        // A null subject targets creates of any key; the count picks the create that fails, as
        // numbered in the comment above.
        sim::FailRegistryCall(sim::RegistryCall::CreateKey, nullptr, c.failingCreate, STATUS_INSUFFICIENT_RESOURCES);
        HANDLE key = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(CreateKeyPath(target.c_str(), KEY_ALL_ACCESS, &key), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(key, nullptr);
        // The registry text must match the snapshot exactly: the undo removes every level the call
        // made and nothing else.
        EXPECT_EQ(sim::RegistryText(), before);
        ULONG deleted = 0;
        for (const auto& r : sim::RegistryCallLog())
            deleted += r.call == sim::RegistryCall::DeleteKey && r.status == STATUS_SUCCESS;
        EXPECT_EQ(deleted, c.undone);
        EXPECT_FALSE(sim::RegistryKeyExists("\\Registry\\Machine\\Software\\Morvell\\Trellane"));
        EXPECT_EQ(sim::RegistryGetDword("\\Registry\\Machine\\Software\\Morvell", "Kept"), 1u);
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
        sim::ResetRegistryFaults();
    }
    // With faults cleared the same create succeeds, so the failed attempts left nothing in its
    // way.
    HANDLE key = nullptr;
    EXPECT_EQ(CreateKeyPath(target.c_str(), KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_TRUE(sim::RegistryKeyExists(target));
}

// The cases share state and run in order: the first deletes Leaf by a lower-case name, so the
// second finds it gone, and the third is refused because the key still has subkeys.
TEST_F(RegistryStore, DeleteKeyPathDeletesAKeyWithValuesAndClosesItsHandleEitherWay) {
    sim::RegistrySetDword(kProduct + "\\Leaf", "Name", 1);
    sim::RegistrySetDword(kProduct + "\\Leaf", "Display", 0);
    struct Case {
        const char* label;
        std::string path;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"a key with values", kProduct + "\\leaf", STATUS_SUCCESS},
        {"gone now", kProduct + "\\Leaf", STATUS_OBJECT_NAME_NOT_FOUND},
        {"a key with subkeys", "\\Registry\\Machine\\Software\\Morvell", STATUS_CANNOT_DELETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DeleteKeyPath(c.path.c_str()), c.expected);
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
    }
    EXPECT_FALSE(sim::RegistryKeyExists(kProduct + "\\Leaf"));
    EXPECT_TRUE(sim::RegistryKeyExists(kProduct));
}

// ---- Every failure path -------------------------------------------------------------------

TEST_F(RegistryStore, AFaultAtEachRegistryCallLeavesNoHandleOpenAndNoChainHalfMade) {
    // Each scenario first runs cleanly to count its calls, then runs once per call with that call
    // failing; every run must hit its fault exactly once and leave no handle open.
    struct Scenario {
        const char* label;
        std::function<void()> arrange;
        std::function<NTSTATUS()> run;  // closes any handle it is given
    };
    const std::string cable = kProduct + "\\Cable 3";
    // On success the handle must close cleanly; on failure the callee must have returned a null
    // handle.
    auto runAndClose = [](NTSTATUS status, HANDLE key) {
        if (NT_SUCCESS(status)) EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        else EXPECT_EQ(key, nullptr);
        return status;
    };
    const Scenario scenarios[] = {
        {"first write of a per-cable value", [] {}, [] { return Write("Cable 3", "Clock correction", 65536); }},
        {"write over existing keys",
         [] {
             sim::RegistryCreateKey(kProduct + "\\Cable 3");
             sim::RegistryCreateKey(kParameters + "\\Cable 3");
         },
         [] { return Write("Cable 3", "Clock correction", 65536); }},
        {"read falling back to the Parameters key",
         [] {
             sim::RegistryCreateKey(kProduct + "\\Cable 3");
             sim::RegistrySetDword(kParameters + "\\Cable 3", "Clock correction", 65000);
         },
         [] {
             ULONG value;
             return Read("Cable 3", "Clock correction", &value);
         }},
        {"create of a deep key",
         [] {},
         [&] {
             HANDLE key = nullptr;
             NTSTATUS status = CreateKeyPath(cable.c_str(), KEY_ALL_ACCESS, &key);
             return runAndClose(status, key);
         }},
        {"open and query",
         [] { sim::RegistrySetDword(kProduct + "\\Cable 3", "V", 1); },
         [&] {
             HANDLE key = nullptr;
             NTSTATUS status = OpenKeyPath(cable.c_str(), KEY_READ, &key);
             if (!NT_SUCCESS(status)) return runAndClose(status, key);
             ULONG value, length = sizeof value;
             NTSTATUS queried = QueryValueData(key, "V", REG_DWORD, &value, &length);
             // Closed only after the query has used the handle; the open's status is passed in, so
             // the close always takes place.
             runAndClose(status, key);
             return queried;
         }},
        {"delete", [] { sim::RegistrySetDword(kProduct + "\\Cable 3", "V", 1); },
         [&] { return DeleteKeyPath(cable.c_str()); }},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.label);
        // A clean run counts the calls that can fail.
        sim::ResetRegistry();
        s.arrange();
        sim::ClearRegistryCallLog();
        ASSERT_EQ(s.run(), STATUS_SUCCESS);
        ULONG calls = 0;
        // The fault is placed at each counted position from 1 to calls, and the calls before it
        // match the clean run, so the injected fault is always reached.
        for (const auto& r : sim::RegistryCallLog()) calls += r.call != sim::RegistryCall::Close;
        ASSERT_GT(calls, 0u);
        for (ULONG nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE("fault at call " + std::to_string(nth));
            sim::ResetRegistry();
            s.arrange();
            std::string before = sim::RegistryText();
            ULONGLONG injected = sim::RegistryInjectedFailures();
            sim::FailRegistryCall(sim::RegistryCall::Any, nullptr, nth, STATUS_INSUFFICIENT_RESOURCES);
            NTSTATUS status = s.run();
            sim::ResetRegistryFaults();
            EXPECT_EQ(sim::RegistryInjectedFailures(), injected + 1) << "the fault was hit";
            EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
            // Only the create has a fixed outcome: it must fail with the injected status and leave
            // the registry as it was. For the other scenarios the status depends on which call
            // failed.
            if (std::string(s.label) == "create of a deep key") {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(sim::RegistryText(), before) << "a failed create leaves no chain behind";
            }
        }
    }
}
