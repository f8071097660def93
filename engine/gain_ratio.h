// GainRatio: one channel's gain as an integer fraction, and the one rule that applies it to a working sample.
#pragma once

#include "platform/nt_types.h"

// numerator / denominator, denominator > 0. 0/1 mutes, 1/1 is unity. Gain tables hold one per
// channel, indexed by channel number.
struct GainRatio {
    LONG numerator;
    LONG denominator;
};

// A working value that left the signed 32-bit range clips at its edge instead of wrapping: a
// loud sample under a gain above 1, or a sum of loud streams, keeps its sign.
inline LONG SaturateToLong(LONGLONG v) {
    if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (v < -0x80000000LL) return (LONG)0x80000000u;
    return (LONG)v;
}

// The stream gains round by half the denominator; the cable gain truncates.
enum class GainRounding { HalfDenominator, Truncate };

// The product term of the gain rule before its division: w * numerator, plus floor of half
// the denominator when rounding. |w * numerator| < 2^62 and the half denominator is below
// 2^30, so the sum stays inside 64 bits.
inline LONGLONG GainDividend(LONG w, const GainRatio& g, GainRounding rounding) {
    LONGLONG x = (LONGLONG)w * g.numerator;
    if (rounding == GainRounding::HalfDenominator) x += (LONGLONG)(ULONG)(g.denominator / 2);
    return x;
}

// q := (w * numerator [+ floor(denominator / 2)]) / denominator, truncated toward zero and
// saturated to 32 bits. A denominator of 0 or less is outside the rule: dividing by it would
// trap at dispatch level, so the channel is silenced instead.
inline LONG ApplyGainRatio(LONG w, const GainRatio& g, GainRounding rounding) {
    if (g.denominator <= 0) return 0;
    return SaturateToLong(GainDividend(w, g, rounding) / g.denominator);
}
