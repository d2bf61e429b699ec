// Texts from the wire on their way into the database and onto the log.
//
// The database holds its text columns as UTF-8 (PostgreSQL refuses anything else, and other
// clients of a SQLite file expect it). A NAS may send any octets, so a text that is written
// into a row is made valid first: every octet that is not part of a well-formed UTF-8
// sequence stands for the Latin-1 character of the same value (0xE9 becomes "é", C3 A9), and
// a NUL octet, which PostgreSQL text cannot hold, becomes U+FFFD. Valid text is kept as it is,
// and no text gets more characters than it had octets, so it still fits its column.
#ifndef SUBSCRIBER_STOREDTEXT_H
#define SUBSCRIBER_STOREDTEXT_H

#include <cstddef>
#include <string_view>

#include "RWCString.h"

namespace storedtext {

// The length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when s does
// not start with one. Overlong forms, surrogates and values above U+10FFFF are not well formed.
size_t sequenceLength(std::string_view s);
// Well-formed UTF-8 throughout, without NUL.
bool isValid(std::string_view s);
// Whether text can be looked for in a database at all: a NUL octet cannot stand in a text
// column, and a driver may cut the parameter there and so find another subscriber.
bool isSearchable(std::string_view text);
// text made valid as described above; valid text comes back unchanged.
RWCString storable(const RWCString& text);
// The longest prefix of at most max octets that does not end inside a character: for valid
// UTF-8 a cut never splits a sequence; other text is cut at max.
size_t characterCut(std::string_view text, size_t max);
// Text for one log line: octets that are not printable ASCII, and the quote and the
// backslash, become \xHH, as the server's other log lines show names from the wire.
RWCString forLog(std::string_view text);

}  // namespace storedtext

#endif
