// Cable settings in a person's units: reading and writing them.
#include "tools/setting_values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wave/wave_format.h"

namespace tools {

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return text;
}

// Marked noreturn, so callers such as ParseOnOff and ParseFormatLimiting can end on it without
// returning a value.
[[noreturn]] void Bad(const std::string& what, const std::string& text, const std::string& expected) {
    throw UsageError(what + " '" + text + "' is not " + expected);
}

// A decimal number with an optional fraction, nothing else (no exponent, no spaces, no sign).
bool ReadDecimal(const std::string& text, double* value) {
    if (text.empty()) return false;
    bool digits = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// Decimal digits or 0x with hexadecimal digits, up to 0xFFFFFFFF.
bool ReadWhole(const std::string& text, ULONG* value) {
    // "0x" with nothing after it is not taken as hexadecimal and then fails on the 'x'. Ten digits
    // can't overflow the 64-bit accumulator, so the 32-bit limit is checked once, after the loop.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + (unsigned)d;
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = (ULONG)v;
    return true;
}

// A whole number, or with allowKilo a decimal followed by 'k' that comes to a whole number.
bool ReadQuantity(const std::string& text, bool allowKilo, ULONG* value) {
    // "44.1k" gives 44.1, and 44.1 * 1000 rounds to 44100 within 1e-6, so it is accepted.
    // "44.1234k" gives 44123.4, which is not whole, so it is refused. A bare "k" is too short for
    // this branch and then fails in ReadWhole.
    if (allowKilo && text.size() > 1 && (text.back() == 'k' || text.back() == 'K')) {
        double v;
        if (!ReadDecimal(text.substr(0, text.size() - 1), &v)) return false;
        double whole = std::round(v * 1000.0);
        if (std::fabs(whole - v * 1000.0) > 1e-6 || whole > 4294967295.0) return false;
        *value = (ULONG)whole;
        return true;
    }
    return ReadWhole(text, value);
}

// There is always at least one part, and adjacent or trailing separators give empty parts. "8000-"
// splits into "8000" and "", and the empty part then fails to read.
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (separators.find(c) != std::string::npos)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

struct LineName {
    const char* name;
    ULONG bit;
};
// The first name of each bit is the one printed.
const LineName kLineNames[] = {
    {"mic", 0x1}, {"microphone", 0x1}, {"line", 0x2}, {"line-in", 0x2}, {"spdif", 0x4}, {"s/pdif", 0x4},
};

struct LimitingName {
    const char* name;
    ULONG mode;
};
const LimitingName kLimitingNames[] = {
    {"any", kLimitFullRange}, {"limits", kLimitConfigured}, {"match", kLimitCableFormat},
};

}  // namespace

ULONG ParseCableNumber(const std::string& text) {
    ULONG n;
    // Cables are counted from 1, so 0 is refused even though it reads as a number.
    if (!ReadWhole(text, &n) || n == 0) Bad("cable", text, "a cable number (1 for the first cable)");
    return n;
}

ULONG ParseUnsigned(const std::string& text, const std::string& what) {
    ULONG n;
    if (!ReadWhole(text, &n)) Bad(what, text, "a whole number");
    return n;
}

std::pair<ULONG, ULONG> ParseRange(const std::string& text, const std::string& what, bool allowKilo) {
    std::vector<std::string> parts = Split(text, "-");
    const std::string expected = allowKilo ? "a range such as 8000-96000 or 44.1k-48k, or one value"
                                           : "a range such as 1-8, or one value";
    ULONG low, high;
    if (parts.size() == 1) {
        if (!ReadQuantity(parts[0], allowKilo, &low)) Bad(what, text, expected);
        return {low, low};
    }
    // "44.1k-48k" splits into two quantities, 44100 and 48000. A third part, as in "1-2-3", is
    // refused.
    if (parts.size() != 2 || !ReadQuantity(parts[0], allowKilo, &low) || !ReadQuantity(parts[1], allowKilo, &high))
        Bad(what, text, expected);
    if (low > high) throw UsageError(what + " '" + text + "' has its minimum above its maximum");
    return {low, high};
}

ULONG ParseClockCorrection(const std::string& text) {
    const std::string expected = "a factor such as 1.001, a change such as +0.1% or -0.25%, or a percentage such as 100.1%";
    ULONG raw;
    // A 0x value is taken as the raw 16.16 number with no scaling: "0x10000" is 1.0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!ReadWhole(text, &raw)) Bad("clock correction", text, expected);
        return raw;
    }
    std::string body = text;
    bool percent = !body.empty() && body.back() == '%';
    if (percent) body.pop_back();
    int sign = 0;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '+' ? 1 : -1;
        body.erase(0, 1);
    }
    double v;
    // A sign only makes sense for a change in percent, so "+1.001" is refused.
    if (!ReadDecimal(body, &v) || (sign != 0 && !percent)) Bad("clock correction", text, expected);
    // "+0.1%", "100.1%" and "1.001" all give the factor 1.001. That factor times 65536 is
    // 65601.536, which rounds to 65602. "-0.25%" gives 0.9975 and then 65372.
    double factor = percent ? (sign != 0 ? 1.0 + sign * v / 100.0 : v / 100.0) : v;
    double fixed = std::round(factor * 65536.0);
    // A negative factor, as from "-200%", or a factor of 65536 or more does not fit the unsigned
    // 16.16 value.
    if (fixed < 0.0 || fixed > 4294967295.0) Bad("clock correction", text, expected);
    return (ULONG)fixed;
}

bool ParseOnOff(const std::string& text, const std::string& what) {
    std::string t = Lower(text);
    if (t == "on" || t == "1" || t == "yes" || t == "true") return true;
    if (t == "off" || t == "0" || t == "no" || t == "false") return false;
    Bad(what, text, "on or off");
}

ULONG ParseLineMask(const std::string& text, const std::string& what) {
    ULONG mask;
    // A number is tried first, so "3" is the mask mic+line. Otherwise "mic,line" gives 0x3. An
    // empty part, as in "mic,", matches no name and is refused.
    if (ReadWhole(text, &mask)) return mask;
    mask = 0;
    for (const std::string& part : Split(Lower(text), ",+")) {
        ULONG bit = 0;
        for (const LineName& n : kLineNames)
            if (part == n.name) bit = n.bit;
        if (bit == 0) Bad(what, text, "source lines named mic, line and spdif (joined with ',' or '+'), or a mask");
        mask |= bit;
    }
    return mask;
}

ULONG ParseFormatLimiting(const std::string& text) {
    ULONG mode;
    // Any number is taken as the mode, including ones without a name; FormatFormatLimiting prints
    // those back as the number.
    if (ReadWhole(text, &mode)) return mode;
    for (const LimitingName& n : kLimitingNames)
        if (Lower(text) == n.name) return n.mode;
    Bad("format limiting", text, "any, limits or match");
}

std::string FormatRange(ULONG low, ULONG high) {
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}

std::string FormatClockCorrection(ULONG factor16_16) {
    double factor = factor16_16 / 65536.0;
    char text[64];
    // 65602 / 65536 is 1.001007, printed as "1.001007 (+0.1007 %)".
    std::snprintf(text, sizeof text, "%.6f (%+.4f %%)", factor, (factor - 1.0) * 100.0);
    return text;
}

std::string FormatLineMask(ULONG mask) {
    std::string text;
    ULONG named = 0;
    for (const LineName& n : kLineNames) {
        // `named` skips the aliases of a bit already printed. Bits with no name are gathered after
        // the loop: mask 0x9 prints "mic+0x8", and 0 prints "none".
        if ((mask & n.bit) == 0 || (named & n.bit) != 0) continue;
        named |= n.bit;
        if (!text.empty()) text += '+';
        text += n.name;
    }
    if ((mask & ~named) != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%X", (unsigned)(mask & ~named));
        if (!text.empty()) text += '+';
        text += rest;
    }
    return text.empty() ? "none" : text;
}

std::string FormatFormatLimiting(ULONG mode) {
    for (const LimitingName& n : kLimitingNames)
        if (n.mode == mode) return n.name;
    return std::to_string(mode);
}

}  // namespace tools
