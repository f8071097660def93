// The working sample: every 8/16/24/32-bit sample widened to a left-justified signed 32-bit
// value, and written back from its high bits.
#pragma once

#include "platform/nt_types.h"

namespace working_sample {

// Samples are little-endian in every format; on a little-endian build a container is
// loaded and stored whole, elsewhere byte by byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndianHost = true;
#else
constexpr bool kLittleEndianHost = false;
#endif

inline ULONG LoadLe(const UCHAR* p, ULONG bytes) {
    if (kLittleEndianHost && bytes != 3) {
        if (bytes == 1) return p[0];
        if (bytes == 2) {
            USHORT v;
            __builtin_memcpy(&v, p, 2);
            return v;
        }
        ULONG v;
        __builtin_memcpy(&v, p, 4);
        return v;
    }
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i) v |= (ULONG)p[i] << (8 * i);
    return v;
}

inline void StoreLe(UCHAR* p, ULONG v, ULONG bytes) {
    if (kLittleEndianHost && bytes != 3) {
        if (bytes == 1) {
            p[0] = (UCHAR)v;
        } else if (bytes == 2) {
            USHORT h = (USHORT)v;
            __builtin_memcpy(p, &h, 2);
        } else {
            __builtin_memcpy(p, &v, 4);
        }
        return;
    }
    for (ULONG i = 0; i < bytes; ++i) p[i] = (UCHAR)(v >> (8 * i));
}

// Left-justified working value of one sample of Bytes container bytes.
template <ULONG Bytes>
inline LONG Widen(const UCHAR* p) {
    if constexpr (Bytes == 1) return (LONG)((ULONG)(p[0] ^ 0x80u) << 24);
    if constexpr (Bytes == 2) return (LONG)(LoadLe(p, 2) << 16);
    if constexpr (Bytes == 3) return (LONG)(((ULONG)p[0] << 8) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 24));
    if constexpr (Bytes == 4) return (LONG)LoadLe(p, 4);
}

// The high Bytes bytes of a working value (8-bit is offset binary).
template <ULONG Bytes>
inline void Narrow(UCHAR* p, LONG w) {
    ULONG u = (ULONG)w;
    if constexpr (Bytes == 1) p[0] = (UCHAR)((u >> 24) ^ 0x80u);
    if constexpr (Bytes == 2) StoreLe(p, u >> 16, 2);
    if constexpr (Bytes == 3) {
        p[0] = (UCHAR)(u >> 8);
        p[1] = (UCHAR)(u >> 16);
        p[2] = (UCHAR)(u >> 24);
    }
    if constexpr (Bytes == 4) StoreLe(p, u, 4);
}

// The same for a width known only at run time. 8-bit PCM is unsigned with 0x80 as silence,
// so flipping the top bit makes it two's complement; any width other than 1 to 3 is 4.
inline LONG ReadSample(const UCHAR* p, ULONG bytes) {
    switch (bytes) {
        case 1: return Widen<1>(p);
        case 2: return Widen<2>(p);
        case 3: return Widen<3>(p);
        default: return Widen<4>(p);
    }
}

// Keeps the high bits of the working value: truncation, never rounding or dither.
inline void WriteSample(UCHAR* p, ULONG bytes, LONG w) {
    switch (bytes) {
        case 1: Narrow<1>(p, w); break;
        case 2: Narrow<2>(p, w); break;
        case 3: Narrow<3>(p, w); break;
        default: Narrow<4>(p, w); break;
    }
}

}  // namespace working_sample
