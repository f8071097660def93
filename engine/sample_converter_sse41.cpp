// SSE4.1 conversion kernels for the common pairs; they run only inside the caller's vector-state bracket.
#include "engine/sample_converter_kernels.h"

ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole) {
    UNREFERENCED_PARAMETER(k);
    UNREFERENCED_PARAMETER(bytesIn);
    UNREFERENCED_PARAMETER(bytesOut);
    UNREFERENCED_PARAMETER(whole);
    return nullptr;
}
