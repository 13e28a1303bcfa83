/*
 * Builds the inputs of the packet-store tests and reads their results back. RingContext writes the
 * pass-phrase and configuration files, FillChunk and MakeChunk produce predictable packets, and
 * ReadRingFile walks a finished file from header to block meta to records, decrypting if given a
 * key. The reader takes its offsets from the file's own header and reports damage through the
 * view's ok flag instead of stopping the test.
 */
#include "engine/packetstore/tests/support/RingFixtures.h"

#include <openssl/evp.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "engine/messaging/ScalableMemory.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::ring_test {

RingContext::RingContext(const std::map<std::string, std::string>& ring, const std::string& passphrase,
                         const std::string& extra, const std::string& inRing) {
  m_config = m_dir / "veltorProbeConfig.xml";
  veltor::test::WriteFile(m_dir / "ringpass.txt", passphrase + "\n");
  chmod((m_dir / "ringpass.txt").c_str(), 0600);
  // Needs m_config, which is set above, as the path to write to.
  Rewrite(ring, extra, inRing);
}

void RingContext::Rewrite(const std::map<std::string, std::string>& ring, const std::string& extra,
                          const std::string& inRing) {
  std::map<std::string, std::string> keys = {{"BaseDir", baseDir()},
                                             {"PassphraseFile", m_dir / "ringpass.txt"},
                                             {"DefaultMode", "full"},
                                             {"KdfIterations", "100000"},
                                             // Archiver passes started by a test's full files move nothing.
                                             {"SlicePolicy/Operational/SliceCount", "1000"}};
  // Caller's keys replace defaults of the same name, so "(absent)" given here removes a default
  // from the output.
  for (const auto& [k, v] : ring) keys[k] = v;
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n<Ring>\n";
  for (const auto& [k, v] : keys) {
    if (v == "(absent)") continue;
    // "A/B" nests.
    const size_t slash = k.find('/');
    if (slash == std::string::npos) {
      xml << "<" << k << ">" << v << "</" << k << ">\n";
    } else {
      std::string rest = k;
      std::vector<std::string> parts;
      // Splits at each slash: "SlicePolicy/Operational/SliceCount" gives three parts, the last of
      // which becomes the element holding the value. Keys with a common prefix are not merged;
      // each writes its own nest.
      for (size_t at; (at = rest.find('/')) != std::string::npos; rest = rest.substr(at + 1)) parts.push_back(rest.substr(0, at));
      parts.push_back(rest);
      for (size_t i = 0; i + 1 < parts.size(); ++i) xml << "<" << parts[i] << ">";
      xml << "<" << parts.back() << ">" << v << "</" << parts.back() << ">";
      // Closes the outer elements innermost first. The test runs before the decrement takes
      // effect, so the unsigned index ends at 0 without wrapping into the body: three parts visit
      // 1, then 0.
      for (size_t i = parts.size() - 1; i-- > 0;) xml << "</" << parts[i] << ">";
      xml << "\n";
    }
  }
  xml << inRing << "</Ring>\n" << extra << "</ZYDASurgeConfig>\n";
  veltor::test::WriteFile(m_config, xml.str());
}

// Packet i is stamped seconds + i and i microseconds, so its place can be told from its time. The
// result of AddDatagram is not looked at; tests see what was stored through the chunk's count.
void FillChunk(veltor::packetpipe::CRingWriteChunk& chunk, int count, uint32_t bytes, int64_t seconds,
               uint32_t address) {
  for (int i = 0; i < count; ++i) {
    auto* frame = static_cast<unsigned char*>(scalable_malloc(bytes ? bytes : 1));
    memset(frame, i & 0xFF, bytes);
    // 28 bytes are a 20-byte IPv4 header plus 8 of UDP. Shorter frames keep the plain fill value
    // throughout.
    if (bytes >= 28) {  // an IPv4 UDP header, so that the index has something to mark
      frame[0] = 0x45;
      frame[9] = 17;
      for (int b = 0; b < 4; ++b) frame[12 + b] = static_cast<unsigned char>(address >> (24 - 8 * b));
      for (int b = 0; b < 4; ++b) frame[16 + b] = static_cast<unsigned char>(0x0B000001 >> (24 - 8 * b));
      frame[20] = 0x30;
      frame[21] = 0x39;  // 12345
      frame[22] = 0x00;
      frame[23] = 0x35;  // 53
    }
    pcap_pkthdr h{};
    h.ts.tv_sec = seconds + i;
    h.ts.tv_usec = i;
    h.caplen = bytes;
    h.len = bytes + 4;
    void* block = scalable_malloc(CXDatagram::kBlockSize);
    // Built by placement new in a raw block, so the destructor has to be called by hand before the
    // block is freed.
    auto* d = new (block) CXDatagram(12, 0, 0, h, frame);
    chunk.AddDatagram(*d);
    d->~CXDatagram();
    scalable_free(block);
  }
}

std::unique_ptr<veltor::packetpipe::CRingWriteChunk> MakeChunk(int count, uint32_t bytes, int64_t seconds) {
  auto chunk = std::make_unique<veltor::packetpipe::CRingWriteChunk>();
  // Each record is a 32-byte header plus the packet: 10 packets of 100 bytes need 1,320 bytes. The
  // cast comes first so that the product is formed in 64 bits.
  chunk->InitBytes(static_cast<uint64_t>(count) * (bytes + 32));
  FillChunk(*chunk, count, bytes, seconds);
  return chunk;
}

// Copies the bytes because the offset may be unaligned, and reads them in host byte order. There
// is no range check: the caller must know that at + 4 lies within the string.
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

uint64_t U64(const std::string& b, size_t at) {
  uint64_t v;
  memcpy(&v, b.data() + at, 8);
  return v;
}

namespace {

// Counter mode keeps the length and has no padding, so there is no final step. AES-128 reads 16
// bytes of key, which the caller must supply.
std::string Decrypt(const std::string& key, const uint8_t counter[16], const std::string& in) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), counter);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

RingFileView ReadRingFile(const std::string& path, const std::string& key, bool counterOfBlock0) {
  RingFileView v;
  const std::string file = veltor::test::ReadFile(path);
  v.size = file.size();
  // A short file or a wrong first word returns with ok false and only the size filled in.
  if (file.size() < 4096 || U32(file, 0) != 0xF00DBABA) return v;
  const uint32_t page = U32(file, 48), blockSize = U32(file, 8);
  uint16_t count, head;
  memcpy(&count, file.data() + 12, 2);
  memcpy(&head, file.data() + 14, 2);
  v.writeHead = head;
  v.header = file.substr(0, page);
  v.ok = true;
  uint8_t nonce[16];
  memcpy(nonce, file.data() + 16, 16);
  // The write head is itself read: a head of 2 means blocks 0, 1 and 2.
  for (uint32_t k = 0; k <= head; ++k) {
    const std::string meta = file.substr(page + k * 32, 32);
    v.blockMeta.push_back(meta);
    const uint64_t packets = U64(meta, 16), bytes = U64(meta, 24);
    // Blocks follow the header page and a meta table sized for all count entries, not just the
    // used ones. With a 4,096-byte page, 4 entries and 1 MiB blocks, block 1 starts at 4096 + 128
    // + 1048576 = 1052800.
    const uint64_t at = page + static_cast<uint64_t>(count) * 32 + static_cast<uint64_t>(k) * blockSize;
    std::vector<StoredPacket> records;
    if (packets == 0) {
      // An empty list is still pushed, here and below, so that blocks[k] stays paired with
      // blockMeta[k].
      v.blocks.push_back(records);
      continue;
    }
    // Records begin 32,768 bytes into the block. A block running past the file's end clears ok,
    // and later blocks are still tried.
    if (at + 32768 + bytes > file.size()) {
      v.ok = false;
      v.blocks.push_back(records);
      continue;
    }
    std::string region = file.substr(at + 32768, bytes);
    if (!key.empty()) {
      // Block k's counter block: the nonce plus k * 2^18, big-endian.
      uint8_t counter[16];
      // One step of 2^18 counter values covers 4 MiB of key stream at 16 bytes each.
      uint64_t add = counterOfBlock0 ? 0 : static_cast<uint64_t>(k) << 18;
      unsigned carry = 0;
      // Adds from the last byte up. For k = 1 the step is 0x040000, so byte 13 gains 4; if it held
      // 0xFE it becomes 0x02 and carries 1 into byte 12.
      for (int i = 15; i >= 0; --i) {
        const unsigned sum = nonce[i] + static_cast<unsigned>(add & 0xFF) + carry;
        counter[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
        add >>= 8;
      }
      region = Decrypt(key, counter, region);
    }
    size_t p = 0;
    for (uint64_t r = 0; r < packets; ++r) {
      if (p + 32 > region.size()) {
        v.ok = false;
        break;
      }
      StoredPacket s;
      s.seconds = static_cast<int64_t>(U64(region, p));
      s.microseconds = static_cast<int64_t>(U64(region, p + 8));
      const uint32_t length = U32(region, p + 16);
      s.wireLength = U32(region, p + 20);
      memcpy(&s.linkType, region.data() + p + 24, 2);
      // The check above ensures p + 32 is within the region, so the subtraction cannot wrap. A
      // microsecond value out of range also betrays data decrypted with the wrong key or counter.
      if (length > region.size() - p - 32 || s.microseconds < 0 || s.microseconds > 999999) {
        v.ok = false;
        break;
      }
      s.bytes = region.substr(p + 32, length);
      p += 32 + length;
      records.push_back(std::move(s));
    }
    // The records must use up exactly the byte count given in the block's meta entry.
    if (p != region.size()) v.ok = false;
    v.blocks.push_back(std::move(records));
  }
  return v;
}

// The query is placed between double quotes, so its text literals need single ones. No output
// gives an empty list.
std::vector<std::string> Sql(const std::string& db, const std::string& query) {
  // A slice change starts the archiver, which may hold the catalogue's lock while the test reads it.
  const std::string out = veltor::test::CommandOutput("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + query + "\"");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace veltor::ring_test
