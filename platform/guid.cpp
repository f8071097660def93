// GUID comparison.
#include "platform/guid.h"

#include <cstring>

// Compares all 16 bytes at once, since the fields leave no padding.
bool IsEqualGUIDAligned(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
