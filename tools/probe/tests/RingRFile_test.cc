/*
 * Checks CRingRFile, the reader of one ring file, against files built on the spot: CRingWFileDMA
 * writes those of the current format, and WriteOld lays out older ones byte by byte. Times,
 * addresses and payload bytes follow from chunk, block and record numbers, so a test can compute
 * what it expects. The usual path is to write a file into a temporary directory, open a reader
 * with a pass phrase and rules, pull packets through Drain until null, then check counts, log
 * lines and the reader's counters. A reader keeps its position between calls, so tests that
 * compare ways of reading open a new one for each.
 */
#include "tools/probe/RingRFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AESCipher.h"
#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/packetstore/tests/support/RingFixtures.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"

namespace {

using namespace veltor::packetpipe;
using veltor::ring_test::FillChunk;

const std::string kPhrase = "reader test phrase";
// A fixed 16-byte salt and iteration count, given both to the key derivation and to the writer;
// the reader gets only the phrase and has to take these values from the file.
const CRingKdf kKdf{std::string(16, '\x5a'), 100000};
constexpr uint64_t kBlock = 4194304;
// 100 records of 2000 bytes: 20 such chunks fill a block, so chunk c lies in block c / 20.
constexpr int kPerChunk = 100;
// With its 32-byte header a record takes 2032 bytes, so 20 chunks take 4064000 of the 4161536
// bytes that the 32768-byte index leaves in a block; a 21st chunk would need 4267200. Changing
// this size or kPerChunk moves the block borders that the tests count on.
constexpr uint32_t kBytes = 2000;
// 20 + 20 + 5 chunks: blocks 0 and 1 are full with 2000 packets each, block 2 holds 500.
constexpr int kChunks = 45;
// No 16-bit slice of one address is a slice of another or of the destination 11.0.0.1, so the index
// tells the blocks apart.
uint32_t AddressOfBlock(int b) {
  // Three entries, so b must be 0 to 2; chunk 44, the last, gives 44 / 20 = 2.
  static const uint32_t kAddresses[] = {0x0A010203, 0x1E2F3A4B, 0x64656667};
  return kAddresses[b];
}
// A chunk covers 100 seconds of its 1000, one packet a second, which leaves gaps where a window's
// end can fall without touching a packet. Chunk 3 runs from 103000 to 103099.
int64_t SecondsOfChunk(int c) { return 100000 + c * 1000; }

// A file of the current format: 45 chunks in blocks 0, 1 and 2, each block's packets from an address of its
// own.
std::string WriteCurrent(const veltor::test::TempDir& dir, const std::string& cipher = "AES-128-CTR",
                         const std::string& name = "current.ring") {
  const std::string path = dir / name;
  // The three blocks and the tables before them end at byte 13635584, within the 16777216 allowed
  // here. The writer is a local, so its destructor has closed the file by the time the caller gets
  // the path; a reader opened earlier would find tables not yet filled in.
  CRingWFileDMA w(path, 4 * kBlock, 20000, 1048576, cipher, CRingKey(kPhrase).ForNewFile(kKdf), kKdf);
  EXPECT_TRUE(w.HasFile());
  for (int c = 0; c < kChunks; ++c) {
    CRingWriteChunk chunk;
    chunk.Init(kPerChunk, kBytes + 32);
    FillChunk(chunk, kPerChunk, kBytes, SecondsOfChunk(c), AddressOfBlock(c / 20));
    EXPECT_TRUE(w.WriteChunk(chunk));
  }
  return path;
}

// A file of an older version as its writer laid it out: the 32-byte legacy header or the page-sized one,
// the BLOCK META, blocks of `blockSize` with (from 0x40000) an index, records with a byte link type and
// adapter, all blocks' streams from the one file IV under the fixed derivation.
std::string WriteOld(const std::string& path, uint32_t version, int blocks, int perBlock, uint32_t blockSize = 1 << 20) {
  const bool legacy = version < kRingLegacyVersion;
  const uint32_t page = 4096, count = 8;
  std::string header(legacy ? 32 : page, '\0');
  RingFileMeta m{};
  m.magic = kRingMagic;
  m.version = version;
  m.blockSize = blockSize;
  m.blockCount = count;
  // The write head is the index of the last block written, not a count: three blocks give 2.
  m.writeHead = static_cast<uint16_t>(blocks - 1);
  for (int i = 0; i < 16; ++i) m.nonce[i] = static_cast<uint8_t>(0x30 + i);
  // A legacy file gets a name that is no cipher, yet the test on older versions expects
  // Encrypted() to be true for each of them: the reader must not judge a legacy file by this
  // field.
  strcpy(m.cipher, legacy ? "garbage" : "AES-128-CTR");
  m.pageSize = page;
  m.padding = page - 56;
  memcpy(header.data(), &m, legacy ? 32 : 56);
  std::vector<RingBlockMeta> meta(count);
  std::string body;
  const std::string key = DeriveRingKey(kPhrase.c_str());
  for (int b = 0; b < blocks; ++b) {
    std::string block(blockSize, '\0');
    size_t at = 0;
    if (version >= kRingIndexVersion) {
      RingIndex index;
      index.Clear();
      index.MarkFlow(AddressOfBlock(b), 0x0B000001, 12345, 53);
      memcpy(block.data(), &index, sizeof index);
      // The index stays in clear at the start of the block and the encrypted records begin right
      // after it. In files without one, `at` stays 0 and the records start the block.
      at = sizeof index;
    }
    std::string records;
    for (int i = 0; i < perBlock; ++i) {
      uint8_t h[32] = {};
      // Record 3 of block 1 gets second 5103, microsecond 3, 63 captured bytes and 67 on the wire,
      // so a packet read back names its block and its place there.
      const int64_t s = 5000 + b * 100 + i, us = i;
      const uint32_t len = 60 + static_cast<uint32_t>(i), wire = len + 4;
      memcpy(h, &s, 8);
      memcpy(h + 8, &us, 8);
      memcpy(h + 16, &len, 4);
      memcpy(h + 20, &wire, 4);
      h[24] = 1;
      h[26] = 3;
      records.append(reinterpret_cast<char*>(h), 32);
      records.append(std::string(len, static_cast<char>('a' + b)));
    }
    // Built anew for each block, so the counter starts again from the file's IV. One cipher kept
    // over the whole loop would carry the counter on and produce a different layout from block 1
    // onwards.
    CAESCipher cipher(key.data(), 16, m.nonce, 16);
    int out = 0;
    std::string enc(records.size(), '\0');
    cipher.Encrypt(records.data(), static_cast<int>(records.size()), enc.data(), &out);
    memcpy(block.data() + at, enc.data(), enc.size());
    // The window runs from the first to the last packet, both included, and the byte count takes
    // in record headers but not the index. Seven records in block 0 give 5000.000000 to
    // 5006.000006 and 7 * 32 + 441 = 665 bytes.
    meta[b].window = CVeltTimeWindow(CVeltTime(5000 + b * 100, 0), CVeltTime(5000 + b * 100 + perBlock - 1, perBlock - 1));
    meta[b].packets = static_cast<uint64_t>(perBlock);
    meta[b].bytes = records.size();
    body += block;
  }
  std::string file = header;
  file.append(reinterpret_cast<const char*>(meta.data()), meta.size() * sizeof(RingBlockMeta));
  file += body;
  veltor::test::WriteFile(path, file);
  return path;
}

// What the tests compare of a datagram, copied out so that the datagram can be freed at once.
// Despite its name, `first` holds the last captured byte, which shows that the payload was read
// and decrypted to its end.
struct Packet {
  int64_t seconds;
  int64_t micros;
  uint32_t length;
  uint32_t wire;
  uint16_t link;
  uint16_t adapter;
  uint8_t first;
};

// Reads until NextPacket returns null and frees each datagram it was given. Null comes at the
// window's end, at the file's end and on a damaged record alike, so a caller that must tell these
// apart looks at the log or the reader's counters.
std::vector<Packet> Drain(CRingRFile& r, const CVeltTimeWindow& w) {
  std::vector<Packet> out;
  while (CXDatagram* d = r.NextPacket(w, nullptr)) {
    out.push_back({static_cast<int64_t>(d->m_seconds), static_cast<int64_t>(d->m_microseconds), d->m_captureLength,
                   d->m_wireLength, d->m_linkType, d->m_adapterIndex, d->m_packet[d->m_captureLength - 1]});
    FreeDatagram(d);
  }
  return out;
}

// Wide enough for every time written here, with an end that still fits a signed 32-bit second.
const CVeltTimeWindow kAll(CVeltTime(0, 0), CVeltTime(2100000000, 0));

TEST(RingRFile, CurrentFileReadsEveryPacketOfEveryBlock) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  CRingRFile r(path, CRingKey(kPhrase), {});
  ASSERT_TRUE(r.IsOpen());
  EXPECT_TRUE(r.Encrypted());
  EXPECT_EQ(static_cast<int>(r.Meta().writeHead), 2);
  EXPECT_EQ(r.TotalPackets(), static_cast<uint64_t>(kChunks * kPerChunk));
  const auto packets = Drain(r, kAll);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kChunks * kPerChunk));
  for (size_t i = 0; i < packets.size(); ++i) {
    // Packet 2345 is record 45 of chunk 23, so it must carry second 123045 and microsecond 45.
    const int c = static_cast<int>(i) / kPerChunk, j = static_cast<int>(i) % kPerChunk;
    ASSERT_EQ(packets[i].seconds, SecondsOfChunk(c) + j) << i;
    ASSERT_EQ(packets[i].micros, j);
    ASSERT_EQ(packets[i].length, kBytes);
    ASSERT_EQ(packets[i].wire, kBytes + 4);
    ASSERT_EQ(packets[i].link, 12);
    ASSERT_EQ(packets[i].first, static_cast<uint8_t>(j));
  }
  // The reader starts out in block 0, so only the moves to blocks 1 and 2 count.
  EXPECT_EQ(r.EnteredBlocks(), 2u);
  // Exhausted: every later call ends the same way.
  EXPECT_EQ(r.NextPacket(kAll, nullptr), nullptr);
}

TEST(RingRFile, BlockYieldsItsPacketsByPositioningAndByAdvancing) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  // Block 1: chunks 20..39.
  const CVeltTimeWindow block1(CVeltTime(static_cast<uint32_t>(SecondsOfChunk(20)), 0),
                               CVeltTime(static_cast<uint32_t>(SecondsOfChunk(39) + kPerChunk), 0));
  {
    // FindBlock only names the block; SeekBlock is what moves the reader, so Drain then starts at
    // block 1's first packet.
    CRingRFile r(path, CRingKey(kPhrase), {});
    EXPECT_EQ(r.FindBlock(block1), 1);
    ASSERT_TRUE(r.SeekBlock(block1));
    EXPECT_EQ(Drain(r, block1).size(), 20u * kPerChunk);
  }
  {
    // Without positioning the reader works through block 0 first and drops its 2000 packets as too
    // early. The result is the same, and SkippedEarly shows the cost.
    CRingRFile r(path, CRingKey(kPhrase), {});
    const auto packets = Drain(r, block1);
    EXPECT_EQ(packets.size(), 20u * kPerChunk);
    EXPECT_EQ(r.SkippedEarly(), 20u * kPerChunk);
  }
  CRingRFile r(path, CRingKey(kPhrase), {});
  EXPECT_FALSE(r.MoveToBlock(3));  // past the write head: nothing changes
  EXPECT_EQ(r.CurrentBlock(), 0);
  EXPECT_EQ(r.FindBlock(CVeltTimeWindow(10, 20)), -1);
}

TEST(RingRFile, WindowEndsAreIncludedAndThePacketAfterEndsTheRead) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  veltor::test::LogCapture log(dir / "log");
  CRingRFile r(path, CRingKey(kPhrase), {});
  // Packets 10 to 20 of chunk 3, at 103010.000010 and 103020.000020, lie exactly on the two ends.
  // Both count, hence 11; an excluded end would give 10.
  const CVeltTimeWindow w(CVeltTime(static_cast<uint32_t>(SecondsOfChunk(3) + 10), 10),
                          CVeltTime(static_cast<uint32_t>(SecondsOfChunk(3) + 20), 20));
  const auto packets = Drain(r, w);
  ASSERT_EQ(packets.size(), 11u);
  EXPECT_EQ(packets.front().seconds, SecondsOfChunk(3) + 10);
  EXPECT_EQ(packets.back().seconds, SecondsOfChunk(3) + 20);
  EXPECT_TRUE(log.Has("Ring: Crossed timewindow specified "));
  // After a packet past the end, the read goes on from the next record.
  CXDatagram* d = r.NextPacket(kAll, nullptr);
  ASSERT_NE(d, nullptr);
  // Packet 103021 had to be taken from the file to see that the window was over, and it is not
  // handed out later, so the next one is 103022.
  EXPECT_EQ(static_cast<int64_t>(d->m_seconds), SecondsOfChunk(3) + 22);
  FreeDatagram(d);
}

TEST(RingRFile, RulesSkipBlocksWithoutDecryptingThem) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  struct Case {
    const char* name;
    BlockBitmapRuleList rules;
    size_t packets;
    uint64_t decrypted;  // in blocks' worth
  };
  // The mask says which fields of a rule count: 1 and 2 for the addresses, 4 and 8 for the ports.
  // Fields named in the mask must all match, as badPort shows with the right address and an unused
  // port, while one matching rule of a list is enough to let a block in.
  BlockBitmapRule none;
  none.address1 = 0x01020304;
  none.mask = 1;
  BlockBitmapRule last;
  last.address1 = AddressOfBlock(2);
  last.mask = 1;
  BlockBitmapRule lastWithPorts = last;
  lastWithPorts.port1 = 12345;
  lastWithPorts.port2 = 53;
  lastWithPorts.mask = 1 | 4 | 8;
  BlockBitmapRule badPort = last;
  badPort.port1 = 80;
  badPort.mask = 1 | 4;
  BlockBitmapRule first;
  first.address1 = AddressOfBlock(0);
  first.address2 = 0x0B000001;
  first.mask = 3;
  const std::vector<Case> cases = {
      {"no block passes", {{none}}, 0, 0},
      {"last block only", {{last}}, 5u * kPerChunk, 1},
      {"address and both ports", {{lastWithPorts}}, 5u * kPerChunk, 1},
      {"a port no packet has", {{badPort}}, 0, 0},
      {"either of two rules", {{none, first}}, 20u * kPerChunk, 1},
      {"empty list passes all", {}, kChunks * kPerChunk, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    veltor::test::LogCapture log(dir / ("log" + std::to_string(n++)));
    CRingRFile r(path, CRingKey(kPhrase), c.rules);
    EXPECT_EQ(Drain(r, kAll).size(), c.packets) << c.name;
    // 2000 records of 2032 bytes, 4064000 in all. It serves as an upper bound because the last
    // block holds only 500 records, whereas a file with no passing block must show exactly 0
    // decrypted bytes.
    const uint64_t blockRecords = 20u * kPerChunk * (kBytes + 32);
    if (c.decrypted == 0) {
      EXPECT_EQ(r.DecryptedBytes(), 0u) << c.name;
    } else if (c.decrypted == 1) {
      EXPECT_LE(r.DecryptedBytes(), blockRecords) << c.name;
    }
    // Skipped blocks are still walked over, so the end is reported with all three blocks whatever
    // the rules let through.
    EXPECT_TRUE(log.Has("End of all blocks in this file, nb=3")) << c.name;
  }
}

TEST(RingRFile, OlderVersionsReadWithTheFixedKeyAndSharedCounter) {
  veltor::test::TempDir dir;
  for (const uint32_t version : {0x30500u, 0x30600u, 0x40001u}) {
    veltor::test::LogCapture log(dir / ("log" + std::to_string(version)));
    const std::string path = WriteOld(dir / "old.ring", version, 3, 7);
    BlockBitmapRule other;
    other.address1 = 0x01020304;
    other.mask = 1;
    CRingRFile r(path, CRingKey(kPhrase), {});
    ASSERT_TRUE(r.IsOpen()) << std::hex << version;
    EXPECT_TRUE(r.Encrypted());
    const auto packets = Drain(r, kAll);
    ASSERT_EQ(packets.size(), 21u) << std::hex << version;
    for (size_t i = 0; i < packets.size(); ++i) {
      // Packet 10 is record 3 of block 1: second 5103, length 63, payload letter b.
      const int b = static_cast<int>(i) / 7, j = static_cast<int>(i) % 7;
      EXPECT_EQ(packets[i].seconds, 5000 + b * 100 + j);
      EXPECT_EQ(packets[i].length, 60u + j);
      EXPECT_EQ(packets[i].link, 1);
      EXPECT_EQ(packets[i].adapter, 3);
      EXPECT_EQ(packets[i].first, static_cast<uint8_t>('a' + b));
    }
    EXPECT_EQ(log.Has("Legacy file format, no bitmap"), version < 0x40000) << std::hex << version;
    // Files without an index are never skipped by rules; a 0x40001 file is.
    CRingRFile ruled(path, CRingKey(kPhrase), {{other}});
    // The rule names an address that no block has. A 0x40001 file has an index to rule its blocks
    // out, so nothing is read; without an index nothing can be ruled out and all 21 packets come.
    EXPECT_EQ(Drain(ruled, kAll).size(), version < 0x40000 ? 21u : 0u) << std::hex << version;
    unlink(path.c_str());
  }
}

TEST(RingRFile, AnotherAlgorithmIsReadInClear) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir, "NONE");
  // A phrase other than the writer's: since every packet still arrives, the key plays no part in
  // reading a file in clear.
  CRingRFile r(path, CRingKey("any other phrase"), {});
  EXPECT_FALSE(r.Encrypted());
  EXPECT_EQ(Drain(r, kAll).size(), static_cast<size_t>(kChunks * kPerChunk));
  EXPECT_EQ(r.DecryptedBytes(), 0u);
}

TEST(RingRFile, DamagedFilesEndWithAnError) {
  veltor::test::TempDir dir;
  // Written in clear so that the cases can cut and patch records at computed offsets; in an
  // encrypted file a patched length would decrypt to some other number.
  const std::string current = WriteCurrent(dir, "NONE");
  const std::string data = veltor::test::ReadFile(current);
  // Block 0 starts after the header page and the 1 MiB block table, at 1052672, and its records
  // follow the 32768-byte index, at 1085440.
  const size_t block0 = 4096 + 1048576, records = block0 + 32768;
  struct Case {
    const char* name;
    std::function<std::string()> make;
    size_t packets;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"block cut inside a record", [&] { return data.substr(0, records + 10 * (kBytes + 32) + 100); }, 10,
       "Ring: short read in file " + dir / "case.ring" + " block 0: "},
      {"block cut inside a record header", [&] { return data.substr(0, records + 3 * (kBytes + 32) + 5); }, 3,
       "block 0: 5 of 32 bytes"},
      {"index cut", [&] { return data.substr(0, block0 + kBlock + 100); }, 20u * kPerChunk,
       "Ring MoveToBlock: End of file reading BMP Index : " + dir / "case.ring" + " block 1"},
      {"record over 256 KB",
       [&] {
         std::string d = data;
         // 262145, one more than 256 KB, goes into the length field at byte 16 of the fifth
         // record's header. The four records before it are still delivered, and the log counts
         // from one, hence pkt=5.
         const uint32_t big = 0x40001;
         memcpy(d.data() + records + 4 * (kBytes + 32) + 16, &big, 4);
         return d;
       },
       4, "RRING Packet length too big len=262145 at block= 0,pkt=5,npkts=2000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    veltor::test::LogCapture log(dir / ("log" + std::to_string(n++)));
    veltor::test::WriteFile(dir / "case.ring", c.make());
    CRingRFile r(dir / "case.ring", CRingKey(kPhrase), {});
    // Header and block table are whole in each of these cases, so the file opens and the damage
    // shows only when reading reaches it.
    ASSERT_TRUE(r.IsOpen()) << c.name;
    EXPECT_EQ(Drain(r, kAll).size(), c.packets) << c.name;
    EXPECT_TRUE(log.Has(c.line)) << c.name << "\n" << log.text();
    EXPECT_EQ(r.NextPacket(kAll, nullptr), nullptr) << c.name;
  }
  // An encrypted file whose header asks for a derivation of no iterations.
  std::string noIterations = veltor::test::ReadFile(WriteCurrent(dir, "AES-128-CTR", "encrypted.ring")).substr(0, 4096 + 1048576 + 32768 + 4096);
  // The iteration count is at byte 72 of the header. The cut above leaves header, table, index and
  // the first records in place, and the earlier cases show that a file cut among its records still
  // opens, so the refusal comes from the zero count.
  memset(noIterations.data() + 72, 0, 4);
  // Too short for a header, cut 100 bytes into the block table, and no iterations: each fails at
  // opening, and NextPacket on such a reader must simply return null.
  for (const std::string& bad : {std::string(40, 'x'), data.substr(0, 4096 + 100), noIterations}) {
    veltor::test::LogCapture log(dir / ("log" + std::to_string(n++)));
    veltor::test::WriteFile(dir / "bad.ring", bad);
    CRingRFile r(dir / "bad.ring", CRingKey(kPhrase), {});
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.NextPacket(kAll, nullptr), nullptr);
    EXPECT_TRUE(log.Has("Ring: Unable to load ring file " + dir / "bad.ring"));
  }
}

// A writer killed before its close leaves tables that account for less than the file holds (in the
// streaming mode, nothing past its creation): the reader says so and reads what the tables hold. Killed
// before its first block, the file holds no block at all.
TEST(RingRFile, AFileItsWriterNeverClosedIsToldApart) {
  veltor::test::TempDir dir;
  const auto killedAfter = [&](const std::string& name, int chunks) {
    const std::string path = dir / name;
    // The writer runs in a child process because _exit ends it without running destructors, so the
    // closing step never happens; the parent then reads what was left on disk.
    EXPECT_EQ(veltor::test::RunInChild([&] {
                auto* w = new CRingWFileDMA(path, 4 * kBlock, 20000, 1048576, "NONE", "", kKdf);
                for (int c = 0; c < chunks; ++c) {
                  CRingWriteChunk chunk;
                  chunk.Init(kPerChunk, kBytes + 32);
                  FillChunk(chunk, kPerChunk, kBytes, SecondsOfChunk(c), AddressOfBlock(0));
                  w->WriteChunk(chunk);
                }
                _exit(0);  // as a kill would: no close
                // Never reached; it gives the lambda its int return type.
                return 0;
              }),
              0);
    return path;
  };
  CRingRFile twoBlocks(killedAfter("blocks.ring", 45), CRingKey(kPhrase), {});
  ASSERT_TRUE(twoBlocks.IsOpen());
  EXPECT_TRUE(twoBlocks.Unclosed());
  // Only full blocks have reached the file: 40 of the 45 chunks make two blocks, 8388608 bytes,
  // and the last five were lost with the process. The block table still shows no packets, so the
  // reader delivers none, and that is not counted as a read failure.
  EXPECT_EQ(twoBlocks.UnaccountedBytes(), 2 * kBlock);
  EXPECT_EQ(twoBlocks.TotalPackets(), 0u);
  EXPECT_EQ(twoBlocks.NextPacket(kAll, nullptr), nullptr);
  EXPECT_EQ(twoBlocks.ReadFailure(), "");
  // Three chunks do not fill a block, so nothing was written after the tables and opening itself
  // fails, with a reason in LoadFailure.
  CRingRFile none(killedAfter("none.ring", 3), CRingKey(kPhrase), {});
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(none.LoadFailure(),
            "it holds no block of packets: it is empty, or the program writing it ended before its first block");
  // A closed file is whole.
  CRingRFile closed(WriteCurrent(dir), CRingKey(kPhrase), {});
  EXPECT_FALSE(closed.Unclosed());
  EXPECT_EQ(Drain(closed, kAll).size(), static_cast<size_t>(kChunks * kPerChunk));
}

TEST(RingRFile, WrongPassPhraseYieldsFewPackets) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  CRingRFile r(path, CRingKey("not the phrase"), {});
  ASSERT_TRUE(r.IsOpen());
  // The file opens, since a wrong phrase only shows in the records: they decrypt to noise, whose
  // lengths and times soon end the read. The bound leaves room for one noise record that happens
  // to look valid.
  EXPECT_LT(Drain(r, kAll).size(), 2u);
}

std::string Printed(const std::function<void(FILE*)>& print) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  print(out);
  // open_memstream sets the buffer and its size for good only once the stream is flushed or
  // closed, so closing comes before the copy. The buffer belongs to the caller and is freed after
  // it.
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

TEST(RingRFile, PrintInfoAndTestBitmapTexts) {
  veltor::test::TempDir dir;
  const std::string path = WriteCurrent(dir);
  BlockBitmapRule last;
  last.address1 = AddressOfBlock(2);
  // Port 53 is in port1 here but in port2 in the rules test, and block 2 passes both times: a port
  // field is not tied to one end of the flow.
  last.port1 = 53;
  last.mask = 5;
  CRingRFile r(path, CRingKey(kPhrase), {{last}});
  const std::string info = Printed([&](FILE* f) { r.PrintInfo(f); });
  // Block 0 runs from 100000 to 119099, the last packet of chunk 19, which is 19099 seconds. Block
  // 2 has 500 packets of 2032 bytes, 1016000. The listing goes one row past the write head, so the
  // unused block 3 appears with zeros.
  for (const std::string& line :
       {"Info\n----\nFile name      : " + path + "\nKey  len       : 16\nEncrypted      : true\n",
        std::string("Current Block  : 0\nPktInBlock     : 0\n\nFile Meta\n-----------\nMagic num      : f00dbaba\n"
                    "Version        : 40002\nBlock Size     : 4194304\nBlock Count    : 32768\n"
                    "Write Head Blk : 2\nEncrypt Algo   : AES-128-CTR\nPage size      : 4096\n"
                    "Padding bytes  : 4040\n\nBlock Meta\n------------\nNum blocks     : 2\nShowing blocks : 4\n"),
        std::string("Bno   Packets   Bytes       FromTS      ToTs        Secs  From Timestamp  To Timestamp\n"),
        std::string("0     2000      4064000     100000      119099      19099 "),
        std::string("2     500       1016000     140000      144099      4099  "),
        std::string("3     0         0           0           0           0     ")})
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  // Block 2 holds only five chunks but takes its full 4 MiB in the file.
  EXPECT_NE(info.find("Size           : " + std::to_string(4096 + 1048576 + 3 * kBlock) + "\n"), std::string::npos);

  // The rule's address is in block 2 alone, so one block of three passes, 33.33 percent.
  const std::string bitmap = Printed([&](FILE* f) { r.TestBitmap(f); });
  for (const std::string& line :
       {std::string("\nTesting bitmap \n"),
        std::string("0x0005   1684366951 0x64656667    0        0x00000000    53      0x0035  0     0x0000\n"),
        std::string("\nBlock Bitmap Index info \n"), std::string("0     "), std::string("       FAIL\n"),
        std::string("       PASS ✓\n"),
        std::string("Total = 3,  Pass= 1,  Fail= 2, Percent Pass = 33.33\n")})
    EXPECT_NE(bitmap.find(line), std::string::npos) << line << "\n" << bitmap;
}

}  // namespace
