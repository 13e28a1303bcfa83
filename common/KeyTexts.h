#pragma once
// Counter-key texts and GUID texts. Keys travel and are stored as short upper-case hexadecimal texts whose
// shape tells what they stand for:
//   IPv4 "C0.A8.01.0A", port "p-0050", protocol "06", MAC "00:1B:21:0A:0B:0C", IPv6 32 digits,
//   IPv4 with a number "0A.00.00.01_0000001F" or "0A.00.00.01_0050", AS "AS15169", /24 prefix "0A.01.02",
//   a plain number of 2 or 8 digits.
// GUIDs are written "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}" (registry form).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/Guid.h"

// ---- Key texts from values. The per-packet builders write digits from tables; their results fit the
// string's inline buffer, so they do not allocate.

std::string UInt32ToIP4Key(uint32_t hostOrderAddress);
std::string UInt32ToIP4String(uint32_t hostOrderAddress);  // "%u.%u.%u.%u"
std::string UInt16ToPortKey(uint16_t hostOrderPort);
// Throws std::invalid_argument for 256 and above.
std::string ProtocolToKey(unsigned protocol);
std::string MACToKey(const unsigned char* mac);
// The 11 characters of an IPv4 key and the 6 of a port key into out, without a NUL; return the end.
char* WriteIP4Key(char* out, uint32_t hostOrderAddress);
char* WritePortKey(char* out, uint16_t hostOrderPort);

// ---- Key texts from readable texts.

// A readable IPv4 or IPv6 address; throws std::invalid_argument "Not an IPv4 or IPv6 address".
std::string IPToKey(const std::string& address);
// What PortToKey makes of a text that does not begin with a number: alert scripts may name a port by a word,
// which is kept as its own key; where a port is expected (a command line), such a text is refused.
enum class PortWords { kKeep, kRefuse };
// A decimal port as "p-%04X" (blanks before it allowed with kKeep). Throws std::invalid_argument "invalid port number : "
// and the reason for a number outside 0 to 65535 ("out of range (0,65535)"), a number with text after it,
// and, with PortWords::kRefuse, a text that is no number; with kKeep such a text comes back unchanged.
std::string PortToKey(const std::string& port, PortWords words = PortWords::kKeep);
// A /24 network, "10.20.2" or an address in it ("10.20.2.3", "10.20.2.3/24"), to "%02X.%02X.%02X"; empty for any
// other text, a number above 255 or text after the address among them.
std::string IP3ToKeyPrefix(const std::string& prefix);

// The readable address of an address key: an 11-character IPv4 key in dotted decimal (an unreadable number
// is 0), a 32-digit IPv6 key in IPv6 text (throws std::invalid_argument "stoul" for a pair that is not
// hexadecimal); any other text comes back unchanged.
std::string KeyToReadableIP(const std::string& key);
// The first and the last address of "address" or "address/prefix" in readable form; two empty texts for a text
// that is no address, or whose prefix is outside 0-32 (IPv4) or 0-128 (IPv6). Throws std::invalid_argument
// "stoi" for an IPv6 prefix that is not a number.
std::pair<std::string, std::string> CIDRToRange(const std::string& cidr);

// ---- Binary values from key texts.

// The address with the four octets in memory in text order (network byte order); 0 unless the text has more
// than 10 characters and dots at positions 2 and 5.
uint32_t HexIP4KeyToUInt(const char* key);
// As HexIP4KeyToUInt, with no checks: the caller guarantees the form.
uint32_t HexIP4KeyToUIntTable(const unsigned char* key);
// The byte two hexadecimal digits (either case) spell.
uint8_t HexByteValue(const char* digits);
// Network byte order; 0 unless the text is exactly "p-" and four digits.
uint16_t PortKeyToUInt16(const char* key);
// As PortKeyToUInt16 for a text that merely begins with "p-" and four digits.
uint16_t PortKeyToUInt16Loose(const char* key);

// ---- Readable forms. Const and thread-safe once built.

class CKeyFormatRegex {
 public:
  CKeyFormatRegex();
  ~CKeyFormatRegex();
  CKeyFormatRegex(const CKeyFormatRegex&) = delete;
  CKeyFormatRegex& operator=(const CKeyFormatRegex&) = delete;

  // The readable text of a key by the first form it fits; a key of no form comes back unchanged.
  std::string ToReadable(const std::string& groupGuid, const std::string& key) const;
  // The key text of a readable text; a text of no form comes back unchanged (callers compare to tell).
  std::string FromReadable(const std::string& groupGuid, const std::string& text) const;

 private:
  struct Patterns;
  std::unique_ptr<const Patterns> m_patterns;
};

// ---- GUID texts.

// The registry form when size is above 38, else an empty text; returns buf.
const char* FormatIID(const IID& iid, char* buf, size_t size);
std::string GUIDToString(const IID& iid);
// Lenient: the registry layout with each field read by a base-16 conversion, which stops at the first
// character that is not a digit. False when a field has no leading digit.
bool TryParseGUIDString(const std::string& text, IID& out);
// TryParseGUIDString, throwing std::invalid_argument "Invalid GUID format: <text>" on false.
void ParseGUIDStringOrThrow(const std::string& text, IID& out);
// 122 random bits from libuuid.
IID NewRandomGUID();

namespace MiscUtils {

// Two upper-case digits per byte.
std::string Bin2HexString(const std::string& bytes);
// One byte per pair of digits (either case); not validated; an odd last digit is ignored.
std::string Hex2BinString(const std::string& text);

// The registry form cut to the buffer; returns buf.
char* FormatUUIDRegistry(const IID& iid, char* buf, size_t size);
// "<prefix>-%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.<extension>" cut to the buffer; returns buf.
char* FormatUUIDFilename(const IID& iid, const char* prefix, const char* extension, char* buf, size_t size);
// Strict: exactly the registry form with hexadecimal digits of either case. out may be partly written on false.
bool ParseGUIDString(const std::string& text, IID& out);
// Throws std::invalid_argument "Invalid guid format, expect {..}".
IID ParseGUIDString(const std::string& text);

}  // namespace MiscUtils
