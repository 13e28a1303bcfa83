/*
 * Builds flow keys as fixed-position text and takes them apart again. The Make functions pick the
 * A side, then write each value as hex digits at set offsets. Parse copies a key, finds its row in
 * kLayouts by the letter at position 2 and turns the separators into NULs, so that each part
 * becomes a C string inside the copy. KeyText puts the separators back from the same table, and
 * the Readable methods decode single parts according to the form Parse stored. The offsets in the
 * writers and in kLayouts must therefore change together.
 */
#include "common/FlowKeys.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>

#include "common/HexDigits.h"
#include "common/KeyTexts.h"

using veltor::hex::WriteByte;

namespace {

// Copies the bytes out because a header inside a packet buffer may sit at an odd address. The
// result is in host order.
uint32_t Read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return ntohl(v);
}

uint16_t Read16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return ntohs(v);
}

// The two upper-case digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {veltor::hex::kDigits[b >> 4], veltor::hex::kDigits[b & 0xF]};
  return t;
}();

// Returns the position after the side, so the caller can go on writing there. A side takes 32 + 1
// + 6 = 39 characters: starting at 4, the first ends at 43, where the '_' goes.
char* WriteIP6Side(char* out, const unsigned char* address, uint16_t port) {
  for (int i = 0; i < 16; ++i) out = WriteByte(out, address[i]);
  *out++ = ':';
  return WritePortKey(out, port);
}

// TCP and UDP both begin with the source port and then the destination port, so one reader serves
// both. In the IPv4 header, byte 9 is the protocol, 12 the source and 16 the destination.
char* FromHeaders(const void* ip, const void* transport, char* out) {
  const auto* h = static_cast<const unsigned char*>(ip);
  const auto* t = static_cast<const unsigned char*>(transport);
  return MakeSessionKeyIP4(h[9], Read32(h + 12), Read16(t), Read32(h + 16), Read16(t + 2), out);
}

// Where each form puts its parts (0: no such part) and which separators it writes between them.
struct Layout {
  char letter;
  uint8_t length;
  // Offsets from the start of the key. 0 can mean "no such part" because position 0 always holds
  // the protocol.
  uint8_t ipa, porta, ipz, portz, router, ifin, ifout, natip, natport;
  struct Sep {
    uint8_t at;
    // The rows of C, D and E fill all six entries, so loops over them must also stop at the end of
    // the array.
    char c;
  } seps[6];  // at 0 ends the list
};

// Each separator sits just before the next part. In form A the address at 4 has 11 characters,
// giving ':' at 15; the port at 16 has 6, giving '_' at 22. The ':' at 3 is not listed, since
// Parse and KeyText handle positions 2 and 3 themselves. Form A must stay first: KeyText falls
// back to row 0.
constexpr Layout kLayouts[] = {
    {'A', 41, 4, 16, 23, 35, 0, 0, 0, 0, 0, {{15, ':'}, {22, '_'}, {34, ':'}}},
    {'B', 83, 4, 37, 44, 77, 0, 0, 0, 0, 0, {{36, ':'}, {43, '_'}, {76, ':'}}},
    {'C', 71, 4, 16, 23, 35, 42, 54, 63, 0, 0, {{15, ':'}, {22, '_'}, {34, ':'}, {41, '_'}, {53, '_'}, {62, '_'}}},
    {'D', 115, 4, 37, 44, 77, 84, 96, 105, 0, 0, {{36, ':'}, {43, '_'}, {76, ':'}, {83, '_'}, {95, '_'}, {104, '_'}}},
    {'E', 72, 4, 16, 23, 35, 42, 0, 0, 54, 66, {{15, ':'}, {22, '_'}, {34, ':'}, {41, '_'}, {53, '_'}, {65, ':'}}},
    {'G', 53, 4, 16, 23, 35, 42, 0, 0, 0, 0, {{15, ':'}, {22, '_'}, {34, ':'}, {41, '_'}}},
    {'H', 95, 4, 37, 44, 77, 84, 0, 0, 0, 0, {{36, ':'}, {43, '_'}, {76, ':'}, {83, '_'}}},
};

const Layout* LayoutOf(char letter) {
  for (const Layout& l : kLayouts)
    if (l.letter == letter) return &l;
  return nullptr;
}

// Names of the IP protocols by number, for the protocol parts that are two upper-case digits.
struct ProtocolRow {
  uint8_t number;
  const char* name;
};
constexpr ProtocolRow kProtocolRows[] = {
    {0x00, "HOPOPT"},     {0x01, "ICMP"},       {0x02, "IGMP"},       {0x03, "GGP"},       {0x04, "IP"},
    {0x05, "ST"},         {0x06, "TCP"},        {0x07, "CBT"},        {0x08, "EGP"},       {0x09, "IGP"},
    {0x0C, "PUP"},        {0x10, "CHAOS"},      {0x11, "UDP"},        {0x12, "MUX"},       {0x14, "HMP"},
    {0x15, "PRM"},        {0x1B, "RDP"},        {0x1C, "IRTP"},       {0x1D, "ISO-TP4"},   {0x1E, "NETBLT"},
    {0x21, "DCCP"},       {0x29, "IPv6"},       {0x2B, "IPv6-Route"}, {0x2C, "IPv6-Frag"}, {0x2E, "RSVP"},
    {0x2F, "GRE"},        {0x32, "ESP"},        {0x33, "AH"},         {0x36, "NARP"},      {0x3A, "IPv6-ICMP"},
    {0x3B, "IPv6-NoNxt"}, {0x3C, "IPv6-Opts"},  {0x3D, "ANYHOS"},     {0x3E, "CFTP"},      {0x42, "RVD"},
    {0x43, "IPPC"},       {0x58, "EIGRP"},      {0x59, "OSPFIGP"},    {0x5B, "LARP"},      {0x5C, "MTP"},
    {0x5E, "IPIP"},       {0x61, "ETHERIP"},    {0x66, "PNNI"},       {0x67, "PIM"},       {0x68, "ARIS"},
    {0x69, "SCPS"},       {0x6A, "QNX"},        {0x73, "L2TP"},       {0x76, "STP"},       {0x78, "UTI"},
    {0x84, "SCTP"},       {0x85, "FC"},         {0x88, "UDPLite"},
};
static_assert(std::size(kProtocolRows) == 53);

// Numbers without a row stay null, which ProtocolReadable takes as "no name".
constexpr std::array<const char*, 256> kProtocolNames = [] {
  std::array<const char*, 256> t{};
  for (const ProtocolRow& r : kProtocolRows) t[r.number] = r.name;
  return t;
}();

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// With size 0 the buffer is not touched, and the result is a literal instead of buf.
const char* Empty(char* buf, size_t size) {
  if (size == 0) return "";
  buf[0] = '\0';
  return buf;
}

template <typename... Args>
const char* Print(char* buf, size_t size, const char* format, Args... args) {
  if (size == 0) return "";
  snprintf(buf, size, format, args...);
  return buf;
}

}  // namespace

char* MakeSessionKeyIP4(uint8_t protocol, uint32_t address1, uint16_t port1, uint32_t address2, uint16_t port2,
                        char* out) {
  // Written for every packet by the flow stages: the fixed layout copied whole, then each byte's two digits.
  static constexpr char kLayout[kSessionKeyIP4Size] = "00A:00.00.00.00:p-0000_00.00.00.00:p-0000";
  // Uses the same ordering function as code that compares IP4KeyEnds, so key text and compared
  // values cannot disagree on the A side.
  const IP4KeyEnds ends = IP4KeyEndsOf(protocol, address1, port1, address2, port2);
  std::memcpy(out, kLayout, sizeof kLayout);
  auto put = [out](int at, uint8_t b) { std::memcpy(out + at, kDigitPairs[b].data(), 2); };
  // The port digits start 14 after the address: 11 characters, ':' and "p-". For the A side at 4,
  // port 40000 (0x9C40) puts "9C" at 18 and "40" at 20.
  auto side = [&put](int at, uint32_t address, uint16_t port) {
    put(at, static_cast<uint8_t>(address >> 24));
    put(at + 3, static_cast<uint8_t>(address >> 16));
    put(at + 6, static_cast<uint8_t>(address >> 8));
    put(at + 9, static_cast<uint8_t>(address));
    put(at + 14, static_cast<uint8_t>(port >> 8));
    put(at + 16, static_cast<uint8_t>(port));
  };
  put(0, protocol);
  side(4, ends.addressA, ends.portA);
  side(23, ends.addressZ, ends.portZ);
  return out;
}

char* MakeSessionKeyFromIP4Header(const iphdr* ip, const tcphdr* tcp, char* out) { return FromHeaders(ip, tcp, out); }

char* MakeSessionKeyFromIP4Header(const iphdr* ip, const udphdr* udp, char* out) { return FromHeaders(ip, udp, out); }

char* MakeSessionKeyIP6(const ip6_hdr* ip6, uint8_t protocol, uint16_t sourcePort, uint16_t destinationPort,
                        char* out) {
  const auto* h = reinterpret_cast<const unsigned char*>(ip6);
  const unsigned char* src = h + 8;
  const unsigned char* dst = h + 24;
  // Unlike form A, the protocol plays no part. From port 443 to 50000 this is false and the
  // destination leads; in the reply it is true and the source leads, so port 50000 is the A side
  // both times.
  const bool sourceIsA = destinationPort < sourcePort;
  char* p = WriteByte(out, protocol);
  *p++ = 'B';
  *p++ = ':';
  p = sourceIsA ? WriteIP6Side(p, src, sourcePort) : WriteIP6Side(p, dst, destinationPort);
  *p++ = '_';
  p = sourceIsA ? WriteIP6Side(p, dst, destinationPort) : WriteIP6Side(p, src, sourcePort);
  *p = '\0';
  return out;
}

// ---- CSessKeyParser

CSessKeyParser& CSessKeyParser::operator=(const CSessKeyParser& other) {
  // memcpy must not be given overlapping ranges, which self-assignment would do.
  if (this == &other) return *this;
  memcpy(key, other.key, sizeof key);
  empty = 0;
  form = other.form;
  // Keeps each part's offset but moves it to this object's buffer: other.key + 23 becomes key +
  // 23. Copying the pointers as they are would leave them tied to the other parser's lifetime.
  const auto rebase = [&](const char* p) { return p == &other.empty ? &empty : key + (p - other.key); };
  protocol = rebase(other.protocol);
  ipa = rebase(other.ipa);
  porta = rebase(other.porta);
  ipz = rebase(other.ipz);
  portz = rebase(other.portz);
  router = rebase(other.router);
  ifin = rebase(other.ifin);
  ifout = rebase(other.ifout);
  natip = rebase(other.natip);
  natport = rebase(other.natport);
  return *this;
}

// Pointing the parts at `empty` lets them be read as empty texts before any Parse or after a
// refused one.
void CSessKeyParser::Reset() {
  key[0] = '\0';
  empty = 0;
  form = 0;
  protocol = ipa = porta = ipz = portz = router = ifin = ifout = natip = natport = &empty;
}

bool CSessKeyParser::Parse(const char* text) {
  Reset();
  if (text == nullptr) return false;
  // Texts come from scripts and query requests: a text that cannot fit is refused, never copied in part.
  const size_t length = strnlen(text, sizeof key);
  if (length >= sizeof key) return false;
  // Zero the tail so that the parts of a text shorter than its form read as empty texts.
  memcpy(key, text, length);
  memset(key + length, 0, sizeof key - length);

  // A text shorter than three characters reads a zero here, which matches no layout.
  const Layout* l = LayoutOf(key[2]);
  if (l == nullptr) return false;
  form = l->letter;
  // Ends the protocol part after its two digits. The letter lives on in `form`, from which KeyText
  // restores it.
  key[2] = key[3] = '\0';
  protocol = key;
  const auto part = [&](uint8_t at) -> const char* { return at != 0 ? key + at : &empty; };
  ipa = part(l->ipa);
  porta = part(l->porta);
  ipz = part(l->ipz);
  portz = part(l->portz);
  router = part(l->router);
  ifin = part(l->ifin);
  ifout = part(l->ifout);
  natip = part(l->natip);
  natport = part(l->natport);
  // Cuts by position without looking at the character replaced, so a true result means the letter
  // is known, not that the digits are well formed.
  for (const Layout::Sep& s : l->seps) {
    if (s.at == 0) break;
    key[s.at] = '\0';
  }
  return true;
}

const char* CSessKeyParser::KeyText(char* out, size_t size) const {
  // The whole key array is copied below, so the buffer must hold all of it, however short the key
  // is.
  if (size < sizeof key) return Empty(out, size);
  const Layout* l = LayoutOf(form);
  if (l == nullptr) l = &kLayouts[0];
  memcpy(out, key, sizeof key);
  out[2] = l->letter;
  out[3] = ':';
  for (const Layout::Sep& s : l->seps) {
    if (s.at == 0) break;
    out[s.at] = s.c;
  }
  // Drops whatever followed the last part in the parsed text.
  out[l->length] = '\0';
  return out;
}

// The parser's form, not the part, decides how the digits are read, so pass a part of this same
// parser.
const char* CSessKeyParser::IPReadable(const char* part, char* buf, size_t size) const {
  if (IsIP4Form()) {
    // Numbers missing from a short part stay 0: "0A.00" gives 10.0.0.0.
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(part, "%02X.%02X.%02X.%02X", &a, &b, &c, &d);
    return Print(buf, size, "%d.%d.%d.%d", a, b, c, d);
  }
  if (IsIP6Form()) {
    // Decoded into a fixed 16 bytes and printed within the caller's size: a short part or buffer stays safe.
    unsigned char a6[16] = {};
    const size_t digits = strnlen(part, 32);
    // A lone last digit is ignored: 5 digits fill two bytes, and the rest stay 0.
    for (size_t i = 0; 2 * i + 1 < digits; ++i) a6[i] = veltor::hex::Byte(part + 2 * i);
    if (size == 0) return "";
    // A buffer too small for the address gives an empty text, not a cut address.
    if (inet_ntop(AF_INET6, a6, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
    return buf;
  }
  return Empty(buf, size);
}

const char* CSessKeyParser::PortReadable(const char* part, char* buf, size_t size) const {
  // The last part of an overlong key runs on to the end of the text; such a part is refused here.
  if (strnlen(part, 7) > 6) return Empty(buf, size);
  unsigned port = 0;
  // "p-0050" gives "80"; a part not of this shape is returned as it stands.
  if (sscanf(part, "p-%04X", &port) == 1) return Print(buf, size, "%d", port);
  return Print(buf, size, "%s", part);
}

// Does not go through IPReadable, because forms D and H carry an IPv4 router beside IPv6
// endpoints. An incomplete router gives an empty text, not zeros.
const char* CSessKeyParser::NetflowRouterReadable(char* buf, size_t size) const {
  if (form != 'C' && form != 'D' && form != 'E' && form != 'G' && form != 'H') return Empty(buf, size);
  unsigned a, b, c, d;
  if (sscanf(router, "%02X.%02X.%02X.%02X", &a, &b, &c, &d) != 4) return Empty(buf, size);
  return Print(buf, size, "%d.%d.%d.%d", a, b, c, d);
}

// "0000000A" gives "10". A key cut short before this part leaves it empty, and std::stoul then
// throws.
const char* CSessKeyParser::IfIndexReadable(const char* part, char* buf, size_t size) const {
  if (form != 'C') return Empty(buf, size);
  // Interface numbers are unsigned 32-bit values.
  return Print(buf, size, "%lu", std::stoul(part, nullptr, 16));
}

const char* CSessKeyParser::NatIPReadable(char* buf, size_t size) const {
  if (form != 'E') return Empty(buf, size);
  // Form E counts as an IPv4 form, so the address is decoded as dotted hex.
  return IPReadable(natip, buf, size);
}

const char* CSessKeyParser::NatPortReadable(char* buf, size_t size) const {
  if (form != 'E') return Empty(buf, size);
  return PortReadable(natport, buf, size);
}

// "06" gives "TCP", while "FF" has no row and comes back as "FF". That fallback points into `key`
// and changes with the next Parse.
const char* CSessKeyParser::ProtocolReadable() const {
  if (IsUpperHexDigit(protocol[0]) && IsUpperHexDigit(protocol[1]) && protocol[2] == '\0') {
    const char* name = kProtocolNames[veltor::hex::Byte(protocol)];
    if (name != nullptr) return name;
  }
  return protocol;
}

// Comparing text matches numeric order because port parts have fixed width and upper-case digits,
// and '9' sorts before 'A'. An empty part sorts lowest.
const char* CSessKeyParser::LowerPortText() const { return strcmp(porta, portz) < 0 ? porta : portz; }

// The form is not checked: without router and interface parts the result is just "_".
const char* CSessKeyParser::RouterIfIndexInKey(char* buf, size_t size) const {
  return Print(buf, size, "%s_%s", router, ifin);
}

const char* CSessKeyParser::RouterIfIndexOutKey(char* buf, size_t size) const {
  return Print(buf, size, "%s_%s", router, ifout);
}
