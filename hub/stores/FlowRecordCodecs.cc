/*
 * Turns a plain layout-8 flow block into a smaller set of binary columns compressed with LZ4, and
 * back. An encoder parses the key texts and tags of the records into a zeroed Compact and
 * compresses it whole; a decoder expands the blob and writes the texts anew until it meets an end
 * slot. Namespace v4 holds two IPv4 layouts that share one pair of functions, namespace ip three
 * layouts for both families. The coding is lossy: besides the header, what survives is addresses,
 * ports, protocol, times and the tag values with a column of their own. Encode and Decode must
 * therefore agree on each offset and on what a zero means.
 */
#include "hub/stores/FlowRecordCodecs.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/HexDigits.h"
#include "common/KeyTexts.h"

namespace {

using flowblock::kLayout8;
using flowblock::kRecords;
namespace hex = veltor::hex;

// A compact buffer: zeroed, column slots addressed as start + i * sizeof(T).
struct Compact {
  // The vector's zero fill matters: a column that is not written reads as zero, which the decoders
  // take as "no value" or as the end of the block.
  explicit Compact(size_t size) : bytes(size) {}
  template <typename T>
  void Put(size_t start, uint32_t i, T v) {
    // Copied by memcpy, so a column may start at any byte offset without regard to the alignment
    // of T.
    memcpy(bytes.data() + start + size_t(i) * sizeof(T), &v, sizeof v);
  }
  template <typename T>
  T Get(size_t start, uint32_t i) const {
    T v;
    memcpy(&v, bytes.data() + start + size_t(i) * sizeof(T), sizeof v);
    return v;
  }
  uint8_t* At(size_t start, uint32_t i, size_t width) { return bytes.data() + start + size_t(i) * width; }
  const uint8_t* At(size_t start, uint32_t i, size_t width) const { return bytes.data() + start + size_t(i) * width; }
  std::vector<uint8_t> bytes;
};

// Returns 0 when LZ4 fails, which includes output that does not fit `capacity`. LZ4 counts in int,
// hence the clamp to INT_MAX.
size_t Compress(const Compact& c, uint8_t* out, size_t capacity) {
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(c.bytes.data()), reinterpret_cast<char*>(out),
                                     static_cast<int>(c.bytes.size()), capacity > INT_MAX ? INT_MAX : int(capacity));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Decompresses into `c` (zero where nothing was decoded) and starts the plain buffer: cleared, header copied.
bool Expand(const uint8_t* blob, size_t blobSize, Compact& c, FlowBlockBuffer& plain) {
  if (plain.size() != flowblock::kPlainSize)
    throw std::invalid_argument("call-log blocks decode into a layout-8 buffer of 1982480 bytes, not " +
                                std::to_string(plain.size()));
  // A blob size beyond int would turn into a wrong length in the cast, so it counts as a failed
  // decompression.
  const int n = blobSize > INT_MAX ? -1
                                   : LZ4_decompress_safe(reinterpret_cast<const char*>(blob),
                                                         reinterpret_cast<char*>(c.bytes.data()),
                                                         static_cast<int>(blobSize), static_cast<int>(c.bytes.size()));
  // Done even after a failure: the caller still gets a cleared buffer with whatever was decoded,
  // and the false result tells that it is not whole.
  plain.Clear();
  memcpy(plain.data(), c.bytes.data(), flowblock::kHeaderBytes);
  return n == static_cast<int>(c.bytes.size());
}

void StartCompact(const FlowBlockBuffer& plain, Compact& c) { memcpy(c.bytes.data(), plain.data(), flowblock::kHeaderBytes); }

// MSB-first address of an IPv4 key: 0 unless at least 11 characters with dots at 2 and 5.
uint32_t CheckedIPv4(const uint8_t* slot) { return ntohl(HexIP4KeyToUInt(reinterpret_cast<const char*>(slot))); }
uint32_t TableIPv4(const uint8_t* slot) { return ntohl(HexIP4KeyToUIntTable(slot)); }

// Four hex digits, high digit first: "01BB" gives 0x01BB = 443.
uint16_t Hex4(const uint8_t* p) {
  return static_cast<uint16_t>(hex::Value(p[0]) << 12 | hex::Value(p[1]) << 8 | hex::Value(p[2]) << 4 | hex::Value(p[3]));
}

std::string_view SlotText(const FlowBlockBuffer& plain, flowblock::Column c, uint32_t i) { return plain.Text(c, i); }

re2::StringPiece Piece(std::string_view v) { return re2::StringPiece(v.data(), v.size()); }

// Keeps just the power of two of the distance from the base: 1000 seconds give log2 = 9.97, stored
// as 9. Distances 0 and 1 share exponent 0. The largest 32-bit distance stays below 2^32, so the
// exponent is at most 31.
uint8_t LogExponent(uint32_t t, uint32_t base) {
  const uint32_t diff = t - base;
  return diff == 0 ? 0 : static_cast<uint8_t>(static_cast<int>(std::log2(static_cast<double>(diff))));
}

// Reverses LogExponent to the lower bound of its range: exponent 9 gives base + 512 for a distance
// of 1000. The test on k guards the shift, which is undefined for 32 and more, as a damaged blob
// may hold any byte here.
uint32_t FromExponent(uint32_t base, uint8_t k) { return k < 32 ? base + (uint32_t{1} << k) : base; }

void PutIPv4Key(FlowBlockBuffer& plain, flowblock::Column c, uint32_t i, uint32_t address) {
  WriteIP4Key(reinterpret_cast<char*>(plain.Slot(c, i)), address);
}
// Writes 32 hex digits without separators, so IsIPv4Slot, which looks for dots, does not take the
// result for an IPv4 key.
void PutIPv6Key(FlowBlockBuffer& plain, flowblock::Column c, uint32_t i, const uint8_t* bytes16) {
  char* out = reinterpret_cast<char*>(plain.Slot(c, i));
  for (int k = 0; k < 16; ++k) out = hex::WriteByte(out, bytes16[k]);
}
void PutPortKey(FlowBlockBuffer& plain, flowblock::Column c, uint32_t i, uint16_t port) {
  WritePortKey(reinterpret_cast<char*>(plain.Slot(c, i)), port);
}
void PutProtocolKey(FlowBlockBuffer& plain, uint32_t i, uint8_t protocol) {
  hex::WriteByte(reinterpret_cast<char*>(plain.Slot(kLayout8.protocol, i)), protocol);
}

struct Dotted {
  explicit Dotted(uint32_t a) { snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }
  char text[16];
};

// ---- The two IPv4-only codes

namespace v4 {
// Byte offsets of the columns in the compact buffer. They are part of the stored format: changing
// one makes existing blobs unreadable. `logTime` selects one-byte exponents for the two time
// columns instead of four-byte seconds.
struct Columns {
  size_t size, ip_a, port_a, ip_z, port_z, protocol, from, to, nat;
  bool logTime;
};
// Each column follows the previous one with 4096 slots: ip_a at 20 takes 4096 * 4 bytes, so port_a
// starts at 16404, and its 4096 * 2 bytes put ip_z at 24596. The four-byte base time at kBase is
// why this layout starts at 20 and kPro at 16.
constexpr Columns kLog{kIPv4CallLogSize, 20, 16404, 24596, 40980, 49172, 53268, 57364, 61460, true};
constexpr Columns kPro{kIPv4CallLogProSize, 16, 16400, 24592, 40976, 49168, 53264, 69648, 86032, false};
constexpr size_t kBase = 16;

// Unanchored under PartialMatch, so it finds the first dotted address anywhere in the tags. The
// static is compiled on the first call and then reused.
const RE2& DottedPattern() {
  static const RE2 re("(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)");
  return re;
}

// Port of a "p-" key with four hex digits: "p-01BB" gives 443. A text of fewer than six characters
// gives 0, and the length test keeps Hex4 from reading past its end.
uint16_t ExactPort(const uint8_t* slot) {
  return strnlen(reinterpret_cast<const char*>(slot), 6) == 6 && slot[0] == 'p' && slot[1] == '-' ? Hex4(slot + 2) : 0;
}

size_t Encode(const Columns& k, const FlowBlockBuffer& plain, uint8_t* out, size_t capacity) {
  const auto& L = kLayout8;
  Compact c(k.size);
  StartCompact(plain, c);
  uint32_t base = 0;
  if (k.logTime) {
    base = plain.Get<uint32_t>(L.time_from_sec, 0);
    for (uint32_t i = 0; i < kRecords; ++i) {
      const uint32_t t = plain.Get<uint32_t>(L.time_from_sec, i);
      // A zero start time marks the end of the records. Without this stop an unused slot would
      // pull the base down to 0 and leave the exponents without useful precision.
      if (t == 0) break;
      if (t < base) base = t;
    }
    c.Put<uint32_t>(kBase, 0, base);
  }
  for (uint32_t i = 0; i < kRecords; ++i) {
    const uint32_t a = CheckedIPv4(plain.Slot(L.ip_a, i));
    const uint32_t z = CheckedIPv4(plain.Slot(L.ip_z, i));
    c.Put<uint32_t>(k.ip_a, i, a);
    c.Put<uint32_t>(k.ip_z, i, z);
    c.Put<uint16_t>(k.port_a, i, ExactPort(plain.Slot(L.port_a, i)));
    c.Put<uint16_t>(k.port_z, i, ExactPort(plain.Slot(L.port_z, i)));
    c.Put<uint8_t>(k.protocol, i, hex::Byte(reinterpret_cast<const char*>(plain.Slot(L.protocol, i))));
    const uint32_t from = plain.Get<uint32_t>(L.time_from_sec, i);
    const uint32_t to = plain.Get<uint32_t>(L.time_to_sec, i);
    if (k.logTime) {
      c.Put<uint8_t>(k.from, i, LogExponent(from, base));
      c.Put<uint8_t>(k.to, i, LogExponent(to, base));
    } else {
      c.Put<uint32_t>(k.from, i, from);
      c.Put<uint32_t>(k.to, i, to);
    }
    // No record count is written here; a slot without addresses and start time ends the loop, and
    // the columns behind it stay zero.
    if (a == 0 && from == 0 && z == 0) break;
    uint32_t o[4];
    if (RE2::PartialMatch(Piece(SlotText(plain, L.tags, i)), DottedPattern(), &o[0], &o[1], &o[2], &o[3]))
      c.Put<uint32_t>(k.nat, i, o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3]);
  }
  return Compress(c, out, capacity);
}

bool Decode(const Columns& k, const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize) {
  const auto& L = kLayout8;
  Compact c(k.size);
  const bool whole = Expand(blob, blobSize, c, plain);
  const uint32_t base = k.logTime ? c.Get<uint32_t>(kBase, 0) : 0;
  for (uint32_t i = 0; i < kRecords; ++i) {
    const uint32_t a = c.Get<uint32_t>(k.ip_a, i);
    const uint32_t z = c.Get<uint32_t>(k.ip_z, i);
    const uint8_t protocol = c.Get<uint8_t>(k.protocol, i);
    // End of the records: the compact buffer is zero behind the last one. This must come before
    // the writes, or the unused slots would be filled with keys such as that of 0.0.0.0.
    if (a == 0 && z == 0 && protocol == 0) break;
    PutIPv4Key(plain, L.ip_a, i, a);
    PutIPv4Key(plain, L.ip_z, i, z);
    PutPortKey(plain, L.port_a, i, c.Get<uint16_t>(k.port_a, i));
    PutPortKey(plain, L.port_z, i, c.Get<uint16_t>(k.port_z, i));
    PutProtocolKey(plain, i, protocol);
    if (k.logTime) {
      plain.Put<uint32_t>(L.time_from_sec, i, FromExponent(base, c.Get<uint8_t>(k.from, i)));
      plain.Put<uint32_t>(L.time_to_sec, i, FromExponent(base, c.Get<uint8_t>(k.to, i)));
    } else {
      plain.Put<uint32_t>(L.time_from_sec, i, c.Get<uint32_t>(k.from, i));
      plain.Put<uint32_t>(L.time_to_sec, i, c.Get<uint32_t>(k.to, i));
    }
    // The whole tags text is replaced by the bare address; other tags are not restored by these
    // two codes.
    plain.PutText(L.tags, i, Dotted(c.Get<uint32_t>(k.nat, i)).text);
  }
  return whole;
}
}  // namespace v4

// ---- The three newer codes

namespace ip {
enum class Kind { kProMax, kProMaxMac, kUltraMac };
// The columns again have 4096 slots each. kIPA4 and kIPA6 start at the same byte: IPv4 record 4
// lies at 196624 + 4 * 4 = 196640, which is also IPv6 slot 1. The two pro-max kinds can therefore
// hold one family per block, while kUltraMac puts IPv4 addresses into the 16-byte slots and can
// mix them.
constexpr size_t kFamily = 16, kProtocol = 4112, kPortA = 8208, kPortZ = 16400, kFrom = 24592, kTo = 40976,
                 kNat = 57360, kNatPort = 73744, kUser = 81936, kDevice = 147472, kAddTs = 163856,
                 kDelTs = 180240, kIPA4 = 196624, kIPZ4 = 213008, kIPA6 = 196624, kIPZ6 = 262160, kMac = 327696;
constexpr size_t kUserWidth = 16;

bool HasMac(Kind k) { return k != Kind::kProMax; }
size_t Size(Kind k) { return HasMac(k) ? kIPCallLogMacSize : kIPCallLogProMaxSize; }

// One pattern per tag, each needing its literal label. \S+ in `username` runs up to the next blank
// and so may swallow the entries behind a '|'; Encode cuts them off.
struct Patterns {
  RE2 natip{"\\[natip\\](\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)"};
  RE2 natport{"\\[natport\\](\\d+)"};
  RE2 username{"\\[username\\](\\S+)"};
  RE2 addts{"\\[addts\\](\\d+)"};
  RE2 delts{"\\[delts\\](\\d+)"};
  RE2 deviceip{"\\[deviceip\\](\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)"};
};
const Patterns& TagPatterns() {
  static const Patterns p;
  return p;
}

// An IPv4 key is exactly 11 characters, four hex pairs with dots between them, so the terminator
// stands at index 11. The test reads fixed positions and needs a slot of at least 12 bytes.
bool IsIPv4Slot(const uint8_t* slot) { return slot[2] == '.' && slot[5] == '.' && slot[11] == 0; }

// Leaves `out` unchanged without a match; Encode relies on that to keep the router address when
// the [deviceip] tag does not parse.
bool Dotted4(re2::StringPiece text, const RE2& re, uint32_t& out) {
  uint32_t o[4];
  if (!RE2::PartialMatch(text, re, &o[0], &o[1], &o[2], &o[3])) return false;
  out = o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3];
  return true;
}

// Takes whole digit pairs, up to 16. A shorter text leaves the remaining bytes zero and a last
// single digit is dropped: five characters give two bytes.
void PutIPv6Bytes(Compact& c, size_t start, uint32_t i, std::string_view text) {
  uint8_t* slot = c.At(start, i, 16);
  for (size_t k = 0; k < 16 && 2 * k + 1 < text.size(); ++k) slot[k] = hex::Byte(text.data() + 2 * k);
}

size_t Encode(Kind kind, const FlowBlockBuffer& plain, uint8_t* out, size_t capacity) {
  const auto& L = kLayout8;
  const Patterns& re = TagPatterns();
  Compact c(Size(kind));
  StartCompact(plain, c);
  for (uint32_t i = 0; i < kRecords; ++i) {
    const std::string_view ipa = SlotText(plain, L.ip_a, i), ipz = SlotText(plain, L.ip_z, i);
    // The end test looks at the texts, not at parsed addresses, so an address that parses to 0
    // does not end the block. CallLogSingleFamily uses the same test and must stay in step with
    // it.
    if (ipa.empty() && ipz.empty() && plain.Get<uint32_t>(L.time_from_sec, i) == 0) break;
    // The A address alone decides the family of the record; the Z address is then read in the same
    // form.
    if (IsIPv4Slot(plain.Slot(L.ip_a, i))) {
      c.Put<uint8_t>(kFamily, i, 4);
      const uint32_t a = TableIPv4(plain.Slot(L.ip_a, i)), z = TableIPv4(plain.Slot(L.ip_z, i));
      if (kind == Kind::kUltraMac) {
        memcpy(c.At(kIPA6, i, 16), &a, 4);
        memcpy(c.At(kIPZ6, i, 16), &z, 4);
      } else {
        c.Put<uint32_t>(kIPA4, i, a);
        c.Put<uint32_t>(kIPZ4, i, z);
      }
    } else {
      c.Put<uint8_t>(kFamily, i, 6);
      PutIPv6Bytes(c, kIPA6, i, ipa);
      PutIPv6Bytes(c, kIPZ6, i, ipz);
    }
    for (auto [col, at] : {std::pair{L.port_a, kPortA}, std::pair{L.port_z, kPortZ}}) {
      const uint8_t* p = plain.Slot(col, i);
      c.Put<uint16_t>(at, i, p[0] == 'p' && p[1] == '-' ? Hex4(p + 2) : 0);
    }
    c.Put<uint8_t>(kProtocol, i, hex::Byte(reinterpret_cast<const char*>(plain.Slot(L.protocol, i))));
    c.Put<uint32_t>(kFrom, i, plain.Get<uint32_t>(L.time_from_sec, i));
    c.Put<uint32_t>(kTo, i, plain.Get<uint32_t>(L.time_to_sec, i));
    // The router's address is the default, 0 if its slot holds no IPv4 key. A [deviceip] tag below
    // replaces it.
    uint32_t device = CheckedIPv4(plain.Slot(L.nf_routerid, i));

    const std::string_view tags = SlotText(plain, L.tags, i);
    const re2::StringPiece text = Piece(tags);
    // A plain search for the label comes first, so the pattern runs just for tags that are
    // present.
    auto has = [&tags](std::string_view name) { return tags.find(name) != std::string_view::npos; };
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    if (has("[natip]") && Dotted4(text, re.natip, v32)) c.Put<uint32_t>(kNat, i, v32);
    if (has("[natport]") && RE2::PartialMatch(text, re.natport, &v64)) c.Put<uint16_t>(kNatPort, i, uint16_t(v64));
    re2::StringPiece user;
    if (has("[username]") && RE2::PartialMatch(text, re.username, &user)) {
      std::string_view name(user.data(), user.size());
      // For "[username]bob|[addts]5" the pattern yields "bob|[addts]5" and the cut at '|' leaves
      // "bob". At most 15 characters are kept, so the last byte of the slot stays zero.
      name = name.substr(0, name.find('|')).substr(0, kUserWidth - 1);
      memcpy(c.At(kUser, i, kUserWidth), name.data(), name.size());
    }
    if (has("[addts]") && RE2::PartialMatch(text, re.addts, &v64)) c.Put<uint32_t>(kAddTs, i, uint32_t(v64));
    if (has("[delts]") && RE2::PartialMatch(text, re.delts, &v64)) c.Put<uint32_t>(kDelTs, i, uint32_t(v64));
    if (has("[deviceip]")) Dotted4(text, re.deviceip, device);
    c.Put<uint32_t>(kDevice, i, device);
    if (HasMac(kind)) {
      const size_t at = tags.find("[mac]");
      // Six hex pairs with five separators need 17 characters behind the label. The subtraction
      // cannot wrap, since the label itself was found within the text.
      if (at != std::string_view::npos && tags.size() - (at + 5) >= 17) {
        const char* m = tags.data() + at + 5;
        uint8_t* mac = c.At(kMac, i, 6);
        // Pairs start three characters apart; the separators between them are skipped unchecked.
        for (int k = 0; k < 6; ++k) mac[k] = hex::Byte(m + 3 * k);
      }
    }
  }
  return Compress(c, out, capacity);
}

bool Decode(Kind kind, const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize) {
  const auto& L = kLayout8;
  Compact c(Size(kind));
  const bool whole = Expand(blob, blobSize, c, plain);
  for (uint32_t i = 0; i < kRecords; ++i) {
    const uint8_t family = c.Get<uint8_t>(kFamily, i);
    const uint8_t protocol = c.Get<uint8_t>(kProtocol, i);
    // The encoder writes records from slot 0 on, each with its family: a zero family ends the block. (The
    // pro-max IPv4 columns overlap the IPv6 slots, so they can only end an IPv4 record.)
    if (family == 0) break;
    uint32_t a = 0, z = 0;
    if (family != 6) {
      if (kind == Kind::kUltraMac) {
        // Copied in the machine's byte order, just as Encode stored it, so the value needs no
        // conversion.
        memcpy(&a, c.At(kIPA6, i, 16), 4);
        memcpy(&z, c.At(kIPZ6, i, 16), 4);
      } else {
        a = c.Get<uint32_t>(kIPA4, i);
        z = c.Get<uint32_t>(kIPZ4, i);
        if (a == 0 && z == 0 && protocol == 0) break;
      }
      PutIPv4Key(plain, L.ip_a, i, a);
      PutIPv4Key(plain, L.ip_z, i, z);
    } else {
      PutIPv6Key(plain, L.ip_a, i, c.At(kIPA6, i, 16));
      PutIPv6Key(plain, L.ip_z, i, c.At(kIPZ6, i, 16));
    }
    PutPortKey(plain, L.port_a, i, c.Get<uint16_t>(kPortA, i));
    PutPortKey(plain, L.port_z, i, c.Get<uint16_t>(kPortZ, i));
    PutProtocolKey(plain, i, protocol);
    plain.Put<uint32_t>(L.time_from_sec, i, c.Get<uint32_t>(kFrom, i));
    plain.Put<uint32_t>(L.time_to_sec, i, c.Get<uint32_t>(kTo, i));

    const uint32_t nat = c.Get<uint32_t>(kNat, i), device = c.Get<uint32_t>(kDevice, i);
    const uint16_t natport = c.Get<uint16_t>(kNatPort, i);
    const uint32_t addts = c.Get<uint32_t>(kAddTs, i), delts = c.Get<uint32_t>(kDelTs, i);
    const char* user = reinterpret_cast<const char*>(c.At(kUser, i, kUserWidth));
    char tags[257];
    // This kind writes all six entries, zeros included. The longest such text is 126 characters,
    // so it fits the array.
    if (kind == Kind::kProMax) {
      snprintf(tags, sizeof tags, "[natip]%s|[natport]%d|[username]%.16s|[addts]%u|[delts]%u|[deviceip]%s",
               Dotted(nat).text, natport, user, addts, delts, Dotted(device).text);
    } else {
      size_t n = 0;
      // Appends one entry, with '|' before any but the first. snprintf returns the length it
      // wanted, not what it wrote, so n is held at 256 after a cut; otherwise `sizeof tags - n`
      // would wrap and the next call would write outside the array.
      auto entry = [&](const char* format, auto value) {
        n += snprintf(tags + n, sizeof tags - n, format, n == 0 ? "" : "|", value);
        if (n >= sizeof tags) n = sizeof tags - 1;
      };
      // A record with no values gets an empty tags text rather than uninitialised bytes.
      tags[0] = '\0';
      if (nat) entry("%s[natip]%s", Dotted(nat).text);
      if (natport) entry("%s[natport]%d", int{natport});
      if (user[0] != '\0') entry("%s[username]%.16s", user);  // the slot may lack a terminator
      if (addts) entry("%s[addts]%u", addts);
      if (delts) entry("%s[delts]%u", delts);
      if (device) entry("%s[deviceip]%s", Dotted(device).text);
      const uint8_t* mac = c.At(kMac, i, 6);
      // Six zero bytes stand for "no MAC", as that is what Encode leaves when the tag is absent or
      // too short.
      if (std::any_of(mac, mac + 6, [](uint8_t b) { return b != 0; })) entry("%s[mac]%s", MACToKey(mac).c_str());
    }
    plain.PutText(L.tags, i, tags);
  }
  return whole;
}
}  // namespace ip

}  // namespace

// The encoders bind a fixed layout to the shared code. They return the compressed size, or 0 if
// the result does not fit `cap`.
size_t EncodeIPv4CallLog(const FlowBlockBuffer& p, uint8_t* out, size_t cap) { return v4::Encode(v4::kLog, p, out, cap); }
size_t EncodeIPv4CallLogPro(const FlowBlockBuffer& p, uint8_t* out, size_t cap) { return v4::Encode(v4::kPro, p, out, cap); }
size_t EncodeIPCallLogProMax(const FlowBlockBuffer& p, uint8_t* out, size_t cap) {
  return ip::Encode(ip::Kind::kProMax, p, out, cap);
}
size_t EncodeIPCallLogProMaxMac(const FlowBlockBuffer& p, uint8_t* out, size_t cap) {
  return ip::Encode(ip::Kind::kProMaxMac, p, out, cap);
}
size_t EncodeIPCallLogUltraMac(const FlowBlockBuffer& p, uint8_t* out, size_t cap) {
  return ip::Encode(ip::Kind::kUltraMac, p, out, cap);
}

// False means that the blob did not expand to exactly the size of this layout; `p` may then hold
// part of the records.
bool DecodeIPv4CallLog(const uint8_t* b, FlowBlockBuffer& p, size_t n) { return v4::Decode(v4::kLog, b, p, n); }
bool DecodeIPv4CallLogPro(const uint8_t* b, FlowBlockBuffer& p, size_t n) { return v4::Decode(v4::kPro, b, p, n); }
bool DecodeIPCallLogProMax(const uint8_t* b, FlowBlockBuffer& p, size_t n) {
  return ip::Decode(ip::Kind::kProMax, b, p, n);
}
// The size check cannot tell this code from the ultra one, as both use kIPCallLogMacSize. The
// caller must pick the decoder by the stored code, or IPv4 addresses are read from the wrong
// slots.
bool DecodeIPCallLogProMaxMac(const uint8_t* b, FlowBlockBuffer& p, size_t n) {
  return ip::Decode(ip::Kind::kProMaxMac, b, p, n);
}
bool DecodeIPCallLogUltraMac(const uint8_t* b, FlowBlockBuffer& p, size_t n) {
  return ip::Decode(ip::Kind::kUltraMac, b, p, n);
}

// Tells whether the overlapping address columns of the pro-max kinds can hold the block. It
// classifies records with the same IsIPv4Slot as Encode, so both see the same families. An empty
// block counts as a single family.
bool CallLogSingleFamily(const FlowBlockBuffer& plain) {
  const auto& L = kLayout8;
  int seen = 0;  // bit 0: IPv4, bit 1: IPv6
  for (uint32_t i = 0; i < kRecords; ++i) {
    if (plain.Text(L.ip_a, i).empty() && plain.Text(L.ip_z, i).empty() && plain.Get<uint32_t>(L.time_from_sec, i) == 0)
      break;
    seen |= ip::IsIPv4Slot(plain.Slot(L.ip_a, i)) ? 1 : 2;
  }
  // 3 means that both bits were set: one IPv4 and one IPv6 record anywhere in the block are
  // enough.
  return seen != 3;
}
