// Message-Authenticator (attribute 80, RFC 2869 section 5.14, RFC 3579 section 3.2): HMAC-MD5
// keyed by the shared secret over the whole packet, its own value taken as 16 zero octets and
// the authenticator field as the exchange says: an Access-Request's own Request Authenticator,
// zeros for an Accounting-Request (its Request Authenticator is computed afterwards, over the
// signed packet), and for an answer the authenticator of the request it answers.
#ifndef PROTOCOL_MESSAGEAUTHENTICATOR_H
#define PROTOCOL_MESSAGEAUTHENTICATOR_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t RAD_MESSAGE_AUTHENTICATOR = 80;
constexpr uint32_t MESSAGE_AUTHENTICATOR_SIZE = 16;

// HMAC-MD5 (RFC 2104) of length octets at data under key, into 16 octets at out.
void hmac_md5(char* out, const char* key, size_t keyLength, const char* data, size_t length);

enum class MessageAuthenticatorCheck {
    Absent,     // the packet carries none
    Valid,      // one, with the right value
    Wrong,      // one, 16 octets, with a value the secret does not give
    BadLength,  // one whose value is not 16 octets
    Repeated,   // more than one
    Damaged,    // the last attribute, type 80, with a length octet that does not fit
};

// Checks the Message-Authenticator of the packet of length octets at packet (a datagram whose
// Length field has been checked). authenticator: the 16 octets the HMAC takes in place of the
// packet's authenticator field; null takes the field as it is. The value is compared without
// an early exit. Attributes are walked up to the first one whose length does not fit; when
// that one is of type 80, the packet carries a damaged one.
MessageAuthenticatorCheck checkMessageAuthenticator(const char* packet, uint32_t length,
                                                    const char* authenticator, const char* secret,
                                                    size_t secretLength);

// Writes the value of the packet's first Message-Authenticator (16 octets) from the packet as
// it stands, with authenticator (null: the field as it is). False when there is none.
bool signMessageAuthenticator(char* packet, uint32_t length, const char* authenticator,
                              const char* secret, size_t secretLength);

// What the check found, for the log and the trace ("wrong Message-Authenticator").
const char* messageAuthenticatorProblem(MessageAuthenticatorCheck check);

#endif
