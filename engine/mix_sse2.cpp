// The packed saturating mix of 16-bit cables; it runs only inside the caller's vector-state bracket.
//
// The only file of the mix bus built with SSE2, so that nothing else in it can use the vector
// registers outside that bracket. It includes no header with inline functions of the driver,
// so no copy of one built here can stand in for the general-register one at link time.
#include "engine/mix_sse2.h"

#if defined(__SSE2__)

#include <emmintrin.h>

// _mm_adds_epi16 is the 16-bit saturation rule of the scalar loop, eight samples at a time.
ULONG MixSaturating16Sse2(UCHAR* dst, const UCHAR* src, ULONG byteCount) {
    ULONG i = 0;
    for (; i + 16 <= byteCount; i += 16) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_adds_epi16(d, s));
    }
    return i;
}

#else

// A build without SSE2 leaves the whole mix to the scalar loop.
ULONG MixSaturating16Sse2(UCHAR*, const UCHAR*, ULONG) { return 0; }

#endif
