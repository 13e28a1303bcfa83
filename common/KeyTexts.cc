/*
 * Converts addresses, ports, protocols and GUIDs to and from their texts. Two byte orders meet
 * here: the key builders take host order, while the readers of binary values return the octets in
 * memory in text order, so the result of one does not fit the other without a swap. Several
 * conversions back to binary come in a checked and a looser form, which differ in what they demand
 * of the text. CKeyFormatRegex covers the forms together: it tries them in a fixed order, and the
 * group GUID settles what a bare number means.
 */
#include "common/KeyTexts.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/HexDigits.h"
#include "common/OptionNumbers.h"

using veltor::hex::Byte;
using veltor::hex::WriteByte;

// ---- Key texts from values

char* WriteIP4Key(char* out, uint32_t a) {
  // The highest octet goes first, so 0xC0A8010A becomes "C0.A8.01.0A".
  out = WriteByte(out, static_cast<uint8_t>(a >> 24));
  *out++ = '.';
  out = WriteByte(out, static_cast<uint8_t>(a >> 16));
  *out++ = '.';
  out = WriteByte(out, static_cast<uint8_t>(a >> 8));
  *out++ = '.';
  return WriteByte(out, static_cast<uint8_t>(a));
}

char* WritePortKey(char* out, uint16_t port) {
  *out++ = 'p';
  *out++ = '-';
  // High byte first: port 443 is 0x01BB and becomes "p-01BB".
  out = WriteByte(out, static_cast<uint8_t>(port >> 8));
  return WriteByte(out, static_cast<uint8_t>(port));
}

std::string UInt32ToIP4Key(uint32_t address) {
  // Four pairs and three dots. The length is passed on explicitly because WriteIP4Key writes no
  // NUL.
  char buf[11];
  WriteIP4Key(buf, address);
  return std::string(buf, sizeof buf);
}

std::string UInt32ToIP4String(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

std::string UInt16ToPortKey(uint16_t port) {
  char buf[6];
  WritePortKey(buf, port);
  return std::string(buf, sizeof buf);
}

std::string ProtocolToKey(unsigned protocol) {
  // Without this check the cast below would wrap, and 256 would become "00".
  if (protocol > 255) throw std::invalid_argument("invalid protocol: out of range (0,255)");
  char buf[2];
  WriteByte(buf, static_cast<uint8_t>(protocol));
  return std::string(buf, sizeof buf);
}

std::string MACToKey(const unsigned char* mac) {
  char buf[17];
  char* p = buf;
  for (int i = 0; i < 6; ++i) {
    // A colon before each byte but the first makes 12 digits and 5 colons, which fill the 17
    // characters exactly.
    if (i > 0) *p++ = ':';
    p = WriteByte(p, mac[i]);
  }
  return std::string(buf, sizeof buf);
}

// ---- Key texts from readable texts

std::string IPToKey(const std::string& address) {
  // A colon decides the family, as IPv6 text has one and IPv4 text has none. A text that its
  // family's parser refuses reaches the throw at the end.
  if (address.find(':') == std::string::npos) {
    struct in_addr a;
    // inet_pton leaves network order, while UInt32ToIP4Key shifts a host-order value.
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return UInt32ToIP4Key(ntohl(a.s_addr));
  } else {
    unsigned char a6[16];
    if (inet_pton(AF_INET6, address.c_str(), a6) == 1)
      return MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(a6), sizeof a6));
  }
  throw std::invalid_argument("Not an IPv4 or IPv6 address");
}

std::string PortToKey(const std::string& port, PortWords words) {
  // Blanks are cut from this view alone, so a word handed back unchanged keeps its leading blanks.
  std::string_view text = port;
  // Blanks before the number were always read past for scripts; a command line gets the number alone.
  while (words == PortWords::kKeep && !text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  // Index of the first digit, past a sign. "-5" thus counts as a number and is refused for its
  // range, while "-x" is a word that kKeep returns as it is.
  const size_t digit = !text.empty() && (text.front() == '-' || text.front() == '+') ? 1 : 0;
  const bool number = text.size() > digit && std::isdigit(static_cast<unsigned char>(text[digit]));
  if (!number && words == PortWords::kKeep) return port;
  long long value = 0;
  std::string why = veltor::utils::options::ParseWholeNumber(text, 0, 65535, value);
  if (!why.empty()) {
    // A whole number of any size outside the range is said as the range; anything else as the parser words it.
    const bool whole = number && text.find_first_not_of("0123456789", digit) == std::string_view::npos;
    // "70000" and "-1" get the range text; "80x" and a number with a plus sign keep the parser's
    // wording.
    if (whole && text.front() != '+') why = "out of range (0,65535)";
    throw std::invalid_argument("invalid port number : " + why);
  }
  return UInt16ToPortKey(static_cast<uint16_t>(value));
}

std::string IP3ToKeyPrefix(const std::string& prefix) {
  // "10.20.2", or an address of that network with or without its length ("10.20.2.3", "10.20.2.3/24").
  static const RE2 kNetwork(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\.\d{1,3}(?:/\d{1,2})?)?)");
  int a = 0, b = 0, c = 0;
  // At most three digits per number keep the conversion to int from overflowing; 256 to 999 are
  // refused here. "10.20.2" becomes "0A.14.02".
  if (!RE2::FullMatch(prefix, kNetwork, &a, &b, &c) || a > 255 || b > 255 || c > 255) return std::string();
  char buf[16];
  snprintf(buf, sizeof buf, "%02X.%02X.%02X", a, b, c);
  return buf;
}

std::string KeyToReadableIP(const std::string& key) {
  if (key.size() == 11) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Reading stops at the first pair that does not fit, which leaves that number and those after
    // it at 0: "0A.zz.00.01" reads as 10.0.0.0.
    sscanf(key.c_str(), "%02X.%02X.%02X.%02X", &a, &b, &c, &d);
    char buf[20];
    // sscanf accepts a sign, so the pair "-1" yields 0xFFFFFFFF; the mask brings each number back
    // to 0 to 255, which also keeps the text within the buffer.
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF);
    return buf;
  }
  if (key.size() == 32) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
      const std::string pair = key.substr(2 * i, 2);
      size_t used = 0;
      const unsigned long v = std::stoul(pair, &used, 16);
      // stoul itself throws when the pair starts with no digit; a pair such as "1G" converts one
      // character and is caught here, with the same exception type.
      if (used != 2) throw std::invalid_argument("stoul");
      bytes[i] = static_cast<unsigned char>(v);
    }
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) return key;
    return buf;
  }
  return key;
}

std::pair<std::string, std::string> CIDRToRange(const std::string& cidr) {
  if (cidr.find(':') == std::string::npos) {
    // A lone address is a range of one, so both ends come out equal.
    const std::string text = cidr.find('/') == std::string::npos ? cidr + "/32" : cidr;
    int a = 0, b = 0, c = 0, d = 0, len = 0;
    char tail = 0;
    if (sscanf(text.c_str(), "%d.%d.%d.%d/%d%c", &a, &b, &c, &d, &len, &tail) != 5) return {};
    for (int v : {a, b, c, d})
      if (v < 0 || v > 255) return {};
    if (len < 0 || len > 32) return {};
    const uint32_t address = (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
    const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    return {UInt32ToIP4String(address & mask), UInt32ToIP4String(address | ~mask)};
  }
  const std::string text = cidr.find('/') == std::string::npos ? cidr + "/128" : cidr;
  const size_t slash = text.find('/');
  // This runs before the address is checked, so a prefix that is no number throws even behind a
  // bad address.
  const int len = std::stoi(text.substr(slash + 1));
  in6_addr address{};
  if (inet_pton(AF_INET6, text.substr(0, slash).c_str(), &address) != 1 || len < 0 || len > 128) return {};
  in6_addr first = address, last = address;
  // The bits behind the prefix are cleared in the first address and set in the last, counting from
  // the top bit of byte 0. For 2001:db8::5/126 the bits 126 and 127 change, giving 2001:db8::4 to
  // 2001:db8::7; for /128 the loop does not run.
  for (int bit = len; bit < 128; ++bit) {
    const unsigned char m = static_cast<unsigned char>(0x80 >> (bit % 8));
    first.s6_addr[bit / 8] &= static_cast<unsigned char>(~m);
    last.s6_addr[bit / 8] |= m;
  }
  char f[INET6_ADDRSTRLEN], l[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &first, f, sizeof f);
  inet_ntop(AF_INET6, &last, l, sizeof l);
  return {f, l};
}

// ---- Binary values from key texts

namespace {

// Copying bytes instead of shifting keeps text order in memory on any machine. On a little-endian
// one "C0.A8.01.0A" therefore reads as 0x0A01A8C0, the same as a network-order address there.
uint32_t OctetsInMemory(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

uint16_t PortBytesInMemory(const char* digits) {
  const uint8_t bytes[2] = {Byte(digits), Byte(digits + 2)};
  uint16_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

bool FourDigits(const char* p) {
  for (int i = 0; i < 4; ++i)
    if (!veltor::hex::IsDigit(p[i])) return false;  // stops at a NUL, so never reads past the text
  return true;
}

}  // namespace

uint32_t HexIP4KeyToUInt(const char* key) {
  if (key == nullptr || strnlen(key, 11) <= 10 || key[2] != '.' || key[5] != '.') return 0;
  return OctetsInMemory(Byte(key), Byte(key + 3), Byte(key + 6), Byte(key + 9));
}

// Reads up to index 10 without looking for a NUL, so the caller must supply at least 11
// characters.
uint32_t HexIP4KeyToUIntTable(const unsigned char* key) {
  const char* k = reinterpret_cast<const char*>(key);
  return OctetsInMemory(Byte(k), Byte(k + 3), Byte(k + 6), Byte(k + 9));
}

uint8_t HexByteValue(const char* digits) { return Byte(digits); }

uint16_t PortKeyToUInt16(const char* key) {
  // The bound of 7 is enough to tell six characters from more without scanning a long text.
  if (key == nullptr || strnlen(key, 7) != 6 || key[0] != 'p' || key[1] != '-') return 0;
  return PortBytesInMemory(key + 2);
}

uint16_t PortKeyToUInt16Loose(const char* key) {
  // The tests run left to right and stop at the first mismatch, so a short text is not read beyond
  // its NUL.
  if (key == nullptr || key[0] != 'p' || key[1] != '-' || !FourDigits(key + 2)) return 0;
  return PortBytesInMemory(key + 2);
}

// ---- Readable forms

namespace {

// Compared as plain text, so callers must pass the braces and upper-case letters exactly as here.
const char kGroupNotNumbers[] = "{00990011-44BD-4C55-891A-77823D59161B}";
const char kGroupPorts[] = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
const char kGroupEightDigits[] = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";
const char kGroupProtocols[] = "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}";

std::string Printf(const char* format, auto... args) {
  char buf[256];
  snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// strtoul gives the largest unsigned long for a number too big for it, and 0 for a text without
// digits.
unsigned long Decimal(const std::string& digits) { return strtoul(digits.c_str(), nullptr, 10); }

}  // namespace

// Compiled once per CKeyFormatRegex and then only read; RE2 objects can be matched from several
// threads at once.
struct CKeyFormatRegex::Patterns {
  // Key forms, each matched against the whole text.
  RE2 ip4{"^([[:xdigit:]]{2}\\.){3}[[:xdigit:]]{2}$"};
  RE2 port{"^p-[[:xdigit:]]{4}$"};
  // With FullMatch either alternative must cover the whole text, so this takes exactly 2 or
  // exactly 8 digits.
  RE2 number{"^[[:xdigit:]]{2}|[[:xdigit:]]{8}$"};
  RE2 ip4Num32{"^([[:xdigit:]]{2}\\.){3}[[:xdigit:]]{2}_[[:xdigit:]]{8}$"};
  RE2 ip4Num16{"^([[:xdigit:]]{2}\\.){3}[[:xdigit:]]{2}_[[:xdigit:]]{4}$"};
  RE2 as{"^AS[[:digit:]]*$"};
  RE2 ip6{"^[[:xdigit:]]{32}$"};
  // Readable forms.
  RE2 dottedIp4{
      "^(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$"};
  RE2 readablePort{"^(Port-)?[[:digit:]]{1,5}$"};
  RE2 digits{"(^\\d+$)"};
  // Unanchored, as is the next one: both are used with PartialMatch, which searches inside the
  // text.
  RE2 dottedIp4Num{"(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)_(\\d+)"};
  RE2 ip6Chars{"[:0-9a-fA-F]+"};
};

CKeyFormatRegex::CKeyFormatRegex() : m_patterns(std::make_unique<const Patterns>()) {}
// Defined here because destroying the unique_ptr needs the complete Patterns type, which the
// header only declares.
CKeyFormatRegex::~CKeyFormatRegex() = default;

std::string CKeyFormatRegex::ToReadable(const std::string& group, const std::string& key) const {
  const Patterns& p = *m_patterns;
  const char* k = key.c_str();
  if (RE2::FullMatch(key, p.ip4)) return Printf("%d.%d.%d.%d", Byte(k), Byte(k + 3), Byte(k + 6), Byte(k + 9));
  // "p-0050" gives 0x00 << 8 | 0x50, which is 80.
  if (RE2::FullMatch(key, p.port)) return Printf("%d", Byte(k + 2) << 8 | Byte(k + 4));
  // Outside the excluded group "0000001F" becomes "31"; inside it the digits come back as they
  // are.
  if (group != kGroupNotNumbers && RE2::FullMatch(key, p.number)) return Printf("%ld", strtol(k, nullptr, 16));
  if (RE2::FullMatch(key, p.ip4Num32) || RE2::FullMatch(key, p.ip4Num16)) {
    // The number is unsigned: eight digits above 7FFFFFFF must not print negative.
    return Printf("%d.%d.%d.%d_%lu", Byte(k), Byte(k + 3), Byte(k + 6), Byte(k + 9), strtoul(k + 12, nullptr, 16));
  }
  if (RE2::FullMatch(key, p.as)) return Printf("%llu", strtoull(k + 2, nullptr, 10));
  if (RE2::FullMatch(key, p.ip6)) {
    unsigned char a6[16];
    for (int i = 0; i < 16; ++i) a6[i] = Byte(k + 2 * i);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, a6, buf, sizeof buf) != nullptr) return buf;
  }
  return key;
}

std::string CKeyFormatRegex::FromReadable(const std::string& group, const std::string& text) const {
  const Patterns& p = *m_patterns;
  // A dotted address is recognised in any group. A bare number is not, since "80" could be a port,
  // a protocol or an eight-digit value, so the steps below ask the group first.
  if (RE2::FullMatch(text, p.dottedIp4)) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return Printf("%02X.%02X.%02X.%02X", a, b, c, d);
  }
  if (group == kGroupPorts && RE2::FullMatch(text, p.readablePort)) {
    const unsigned long port = Decimal(text[0] == 'P' ? text.substr(5) : text);
    // "Port-443" becomes "p-01BB". The pattern admits five digits, so 65536 to 99999 get here and
    // come back unchanged.
    return port <= 65535 ? Printf("p-%04lX", port) : text;
  }
  if (group == kGroupEightDigits && text.size() <= 9) {
    // Eight characters with a leading 0 are taken for a finished key, so "0000001F" stays, and so
    // does "00000031", while "31" becomes "0000001F". Nine decimal digits, the most that get this
    // far, end at 3B9AC9FF and fit eight digits.
    if (text.size() == 8 && text[0] == '0') return text;
    if (RE2::FullMatch(text, p.digits)) return Printf("%08lX", Decimal(text));
    return text;
  }
  // "17" becomes "11".
  if (group == kGroupProtocols && RE2::FullMatch(text, p.digits)) return Printf("%02lX", Decimal(text));
  std::string n[5];
  if (RE2::PartialMatch(text, p.dottedIp4Num, &n[0], &n[1], &n[2], &n[3], &n[4])) {
    return Printf("%02lX.%02lX.%02lX.%02lX_%08lX", Decimal(n[0]), Decimal(n[1]), Decimal(n[2]), Decimal(n[3]),
                  Decimal(n[4]));
  }
  unsigned char a6[16];
  // The pattern merely rules out texts without a fitting character; inet_pton judges the whole
  // text.
  if (RE2::PartialMatch(text, p.ip6Chars) && inet_pton(AF_INET6, text.c_str(), a6) == 1)
    return MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(a6), sizeof a6));
  return text;
}

// ---- GUID texts

namespace {

const char kRegistryFormat[] = "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}";

// The length is tested first, which makes the fixed positions here and the field offsets read by
// the GUID parsers valid.
bool RegistryPunctuation(const std::string& t) {
  return t.size() == 38 && t[0] == '{' && t[37] == '}' && t[9] == '-' && t[14] == '-' && t[19] == '-' &&
         t[24] == '-';
}

// Offsets of the eight Data4 bytes in the registry form.
constexpr int kData4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};

// Writes `out` only when every digit is good. A field has at most 8 digits, so the value fits 32
// bits.
bool StrictHex(const std::string& t, int at, int count, uint32_t& out) {
  uint32_t v = 0;
  for (int i = at; i < at + count; ++i) {
    if (!veltor::hex::IsDigit(t[i])) return false;
    v = v << 4 | veltor::hex::Value(t[i]);
  }
  out = v;
  return true;
}

// strtoul over the field alone: leading digits count, a field without one is refused.
bool LenientHex(const std::string& t, int at, int count, unsigned long& out) {
  // The zeroed ninth byte ends even an 8-digit field, so strtoul cannot run on into the next one.
  char field[9] = {};
  memcpy(field, t.data() + at, count);
  char* end = nullptr;
  out = strtoul(field, &end, 16);
  return end != field;
}

}  // namespace

const char* FormatIID(const IID& iid, char* buf, size_t size) {
  // The form takes 38 characters and a NUL. With size 0 there is no room even for the NUL, so a
  // constant empty text is returned in place of buf.
  if (size > 38) return MiscUtils::FormatUUIDRegistry(iid, buf, size);
  if (size > 0) buf[0] = '\0';
  return size > 0 ? buf : "";
}

std::string GUIDToString(const IID& iid) {
  char buf[39];
  MiscUtils::FormatUUIDRegistry(iid, buf, sizeof buf);
  return buf;
}

bool TryParseGUIDString(const std::string& text, IID& out) {
  if (!RegistryPunctuation(text)) return false;
  unsigned long d1, d2, d3, b[8];
  // Fields are read into locals first, so a refused text leaves `out` unchanged, unlike in
  // MiscUtils::ParseGUIDString. A second field of "12x4" is accepted as 0x0012.
  if (!LenientHex(text, 1, 8, d1) || !LenientHex(text, 10, 4, d2) || !LenientHex(text, 15, 4, d3)) return false;
  for (int i = 0; i < 8; ++i)
    if (!LenientHex(text, kData4At[i], 2, b[i])) return false;
  out.Data1 = static_cast<uint32_t>(d1);
  out.Data2 = static_cast<uint16_t>(d2);
  out.Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

void ParseGUIDStringOrThrow(const std::string& text, IID& out) {
  if (!TryParseGUIDString(text, out)) throw std::invalid_argument("Invalid GUID format: " + text);
}

IID NewRandomGUID() {
  uuid_t u;
  uuid_generate_random(u);
  IID iid;
  static_assert(sizeof u == sizeof iid);
  // The bytes are taken over in their order with no swap of fields, which needs both types to have
  // the same size.
  memcpy(&iid, u, sizeof iid);
  return iid;
}

namespace MiscUtils {

std::string Bin2HexString(const std::string& bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  // The unsigned loop variable keeps bytes above 7F from turning negative; the output is sized
  // beforehand, so WriteByte fills it in place.
  for (unsigned char c : bytes) p = WriteByte(p, c);
  return out;
}

std::string Hex2BinString(const std::string& text) {
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(Byte(text.data() + 2 * i));
  return out;
}

char* FormatUUIDRegistry(const IID& g, char* buf, size_t size) {
  if (size == 0) return buf;
  snprintf(buf, size, kRegistryFormat, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

char* FormatUUIDFilename(const IID& g, const char* prefix, const char* extension, char* buf, size_t size) {
  if (size == 0) return buf;
  // A null prefix or extension counts as empty, but its "-" or "." is still written.
  snprintf(buf, size, "%s-%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.%s", prefix ? prefix : "", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7], extension ? extension : "");
  return buf;
}

bool ParseGUIDString(const std::string& text, IID& out) {
  if (!RegistryPunctuation(text)) return false;
  uint32_t v = 0;
  if (!StrictHex(text, 1, 8, v)) return false;
  // Each field is stored as soon as it is read, so a bad digit later on leaves the earlier fields
  // changed.
  out.Data1 = v;
  if (!StrictHex(text, 10, 4, v)) return false;
  out.Data2 = static_cast<uint16_t>(v);
  if (!StrictHex(text, 15, 4, v)) return false;
  out.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 8; ++i) {
    if (!StrictHex(text, kData4At[i], 2, v)) return false;
    out.Data4[i] = static_cast<uint8_t>(v);
  }
  return true;
}

IID ParseGUIDString(const std::string& text) {
  // Left uninitialised because it is returned only after the parse has set every field.
  IID iid;
  if (!ParseGUIDString(text, iid)) throw std::invalid_argument("Invalid guid format, expect {..}");
  return iid;
}

}  // namespace MiscUtils
