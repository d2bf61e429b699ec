// The catalogue messages of the protocol folder, one set per file or stage that reports.
#ifndef PROTOCOL_PROTOCOLMESSAGES_H
#define PROTOCOL_PROTOCOLMESSAGES_H

#include "CatalogueMessage.h"

// Set 3: the clients file.
namespace msg::clients {
// Set 3, number 1: a message is named by its set and number together, so set 9 can reuse these
// words for its own NotOpened.
inline constexpr CatalogueMessage NotOpened{3, 1, "Could not open file :"};
// Numbers 2 to 9 report a field missing from a NAS entry, in the order the texts list them:
// frame_id, nas_id, nas_name, secret, the two flags, vendor id, last modified.
inline constexpr CatalogueMessage MissingFrameId{3, 2, "Bad NAS entry missing frame_id: "};
inline constexpr CatalogueMessage MissingNasId{3, 3, "Bad NAS entry missing nas_id: "};
inline constexpr CatalogueMessage MissingNasName{3, 4, "Bad NAS entry missing nas_name: "};
inline constexpr CatalogueMessage MissingSecret{3, 5, "Bad NAS entry missing secret: "};
inline constexpr CatalogueMessage MissingLocalNas{3, 6, "Bad NAS entry missing local_nas flag: "};
inline constexpr CatalogueMessage MissingRegNas{3, 7, "Bad NAS entry missing reg nas flag: "};
inline constexpr CatalogueMessage MissingVendorId{3, 8, "Bad NAS entry missing vendor id: "};
inline constexpr CatalogueMessage MissingLastModified{3, 9,
                                                      "Bad NAS entry missing last modified: "};
// Numbers 10 and 11 are for a field that is present but refused.
inline constexpr CatalogueMessage BadFrameId{3, 10, "Illegal NAS entry frame_id: "};
inline constexpr CatalogueMessage BadVendorId{3, 11, "Illegal NAS entry vendor id: "};
inline constexpr CatalogueMessage TooLong{3, 12, "NAS entry line too long: "};
inline constexpr CatalogueMessage Duplicate{3, 13, "Duplicate NAS entry dropped: "};
inline constexpr CatalogueMessage NotRead{3, 14, "Could not read file :"};
// Lists each message of set 3 in number order; the check below sees only what is listed here, so a
// new message has to be added to this array too.
inline constexpr CatalogueMessage all[] = {NotOpened,      MissingFrameId,  MissingNasId,
                                           MissingNasName, MissingSecret,   MissingLocalNas,
                                           MissingRegNas,  MissingVendorId, MissingLastModified,
                                           BadFrameId,     BadVendorId,     TooLong,
                                           Duplicate,      NotRead};
// Compile-time assertion: the build stops when distinctNumbers gives false for this set.
static_assert(distinctNumbers(all));
}  // namespace msg::clients

// Set 4: the dictionary file.
namespace msg::dictionary {
// Set 4 texts name the load function and, for the VENDOR, ATTRIBUTE and VALUE lines, the expected
// order of fields, so the log shows the format.
inline constexpr CatalogueMessage NotOpened{4, 1, "FileDictionary::load()?: Cannot open file :"};
inline constexpr CatalogueMessage UnknownEntry{
    4, 2, "FileDictionary::load(): Unknown FileDictionary entry: "};
inline constexpr CatalogueMessage VendorFormat{
    4, 3, "Error. The format should be VENDOR  VendorId VendorDescription: "};
inline constexpr CatalogueMessage VendorNotAppended{4, 4,
                                                    "Error occurred when appending a new vendor"};
inline constexpr CatalogueMessage AttrFormat{
    4, 5,
    "sscanf error. The correct format is ATTRIBUTE VendorId AttrName AttrCode AttrTypeString: "};
// The limit of 31 is written into the words themselves, so they have to follow any change to the
// limit on names.
inline constexpr CatalogueMessage AttrNameTooLong{
    4, 6, "The length of attribute name is longer than 31: "};
inline constexpr CatalogueMessage NoSuchVendor{4, 7, "Cannot find a vendor with id: "};
inline constexpr CatalogueMessage UnknownType{4, 8, "Unknown attrbute type: "};
inline constexpr CatalogueMessage AttrNotAppended{
    4, 9, "Error occured when appending new attribute to vendor: "};
inline constexpr CatalogueMessage ValueFormat{
    4, 10, "sccanf error. The correct format is VALUE VendorId AttrName EvalValue: "};
// Same words as AttrNameTooLong; only number 11 against 6 tells the two apart in the catalogue.
inline constexpr CatalogueMessage ValueNameTooLong{
    4, 11, "The length of attribute name is longer than 31: "};
inline constexpr CatalogueMessage ValueNotAppended{
    4, 12, "Error occured when appending enum value for attribute: "};
inline constexpr CatalogueMessage NoSuchAttr{4, 13,
                                             "Error occured. No attribute named is defined: "};
inline constexpr CatalogueMessage NotRead{4, 14, "FileDictionary::load(): Cannot read file: "};
inline constexpr CatalogueMessage all[] = {NotOpened,         UnknownEntry,     VendorFormat,
                                           VendorNotAppended, AttrFormat,       AttrNameTooLong,
                                           NoSuchVendor,      UnknownType,      AttrNotAppended,
                                           ValueFormat,       ValueNameTooLong, ValueNotAppended,
                                           NoSuchAttr,        NotRead};
static_assert(distinctNumbers(all));
}  // namespace msg::dictionary

// Set 5: decoding and encoding of a packet's attributes.
namespace msg::packet {
// Logged with its own text as the detail when an attribute in the top-level area cannot be read
// whole; decoding stops there and the packet is marked damaged.
inline constexpr CatalogueMessage AttrsDiscarded{5, 1,
                                                 "Bad packet ... some attributes are discarded"};
// An attribute the dictionary does not know is logged with its type and skipped; the attributes
// after it are still decoded.
inline constexpr CatalogueMessage UnknownAttr{
    5, 2, "Failed to find attribute in dictionary. Attribute: "};
// Raised when a value of a type other than string or unknown is not exactly 4 octets; the detail
// is type and size.
inline constexpr CatalogueMessage AttrSize{
    5, 3, "Attribute and size does not match its data type. Attribute/Size: "};
// Raised when the dictionary lookup of a stored value fails; only that attribute is dropped.
inline constexpr CatalogueMessage AttrValue{5, 4, "Attribute has invalid value. Attribute: "};
// Covers a Vendor-Specific container shorter than a vendor id, which is dropped whole, and a
// sub-attribute that runs past its container, after which the rest of the container is skipped.
inline constexpr CatalogueMessage VsaDiscarded{5, 5,
                                               "Bad packet ... some VS attributes are discarded"};
// Numbers 6 to 8 are the sub-attribute forms of 2 to 4; a failure drops only that sub-attribute,
// and its container is still kept.
inline constexpr CatalogueMessage UnknownSubAttr{
    5, 6, "Failed to find VSP attribute in dictionary. Attribute: "};
inline constexpr CatalogueMessage SubAttrSize{
    5, 7, "VSP attribute and size does not match its data type. Attribute/Size: "};
inline constexpr CatalogueMessage SubAttrValue{5, 8,
                                               "VSP attribute has invalid value. Attribute: "};
// Detail is the Length field, or 0 when the datagram is shorter than the header, then the octets
// received; nothing is decoded.
inline constexpr CatalogueMessage BadLength{5, 9,
                                            "Bad packet ... invalid length. Length/Received: "};
// Logged while encoding for each attribute or sub-attribute that would push Length past the limit;
// the formatted line gives the limit used, the smaller of the capacity and RAD_MAX_PACKET_LENGTH,
// and the detail is code and vendor.
inline constexpr CatalogueMessage AttrLeftOut{
    5, 10, "Attribute left out, the packet would exceed 4096 octets. Attribute/Vendor: "};
inline constexpr CatalogueMessage all[] = {AttrsDiscarded, UnknownAttr,  AttrSize,
                                           AttrValue,      VsaDiscarded, UnknownSubAttr,
                                           SubAttrSize,    SubAttrValue, BadLength,
                                           AttrLeftOut};
static_assert(distinctNumbers(all));
}  // namespace msg::packet

// Set 9: the proxy-list file.
namespace msg::proxylist {
// Set 9 follows set 3 in layout: open, missing fields, illegal fields, line length, duplicate,
// read.
inline constexpr CatalogueMessage NotOpened{9, 1, "Could not open file :"};
inline constexpr CatalogueMessage MissingRealm{9, 2, "Bad Proxy List entry missing realm: "};
inline constexpr CatalogueMessage MissingAddress{
    9, 3, "Bad Proxy List entry missing remote server IP address: "};
inline constexpr CatalogueMessage MissingAuthPort{
    9, 4, "Bad Proxy List entry missing remote server authentication port: "};
inline constexpr CatalogueMessage MissingAcctPort{
    9, 5, "Bad Proxy List entry missing remote server accounting port: "};
inline constexpr CatalogueMessage MissingSecret{
    9, 6, "Bad Proxy List entry missing remote server shared secret: "};
// Only the address and the two ports have an Illegal message; realm and secret have only a Missing
// one.
inline constexpr CatalogueMessage BadAddress{9, 7, "Illegal Proxy List remote server IP address: "};
inline constexpr CatalogueMessage BadAuthPort{
    9, 8, "Illegal Proxy List remote server authentication port: "};
inline constexpr CatalogueMessage BadAcctPort{9, 9,
                                              "Illegal Proxy List remote server accounting port: "};
inline constexpr CatalogueMessage TooLong{9, 10, "Proxy List entry line too long: "};
// Worded by realm, where set 3's Duplicate names the whole NAS entry.
inline constexpr CatalogueMessage Duplicate{9, 11, "Duplicate Proxy List realm dropped: "};
inline constexpr CatalogueMessage NotRead{9, 12, "Could not read file :"};
inline constexpr CatalogueMessage all[] = {NotOpened,       MissingRealm,    MissingAddress,
                                           MissingAuthPort, MissingAcctPort, MissingSecret,
                                           BadAddress,      BadAuthPort,     BadAcctPort,
                                           TooLong,         Duplicate,       NotRead};
static_assert(distinctNumbers(all));
}  // namespace msg::proxylist

#endif
