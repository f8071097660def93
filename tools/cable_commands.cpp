// info, cables and set: the driver's settings through its control channel.
#include "tools/cable_commands.h"

#include <iostream>

#include "config/parameters.h"
#include "tools/setting_values.h"
#include "tools/status_text.h"
#include "tools/table_text.h"

namespace tools {

namespace {

using Kind = SettingChange::Kind;

// Every setting `set` takes: the names it is typed as (the first is the one printed), what it
// is called in messages, what the driver takes, and whether it waits for the driver's next
// start. The ranges come from the driver's own parameter rules.
struct SettingName {
    Kind kind;
    const char* names[3];
    const char* title;
    const char* values;  // for --help
    bool restart;        // stored now, in effect from the driver's next start
};

const SettingName kSettings[] = {
    {Kind::CableCount,      {"count", "cables", nullptr},        "number of cables",      "1..256 (set count N, without a cable)", true},
    {Kind::Rates,           {"rate", "rates", nullptr},          "sampling rates",        "Hz range, e.g. 8000-96000 or 44.1k-48k", false},
    {Kind::Bits,            {"bits", nullptr, nullptr},          "bits per sample",       "range within 8-32, e.g. 16-24", false},
    {Kind::Channels,        {"channels", nullptr, nullptr},      "channels",              "range within 1-8, e.g. 1-2", false},
    {Kind::Limiting,        {"limiting", nullptr, nullptr},      "format limiting",       "any (every format), limits (the ranges above), match (the ranges until a stream opens, then its format)", false},
    {Kind::MsPerInterrupt,  {"period", "interrupt", nullptr},    "timer period",          "1..20 ms", false},
    {Kind::MaxInstances,    {"instances", nullptr, nullptr},     "maximum instances",     "1..100 streams per pin", true},
    {Kind::Volume,          {"volume", nullptr, nullptr},        "volume control",        "on or off", false},
    {Kind::SourceLines,     {"lines", "source-lines", nullptr},  "source lines",          "mic, line, spdif joined with + (or the mask 1..7)", true},
    {Kind::ConnectedLines,  {"connected", nullptr, nullptr},     "connected source lines","some of the cable's source lines, e.g. line", false},
    {Kind::ClockCorrection, {"clock", nullptr, nullptr},         "clock correction",      "factor 0.895..1.104, e.g. 1.001, +0.1%, -0.25%, 100.1%", false},
};

// Returns the table entry whose kind matches by a linear search, and falls back to the first entry
// (the cable count) when none does.
const SettingName& Setting(Kind kind) {
    for (const SettingName& s : kSettings)
        if (s.kind == kind) return s;
    return kSettings[0];
}

// Matches the word exactly and case-sensitively against every spelling, skipping the nullptr
// padding; a nullptr result becomes the "unknown setting" usage error in ParseSetWords.
const SettingName* FindSetting(const std::string& word) {
    for (const SettingName& s : kSettings)
        for (const char* name : s.names)
            if (name != nullptr && word == name) return &s;
    return nullptr;
}

// Cables are named by their one-based number, as the user types them, not by the driver's
// zero-based index.
std::string CableWord(ULONG cableNumber) { return "cable " + std::to_string(cableNumber); }

// A zero format tag is read as no current format and printed as "none"; otherwise, for example,
// 48000 Hz at 16 bits in stereo gives "48000 Hz 16-bit 2 ch".
std::string FormatText(const WAVEFORMATEXTENSIBLE& format) {
    if (format.Format.wFormatTag == 0) return "none";
    return std::to_string(format.Format.nSamplesPerSec) + " Hz " + std::to_string(format.Format.wBitsPerSample) +
           "-bit " + std::to_string(format.Format.nChannels) + " ch";
}

// What the driver takes for a setting, for the message of a refusal.
std::string Accepted(Kind kind, const host::CableInfo& cable) {
    // Builds the accepted-values text from the parameter constants, so refusal messages follow the
    // driver's limits; only ConnectedLines depends on the cable itself, which is why the cable is
    // passed.
    switch (kind) {
    case Kind::CableCount: return std::to_string(kMinCables) + " to " + std::to_string(kMaxCables) + " cables";
    case Kind::MaxInstances: return std::to_string(kMinInstancesLimit) + " to " + std::to_string(kMaxInstancesLimit);
    case Kind::MsPerInterrupt: return std::to_string(kMinMsPerInterrupt) + " to " + std::to_string(kMaxMsPerInterrupt) + " ms";
    case Kind::Rates: return "rates within " + FormatRange(kLowestSampleRate, kHighestSampleRate) + " Hz";
    case Kind::Bits: return "bits within " + FormatRange(kFewestBits, kMostBits);
    case Kind::Channels: return "channels within " + FormatRange(kFewestChannels, kMostChannels);
    case Kind::Limiting: return "any, limits or match";
    case Kind::Volume: return "on or off";
    case Kind::SourceLines: return "one or more of mic, line and spdif";
    case Kind::ConnectedLines: return "one or more of the cable's source lines (" + FormatLineMask(cable.sourceLineTypesMask) + ")";
    case Kind::ClockCorrection:
        return "factors from " + FormatClockCorrection(kLowestClockCorrection) + " to " + FormatClockCorrection(kHighestClockCorrection);
    }
    return "";
}

// Always throws. A reason is added only for an invalid parameter (what the setting takes) or a
// connection in use (open streams); any other status is reported by its name alone.
[[noreturn]] void Refused(const std::string& who, const SettingChange& change, const host::CableInfo& cable, NTSTATUS status) {
    const SettingName& s = Setting(change.kind);
    std::string why;
    if (status == STATUS_INVALID_PARAMETER)
        why = ": it takes " + Accepted(change.kind, cable);
    else if (status == STATUS_CONNECTION_IN_USE)
        why = ": streams are open";
    // `who` is empty for the cable count, which belongs to no cable, so the message then starts
    // directly with "the driver refused".
    throw CommandError((who.empty() ? "" : who + ": ") + "the driver refused " + s.title + " " + change.text + why + " (" + StatusName(status) + ")");
}

// Converts the one-based cable number to the driver's zero-based index; a not-found status gets
// its own "does not exist" message, and any other failure a generic one.
host::CableInfo ReadCable(DriverLink& link, ULONG cableNumber) {
    auto info = link.Control().GetCableInfo(cableNumber - 1);
    if (info.status == STATUS_OBJECT_NAME_NOT_FOUND)
        throw CommandError(CableWord(cableNumber) + " does not exist (" + StatusName(info.status) + ")");
    if (!NT_SUCCESS(info.status))
        throw CommandError("cannot read " + CableWord(cableNumber) + " (" + StatusName(info.status) + ")");
    return info.value;
}

host::DriverInfo ReadDriver(DriverLink& link) {
    auto info = link.Control().GetDriverInfo();
    if (!NT_SUCCESS(info.status)) throw CommandError("cannot read the driver's information (" + StatusName(info.status) + ")");
    return info.value;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

// Prints one table of the driver's version, cable count, restart state and open counts. The
// registry row is added only when a path was passed in.
void InfoCommand(DriverLink& link, const std::string& registryPath) {
    host::DriverInfo d = ReadDriver(link);
    TableText t({"driver", std::to_string(d.versionMajor) + "." + std::to_string(d.versionMinor) + "." +
                               std::to_string(d.versionRelease) + "." + std::to_string(d.versionBuild)});
    t.Add({"cables", std::to_string(d.numCables)});
    t.Add({"restart required", d.restartRequired ? "yes (" + RestartHint() + ")" : "no"});
    t.Add({"open streams", std::to_string(d.openStreamCount)});
    // The handle count includes the control handle this command holds open while reading it.
    t.Add({"open handles", std::to_string(d.openHandleCount) + " (this command's control handle among them)"});
    if (!registryPath.empty()) t.Add({"registry", registryPath});
    std::cout << t.Text();
}

// Reads the driver's cable count first, then reads cables 1 to that count.
void CablesCommand(DriverLink& link) {
    host::DriverInfo d = ReadDriver(link);
    TableText t({"cable", "rates Hz", "bits", "channels", "limiting", "period", "instances", "volume", "lines",
                 "connected", "clock", "format", "play", "record"});
    for (ULONG n = 1; n <= d.numCables; ++n) {
        // A failed read of any cable throws before anything is printed.
        host::CableInfo c = ReadCable(link, n);
        t.Add({std::to_string(n), FormatRange(c.limits.minSampleRate, c.limits.maxSampleRate),
               FormatRange(c.limits.minBitsPerSample, c.limits.maxBitsPerSample),
               FormatRange(c.limits.minChannels, c.limits.maxChannels), FormatFormatLimiting(c.formatLimiting),
               std::to_string(c.msPerInterrupt) + " ms", std::to_string(c.maxInstances), c.volumeControl ? "on" : "off",
               FormatLineMask(c.sourceLineTypesMask), FormatLineMask(c.connectedSourceLinesMask),
               FormatClockCorrection(c.clockCorrection), FormatText(c.cableFormat), std::to_string(c.renderStreams),
               std::to_string(c.captureStreams)});
    }
    // Output happens only after every row is built.
    std::cout << t.Text();
}

// Accepts two forms: "count N" alone, or a cable number followed by setting/value pairs.
// SetCommand tells the count form apart by a cableNumber of 0.
SetRequest ParseSetWords(const std::vector<std::string>& words) {
    SetRequest request;
    if (words.empty()) throw UsageError("set needs a cable and a setting, e.g. 'set 1 clock 1.001', or 'set count 2'");
    size_t at = 0;
    const SettingName* first = FindSetting(words[0]);
    // The cable count is recognised only as the first word, by either of its spellings, and must
    // then be followed by exactly one value.
    if (first != nullptr && first->kind == Kind::CableCount) {
        if (words.size() != 2) throw UsageError("set count takes one value, the number of cables: 'set count 2'");
        // The fields are kind, first, second and text; the text is kept verbatim so refusal
        // messages quote what the user typed.
        request.changes.push_back({Kind::CableCount, ParseUnsigned(words[1], "number of cables"), 0, words[1]});
        return request;
    }
    request.cableNumber = ParseCableNumber(words[at++]);
    if (at == words.size()) throw UsageError("set " + words[0] + " needs a setting and its value, e.g. 'set " + words[0] + " clock 1.001'");
    while (at < words.size()) {
        const SettingName* s = FindSetting(words[at]);
        if (s == nullptr) throw UsageError("unknown setting '" + words[at] + "' (see trellane set --help)");
        // The count never appears among per-cable pairs, so "set 1 count 2" is rejected here.
        if (s->kind == Kind::CableCount) throw UsageError("the number of cables belongs to the driver: 'set count N'");
        if (at + 1 == words.size()) throw UsageError("setting '" + words[at] + "' needs a value: " + s->values);
        const std::string& v = words[at + 1];
        // The raw value text travels with the parsed numbers for use in messages.
        SettingChange change{s->kind, 0, 0, v};
        std::pair<ULONG, ULONG> range;
        switch (s->kind) {
        case Kind::CableCount: break;
        case Kind::MaxInstances: change.first = ParseUnsigned(v, s->title); break;
        case Kind::MsPerInterrupt: {
            // Strips a trailing "ms", so "5ms" becomes "5". A bare "ms" (length 2) is not stripped
            // and goes to ParseUnsigned as it is.
            std::string ms = v.size() > 2 && v.substr(v.size() - 2) == "ms" ? v.substr(0, v.size() - 2) : v;
            change.first = ParseUnsigned(ms, s->title);
            break;
        }
        // The third argument of ParseRange is true only for rates.
        case Kind::Rates: range = ParseRange(v, s->title, true); break;
        case Kind::Bits: range = ParseRange(v, s->title, false); break;
        case Kind::Channels: range = ParseRange(v, s->title, false); break;
        case Kind::Limiting: change.first = ParseFormatLimiting(v); break;
        case Kind::Volume: change.first = ParseOnOff(v, s->title) ? 1 : 0; break;
        case Kind::SourceLines:
        case Kind::ConnectedLines: change.first = ParseLineMask(v, s->title); break;
        case Kind::ClockCorrection: change.first = ParseClockCorrection(v); break;
        }
        // `range` is filled only for these three kinds, so it is copied into the change only for
        // them.
        if (s->kind == Kind::Rates || s->kind == Kind::Bits || s->kind == Kind::Channels) {
            change.first = range.first;
            change.second = range.second;
        }
        // Duplicates are checked by kind, not by spelling, so "rate" followed by "rates" is
        // rejected. The error names the second spelling given.
        for (const SettingChange& earlier : request.changes)
            if (earlier.kind == s->kind) throw UsageError("setting '" + words[at] + "' is given twice");
        request.changes.push_back(change);
        // Consumes the setting name and its value as one pair.
        at += 2;
    }
    return request;
}

// Lists settings in table order under their first spelling, and marks the ones that take effect
// only from the next start.
std::string SetSettingsHelp() {
    TableText t({"setting", "value"});
    for (const SettingName& s : kSettings)
        t.Add({s.names[0], std::string(s.values) + (s.restart ? " [from the next start]" : "")});
    return t.Text();
}

void SetCommand(DriverLink& link, const SetRequest& request) {
    host::ControlConnection& control = link.Control();
    // A cable number of 0 means the count form, which ParseSetWords builds with exactly one
    // change.
    if (request.cableNumber == 0) {
        const SettingChange& change = request.changes.front();
        NTSTATUS status = control.SetCableCount(change.first);
        // The count has no cable, so the refusal gets an empty name and an empty CableInfo.
        if (!NT_SUCCESS(status)) Refused("", change, host::CableInfo{}, status);
        std::cout << "number of cables: " << change.first << " (stored; the driver creates them when it next loads: "
                  << RestartHint() << ")\n";
    } else {
        const std::string who = CableWord(request.cableNumber);
        const ULONG index = request.cableNumber - 1;
        // This first read supplies the current limits to merge into, and the cable's state for
        // refusal messages.
        host::CableInfo cable = ReadCable(link, request.cableNumber);
        // The three ranges are one setting for the driver: the ones not given keep their values.
        host::CableFormatLimits limits = cable.limits;
        // Points at the last range change in request order, so a refusal of the merged limits
        // quotes that change even if another range caused it.
        const SettingChange* limitsChange = nullptr;
        for (const SettingChange& change : request.changes) {
            switch (change.kind) {
            case Kind::Rates: limits.minSampleRate = change.first, limits.maxSampleRate = change.second; break;
            case Kind::Bits: limits.minBitsPerSample = change.first, limits.maxBitsPerSample = change.second; break;
            case Kind::Channels: limits.minChannels = change.first, limits.maxChannels = change.second; break;
            // Non-range kinds skip the assignment to limitsChange.
            default: continue;
            }
            limitsChange = &change;
        }
        bool limitsSent = false;
        for (const SettingChange& change : request.changes) {
            NTSTATUS status = STATUS_SUCCESS;
            switch (change.kind) {
            case Kind::CableCount: break;
            case Kind::MaxInstances: status = control.SetMaxInstances(index, change.first); break;
            case Kind::MsPerInterrupt: status = control.SetMsPerInterrupt(index, change.first); break;
            case Kind::Rates:
            case Kind::Bits:
            case Kind::Channels:
                // All range changes are sent as one SetFormatLimits call, at the position of the
                // first range change; later range changes are skipped.
                if (limitsSent) continue;
                limitsSent = true;
                status = control.SetFormatLimits(index, limits);
                if (!NT_SUCCESS(status)) Refused(who, *limitsChange, cable, status);
                // After the limits call, `continue` skips the per-change re-read below.
                continue;
            case Kind::Limiting: status = control.SetFormatLimiting(index, change.first); break;
            case Kind::Volume: status = control.SetVolumeControl(index, (UCHAR)change.first); break;
            case Kind::SourceLines: status = control.SetSourceLineTypes(index, change.first); break;
            case Kind::ConnectedLines: status = control.SetConnectedSourceLines(index, change.first); break;
            case Kind::ClockCorrection: status = control.SetClockCorrection(index, change.first); break;
            }
            if (!NT_SUCCESS(status)) Refused(who, change, cable, status);
            // For instance, when new source lines precede connected lines in one command, a
            // refusal of the connected lines lists the new source lines rather than the old ones.
            cable = ReadCable(link, request.cableNumber);  // e.g. the types the connected lines are checked against
        }
        // What the driver now reports, in the units the values were given in.
        cable = ReadCable(link, request.cableNumber);
        limitsSent = false;
        for (const SettingChange& change : request.changes) {
            const SettingName& s = Setting(change.kind);
            std::string value;
            switch (change.kind) {
            case Kind::CableCount: break;
            // Instances and source lines echo the requested value rather than the cable's reported
            // one; both are marked as restart settings in kSettings.
            case Kind::MaxInstances: value = std::to_string(change.first); break;
            // A period given as "5ms" is printed from the driver's value as "5 ms".
            case Kind::MsPerInterrupt: value = std::to_string(cable.msPerInterrupt) + " ms"; break;
            case Kind::Rates: value = FormatRange(cable.limits.minSampleRate, cable.limits.maxSampleRate) + " Hz"; break;
            case Kind::Bits: value = FormatRange(cable.limits.minBitsPerSample, cable.limits.maxBitsPerSample); break;
            case Kind::Channels: value = FormatRange(cable.limits.minChannels, cable.limits.maxChannels); break;
            case Kind::Limiting: value = FormatFormatLimiting(cable.formatLimiting); break;
            case Kind::Volume: value = cable.volumeControl ? "on" : "off"; break;
            case Kind::SourceLines: value = FormatLineMask(change.first); break;
            case Kind::ConnectedLines: value = FormatLineMask(cable.connectedSourceLinesMask); break;
            case Kind::ClockCorrection: value = FormatClockCorrection(cable.clockCorrection); break;
            }
            // Prints one line per change in request order. Each of rates, bits and channels gets
            // its own line, even though they were sent together.
            std::cout << who << ": " << s.title << " " << value
                      << (s.restart ? " (stored; in effect from the driver's next start: " + RestartHint() + ")" : "")
                      << "\n";
        }
    }
    // The restart state is read fresh after all changes, so it reflects what this command stored.
    std::cout << "restart required: " << YesNo(ReadDriver(link).restartRequired) << "\n";
}

}  // namespace tools
