// Driver and cable parameters: each setter's range at both boundaries, loading a cable's set
// from prepared registries (both keys, the Parameters key only, out of range, wrong type) with
// the write-back in both keys, the cable count, and the connected source lines mask in force.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "config/registry_store.h"
#include "platform/kernel.h"
#include "platform/sim_registry.h"

namespace {

// Key consulted before the Parameters key when a cable loads, and written first on write-back.
// Per-cable values sit in subkeys such as "Cable 1" under it, and the cable count sits directly in
// it.
const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";
// Passed to RegistryStoreStart as the driver's registry path in SetUp; the Parameters key below is
// built from it.
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane";
const std::string kParameters = kService + "\\Parameters";

// An empty subKey gives the key itself, which the cable-count tests use for driver-level values:
// Sub(kParameters, "") is kParameters, while Sub(kParameters, "Cable 1") appends a backslash and
// "Cable 1".
std::string Sub(const std::string& key, const std::string& subKey) { return subKey.empty() ? key : key + "\\" + subKey; }

// Each test starts from an empty simulated registry with the store started on the service key.
// TearDown clears injected call failures before stopping the store, so a failure set by one test
// cannot reach the next.
class Parameters : public testing::Test {
protected:
    void SetUp() override {
        // The registry is emptied before the store starts, so nothing a previous test wrote is
        // present when the store opens its keys.
        sim::ResetRegistry();
        // The range constructor widens each char to a char16_t one by one, which gives the right
        // text only because the path is plain ASCII.
        std::u16string path(kService.begin(), kService.end());
        UNICODE_STRING registryPath;
        registryPath.Buffer = path.data();
        // Length and MaximumLength count bytes, not characters: a path of N characters gives N *
        // sizeof(WCHAR).
        registryPath.Length = registryPath.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
        // ASSERT in SetUp ends the test at once if the store cannot start, rather than running the
        // test against a store that is not running.
        ASSERT_EQ(RegistryStoreStart(&registryPath), STATUS_SUCCESS);
    }
    void TearDown() override {
        sim::ResetRegistryFaults();
        RegistryStoreStop();
    }
    // Reads a DWORD under the product key (or one of its cable subkeys). nullopt means nothing
    // readable is there, and the tests compare the optional directly against the expected one.
    static std::optional<ULONG> Product(const std::string& subKey, const char* name) {
        return sim::RegistryGetDword(Sub(kProduct, subKey), name);
    }
    // Same as Product but under the Parameters key, the second key a load consults.
    static std::optional<ULONG> Params(const std::string& subKey, const char* name) {
        return sim::RegistryGetDword(Sub(kParameters, subKey), name);
    }
    // Whether the product key (where the write-back lands first) holds any value of the cable.
    static bool NothingWrittenFor(const std::string& subKey) {
        return sim::RegistryValueNames(Sub(kProduct, subKey)).empty();
    }
};

// ---- checks and setters, both boundaries --------------------------------------------------

struct CheckRow {
    const char* label;
    std::function<NTSTATUS(ULONG)> check;
    ULONG value;
    NTSTATUS expected;
};

// Short names so that each table row fits on one line.
const NTSTATUS OK = STATUS_SUCCESS;
const NTSTATUS BAD = STATUS_INVALID_PARAMETER;

TEST(ParameterChecks, EachRangeAcceptsBothBoundariesAndRefusesTheValuesJustOutside) {
    // CheckConnectedSourceLines also takes the types mask. These lambdas fix it at 7 (bits 0-2)
    // and 5 (bits 0 and 2) so the table can hold one-argument checks.
    auto types7 = [](ULONG v) { return CheckConnectedSourceLines(v, 7); };
    auto types5 = [](ULONG v) { return CheckConnectedSourceLines(v, 5); };
    // Each range is tried at both ends and just beyond them. For the connected mask the rule is
    // "non-zero and no bit outside the types": 4 & ~5 is 0, so it is accepted; 2 & ~5 is 2 and 3 &
    // ~5 is 2, so both are refused; 0 is refused although it has no bit outside. The sign-bit rows
    // confirm that a large unsigned value is refused and not read as a small or negative one.
    const CheckRow rows[] = {
        {"max instances 0", CheckMaxInstances, 0, BAD},
        {"max instances 1", CheckMaxInstances, 1, OK},
        {"max instances 100", CheckMaxInstances, 100, OK},
        {"max instances 101", CheckMaxInstances, 101, BAD},
        {"ms per interrupt 0", CheckMsPerInterrupt, 0, BAD},
        {"ms per interrupt 1", CheckMsPerInterrupt, 1, OK},
        {"ms per interrupt 20", CheckMsPerInterrupt, 20, OK},
        {"ms per interrupt 21", CheckMsPerInterrupt, 21, BAD},
        {"ms per interrupt sign bit", CheckMsPerInterrupt, 0x80000001, BAD},
        {"format limiting 0", CheckFormatLimiting, 0, OK},
        {"format limiting 2", CheckFormatLimiting, 2, OK},
        {"format limiting 3", CheckFormatLimiting, 3, BAD},
        {"format limiting -1", CheckFormatLimiting, 0xFFFFFFFF, BAD},
        {"format limiting sign bit", CheckFormatLimiting, 0x80000000, BAD},
        {"volume 0", CheckVolumeControl, 0, OK},
        {"volume 1", CheckVolumeControl, 1, OK},
        {"volume 2", CheckVolumeControl, 2, BAD},
        {"volume 0xFF", CheckVolumeControl, 0xFF, BAD},
        {"volume: high bytes are not looked at", CheckVolumeControl, 0xFFFFFF01, OK},
        {"volume: 0x100 has low byte 0", CheckVolumeControl, 0x100, OK},
        {"line types 0", CheckSourceLineTypes, 0, BAD},
        {"line types 1", CheckSourceLineTypes, 1, OK},
        {"line types 7", CheckSourceLineTypes, 7, OK},
        {"line types 8", CheckSourceLineTypes, 8, BAD},
        {"line types 9: a bit above bit 2", CheckSourceLineTypes, 9, BAD},
        {"connected 0 of 7", types7, 0, BAD},
        {"connected 1 of 7", types7, 1, OK},
        {"connected 7 of 7", types7, 7, OK},
        {"connected 8 of 7", types7, 8, BAD},
        {"connected 4 of 5", types5, 4, OK},
        {"connected 2 of 5: outside", types5, 2, BAD},
        {"connected 3 of 5: partly outside", types5, 3, BAD},
        {"clock 58621", CheckClockCorrection, 58621, BAD},
        {"clock 58622", CheckClockCorrection, 58622, OK},
        {"clock 0x10000", CheckClockCorrection, 0x10000, OK},
        {"clock 72384", CheckClockCorrection, 72384, OK},
        {"clock 72385", CheckClockCorrection, 72385, BAD},
        {"clock 0", CheckClockCorrection, 0, BAD},
        {"clock 0xFFFFFFFF", CheckClockCorrection, 0xFFFFFFFF, BAD},
        // 0x20010000 * 1000 is 125 * 2^32 + 0x10000 * 1000: in 32 bits it would pass as 1.0.
        {"clock 0x20010000 does not wrap to 1.0", CheckClockCorrection, 0x20010000, BAD},
    };
    // The label is streamed into the failure message, so a failing row names itself. EXPECT (not
    // ASSERT) keeps the loop going, so every failing row is reported.
    for (const CheckRow& row : rows) EXPECT_EQ(row.check(row.value), row.expected) << row.label;
}

// The six limits in brace order are min rate, max rate, min bits, max bits, min channels and max
// channels. The setter and load tests below read them back under those field names.
struct LimitsRow {
    const char* label;
    FormatLimitSet limits;
    NTSTATUS expected;
};

// Each field has its own bounds (rates 200..1000000, bits 8..32, channels 1..8), and each min must
// not exceed its max. Equal min and max is accepted, as the single-point rows show.
TEST(ParameterChecks, FormatLimitsAreJudgedAsOneSetAtEveryBoundary) {
    const LimitsRow rows[] = {
        {"widest", {200, 1000000, 8, 32, 1, 8}, OK},
        {"narrowest point", {48000, 48000, 16, 16, 2, 2}, OK},
        {"min rate 199", {199, 1000000, 8, 32, 1, 8}, BAD},
        {"max rate 1000001", {200, 1000001, 8, 32, 1, 8}, BAD},
        {"min rate above max", {48001, 48000, 8, 32, 1, 8}, BAD},
        {"min bits 7", {200, 1000000, 7, 32, 1, 8}, BAD},
        {"max bits 33", {200, 1000000, 8, 33, 1, 8}, BAD},
        {"min bits above max", {200, 1000000, 24, 16, 1, 8}, BAD},
        {"min channels 0", {200, 1000000, 8, 32, 0, 8}, BAD},
        {"max channels 9", {200, 1000000, 8, 32, 1, 9}, BAD},
        {"min channels above max", {200, 1000000, 8, 32, 3, 2}, BAD},
        {"the start-up fallback", {192000, 192000, 16, 16, 2, 2}, OK},
    };
    // CheckFormatLimits takes the whole set, so a row that breaks only one pair still fails as a
    // set.
    for (const LimitsRow& row : rows) EXPECT_EQ(CheckFormatLimits(row.limits), row.expected) << row.label;
}

// Each setter starts from a default-constructed record, so a refused call is seen to leave the
// creation default in place.
TEST(ParameterSetters, ARefusedValueStoresNothingAndAnAcceptedOneIsStored) {
    CableParams p;
    EXPECT_EQ(SetMsPerInterrupt(&p, 21), BAD);
    EXPECT_EQ(p.msPerInterrupt, 7u);
    EXPECT_EQ(SetMsPerInterrupt(&p, 20), OK);
    EXPECT_EQ(p.msPerInterrupt, 20u);

    // Min rate 48001 is above max 48000, so the whole set is refused. Both rates keep their
    // creation values, not just the offending one.
    EXPECT_EQ(SetFormatLimits(&p, {48001, 48000, 16, 16, 2, 2}), BAD);
    EXPECT_EQ(p.limits.minSampleRate, 200u);
    EXPECT_EQ(p.limits.maxSampleRate, 1000000u);
    EXPECT_EQ(SetFormatLimits(&p, {44100, 48000, 16, 24, 1, 2}), OK);
    EXPECT_EQ(p.limits.maxBitsPerSample, 24u);

    EXPECT_EQ(SetFormatLimiting(&p, 3), BAD);
    EXPECT_EQ(p.formatLimiting, 2u);
    EXPECT_EQ(SetFormatLimiting(&p, 0), OK);
    EXPECT_EQ(p.formatLimiting, 0u);

    // Only the low byte is examined and stored.
    EXPECT_EQ(SetVolumeControl(&p, 0x102), BAD);
    // 0x102 has low byte 2, outside 0..1, so the field stays 0. 0x101 has low byte 1, so 1 is
    // stored, not 0x101.
    EXPECT_EQ(p.volumeControl, 0);
    EXPECT_EQ(SetVolumeControl(&p, 0x101), OK);
    EXPECT_EQ(p.volumeControl, 1);

    EXPECT_EQ(SetClockCorrection(&p, 72385), BAD);
    EXPECT_EQ(p.clockCorrection, 0x10000u);
    EXPECT_EQ(SetClockCorrection(&p, 58622), OK);
    EXPECT_EQ(p.clockCorrection, 58622u);

    // The connected mask is judged against the types the record holds now.
    EXPECT_EQ(SetSourceLineTypes(&p, 8), BAD);
    EXPECT_EQ(p.sourceLineTypesMask, 7u);
    // Types 4 is accepted although the stored connected mask 2 then lies outside it. Setting the
    // types does not narrow the connected mask: it stays 2 until the next successful
    // SetConnectedSourceLines.
    EXPECT_EQ(SetSourceLineTypes(&p, 4), OK);
    // Against types 4, mask 2 has bit 1 outside (2 & ~4 = 2), so it is refused. Mask 4 is
    // accepted.
    EXPECT_EQ(SetConnectedSourceLines(&p, 2), BAD);
    EXPECT_EQ(p.connectedSourceLinesMask, 2u);
    EXPECT_EQ(SetConnectedSourceLines(&p, 4), OK);
    EXPECT_EQ(p.connectedSourceLinesMask, 4u);
}

// These values are what every later test assumes a load starts from before the registry is read.
TEST(ParameterSetters, AFreshCableHasTheCreationDefaults) {
    CableParams p;
    EXPECT_EQ(p.maxInstances, 20u);
    EXPECT_EQ(p.msPerInterrupt, 7u);
    EXPECT_EQ(p.limits.minSampleRate, 200u);
    EXPECT_EQ(p.limits.maxSampleRate, 1000000u);
    EXPECT_EQ(p.limits.minBitsPerSample, 8u);
    EXPECT_EQ(p.limits.maxBitsPerSample, 32u);
    EXPECT_EQ(p.limits.minChannels, 1u);
    EXPECT_EQ(p.limits.maxChannels, 8u);
    EXPECT_EQ(p.formatLimiting, 2u);
    EXPECT_EQ(p.volumeControl, 0);
    EXPECT_EQ(p.sourceLineTypesMask, 7u);
    EXPECT_EQ(p.connectedSourceLinesMask, 2u);
    EXPECT_EQ(p.clockCorrection, 0x10000u);
    // A fresh DriverParams runs one cable with no restart pending.
    DriverParams d;
    EXPECT_EQ(d.numCables, 1u);
    EXPECT_EQ(d.restartRequired, 0);
}

// ---- the connected mask in force ----------------------------------------------------------

struct MaskRow {
    const char* label;
    ULONG connected, types, expected;
};

// The rows trace one rule: the result is connected & types, or, when that is zero, the lowest set
// bit of types. For example, 3 & 6 = 2 stays 2; 2 & 5 = 0 gives 5's lowest bit, 1; an empty
// connected mask with types 6 gives 2.
TEST(ConnectedMaskInForce, ASubsetStaysElseItsPartInsideTheTypesElseTheLowestType) {
    const MaskRow rows[] = {
        {"subset stays", 2, 7, 2},
        {"whole types stays", 7, 7, 7},
        {"partly outside: the part inside", 3, 6, 2},
        {"partly outside, two bits inside", 7, 5, 5},
        {"wholly outside: lowest type bit 0", 2, 5, 1},
        {"wholly outside: lowest type bit 2", 3, 4, 4},
        {"wholly outside: lowest type bit 1", 1, 6, 2},
        {"empty connected: lowest type", 0, 6, 2},
    };
    for (const MaskRow& row : rows)
        EXPECT_EQ(ConnectedMaskInForce(row.connected, row.types), row.expected) << row.label;
}

// ---- loading a cable ----------------------------------------------------------------------

TEST_F(Parameters, AnEmptyRegistryGivesTheDefaultsWithTheStartupFormatFallbackAndWritesNothing) {
    // Unlike a fresh record, a load from an empty registry sets the limits to a single start-up
    // point (192000 Hz, 16 bits, 2 channels) instead of the 200..1000000, 8..32 and 1..8 creation
    // ranges. Every other field keeps its creation default.
    CableParams p;
    LoadCableParams(0, &p);
    EXPECT_EQ(p.maxInstances, 20u);
    EXPECT_EQ(p.msPerInterrupt, 7u);
    EXPECT_EQ(p.limits.minSampleRate, 192000u);
    EXPECT_EQ(p.limits.maxSampleRate, 192000u);
    EXPECT_EQ(p.limits.minBitsPerSample, 16u);
    EXPECT_EQ(p.limits.maxBitsPerSample, 16u);
    EXPECT_EQ(p.limits.minChannels, 2u);
    EXPECT_EQ(p.limits.maxChannels, 2u);
    EXPECT_EQ(p.formatLimiting, 2u);
    EXPECT_EQ(p.volumeControl, 0);
    EXPECT_EQ(p.sourceLineTypesMask, 7u);
    EXPECT_EQ(p.connectedSourceLinesMask, 2u);
    EXPECT_EQ(p.clockCorrection, 0x10000u);
    // Defaults are not written back: neither key gains a value for cable 1.
    EXPECT_TRUE(NothingWrittenFor("Cable 1"));
    EXPECT_TRUE(sim::RegistryValueNames(Sub(kParameters, "Cable 1")).empty());

    DriverParams d;
    // An absent count is reported as STATUS_OBJECT_NAME_NOT_FOUND, yet the record still holds one
    // cable, and nothing is written to the product key.
    EXPECT_EQ(LoadDriverParams(&d), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(d.numCables, 1u);
    EXPECT_FALSE(Product("", kNumCablesValue).has_value());
    // Every key handle opened while loading has been closed again.
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// Which of the two keys a row stores its value in before the load.
enum class Where { ParametersOnly, ProductOnly };

// One value prepared in one key; what the cable then holds, and what both keys hold after.
struct LoadRow {
    const char* label;
    const char* name;
    Where where;
    ULONG stored;
    std::function<ULONG(const CableParams&)> field;
    ULONG expectedField;
    std::optional<ULONG> writtenBack;  // in both keys; nullopt: nothing written
};

// Read one field of the record as a ULONG for LoadRow::field; volumeControl is compared as an int
// elsewhere, so it is widened here.
ULONG MaxInstances(const CableParams& p) { return p.maxInstances; }
ULONG MsPerInterrupt(const CableParams& p) { return p.msPerInterrupt; }
ULONG FormatLimiting(const CableParams& p) { return p.formatLimiting; }
ULONG VolumeControl(const CableParams& p) { return p.volumeControl; }
ULONG LineTypes(const CableParams& p) { return p.sourceLineTypesMask; }
ULONG Connected(const CableParams& p) { return p.connectedSourceLinesMask; }
ULONG Clock(const CableParams& p) { return p.clockCorrection; }

TEST_F(Parameters, EachCableValueIsTakenWhenValidAndWrittenBackToBothKeys) {
    // P rows store the value under Parameters, R rows under the product key. An accepted value
    // must then appear in both.
    const Where P = Where::ParametersOnly, R = Where::ProductOnly;
    // Loading the volume does not use the setter's low-byte rule: any non-zero stored value loads
    // as 1 and is written back as 1. So 0x100, whose low byte is 0, still loads as 1. The
    // connected rows are judged against the default types 7, so 1 and 7 pass while 8 and 0 fall
    // back to the default 2.
    const LoadRow rows[] = {
        {"max instances 1", kMaxInstancesValue, P, 1, MaxInstances, 1, 1},
        {"max instances 100", kMaxInstancesValue, R, 100, MaxInstances, 100, 100},
        {"max instances 0", kMaxInstancesValue, P, 0, MaxInstances, 20, std::nullopt},
        {"max instances 101", kMaxInstancesValue, P, 101, MaxInstances, 20, std::nullopt},
        {"ms 1", kMsPerInterruptValue, P, 1, MsPerInterrupt, 1, 1},
        {"ms 20", kMsPerInterruptValue, R, 20, MsPerInterrupt, 20, 20},
        {"ms 0", kMsPerInterruptValue, P, 0, MsPerInterrupt, 7, std::nullopt},
        {"ms 21", kMsPerInterruptValue, P, 21, MsPerInterrupt, 7, std::nullopt},
        {"limiting 0", kFormatLimitingValue, P, 0, FormatLimiting, 0, 0},
        {"limiting 3", kFormatLimitingValue, P, 3, FormatLimiting, 2, std::nullopt},
        {"limiting -1", kFormatLimitingValue, P, 0xFFFFFFFF, FormatLimiting, 2, std::nullopt},
        {"volume 5 loads and saves as 1", kVolumeControlValue, P, 5, VolumeControl, 1, 1},
        {"volume 0x100 is non-zero: 1", kVolumeControlValue, P, 0x100, VolumeControl, 1, 1},
        {"volume 0", kVolumeControlValue, R, 0, VolumeControl, 0, 0},
        {"line types 1", kSourceLineTypesValue, P, 1, LineTypes, 1, 1},
        {"line types 7", kSourceLineTypesValue, P, 7, LineTypes, 7, 7},
        {"line types 0", kSourceLineTypesValue, P, 0, LineTypes, 7, std::nullopt},
        {"line types 8", kSourceLineTypesValue, P, 8, LineTypes, 7, std::nullopt},
        {"connected 1 of default 7", kConnectedSourceLinesValue, P, 1, Connected, 1, 1},
        {"connected 7 of default 7", kConnectedSourceLinesValue, P, 7, Connected, 7, 7},
        {"connected 8", kConnectedSourceLinesValue, P, 8, Connected, 2, std::nullopt},
        {"connected 0", kConnectedSourceLinesValue, P, 0, Connected, 2, std::nullopt},
        {"clock 58621", kClockCorrectionValue, P, 58621, Clock, 0x10000, std::nullopt},
        {"clock 58622", kClockCorrectionValue, P, 58622, Clock, 58622, 58622},
        {"clock 72384", kClockCorrectionValue, R, 72384, Clock, 72384, 72384},
        {"clock 72385", kClockCorrectionValue, P, 72385, Clock, 0x10000, std::nullopt},
    };
    // SCOPED_TRACE tags every failure inside the body with the row's label.
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row starts from an empty registry, so one row's write-back cannot become the next
        // row's input.
        sim::ResetRegistry();
        sim::RegistrySetDword(Sub(row.where == P ? kParameters : kProduct, "Cable 1"), row.name, row.stored);
        CableParams p;
        LoadCableParams(0, &p);
        EXPECT_EQ(row.field(p), row.expectedField);
        // An accepted value reaches both keys even when it came from only one. An R row therefore
        // checks that the Parameters key gained a copy.
        if (row.writtenBack) {
            EXPECT_EQ(Product("Cable 1", row.name), row.writtenBack);
            EXPECT_EQ(Params("Cable 1", row.name), row.writtenBack);
        } else {
            // Only P rows are checked here: for an R row the value is already in the product key
            // because the row put it there, and the && makes the check vacuous.
            EXPECT_FALSE(Product("Cable 1", row.name).has_value() && row.where == P) << "copied to the product key";
            // The rejected value stays where the user put it, untouched.
            auto original = row.where == P ? Params("Cable 1", row.name) : Product("Cable 1", row.name);
            // The rejected value is still in the key the row stored it in, with the same number.
            EXPECT_EQ(original, std::optional<ULONG>(row.stored));
        }
        // Every row's load closes its handles, including those of loads that rejected the value.
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
    }
}

// The product key's 10 is taken over the Parameters key's 3. The write-back then overwrites the 3,
// so both keys hold 10 afterwards.
TEST_F(Parameters, TheProductKeyWinsOverTheParametersKeyAndTheWriteBackAlignsBoth) {
    sim::RegistrySetDword(Sub(kProduct, "Cable 1"), kMsPerInterruptValue, 10);
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kMsPerInterruptValue, 3);
    CableParams p;
    LoadCableParams(0, &p);
    EXPECT_EQ(p.msPerInterrupt, 10u);
    EXPECT_EQ(Product("Cable 1", kMsPerInterruptValue), 10u);
    EXPECT_EQ(Params("Cable 1", kMsPerInterruptValue), 10u);
}

TEST_F(Parameters, AValueOfTheWrongTypeReadsAsAbsentSoTheNextKeyOrTheDefaultApplies) {
    // A string in the product key: the Parameters key's number applies.
    sim::RegistrySetString(Sub(kProduct, "Cable 1"), kMaxInstancesValue, "50");
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kMaxInstancesValue, 30);
    // Binary 4 bytes that would read as 12 if the type were ignored: the default stays.
    sim::RegistrySetValue(Sub(kParameters, "Cable 1"), kMsPerInterruptValue, REG_BINARY, {12, 0, 0, 0});
    CableParams p;
    LoadCableParams(0, &p);
    EXPECT_EQ(p.maxInstances, 30u);
    EXPECT_EQ(p.msPerInterrupt, 7u);
    // The write-back of the accepted value replaces the string in the product key with a number.
    EXPECT_EQ(Params("Cable 1", kMaxInstancesValue), 30u);
    EXPECT_EQ(Product("Cable 1", kMaxInstancesValue), 30u);
    // The refused binary value causes no write-back, so the product key gains nothing for it.
    EXPECT_FALSE(Product("Cable 1", kMsPerInterruptValue).has_value());
}

TEST_F(Parameters, OnlyAMaximumRateOf48000IsWrittenBackButTheSetIsRejectedAgainstTheFallbackMinimum) {
    // Only the maximum is stored. Every other limit falls back to the start-up point described
    // above before the set is judged as a whole.
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kMaxSampleRateValue, 48000);
    CableParams p;
    LoadCableParams(0, &p);
    // Minimum falls back to 192000, above the maximum: the cable keeps its creation limits.
    EXPECT_EQ(p.limits.minSampleRate, 200u);
    EXPECT_EQ(p.limits.maxSampleRate, 1000000u);
    EXPECT_EQ(p.limits.minBitsPerSample, 8u);
    EXPECT_EQ(p.limits.maxBitsPerSample, 32u);
    EXPECT_EQ(p.limits.minChannels, 1u);
    EXPECT_EQ(p.limits.maxChannels, 8u);
    // The write-back follows each value's own range check, not the set's: 48000 lies within
    // 200..1000000, so it reaches both keys although the set it formed was refused.
    EXPECT_EQ(Product("Cable 1", kMaxSampleRateValue), 48000u);
    EXPECT_EQ(Params("Cable 1", kMaxSampleRateValue), 48000u);
    // The minimum came from the fallback, not the registry, so it is written to neither key.
    EXPECT_FALSE(Product("Cable 1", kMinSampleRateValue).has_value());
    EXPECT_FALSE(Params("Cable 1", kMinSampleRateValue).has_value());
}

TEST_F(Parameters, AFullValidLimitSetInTheParametersKeyIsTakenAndCopiedToTheProductKey) {
    // All six limits are stored under Parameters, so none falls back. 8000..96000, 8..24 and 1..6
    // pass both the bounds and the min-not-above-max rule.
    const std::string cable = Sub(kParameters, "Cable 1");
    const std::pair<const char*, ULONG> values[] = {
        {kMinSampleRateValue, 8000},  {kMaxSampleRateValue, 96000}, {kMinBitsPerSampleValue, 8},
        {kMaxBitsPerSampleValue, 24}, {kMinChannelsValue, 1},       {kMaxChannelsValue, 6},
    };
    for (auto& [name, value] : values) sim::RegistrySetDword(cable, name, value);
    CableParams p;
    LoadCableParams(0, &p);
    EXPECT_EQ(p.limits.minSampleRate, 8000u);
    EXPECT_EQ(p.limits.maxSampleRate, 96000u);
    EXPECT_EQ(p.limits.minBitsPerSample, 8u);
    EXPECT_EQ(p.limits.maxBitsPerSample, 24u);
    EXPECT_EQ(p.limits.minChannels, 1u);
    EXPECT_EQ(p.limits.maxChannels, 6u);
    // Each accepted limit was copied into the product key's cable subkey.
    for (auto& [name, value] : values) EXPECT_EQ(Product("Cable 1", name), value) << name;
}

TEST_F(Parameters, EachCableReadsItsOwnSubkeyNamedByItsNumber) {
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kMsPerInterruptValue, 3);
    sim::RegistrySetDword(Sub(kParameters, "Cable 2"), kMsPerInterruptValue, 4);
    sim::RegistrySetDword(Sub(kParameters, "Cable 10"), kMsPerInterruptValue, 5);
    sim::RegistrySetDword(Sub(kParameters, "Cable 256"), kMsPerInterruptValue, 6);
    // Cable index n reads subkey "Cable n+1", in decimal with no padding: index 9 reads "Cable 10"
    // and index 255 reads "Cable 256". Index 2 has no subkey and keeps the default 7.
    const std::pair<ULONG, ULONG> cases[] = {{0, 3}, {1, 4}, {9, 5}, {255, 6}, {2, 7}};
    for (auto [index, expected] : cases) {
        CableParams p;
        LoadCableParams(index, &p);
        EXPECT_EQ(p.msPerInterrupt, expected) << "index " << index;
    }
    EXPECT_EQ(Product("Cable 10", kMsPerInterruptValue), 5u);
    // A cable that loaded only defaults gets no product subkey values, since defaults are not
    // written back.
    EXPECT_TRUE(NothingWrittenFor("Cable 3"));
}

TEST_F(Parameters, AFailedWriteBackDoesNotStopTheLoad) {
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kMsPerInterruptValue, 3);
    sim::RegistrySetDword(Sub(kParameters, "Cable 1"), kClockCorrectionValue, 60000);
    // Registry SetValue calls are made to fail with STATUS_ACCESS_DENIED from here on. The load
    // must still keep both accepted values and close its handles.
    sim::FailRegistryCall(sim::RegistryCall::SetValue, nullptr, 0, STATUS_ACCESS_DENIED);
    CableParams p;
    LoadCableParams(0, &p);
    EXPECT_EQ(p.msPerInterrupt, 3u);
    EXPECT_EQ(p.clockCorrection, 60000u);
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u);
}

// ---- the connected mask after loading -----------------------------------------------------

struct ConnectedLoadRow {
    const char* label;
    std::optional<ULONG> types, connected;  // nullopt: absent
    ULONG expectedTypes, expectedConnected;
};

TEST_F(Parameters, AConnectedMaskOutsideTheLoadedTypesIsUsedNarrowedButNotWrittenBack) {
    // The in-force rule runs after the load whether or not a connected value was stored. Types 3
    // with a stored 6 rejects the 6 (6 & ~3 = 4), and the default 2 stays because 2 & 3 = 2. Types
    // 1 with nothing stored narrows the default 2 to 1, because 2 & 1 = 0 and 1 is the lowest type
    // bit.
    const ConnectedLoadRow rows[] = {
        {"types 1, connected 2 rejected: lowest type", 1, 2, 1, 1},
        {"types 1, connected absent: default 2 narrowed to 1", 1, std::nullopt, 1, 1},
        {"types 4, connected absent: lowest type 4", 4, std::nullopt, 4, 4},
        {"types 6, connected absent: default 2 stays", 6, std::nullopt, 6, 2},
        {"types 5, connected 4", 5, 4, 5, 4},
        {"types 3, connected 6 rejected: default 2 stays", 3, 6, 3, 2},
    };
    for (const ConnectedLoadRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::ResetRegistry();
        const std::string cable = Sub(kParameters, "Cable 1");
        // Absent values are not created at all, which is different from storing a zero.
        if (row.types) sim::RegistrySetDword(cable, kSourceLineTypesValue, *row.types);
        if (row.connected) sim::RegistrySetDword(cable, kConnectedSourceLinesValue, *row.connected);
        CableParams p;
        LoadCableParams(0, &p);
        EXPECT_EQ(p.sourceLineTypesMask, row.expectedTypes);
        EXPECT_EQ(p.connectedSourceLinesMask, row.expectedConnected);
        // The registry keeps what the user stored; only an accepted mask is copied across.
        EXPECT_EQ(Params("Cable 1", kConnectedSourceLinesValue), row.connected);
        // A stored mask counts as accepted only when none of its bits lie outside the types that
        // loaded. For types 5 and connected 4, 4 & ~5 = 0, so it is copied to the product key.
        bool accepted = row.connected && (*row.connected & ~row.expectedTypes) == 0;
        // A narrowed or defaulted mask never reaches the product key; only an accepted stored mask
        // does.
        EXPECT_EQ(Product("Cable 1", kConnectedSourceLinesValue),
                  accepted ? row.connected : std::optional<ULONG>());
    }
}

// ---- the cable count ----------------------------------------------------------------------

struct CountLoadRow {
    const char* label;
    std::optional<ULONG> stored;
    NTSTATUS expectedStatus;
    ULONG expectedCables;
    bool writtenBack;
};

// Only an absent value gives STATUS_OBJECT_NAME_NOT_FOUND. A present value outside 1..256,
// including 0 and one with the sign bit set, still gives success but leaves the count at 1 and
// writes nothing.
TEST_F(Parameters, TheCableCountIsTakenOnlyInsideOneTo256) {
    const CountLoadRow rows[] = {
        {"absent", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, 1, false},
        {"0 ignored", 0, STATUS_SUCCESS, 1, false},
        {"1", 1, STATUS_SUCCESS, 1, true},
        {"3", 3, STATUS_SUCCESS, 3, true},
        {"256", 256, STATUS_SUCCESS, 256, true},
        {"257 ignored", 257, STATUS_SUCCESS, 1, false},
        {"300 ignored", 300, STATUS_SUCCESS, 1, false},
        {"sign bit ignored", 0x80000001, STATUS_SUCCESS, 1, false},
    };
    for (const CountLoadRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::ResetRegistry();
        // The count lives directly in the Parameters key, not in a cable subkey.
        if (row.stored) sim::RegistrySetDword(kParameters, kNumCablesValue, *row.stored);
        DriverParams d;
        EXPECT_EQ(LoadDriverParams(&d), row.expectedStatus);
        EXPECT_EQ(d.numCables, row.expectedCables);
        // A taken count is written to the product key with the same number; an ignored one is not.
        EXPECT_EQ(Product("", kNumCablesValue), row.writtenBack ? row.stored : std::optional<ULONG>());
        // Loading the count never sets a restart as pending, even when it takes a new value.
        EXPECT_EQ(d.restartRequired, 0);
    }
}

TEST_F(Parameters, ACableCountStoredAsAStringReadsAsAbsent) {
    // A REG_SZ "4" is treated exactly like no value: the count stays 1 and the status says not
    // found.
    sim::RegistrySetString(kParameters, kNumCablesValue, "4");
    DriverParams d;
    EXPECT_EQ(LoadDriverParams(&d), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(d.numCables, 1u);
}

// The count to save and the status SaveCableCount must return.
struct CountSaveRow {
    const char* label;
    ULONG count;
    NTSTATUS expected;
};

// A save only records the count for the next start. The running count is never touched, and
// restartRequired is raised only when the value was stored in both keys.
TEST_F(Parameters, SavingACableCountOutsideOneTo256IsRefusedAndChangesNothing) {
    const CountSaveRow rows[] = {
        {"0", 0, STATUS_INVALID_PARAMETER},   {"1", 1, STATUS_SUCCESS},
        {"256", 256, STATUS_SUCCESS},         {"257", 257, STATUS_INVALID_PARAMETER},
        {"300", 300, STATUS_INVALID_PARAMETER}, {"all ones", 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
    };
    for (const CountSaveRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::ResetRegistry();
        DriverParams d;
        // The running count is set to 2, a value no row saves, so any overwrite of it would show.
        d.numCables = 2;
        EXPECT_EQ(SaveCableCount(&d, row.count), row.expected);
        EXPECT_EQ(d.numCables, 2u) << "the running count never changes";
        bool stored = NT_SUCCESS(row.expected);
        // restartRequired is compared as a number: 1 after a successful save, 0 after a refused
        // one.
        EXPECT_EQ(d.restartRequired, stored ? 1 : 0);
        auto expectedValue = stored ? std::optional<ULONG>(row.count) : std::nullopt;
        EXPECT_EQ(Product("", kNumCablesValue), expectedValue);
        EXPECT_EQ(Params("", kNumCablesValue), expectedValue);
    }
}

TEST_F(Parameters, AFailedCableCountSaveReportsTheWriteAndRaisesNoRestart) {
    // Only SetValue calls on the key named "Parameters" are made to fail here.
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "Parameters", 0, STATUS_ACCESS_DENIED);
    DriverParams d;
    // The save returns the failed write's status, and the restart flag stays clear because nothing
    // was stored there.
    EXPECT_EQ(SaveCableCount(&d, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(d.restartRequired, 0);
}

// ---- saving -------------------------------------------------------------------------------

TEST_F(Parameters, SavedValuesLandInTheCablesSubkeyOfBothKeys) {
    // Cable index 2 saves under subkey "Cable 3" in both keys.
    EXPECT_EQ(SaveCableParam(2, kClockCorrectionValue, 0x10000), STATUS_SUCCESS);
    EXPECT_EQ(Product("Cable 3", kClockCorrectionValue), 0x10000u);
    EXPECT_EQ(Params("Cable 3", kClockCorrectionValue), 0x10000u);

    // SaveFormatLimits writes all six limits of the set under the cable's subkey in each key.
    EXPECT_EQ(SaveFormatLimits(0, {8000, 96000, 8, 24, 1, 6}), STATUS_SUCCESS);
    const std::pair<const char*, ULONG> values[] = {
        {kMinSampleRateValue, 8000},  {kMaxSampleRateValue, 96000}, {kMinBitsPerSampleValue, 8},
        {kMaxBitsPerSampleValue, 24}, {kMinChannelsValue, 1},       {kMaxChannelsValue, 6},
    };
    for (auto& [name, value] : values) {
        EXPECT_EQ(Product("Cable 1", name), value) << name;
        EXPECT_EQ(Params("Cable 1", name), value) << name;
    }
}

TEST_F(Parameters, ASaveReportsTheParametersKeysWrite) {
    // With the Parameters key's writes failing, both save functions return that failure as their
    // status.
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "Parameters", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(SaveCableParam(0, kMsPerInterruptValue, 5), STATUS_ACCESS_DENIED);
    EXPECT_EQ(SaveFormatLimits(0, {8000, 96000, 8, 24, 1, 6}), STATUS_ACCESS_DENIED);
}

}  // namespace
