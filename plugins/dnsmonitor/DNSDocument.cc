// The DNS watcher's full-text document: every question and record of a message as readable lines.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "plugins/dnsmonitor/DNSWatch.h"

namespace veltor::plugins {

namespace {

// Network byte order, high byte first: 01 00 gives 256. No bounds are tested here, so the caller
// must know that both bytes exist.
uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to int, and a top byte of 0x80 or more
// shifted by 24 would not fit one.
uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// IANA mnemonics of the assigned ranges; every gap reads "Unassigned".
const char* FormatType(uint16_t type) {
  // The index is the type number, so an entry may be appended or a gap filled, but none removed or
  // moved: AAAA must stay at 28.
  static const char* const kLow[] = {
      nullptr,  "A",       "NS",         "MD",    "MF",     "CNAME",    "SOA",    "MB",    "MG",       "MR",
      "NULL",   "WKS",     "PTR",        "HINFO", "MINFO",  "MX",       "TXT",    "RP",    "AFSDB",    "X25",
      "ISDN",   "RT",      "NSAP",       "NSAP-PTR", "SIG", "KEY",      "PX",     "GPOS",  "AAAA",     "LOC",
      "NXT",    "EID",     "NIMLOC",     "SRV",   "ATMA",   "NAPTR",    "KX",     "CERT",  "A6",       "DNAME",
      "SINK",   "OPT",     "APL",        "DS",    "SSHFP",  "IPSECKEY", "RRSIG",  "NSEC",  "DNSKEY",   "DHCID",
      "NSEC3",  "NSEC3PARAM", "TLSA",    nullptr, nullptr,  "HIP",      "NINFO",  "RKEY",  "TALINK",   "CDS"};
  static const char* const kSpf[] = {"SPF", "UINFO", "UID", "GID", "UNSPEC", "NID", "L32", "L64", "LP", "EUI48", "EUI64"};
  static const char* const kMeta[] = {"TKEY", "TSIG", "IXFR", "AXFR", "MAILB", "MAILA", "*", "URI", "CAA"};
  const char* text = nullptr;
  // The bound follows the table's size, so a longer kLow needs no change here. The two ranges
  // below are written out and must match their tables: 11 entries from 99, 9 from 249.
  if (type < sizeof kLow / sizeof kLow[0]) text = kLow[type];
  else if (type >= 99 && type <= 109) text = kSpf[type - 99];
  else if (type >= 249 && type <= 257) text = kMeta[type - 249];
  else if (type == 32768) text = "TA";
  else if (type == 32769) text = "DLV";
  // Callers append the result directly, so a gap's null pointer must not leave this function.
  return text ? text : "Unassigned";
}

// An OPT record keeps a payload size in its class field, so a size such as 4096 reads "Unassigned"
// here; DecodeAnswerRR prints the number separately.
const char* FormatClass(uint16_t cls) {
  switch (cls) {
    case 1: return "IN";
    case 254: return "QCLASS NONE";
    case 255: return "QCLASS *";
    default: return "Unassigned";
  }
}

const char* FormatAlgorithm(unsigned algorithm) {
  switch (algorithm) {
    case 0: return "reserved (0)";
    case 1: return "RSAMD5 RSA/MD5 (1)";
    case 2: return "DH Diffie-Hellman (2)";
    case 3: return "DSA DSA/SHA1 (3)";
    case 4: return "ECC Elliptic Curve (4)";
    case 5: return "RSASHA1 (5)";
    case 6: return "DSA-NSEC3-SHA1 (6)";
    case 7: return "RSASHA1-NSEC3-SHA1 (7)";
    case 8: return "RSASHA256 (8)";
    case 10: return "RSASHA512 (10)";
    case 12: return "ECC-GOST (12)";
    case 13: return "ECDSAP256SHA256 (13)";
    case 14: return "ECDSAP384SHA384 (14)";
    default: return "Private/reserved";
  }
}

// OpenSSL's Base64 filter: lines of 64 characters, each ended by a newline.
void AppendBase64(std::string& out, const unsigned char* data, size_t size) {
  // Nothing is written for empty data, not even the newline that otherwise ends the text.
  if (size == 0) return;
  // The Base64 filter sits in front of a memory sink. BIO_free_all frees both, on the throwing
  // path too.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())),
                                                      BIO_free_all);
  // The flush writes the last incomplete group with its padding and the final newline; without it
  // the text would be cut short. A 256-byte signature gives 344 characters on six lines.
  if (!chain || BIO_write(chain.get(), data, static_cast<int>(size)) != static_cast<int>(size) ||
      BIO_flush(chain.get()) != 1)
    throw std::runtime_error("Base64 encoding failed");
  char* text = nullptr;
  // BIO_next steps from the filter to the memory sink. The text belongs to that sink, so it is
  // copied out before the chain is freed.
  const long length = BIO_get_mem_data(BIO_next(chain.get()), &text);
  out.append(text, static_cast<size_t>(length));
}

void AppendHex(std::string& out, const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) out.append({kDigits[data[i] >> 4], kDigits[data[i] & 15]});
}

// The next hashed owner's presentation form: base32 with the extended-hex alphabet, no padding.
void AppendBase32Hex(std::string& out, const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    // Older bits are not cleared; they move out at the top, and the & 31 below picks the five that
    // matter. At most four bits wait between bytes, so 12 are in use at once.
    buffer = buffer << 8 | data[i];
    bits += 8;
    while (bits >= 5) out.push_back(kDigits[(buffer >> (bits -= 5)) & 31]);
  }
  // Left-over bits are padded with zeros on the right: a single byte FF gives 'v' for five bits,
  // then 111 becomes 11100, 28, 's'. A 20-byte hash is 160 bits, exactly 32 digits, and skips
  // this.
  if (bits > 0) out.push_back(kDigits[(buffer << (5 - bits)) & 31]);
}

void AppendLine(std::string& out, const char* label, unsigned long value) {
  out.append("      ").append(label).append(NumberText(static_cast<long>(value))).push_back('\n');
}
// Also chosen for the const char* results of FormatType and FormatAlgorithm, which convert to
// std::string but not to a number.
void AppendLine(std::string& out, const char* label, const std::string& value) {
  out.append("      ").append(label).append(value).push_back('\n');
}

}  // namespace

// For names without which the record makes no sense: a failed decode throws the caller's text.
// `consumed` tells the caller where the next field starts. m_hops is reset first, as before the
// other DecodeName calls in this file.
std::string CPIDNSWatch::DataName(const unsigned char* at, const char* error, int* consumed) {
  char name[512];
  m_hops = 0;
  if (!DecodeName(name, at, consumed)) throw std::domain_error(error);
  return name;
}

bool CPIDNSWatch::DecodeAnswerRR(const unsigned char* at, int* consumed) {
  char name[512];
  RecordView record;
  if (!ReadRecord(at, name, &record)) return false;
  *consumed = record.consumed;
  const uint16_t type = record.type, cls = record.cls, dataLength = record.dataLength;
  const uint32_t ttl = record.ttl;
  const unsigned char* fixed = record.fixed;
  const unsigned char* data = record.data;
  const unsigned char* dataEnd = data + dataLength;

  std::string& d = m_document;
  // Every record starts with this summary: name, two tabs, TTL, type and class. Type-specific text
  // follows on the same line.
  d.append(name).append("\t\t").append(NumberText(static_cast<long>(ttl))).push_back('\t');
  d.append(FormatType(type)).append("\t").append(FormatClass(cls)).push_back('\t');
  int used = 0;
  switch (type) {
    case 1:
      // An address of any other length is left out, and the record keeps its summary.
      if (dataLength == 4) {
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
        d.append(dotted);
      }
      break;
    case 2:
    case 5: {
      char target[512];
      m_hops = 0;
      // A target that cannot be decoded is left blank here, while the SOA, MX and RRSIG names
      // throw.
      if (DecodeName(target, data, &used)) d.append(target);
      break;
    }
    case 6: {
      const std::string mname = DataName(data, "Corrupted message SOA_ RR MNAME  DNS", &used);
      const unsigned char* p = data + used;
      const std::string rname = DataName(p, "Corrupted message Format RNAME RR DNS", &used);
      p += used;
      // The five numbers take 5 * 4 = 20 bytes, tested against the end of the message before any
      // is read. No SOA line has been written yet, so a throw leaves just the summary.
      if (p + 20 > m_end) throw std::domain_error("SOA RR: Overshot guard byte");
      AppendLine(d, "MNAME: ", mname);
      AppendLine(d, "RNAME: ", rname);
      static const char* const kNumbers[] = {"SERIAL: ", "REFRESH: ", "RETRY: ", "EXPIRE: ", "MINIMUM: "};
      for (int i = 0; i < 5; ++i) AppendLine(d, kNumbers[i], Read32(p + 4 * i));
      break;
    }
    case 15: {
      // The preference takes the first two bytes, and the exchange name starts right after them.
      if (dataLength < 2) throw std::domain_error("Corrupted message MX RR DNS");
      AppendLine(d, "Preference: ", Read16(data));
      AppendLine(d, "Exchange: ", DataName(data + 2, "Corrupted message MX RR DNS", &used));
      break;
    }
    case 16:
    case 99:
      // Copied with its length, so zero bytes stay in. The length byte in front of each string
      // stays too: "hello" arrives as byte 05 and five letters.
      d.append("  RDATA:    ").append(reinterpret_cast<const char*>(data), dataLength).push_back('\n');
      break;
    case 28:
      if (dataLength == 16) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, data, text, sizeof text);
        d.append("  RDATA:    ").append(text).push_back('\n');
      }
      break;
    // OPT reuses the fixed fields: the class is the payload size, and the four TTL bytes are
    // extended code, version and 16 flag bits. A TTL of 0x00008000 therefore prints 0, 0 and
    // 32768.
    case 41:
      d.append("SENDER UDP PAYLOAD SIZE: ").append(NumberText(cls));
      d.append("EXTENDED RCODE: ").append(NumberText(fixed[4]));
      d.append("VERSION:").append(NumberText(fixed[5]));
      d.append("Z:").append(NumberText(Read16(fixed + 6)));
      break;
    case 46: {
      // The fixed part is 2 + 1 + 1 + 4 + 4 + 4 + 2 = 18 bytes, and the signer's name follows it.
      if (dataLength < 18) throw std::domain_error("Corrupted message RRSIG RR DNS");
      AppendLine(d, "TYPE COVERED: ", FormatType(Read16(data)));
      AppendLine(d, "ALGORITHM: ", FormatAlgorithm(data[2]));
      AppendLine(d, "LABELS: ", data[3]);
      AppendLine(d, "ORIG TTL: ", Read32(data + 4));
      AppendLine(d, "SIGNATURE EXPIRY: ", Read32(data + 8));
      AppendLine(d, "SIGNATURE INCEPTION: ", Read32(data + 12));
      AppendLine(d, "KEY TAG : ", Read16(data + 16));
      AppendLine(d, "SIGNERS NAME: ", DataName(data + 18, "Corrupted message RRSIG RR DNS", &used));
      const unsigned char* signature = data + 18 + used;
      // The name may have run past the record's data. Without this test the subtraction below
      // would go negative and turn into a huge size.
      if (signature > dataEnd) throw std::domain_error("Corrupted message RRSIG RR DNS");
      d.append("      SIGNATURE: ");
      AppendBase64(d, signature, static_cast<size_t>(dataEnd - signature));
      break;
    }
    case 50: {
      // Five bytes reach the salt length; the second test adds the salt and the hash length byte.
      // A salt of 8 needs 5 + 8 + 1 = 14 bytes.
      if (dataLength < 5 || 5 + data[4] + 1 > dataLength) throw std::domain_error("Corrupted message NSEC3 RR DNS");
      const unsigned saltLength = data[4];
      const unsigned char* hash = data + 5 + saltLength;
      const unsigned hashLength = hash[0];
      // Tested before the first line is appended, so a bad record leaves no half-written block.
      if (hash + 1 + hashLength > dataEnd) throw std::domain_error("Corrupted message NSEC3 RR DNS");
      AppendLine(d, "HASH ALGORITHM: ", data[0]);
      AppendLine(d, "FLAGS: ", data[1]);
      AppendLine(d, "ITERATIONS: ", Read16(data + 2));
      AppendLine(d, "SALTLEN: ", saltLength);
      std::string salt;
      AppendHex(salt, data + 5, saltLength);
      AppendLine(d, "SALT: ", salt);
      AppendLine(d, "HASH LEN: ", hashLength);
      std::string owner;
      AppendBase32Hex(owner, hash + 1, hashLength);
      AppendLine(d, "NEXTHASHOWNER: ", owner);
      break;
    }
    case 257: {
      // A CAA record whose tag does not fit is passed over without a throw, leaving its summary
      // line.
      if (dataLength < 2 || 2 + data[1] > dataLength) break;
      d.append(data[0] & 0x80 ? "      Flags: 1... .... IC      1 - Issuer Critical ON\n"
                              : "      Flags: 0... .... IC      0 - Issuer Critical OFF\n");
      const unsigned tagLength = data[1];
      if (tagLength >= 5 && std::memcmp(data + 2, "issue", 5) == 0) {
        d.append("      Type: issue \n");
        // The value is what remains after flags, tag length and tag: 22 bytes of data with a
        // 5-byte tag leave 15, starting at data + 7. The fit test above keeps this from going
        // below zero.
        d.append("      Certificate issuer: ")
            .append(reinterpret_cast<const char*>(data + 2 + tagLength), dataLength - 2 - tagLength)
            .push_back('\n');
      }
      break;
    }
    default: break;
  }
  // Ends the summary line of the short types and leaves a blank line after types that wrote whole
  // lines.
  d.push_back('\n');
  return true;
}

// Rebuilds m_document from the message at m_start, which must hold the 12 header bytes, as they
// are read here without a test. Exceptions from DecodeAnswerRR are not caught, so they reach the
// caller with the text written so far still in m_document.
void CPIDNSWatch::MakeFTSDoc() {
  std::string& d = m_document;
  d.clear();
  const unsigned char* h = m_start;
  const unsigned counts[] = {Read16(h + 4), Read16(h + 6), Read16(h + 8), Read16(h + 10)};
  char header[128];
  // The top bit of the third byte marks a response: flags 0x8180 print RESPONSE. Even with every
  // count at 65535 the line fits in 128 bytes.
  std::snprintf(header, sizeof header, "%s\tID: %u\tFlags:0x%04x\tQDCount:%u\tANCount:%u\tNSCount:%u\tARCount:%u\n",
                (h[2] & 0x80) ? "RESPONSE" : "QUERY", Read16(h), Read16(h + 2), counts[0], counts[1], counts[2],
                counts[3]);
  d.append(header).append("Questions\n");
  const unsigned char* p = h + 12;
  // Adds the error line after whatever was already decoded; each use returns at once, so the
  // earlier text stays.
  auto corrupted = [&] {
    d.append("ERROR : Corrupted packet\n");
  };
  for (unsigned i = 0; i < counts[0]; ++i) {
    char name[512];
    int length = 0;
    m_hops = 0;
    // The name's length is used only after a successful decode. The four bytes after it, type and
    // class, must lie inside the message, so a count larger than the real content ends here.
    if (!DecodeName(name, p, &length) || p + length + 4 > m_end) return corrupted();
    d.append(name).append("\t\t").append(FormatType(Read16(p + length))).push_back('\t');
    d.append(FormatClass(Read16(p + length + 2))).push_back('\n');
    p += length + 4;
  }
  // In the order of counts[1] to counts[3], which is also the order of the sections in the
  // message, so p runs on from one to the next.
  static const char* const kSections[] = {"Answers\n", "Authoritative Nameservers\n", "Additional\n"};
  for (int section = 0; section < 3; ++section) {
    if (counts[section + 1] == 0) continue;
    d.append(kSections[section]);
    for (unsigned i = 0; i < counts[section + 1]; ++i) {
      int length = 0;
      // Where the next record starts is known only from this one's length, so a failure ends the
      // whole document and not just the section.
      if (!DecodeAnswerRR(p, &length)) return corrupted();
      p += length;
    }
  }
}

}  // namespace veltor::plugins
