// Reading a fuzz input front to back: a byte or a little-endian word at a time, zeros once it
// runs out, so that every input, however short, is a whole request.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= (uint32_t)Byte() << (8 * i);
        return w;
    }
};
