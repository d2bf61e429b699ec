#include "ConstantTime.h"

bool constantTimeEqual(const void* expected, size_t expectedLength, const void* received,
                       size_t receivedLength) {
    const auto* r = static_cast<const unsigned char*>(received);
    const auto* against =
        expectedLength == receivedLength ? static_cast<const unsigned char*>(expected) : r;
    unsigned char difference = 0;
    for (size_t i = 0; i < receivedLength; ++i) {
        difference |= static_cast<unsigned char>(against[i] ^ r[i]);
        // Keeps the compiler from turning the loop into one that stops at a difference.
        __asm__ volatile("" : "+r"(difference));
    }
    return (difference | (expectedLength ^ receivedLength)) == 0;
}
