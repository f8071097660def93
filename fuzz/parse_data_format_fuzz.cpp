// Fuzz target: ParseDataFormat on arbitrary client bytes, read only inside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ks.h"
#include "wave/wave_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The port hands the miniport a format of at least FormatSize bytes, aligned as a
    // KSDATAFORMAT is. Here the heap block is exactly as large as the input (malloc aligns to
    // at least 8), so AddressSanitizer sees any read beyond it. FormatSize is clamped to what
    // the block holds, since a format that claims more than its buffer never reaches the driver.
    if (size < 4) return 0;
    void* block = std::malloc(size);
    if (block == nullptr) return 0;
    if (reinterpret_cast<uintptr_t>(block) % 8 != 0) std::abort();
    std::memcpy(block, data, size);
    ULONG claimed;
    std::memcpy(&claimed, block, sizeof claimed);
    if (claimed > size) {
        claimed = (ULONG)size;
        std::memcpy(block, &claimed, sizeof claimed);
    }
    WAVEFORMATEXTENSIBLE out;
    std::memset(&out, 0xA5, sizeof out);
    NTSTATUS status = ParseDataFormat(static_cast<const KSDATAFORMAT*>(block), &out);
    if (status == STATUS_SUCCESS) {
        // Whatever the client sent, what comes out is canonical.
        if (out.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || out.Format.cbSize != 22) std::abort();
    } else if (status != STATUS_INVALID_PARAMETER) {
        std::abort();
    }
    std::free(block);
    return 0;
}
