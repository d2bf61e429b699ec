// Named constants of the RADIUS protocol shared by the protocol model and the server
// application: packet codes, attribute numbers, value types, enumerated values, vendor ids.
#ifndef PROTOCOL_RADIUSCONSTANTS_H
#define PROTOCOL_RADIUSCONSTANTS_H

#include <cstdint>

// Packet codes.
constexpr uint32_t RAD_AUTHENTICATION_REQUEST = 1;
// isReply counts only 2, 3 and 5 as replies. Codes 7 to 10 have no constant here.
constexpr uint32_t RAD_AUTHENTICATION_ACCEPT = 2;
constexpr uint32_t RAD_AUTHENTICATION_REJECT = 3;
constexpr uint32_t RAD_ACCOUNTING_REQUEST = 4;
constexpr uint32_t RAD_ACCOUNTING_RESPONSE = 5;
constexpr uint32_t RAD_ACCOUNTING_STATUS = 6;
// packettypes names this code, although codes 7 to 10 before it are unnamed there.
constexpr uint32_t RAD_ACCESS_CHALLENGE = 11;
constexpr uint32_t RAD_STATUS_SERVER = 12;
constexpr uint32_t RAD_STATUS_CLIENT = 13;

// Packet type names for printing, indexed by code 0 to 13.
constexpr int RAD_PACKET_TYPE_COUNT = 14;
// Indexed directly by packet code. Entries 0 and 6 to 10 read "Unknown-Type", and operator<<
// checks the code against RAD_PACKET_TYPE_COUNT before indexing.
extern const char* const packettypes[RAD_PACKET_TYPE_COUNT];

// Attribute numbers (RFC 2865, RFC 2866).
constexpr uint32_t RAD_USER_NAME = 1;
// ValuePair::log masks attributes 2, 3 and 60 of vendor 0, printing only their name and length.
constexpr uint32_t RAD_PASSWORD = 2;
constexpr uint32_t RAD_CHAP_PASSWORD = 3;
constexpr uint32_t RAD_NAS_IP_ADDRESS = 4;
constexpr uint32_t RAD_NAS_PORT = 5;
constexpr uint32_t RAD_USER_SERVICE_TYPE = 6;
constexpr uint32_t RAD_FRAMED_PROTOCOL = 7;
constexpr uint32_t RAD_FRAMED_ADDRESS = 8;
constexpr uint32_t RAD_FRAMED_NETMASK = 9;
constexpr uint32_t RAD_FRAMED_ROUTING = 10;
constexpr uint32_t RAD_FRAMED_FILTER_ID = 11;
constexpr uint32_t RAD_FRAMED_MTU = 12;
constexpr uint32_t RAD_FRAMED_COMPRESSION = 13;
constexpr uint32_t RAD_LOGIN_HOST = 14;
constexpr uint32_t RAD_LOGIN_SERVICE = 15;
constexpr uint32_t RAD_LOGIN_TCP_PORT = 16;
constexpr uint32_t RAD_OLD_PASSWORD = 17;
constexpr uint32_t RAD_PORT_MESSAGE = 18;
constexpr uint32_t RAD_DIALBACK_NO = 19;
constexpr uint32_t RAD_DIALBACK_NAME = 20;
constexpr uint32_t RAD_EXPIRATION = 21;
constexpr uint32_t RAD_FRAMED_ROUTE = 22;
constexpr uint32_t RAD_FRAMED_IPXNET = 23;
constexpr uint32_t RAD_STATE = 24;
constexpr uint32_t RAD_CLASS = 25;
// ValuePair::log follows this attribute's name with "(vendor-N)" taken from nasVendorId. findVSVP
// looks up sub-attributes inside container pairs.
constexpr uint32_t RAD_VENDOR_SPECIFIC = 26;
constexpr uint32_t RAD_SESSION_TIMEOUT = 27;
constexpr uint32_t RAD_IDLE_TIMEOUT = 28;
constexpr uint32_t RAD_TERMINATION_ACTION = 29;
constexpr uint32_t RAD_CALLED_STATION_ID = 30;
constexpr uint32_t RAD_CALLING_STATION_ID = 31;
constexpr uint32_t RAD_NAS_ID = 32;
constexpr uint32_t RAD_PROXY_STATE = 33;
constexpr uint32_t RAD_LOGIN_LAT_SERVICE = 34;
constexpr uint32_t RAD_LOGIN_LAT_NODE = 35;
constexpr uint32_t RAD_LOGIN_LAT_GROUP = 36;
constexpr uint32_t RAD_FRAMED_APPLETALK_LINK = 37;
constexpr uint32_t RAD_FRAMED_APPLETALK_NETWORK = 38;
constexpr uint32_t RAD_FRAMED_APPLETALK_ZONE = 39;
constexpr uint32_t RAD_ACCT_STATUS_TYPE = 40;
constexpr uint32_t RAD_ACCT_DELAY_TIME = 41;
constexpr uint32_t RAD_ACCT_INPUT_OCTETS = 42;
constexpr uint32_t RAD_ACCT_OUTPUT_OCTETS = 43;
constexpr uint32_t RAD_ACCT_SESSION_ID = 44;
constexpr uint32_t RAD_ACCT_AUTHENTIC = 45;
constexpr uint32_t RAD_ACCT_SESSION_TIME = 46;
constexpr uint32_t RAD_ACCT_INPUT_PACKETS = 47;
constexpr uint32_t RAD_ACCT_OUTPUT_PACKETS = 48;
constexpr uint32_t RAD_ACCT_TERMINATION_CAUSE = 49;
// Numbers 50 to 59 have no constant here.
constexpr uint32_t RAD_CHAP_CHALLENGE = 60;
constexpr uint32_t RAD_NAS_PORT_TYPE = 61;
constexpr uint32_t RAD_PORT_LIMIT = 62;
constexpr uint32_t RAD_LOGIN_LAT_LIMIT = 63;

// Value types of the dictionary.
constexpr int32_t RAD_TYPE_UNKNOWN = -1;
// ValuePair::operator== compares strValue for this type and intValue for the four types after it.
// A pair of RAD_TYPE_UNKNOWN never compares equal, not even to itself.
constexpr int32_t RAD_TYPE_STRING = 0;
constexpr int32_t RAD_TYPE_INTEGER = 1;
constexpr int32_t RAD_TYPE_IPADDR = 2;
constexpr int32_t RAD_TYPE_DATE = 3;
constexpr int32_t RAD_TYPE_ENUM = 4;

// Service-Type (6).
constexpr uint32_t RAD_LOGIN_USER = 1;
constexpr uint32_t RAD_FRAMED_USER = 2;
constexpr uint32_t RAD_DIALBACK_LOGIN_USER = 3;
constexpr uint32_t RAD_DIALBACK_FRAMED_USER = 4;
constexpr uint32_t RAD_OUTBOUND_USER = 5;
constexpr uint32_t RAD_ADMINISTRATIVE_USER = 6;
constexpr uint32_t RAD_SHELL_USER = 7;
constexpr uint32_t RAD_AUTHENTICATE_ONLY = 8;
constexpr uint32_t RAD_POP_USER = 129;

// Framed-Protocol (7).
constexpr uint32_t RAD_PPP = 1;
constexpr uint32_t RAD_SLIP = 2;

// Framed-Routing (10).
constexpr uint32_t RAD_NONE = 0;
// Value constants repeat across attributes, so only the attribute number gives one its meaning.
// For example, 1 is RAD_BROADCAST under Framed-Routing (10) and RAD_PPP under Framed-Protocol (7).
constexpr uint32_t RAD_BROADCAST = 1;
constexpr uint32_t RAD_LISTEN = 2;
constexpr uint32_t RAD_BROADCAST_LISTEN = 3;

// Framed-Compression (13).
constexpr uint32_t RAD_VAN_JACOBSEN_TCP_IP = 1;
constexpr uint32_t RAD_IPX_COMPRESSION = 2;

// Login-Service (15).
constexpr uint32_t RAD_TELNET = 0;
constexpr uint32_t RAD_RLOGIN = 1;
constexpr uint32_t RAD_TCP_CLEAR = 2;
constexpr uint32_t RAD_PORTMASTER = 3;
constexpr uint32_t RAD_LAT = 4;

// Termination-Action (29).
constexpr uint32_t RAD_AUTH_RADIUS = 1;
constexpr uint32_t RAD_AUTH_LOCAL = 2;

// Acct-Status-Type (40).
constexpr uint32_t RAD_STATUS_START = 1;
constexpr uint32_t RAD_STATUS_STOP = 2;
constexpr uint32_t RAD_STATUS_ON = 7;
constexpr uint32_t RAD_STATUS_OFF = 8;

// Acct-Authentic (45).
constexpr uint32_t RAD_RADIUS = 1;
constexpr uint32_t RAD_LOCAL = 2;
constexpr uint32_t RAD_REMOTE = 3;

// Acct-Terminate-Cause (49).
constexpr uint32_t RAD_USER_REQUEST_CAUSE = 1;
constexpr uint32_t RAD_LOST_CARRIER_CAUSE = 2;
constexpr uint32_t RAD_LOST_SERVICE_CAUSE = 3;
constexpr uint32_t RAD_IDLE_TIMEOUT_CAUSE = 4;
constexpr uint32_t RAD_SESSION_TIME_CAUSE = 5;
constexpr uint32_t RAD_ADMIN_RESET_CAUSE = 6;
constexpr uint32_t RAD_ADMIN_REBOOT_CAUSE = 7;
constexpr uint32_t RAD_PORT_ERROR_CAUSE = 8;
constexpr uint32_t RAD_NAS_ERROR_CAUSE = 9;
constexpr uint32_t RAD_NAS_REQUEST_CAUSE = 10;
constexpr uint32_t RAD_NAS_REBOOT_CAUSE = 11;
constexpr uint32_t RAD_IPCP_FAILURE_CAUSE = 129;
constexpr uint32_t RAD_SESSION_COLLISION_CAUSE = 130;

// NAS-Port-Type (61).
constexpr uint32_t RAD_NAS_PORT_TYPE_ASYNC = 0;
constexpr uint32_t RAD_NAS_PORT_TYPE_SYNC = 1;
constexpr uint32_t RAD_NAS_PORT_TYPE_ISDN_SYNC = 2;
constexpr uint32_t RAD_NAS_PORT_TYPE_ISDN_ASYNC_V120 = 3;
constexpr uint32_t RAD_NAS_PORT_TYPE_ISDN_ASYNC_V110 = 4;
constexpr uint32_t RAD_NAS_PORT_TYPE_VIRTUAL = 5;

// Vendor ids (SMI enterprise numbers); 0 holds the standard attributes.
constexpr uint32_t GENERIC_VENDOR_ID = 0;
// A ValuePair matches only when both its code and its vendorId match, so the same code under two
// vendor ids names two different attributes.
constexpr uint32_t USR_VENDOR_ID = 429;
constexpr uint32_t ASCEND_VENDOR_ID = 529;
constexpr uint32_t REDBACK_VENDOR_ID = 2352;
constexpr uint32_t ZELMORA_VENDOR_ID = 17402;

// Vendor sub-attribute numbers inside Vendor-Specific.
constexpr uint32_t RAD_KLT_INFO = 1;
// This number equals RAD_PASSWORD. Because isSecretValue also requires vendorId 0, a sub-attribute
// numbered 2 under a vendor id is logged in full.
constexpr uint32_t RAD_KLT_SPEED = 2;
constexpr uint32_t RAD_ZELMORA_USER_ID = 3;
constexpr uint32_t RAD_ZELMORA_SAMPLE_CODE = 4;
constexpr uint32_t RAD_ZELMORA_REALM_ID = 5;
// This number equals RAD_SESSION_TIMEOUT (27); only the vendor id tells the two apart.
constexpr uint32_t RAD_REDBACK_PPPOE_HURL = 27;  // of REDBACK_VENDOR_ID

// Sizes.
constexpr uint32_t VECTOR_SIZE = 16;         // authenticator
// A hidden password is written in whole blocks of this size, so encryptPassword turns 20 octets of
// plain text into 32 octets.
constexpr uint32_t AUTH_PASS_LEN = 16;       // one block of a hidden password
// Eight blocks of 16. decryptPassword accepts only 16, 32 and so on up to this length.
constexpr uint32_t AUTH_MAX_PASS_LEN = 128;  // RFC 2865 5.2: a hidden password is at most 128
constexpr uint32_t CHAP_VALUE_LENGTH = 16;
// 255, the largest attribute length (getMaxAttrLength), minus the two octets of type and length.
constexpr uint32_t AUTH_STRING_LEN = 253;
constexpr uint32_t MAX_ATTRIBUTE_SIZE = 256;
// Equals RadiusPacket::getHeaderSize (1 + 1 + 2 + 16). The constructor places the cursors here, or
// at the buffer's length when the buffer is shorter.
constexpr uint32_t RAD_HEADER_LENGTH = 20;
// isValidDatagram rejects a Length above this value, and packAttributes keeps the packet within
// it, although a packet built for sending owns a 65535-octet buffer.
constexpr uint32_t RAD_MAX_PACKET_LENGTH = 4096;  // RFC 2865 section 3
constexpr uint32_t RAD_MAX_VSA_DATA = 247;        // 255 - 2 - 4 (Vendor-Id) - 2

// Collectable class id of ValuePair.
constexpr uint16_t CLASS_VALUEPAIR = 2060;

// Default file names, relative to the raddb directory.
constexpr const char* RAD_DEFAULT_DICTIONARY = "dictionary";

#endif
