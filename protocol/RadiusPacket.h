// One RADIUS datagram: the packet buffer laid out as the RADIUS header and attributes, with
// the decoded attribute list. A received datagram is wrapped (borrowed) and decoded; a packet
// to send owns a 65535-octet buffer in which its attributes are encoded.
#ifndef PROTOCOL_RADIUSPACKET_H
#define PROTOCOL_RADIUSPACKET_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "Dictionary.h"
#include "Packet.h"
#include "RadiusConstants.h"
#include "ValuePair.h"

// One-shot MD5 (RFC 1321) of length octets at data into the 16 octets at out.
void md5_calc(char* out, const char* data, size_t length);
void md5_calc(unsigned char* out, const unsigned char* data, size_t length);

class RadiusPacket : public Packet {
public:
    // data null: an owned buffer of getMaxPayloadSize() octets with Length 20. Otherwise the
    // buffer is data with capacity length (owned when owns is non-zero, released with
    // delete[]), the cursors placed after the header; nothing of the header is checked here.
    RadiusPacket(const char* data, uint32_t length, int owns, int unused = 0);
    RadiusPacket(const RadiusPacket&) = delete;
    RadiusPacket& operator=(const RadiusPacket&) = delete;
    ~RadiusPacket() override;

    uint32_t getMaxPayloadSize() const override { return 65535; }

    uint32_t getPacketLength() const final;
    uint32_t getTrailerSize() const override { return 0; }
    void setPacketLength(uint32_t n) override;
    void setTrailerSize(uint32_t) override {}
    void allocateMaxPayload() override;
    uint32_t getAttrTypeSize() const final { return 1; }
    uint32_t getAttrHeaderSize() const final { return getAttrTypeSize() + getAttrLengthSize(); }
    uint32_t getAttrLengthSize() const final { return 1; }
    uint32_t getMaxAttrLength() const final { return 255; }
    uint32_t getCodeOffset() const final { return 0; }
    uint32_t getCodeSize() const final { return 1; }
    uint32_t getHeaderSize() const final {
        return getCodeSize() + getIdentifierSize() + getLengthSize() + getAuthenticatorSize();
    }
    uint32_t getLengthOffset() const final { return getIdentifierOffset() + getIdentifierSize(); }
    uint32_t getLengthSize() const final { return 2; }
    // The layout is fixed: the codec reads and writes one octet of type and one of length.
    uint32_t getIdentifierOffset() const { return getCodeOffset() + getCodeSize(); }
    uint32_t getIdentifierSize() const { return 1; }
    uint32_t getAuthenticatorOffset() const { return getLengthOffset() + getLengthSize(); }
    uint32_t getAuthenticatorSize() const { return VECTOR_SIZE; }
    uint32_t getVendorIdSize() const { return 4; }

    // Header.
    uint32_t getCode() const;  // 0 when it cannot be read
    void setCode(uint32_t code);
    char getIdentifier() const;
    void setIdentifier(char id);
    char* getAuthenticator() const;           // the 16 octets inside the buffer (null if none)
    void setAuthenticator(const char* auth);  // copies 16 octets
    void clearAuthenticator();
    void setPacketHeader(uint32_t code, char identifier, const char* authenticator);
    int isReply() const;

    // RFC 2865 section 3: at least 20 octets, 20 <= Length <= 4096, Length <= octets held.
    int isValidDatagram() const;

    // Decodes the attributes after the header into attributes. Gives 0, with nothing
    // decoded, for a datagram that fails isValidDatagram; 1 otherwise (attributes that cannot
    // be decoded are reported on log and to the catalogue log and left out).
    int unpackAttributes(Dictionary& dictionary, std::ostream& log, uint32_t nasVendorId);
    // True when the last decode stopped at an attribute whose length did not fit the packet,
    // so the attributes after it were never seen.
    bool attributesDamaged() const { return damaged_; }
    // The value octets of the first attribute of type as the packet holds it, whether the
    // decode kept it or not (a value the dictionary does not name is left out there); the walk
    // stops at the first attribute whose length does not fit. Empty when there is none.
    std::optional<std::string_view> firstAttributeAsSent(uint32_t type) const;

    // Rewrites the attribute area from attributes and sets Length; Code, Identifier and
    // Authenticator stay. The packet never grows past 4096 octets nor past its buffer: an
    // attribute that does not fit is left out and reported (on log when given, always to the
    // catalogue log). Gives 1 when every attribute was written, 0 when one was left out.
    int packAttributes();
    int packAttributes(std::ostream& log);
    // Encodes one pair at the write cursor; 1 when something was written.
    int packAttribute(ValuePair* vp);

    // Authenticators and User-Password hiding (RFC 2865 sections 3 and 5.2, RFC 2866).
    void calcSignatureDigest(const char* secret, int secretLen, char* out) const;
    void calcVectorDigest(const char* secret, int secretLen, char* out) const;
    void calcNextDigest(const char* secret, int secretLen, const char* previous, char* out) const;
    // Whether an Accounting-Request's Request Authenticator is right under the secret (RFC
    // 2866): MD5 over the packet with 16 zero octets in its place, then the secret, compared
    // without an early exit. The packet is left as it is.
    bool accountingAuthenticatorValid(const char* secret, int secretLen) const;
    // Hides length (0 to 128) octets of plain into out (room for 128 octets); gives the
    // number of octets written (a multiple of 16), or 0 when length is out of range.
    int encryptPassword(const char* secret, int secretLen, char* out, int length,
                        const char* plain) const;
    // Unhides a hidden value of 16 to 128 octets, a multiple of 16, into out (room for
    // length + 1 octets) and ends it with a NUL; gives 0 and writes nothing for any other
    // length.
    int decryptPassword(const char* secret, int secretLen, const char* cipher, int length,
                        char* out) const;
    static void xorPassword(const char* digest, const char* in, char* out);

    // Message-Authenticator of a packet being built. putMessageAuthenticatorFirst takes out
    // any the attribute list holds and puts one in front, 16 zero octets until
    // signMessageAuthenticator fills it in the encoded packet: over the packet as it stands,
    // with authenticator (16 octets; null: the authenticator field as it is) in the place of
    // the authenticator field. Sign after packAttributes and before the Response or
    // Accounting-Request Authenticator is computed; 0 when the packet carries none.
    void putMessageAuthenticatorFirst();
    void dropMessageAuthenticators();
    int signMessageAuthenticator(const char* secret, int secretLen,
                                 const char* authenticator = nullptr);

    ValuePairList attributes;

private:
    bool damaged_ = false;
    int packAll(std::ostream* log);
    int readAttribute(uint32_t* type, uint32_t* dataLen, char* data, const char* end);
    int packValue(ValuePair* vp, uint32_t maxData);
};

std::ostream& operator<<(std::ostream& os, RadiusPacket& packet);

#endif
