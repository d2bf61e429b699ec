// Comparing secrets (passwords, CHAP responses, authenticators) without a timing oracle.
#ifndef PLATFORM_CONSTANTTIME_H
#define PLATFORM_CONSTANTTIME_H

#include <cstddef>

// True when the received octets equal the expected ones. Every received octet is compared,
// with no exit on the first difference, so the time taken depends on receivedLength alone:
// when the lengths differ the received octets are compared with themselves and no octet of
// expected is read.
bool constantTimeEqual(const void* expected, size_t expectedLength, const void* received,
                       size_t receivedLength);

#endif
