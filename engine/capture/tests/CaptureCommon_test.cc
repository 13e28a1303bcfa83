// The pieces every capture head shares: profile rows, the interface file, filter texts, ERSPAN
// decapsulation, the drop verdict and the frame arithmetic.

#include <gtest/gtest.h>

// Rows are written with designated initializers naming only the columns a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/ShmTrail.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/BpfFilter.h"
#include "engine/capture/CaptureCounting.h"
#include "engine/capture/CaptureProfile.h"
#include "engine/capture/Decapsulation.h"
#include "engine/capture/PcapAdapter.h"
#include "engine/capture/tests/support/CaptureFixture.h"

namespace vp = veltor::packetpipe;
using veltor::test::CaptureContext;
using veltor::test::LogCapture;
using veltor::test::ProfileRow;

namespace {

vp::CaptureProfile LoadRing(const CaptureContext& ctx, int n, vp::CaptureHeadKind kind = vp::CaptureHeadKind::RXRing) {
  // The trail lives only for this call; tests that need it call the loader themselves.
  std::unique_ptr<CShmTrail> trail;
  return vp::LoadRingCaptureProfile(ctx.configPath(), n, kind, kind == vp::CaptureHeadKind::AFPacket ? "[T]" : "",
                                    trail);
}

}  // namespace

// The status is compared without regard to case, so "Active", "ACTIVE" and "active" all count and
// "Inactive" does not. Instances 0, 1 and 2 therefore get eth0, ppp0 and eth2, and the skipped row
// uses up no number.
TEST(CaptureProfile, InstancesTakeTheNthActiveRowInTableOrder) {
  CaptureContext ctx;
  ctx.AddProfile({.rowStatus = "Active", .adapter = "eth0", .filter = "tcp", .blockExponent = 3, .fanoutGroup = 7});
  ctx.AddProfile({.rowStatus = "Inactive", .adapter = "skipped"});
  ctx.AddProfile({.rowStatus = "ACTIVE", .adapter = "ppp0", .addFcs = "TRUE", .erspan = "True"});
  ctx.AddProfile({.rowStatus = "active", .adapter = "eth2"});

  const vp::CaptureProfile first = LoadRing(ctx, 0);
  EXPECT_TRUE(first.rowFound);
  EXPECT_EQ(first.adapter, "eth0");
  EXPECT_EQ(first.filterText, "tcp");
  EXPECT_EQ(first.blockExponent, 3);
  EXPECT_EQ(first.linkType, vp::kLinkEthernet);
  EXPECT_FALSE(first.addFcs);
  EXPECT_EQ(first.fanoutGroup, 0) << "the PF_PACKET statement does not select the fanout group";

  const vp::CaptureProfile second = LoadRing(ctx, 1);
  EXPECT_EQ(second.adapter, "ppp0");
  // A ppp adapter delivers bare IP packets, so its link type differs from that of eth0.
  EXPECT_EQ(second.linkType, vp::kLinkRawIP);
  EXPECT_TRUE(second.addFcs);
  EXPECT_TRUE(second.erspan);
  EXPECT_EQ(second.instance, 1);

  EXPECT_EQ(LoadRing(ctx, 2).adapter, "eth2");

  // Asking past the last active row is no error: rowFound is false and the profile keeps its
  // defaults, with instance 0 although 3 was asked for. A caller has to look at rowFound.
  const vp::CaptureProfile none = LoadRing(ctx, 3);
  EXPECT_FALSE(none.rowFound);
  EXPECT_EQ(none.adapter, "");
  EXPECT_EQ(none.linkType, 0);
  EXPECT_EQ(none.instance, 0);
  EXPECT_EQ(none.blockExponent, 12);

  // The same row read for the other head: here the fanout group is selected.
  const vp::CaptureProfile afp = LoadRing(ctx, 0, vp::CaptureHeadKind::AFPacket);
  EXPECT_EQ(afp.fanoutGroup, 7);
  EXPECT_EQ(afp.grain, 256) << "AF_PACKET raises a grain below 256";
}

// An exponent that makes no ring (NULL, not a number, negative, more bytes than a ring size holds, which
// for AF_PACKET's larger blocks comes one step sooner) takes the default with a warning; the smallest ring
// stays as asked.
TEST(CaptureProfile, BlockExponentsThatMakeNoRingTakeTheDefault) {
  // Each value is spliced into the SQL as it stands, so the quotes inside the strings make it a
  // text and NULL stays a real null. 4294967296 is 2^32, which would turn into the valid exponent
  // 0 if it were cut to 32 bits. 17 is the case where the two heads differ.
  const struct {
    const char* value;
    int rx, afp;
    bool rxWarned, afpWarned;
  } cases[] = {{"NULL", 12, 12, true, true},       {"'many'", 12, 12, true, true}, {"'3x'", 12, 12, true, true},
               {"-1", 12, 12, true, true},         {"4294967296", 12, 12, true, true},
               {"40", 12, 12, true, true},         {"17", 17, 12, false, true},    {"0", 0, 0, false, false},
               {"1", 1, 1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CaptureContext ctx;
    ctx.AddProfile({.adapter = "eth0"});
    // The column is overwritten by SQL after the row exists, which allows nulls and texts where
    // the fixture's field takes a number.
    veltor::test::CommandOutput("sqlite3 '" + ctx.configDB() +
                                "' \"UPDATE VELTOR_CAPTURE_PROFILES SET RX_BlockCountExponent = " + c.value + ";\"");
    LogCapture log(ctx.path("log"));
    EXPECT_EQ(LoadRing(ctx, 0).blockExponent, c.rx);
    EXPECT_EQ(LoadRing(ctx, 0, vp::CaptureHeadKind::AFPacket).blockExponent, c.afp);
    // Both loads write to the same log, and their prefixes tell which head gave the warning.
    EXPECT_EQ(log.Has("FilterRXRing : RX_BlockCountExponent "), c.rxWarned) << log.text();
    EXPECT_EQ(log.Has("[T]RX_BlockCountExponent "), c.afpWarned) << log.text();
    // Only the NULL case begins with an N; the text cases begin with a quote.
    if (c.value[0] == 'N') {
      EXPECT_TRUE(log.Has("RX_BlockCountExponent is NULL in the capture profile, taking 12"));
    }
  }
}

TEST(CaptureProfile, SlabSettingsAndTimerJumpComeFromTheConfiguration) {
  CaptureContext ctx({{"GrainSize", "100"}, {"InflightTokens", "5"}});
  ctx.AddProfile({.adapter = "eth0"});
  LogCapture log(ctx.path("log"));
  const vp::CaptureProfile ring = LoadRing(ctx, 0);
  // The ring head takes a grain of 100 as configured, while the AF_PACKET load further down raises
  // the same setting to 256 and logs that it did.
  EXPECT_EQ(ring.grain, 100);
  EXPECT_EQ(ring.inflight, 5);
  // Neither timer value is among the two settings given above.
  EXPECT_EQ(ring.maxJumpForwardSecs, 600);
  EXPECT_TRUE(ring.ignoreJumpOnStartup);
  const vp::CaptureProfile afp = LoadRing(ctx, 0, vp::CaptureHeadKind::AFPacket);
  EXPECT_EQ(afp.grain, 256);
  EXPECT_TRUE(log.Has("RXRing : Grain size = 100"));
  EXPECT_TRUE(log.Has("[T]GrainSize parameter for TPACKET_V3 AF_PACKET Is too small val=100"));
  EXPECT_TRUE(log.Has("Successfully Loaded Capture Profiles  from config DB" + ctx.configDB()));
}

TEST(CaptureProfile, InterfaceFileOverridesTheAdapterVerbatim) {
  struct Case {
    const char* content;
    std::string expected;
  } cases[] = {{"eth1", "eth1"}, {"eth1\n", "eth1\n"}, {"", "eth0"}};
  // The content is used byte for byte: a trailing newline becomes part of the adapter name and is
  // not trimmed. An empty file leaves the adapter of the row in place.
  for (const Case& c : cases) {
    CaptureContext ctx;
    ctx.AddProfile({.adapter = "eth0"});
    ctx.WriteInterfaceFile(c.content);
    EXPECT_EQ(LoadRing(ctx, 0).adapter, c.expected) << "file content [" << c.content << "]";
  }
}

TEST(CaptureProfile, DatabaseErrorsThrowForRingHeadsAndNotForLibpcap) {
  CaptureContext ctx;
  // Plain text replaces the database file, so the failure comes from sqlite itself and not from a
  // missing row.
  veltor::test::WriteFile(ctx.configDB(), "not a database at all, only text that sqlite refuses to read");
  LogCapture log(ctx.path("log"));
  EXPECT_THROW(LoadRing(ctx, 0), std::exception);
  EXPECT_TRUE(log.Has("SQL Error while reading Capture Profile: DB Path = " + ctx.configDB()));
  std::unique_ptr<CShmTrail> trail;
  // The libpcap loader swallows the same error and returns a profile with an empty adapter, so its
  // caller learns of the failure from the profile and not from an exception.
  const vp::CaptureProfile pcap = vp::LoadPcapCaptureProfile(ctx.configPath(), 0, trail);
  EXPECT_EQ(pcap.adapter, "");
}

TEST(CaptureProfile, LibpcapRowColumns) {
  CaptureContext ctx;
  // The flags are texts in the table, and "False" and "TRUE" are both read without regard to case.
  ctx.AddProfile({.adapter = "eth0", .snapLen = 96, .readTimeoutMs = 20, .promiscuous = "False",
                  .filter = "udp", .fakeTimestamp = "TRUE"});
  std::unique_ptr<CShmTrail> trail;
  const vp::CaptureProfile p = vp::LoadPcapCaptureProfile(ctx.configPath(), 0, trail);
  EXPECT_EQ(p.adapter, "eth0");
  EXPECT_EQ(p.snapLen, 96);
  EXPECT_EQ(p.readTimeoutMs, 20);
  EXPECT_FALSE(p.promiscuous);
  EXPECT_EQ(p.filterText, "udp");
  EXPECT_TRUE(p.fakeTimestamp);
}

TEST(CaptureProfile, RowsOfTheConfigurationAgentsSchemaAreRead) {
  // A database made from the agent's creation script, with the row its "interface" setting inserts by position.
  CaptureContext ctx;
  // The fixture's own database is removed so that the script creates its tables in an empty file.
  std::remove(ctx.configDB().c_str());
  veltor::test::CommandOutput("sqlite3 '" + ctx.configDB() + "' < '" VELTOR_SOURCE_DIR "/cplane/config/sql/crdb.sql3'");
  sqlite3x::sqlite3_connection db(ctx.configDB());
  // No columns are named, so each value depends on the column order in the script. A column added
  // or moved there makes this insert fail or fill the wrong fields.
  db.executenonquery(
      "INSERT INTO VELTOR_CAPTURE_PROFILES VALUES (NULL, 'eth1', 'Inserted using veltor domain tool eth1', 'Active', "
      "'eth1', 1000000, 5000000, 10000, 64000, 1000, 'True', 50, '', 'False', 'False', 11, NULL, NULL, NULL, NULL, "
      "NULL, 0, 0, 0, 'False')");
  // Both loaders read this one row, each taking its own columns: 11 is the block exponent of the
  // ring head, while 64000 and 50 are the snap length and read timeout for libpcap.
  const vp::CaptureProfile ring = LoadRing(ctx, 0, vp::CaptureHeadKind::AFPacket);
  EXPECT_TRUE(ring.rowFound);
  EXPECT_EQ(ring.adapter, "eth1");
  EXPECT_EQ(ring.blockExponent, 11);
  EXPECT_EQ(ring.filterText, "");
  EXPECT_FALSE(ring.addFcs);
  EXPECT_FALSE(ring.erspan);
  EXPECT_EQ(ring.fanoutGroup, 0);
  std::unique_ptr<CShmTrail> trail;
  const vp::CaptureProfile pcap = vp::LoadPcapCaptureProfile(ctx.configPath(), 0, trail);
  EXPECT_EQ(pcap.adapter, "eth1");
  EXPECT_EQ(pcap.snapLen, 64000);
  EXPECT_EQ(pcap.readTimeoutMs, 50);
  EXPECT_TRUE(pcap.promiscuous);
  EXPECT_FALSE(pcap.fakeTimestamp);
}

TEST(CaptureProfile, PacketTrailIsMadeWhenSized) {
  // The second argument gives the packet trail its size; without it the loader would have no trail
  // to make.
  CaptureContext ctx({}, "1");
  ctx.AddProfile({.adapter = "eth0"});
  std::unique_ptr<CShmTrail> trail;
  vp::LoadRingCaptureProfile(ctx.configPath(), 0, vp::CaptureHeadKind::RXRing, "", trail);
  ASSERT_TRUE(trail);
  EXPECT_TRUE(trail->Attached());
  // The test removes the segment itself, naming it by the path of the configuration database.
  EXPECT_TRUE(trail->RemoveSegment(ctx.configDB()));
}

TEST(BpfFilter, ProgramTextsAreToldApartFromExpressions) {
  EXPECT_TRUE(vp::IsBPFProgramText("4\n40 0 0 12\n"));
  // An empty text counts as a program, although it holds no instructions. In the last case the
  // hexadecimal constant is enough to have the text taken for an expression.
  EXPECT_TRUE(vp::IsBPFProgramText(""));
  EXPECT_FALSE(vp::IsBPFProgramText("tcp port 80"));
  EXPECT_FALSE(vp::IsBPFProgramText("1\n6 0 0 0x40000\n"));
}

TEST(BpfFilter, ProgramTextParsing) {
  // The first line is the number of instructions; each further line is code, jt, jf and k. This
  // one loads the two bytes at offset 12 and compares them with 2048, the EtherType of IPv4. On a
  // match it goes on and returns 65535; otherwise it skips one instruction and returns 0.
  const std::string four = "4\n40 0 0 12\n21 0 1 2048\n6 0 0 65535\n6 0 0 0\n";
  // Blank lines around the program and CRLF line ends are accepted. A wrong count, a missing field
  // and a letter are each refused with their own message, and a lone newline is refused as a
  // program of zero instructions.
  struct Case {
    std::string text;
    bool ok;
    const char* logged;
  } cases[] = {
      {four, true, nullptr},
      {"\n\n" + four + "\n\n", true, nullptr},
      {"4\r\n40 0 0 12\r\n21 0 1 2048\r\n6 0 0 65535\r\n6 0 0 0\r\n", true, nullptr},
      {"4\n40 0 0 12\n21 0 1 2048\n6 0 0 65535\n", false, "Illegal BPF Code, count is 4 actual code has 3"},
      {"4\n40 0 0 12\n21 0 1 2048\n6 0 0 65535\n6 0 0\n", false, "Illegal BPF : Syntax error in line 6 0 0"},
      {"1\n6 0 0 x\n", false, "Illegal BPF Code, alphabets not allowed around "},
      {"\n", false, "Illegal BPF Code, count is 0 actual code has 0"},
  };
  for (const Case& c : cases) {
    veltor::test::TempDir dir;
    LogCapture log(dir / "log");
    vp::BpfProgram program;
    EXPECT_EQ(vp::ParseBPFProgramText(c.text, program, "[T]", vp::BpfWording::AFPacket), c.ok) << c.text;
    if (c.logged) {
      EXPECT_TRUE(log.Has(std::string("[T]") + c.logged)) << log.text();
    }
  }
  // The second wording goes through the same parser; this time the decoded fields are checked, not
  // the log.
  vp::BpfProgram program;
  ASSERT_TRUE(vp::ParseBPFProgramText(four, program, "", vp::BpfWording::RXRing));
  ASSERT_EQ(program.size(), 4u);
  EXPECT_EQ(program[1].code, 21);
  EXPECT_EQ(program[1].jt, 0);
  EXPECT_EQ(program[1].jf, 1);
  EXPECT_EQ(program[1].k, 2048u);
  EXPECT_EQ(program[2].k, 65535u) << "a program text keeps its return constants";
}

TEST(BpfFilter, ProgramTextsTooLongForTheKernelAreRefused) {
  // Count and instructions agree here, so only the length can cause the refusal. The kernel takes
  // the count in 16 bits, where 65536 would wrap to 0.
  std::string text = "65536\n";
  for (int i = 0; i < 65536; ++i) text += "6 0 0 0\n";
  vp::BpfProgram program;
  EXPECT_FALSE(vp::ParseBPFProgramText(text, program, "", vp::BpfWording::RXRing));
}

TEST(Decapsulation, ErspanTable) {
  // Ethernet (14) + IPv4 (IHL words) + GRE header with the given type, padded to `length`.
  auto frame = [](std::vector<uint8_t> link, int ihl, uint16_t greType, size_t length, uint8_t proto = 47,
                  uint16_t greFlags = 0) {
    // Twelve bytes of MAC addresses come first, then the link part, which carries any tags or
    // labels and the EtherType. Its length shifts everything behind it.
    std::vector<uint8_t> f(12 + link.size(), 0xAA);
    std::copy(link.begin(), link.end(), f.begin() + 12);
    const size_t ip = f.size();
    f.resize(ip + 4 * ihl, 0);
    f[ip] = static_cast<uint8_t>(0x40 | ihl);
    f[ip + 9] = proto;
    // The GRE header starts with two bytes of flags and then two of type, high byte first. The
    // optional fields the flags announce are not written; the padding stands in for them.
    f.push_back(static_cast<uint8_t>(greFlags >> 8));
    f.push_back(static_cast<uint8_t>(greFlags));
    f.push_back(static_cast<uint8_t>(greType >> 8));
    f.push_back(static_cast<uint8_t>(greType));
    // Pads a short frame and cuts a long one. With 15 header words the frame is 14 + 60 + 4 = 78
    // bytes here and is cut to 60.
    f.resize(length, 0x55);
    return f;
  };
  const std::vector<uint8_t> eth = {0x08, 0x00};
  const std::vector<uint8_t> vlan = {0x81, 0x00, 0, 1, 0x08, 0x00};
  const std::vector<uint8_t> qinq = {0x81, 0x00, 0, 1, 0x81, 0x00, 0, 2, 0x08, 0x00};
  // Each MPLS label takes four bytes, and the lowest bit of the third marks the bottom of the
  // stack. It is set in the second label here, so IP begins at 12 + 2 + 8 = 22.
  const std::vector<uint8_t> mpls2 = {0x88, 0x47, 0, 0x10, 0x00, 64, 0, 0x20, 0x01, 64};
  // Four labels without a bottom mark: the search gives up and the frame is not decapsulated.
  const std::vector<uint8_t> mpls4none = {0x88, 0x47, 0, 1, 0, 64, 0, 2, 0, 64, 0, 3, 0, 64, 0, 4, 0, 64};
  struct Case {
    const char* name;
    std::vector<uint8_t> f;
    // Bytes to skip to reach the inner frame, or 0 to leave the frame alone. ERSPAN adds 16 bytes
    // after IP even with no GRE flag set. For type 0x6558 it is 4 bytes plus 4 each for checksum,
    // key and sequence, so flags 0xB000 give 4 + 12 = 16.
    uint32_t skip;
  } cases[] = {
      {"erspan II", frame(eth, 5, 0x88BE, 150), 14 + 20 + 16},
      {"teb", frame(eth, 5, 0x6558, 150), 14 + 20 + 4},
      {"teb with key", frame(eth, 5, 0x6558, 150, 47, 0x2000), 14 + 20 + 8},
      {"teb with checksum, key and sequence", frame(eth, 5, 0x6558, 150, 47, 0xB000), 14 + 20 + 16},
      {"teb with routing", frame(eth, 5, 0x6558, 150, 47, 0x4000), 0},
      {"802.1ad outer tag", frame({0x88, 0xA8, 0, 1, 0x08, 0x00}, 5, 0x88BE, 150), 18 + 20 + 16},
      {"ip options", frame(eth, 6, 0x88BE, 150), 14 + 24 + 16},
      {"vlan", frame(vlan, 5, 0x88BE, 150), 18 + 20 + 16},
      {"q-in-q", frame(qinq, 5, 0x88BE, 150), 22 + 20 + 16},
      {"mpls bottom at second", frame(mpls2, 5, 0x88BE, 150), 22 + 20 + 16},
      {"mpls no bottom", frame(mpls4none, 5, 0x88BE, 150), 0},
      {"other gre type", frame(eth, 5, 0x0800, 150), 0},
      {"not gre", frame(eth, 5, 0x88BE, 150, 17), 0},
      {"56 bytes", frame(eth, 5, 0x88BE, 56), 0},
      {"57 bytes", frame(eth, 5, 0x88BE, 57), 50},
      {"skip not covered", frame(eth, 15, 0x88BE, 60), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vp::ErspanInnerOffset(c.f.data(), static_cast<uint32_t>(c.f.size())), c.skip) << c.name;
}

TEST(CaptureCounting, DropVerdicts) {
  // Exclusive meters only drops above zero and below the packet count, Inclusive admits both ends
  // but not zero packets, and Any also accepts more drops than packets, giving 300 percent for 300
  // of 100. When nothing is metered, percent stays 0. One percent raises no alert; two percent
  // does.
  struct Case {
    uint64_t drops, packets;
    vp::DropBounds bounds;
    bool metered;
    int64_t percent;
    bool alert;
  } cases[] = {
      {2, 100, vp::DropBounds::Exclusive, true, 2, true},
      {1, 100, vp::DropBounds::Exclusive, true, 1, false},
      {0, 100, vp::DropBounds::Exclusive, false, 0, false},
      {100, 100, vp::DropBounds::Exclusive, false, 0, false},
      {0, 0, vp::DropBounds::Exclusive, false, 0, false},
      {0, 500, vp::DropBounds::Inclusive, true, 0, false},
      {500, 500, vp::DropBounds::Inclusive, true, 100, true},
      {0, 0, vp::DropBounds::Inclusive, false, 0, false},
      {3, 0, vp::DropBounds::Inclusive, false, 0, false},
      {0, 100, vp::DropBounds::Any, true, 0, false},
      {300, 100, vp::DropBounds::Any, true, 300, true},
  };
  for (const Case& c : cases) {
    const vp::DropVerdict v = vp::JudgeDrops(c.drops, c.packets, c.bounds, "inputfilter-3");
    EXPECT_EQ(v.meterPercent, c.metered) << c.drops << "/" << c.packets;
    EXPECT_EQ(v.percent, c.percent) << c.drops << "/" << c.packets;
    EXPECT_EQ(v.alert, c.alert) << c.drops << "/" << c.packets;
  }
  // The message keeps the fraction, 1 / 30 = 3.33333 percent, although the percent field is a
  // whole number.
  EXPECT_EQ(vp::JudgeDrops(1, 30, vp::DropBounds::Exclusive, "inputfilter-0").message,
            "Packet drops 3.33333% at inputfilter (threshold 1%) inputfilter-0");
}

TEST(CaptureCounting, TimeAndLengthArithmetic) {
  // The conversion divides by 1024 and not by 1000: 999999999 / 1024 is 976562 after rounding
  // down, where an exact conversion would give 999999.
  EXPECT_EQ(vp::KernelMicroseconds(999999999), 976562u);
  EXPECT_EQ(vp::LengthBucket(64), 0);
  // Upper bounds belong to the lower bucket: 128 is still in bucket 0 and 129 opens bucket 1. The
  // same holds at 1515 and 1516.
  EXPECT_EQ(vp::LengthBucket(128), 0);
  EXPECT_EQ(vp::LengthBucket(129), 1);
  EXPECT_EQ(vp::LengthBucket(1024), 2);
  EXPECT_EQ(vp::LengthBucket(1515), 3);
  EXPECT_EQ(vp::LengthBucket(1516), 4);
}

TEST(CaptureCounting, PreparedFramesCarryTheAllowanceAndTheInnerFrame) {
  // A minimal ERSPAN frame: EtherType 0x0800 at 12, a 20-byte IP header at 14 with protocol 47,
  // and the GRE type 0x88BE at 36.
  std::vector<uint8_t> outer(150, 0);
  outer[12] = 0x08;
  outer[14] = 0x45;
  outer[14 + 9] = 47;
  outer[34 + 2] = 0x88;
  outer[34 + 3] = 0xBE;
  // The allowance for the frame check sequence adds 4 to the wire length only, 60 + 4 = 64. The
  // captured length stays 60, since those bytes are not in the buffer.
  const vp::PreparedFrame plain = vp::PrepareFrame(outer.data(), 60, 60, 7, 999999999, true, false);
  EXPECT_EQ(plain.wireLength, 64u);
  EXPECT_EQ(plain.captureLength, 60u);
  EXPECT_EQ(plain.microseconds, 976562u);
  EXPECT_EQ(plain.flags, 0x41000000u);
  EXPECT_EQ(vp::LengthBucket(plain.wireLength), 0);

  const vp::PreparedFrame inner = vp::PrepareFrame(outer.data(), 150, 150, 7, 0, false, true);
  // The result points into the caller's buffer, 14 + 20 + 16 = 50 bytes in, and nothing is copied.
  // The buffer has to outlive the prepared frame.
  EXPECT_EQ(inner.data, outer.data() + 50);
  EXPECT_EQ(inner.captureLength, 100u);
  EXPECT_EQ(inner.wireLength, 100u);
  EXPECT_EQ(inner.flags, 0x40000000u);
  // With decapsulation off, the same frame is handed on from its first byte.
  EXPECT_EQ(vp::PrepareFrame(outer.data(), 150, 150, 7, 0, false, false).data, outer.data());
}

TEST(PcapPacket, ChecksBeforeTheDatagram) {
  std::vector<uint8_t> bytes(200, 0);
  vp::CaptureProfile p;
  // The clock remembers the last embedded time from call to call, so one object must serve the
  // whole packet sequence.
  vp::EmbeddedClock clock;
  vp::PcapPacket out{};
  pcap_pkthdr h{};
  h.ts.tv_sec = 5;
  h.caplen = h.len = 65537;
  EXPECT_EQ(vp::PreparePcapPacket(h, bytes.data(), p, DLT_EN10MB, clock, out), vp::PcapVerdict::Giant);
  // Only caplen is lowered and len stays at 65537, so the limit is judged by the captured length:
  // 65536 still passes.
  h.caplen = 65536;
  EXPECT_EQ(vp::PreparePcapPacket(h, bytes.data(), p, DLT_EN10MB, clock, out), vp::PcapVerdict::Take);

  p.snapLen = 96;
  h.caplen = h.len = 200;
  ASSERT_EQ(vp::PreparePcapPacket(h, bytes.data(), p, DLT_EN10MB, clock, out), vp::PcapVerdict::Take);
  // The snap length cuts the captured bytes to 96, while the wire length keeps the true 200 for
  // counting.
  EXPECT_EQ(out.captureLength, 96u);
  EXPECT_EQ(out.wireLength, 200u);

  // EtherType 0x0AAA makes the 14-byte link header drop off. The cut to the snap length comes
  // first: 96 - 14 = 82 captured and 200 - 14 = 186 on the wire.
  bytes[12] = 0x0A;
  bytes[13] = 0xAA;
  ASSERT_EQ(vp::PreparePcapPacket(h, bytes.data(), p, DLT_EN10MB, clock, out), vp::PcapVerdict::Take);
  EXPECT_EQ(out.data, bytes.data() + 14);
  EXPECT_EQ(out.captureLength, 82u);
  EXPECT_EQ(out.wireLength, 186u);
  // Cleared so that the packets below keep their link header and only the time stamp is taken off.
  bytes[12] = bytes[13] = 0;

  // Embedded time stamps 100, 100, 99, 0: two packets pass.
  p.fakeTimestamp = true;
  int taken = 0;
  // An equal time passes, so the second 100 is taken. 99 goes backwards and 0 is no time, so both
  // are refused.
  for (uint32_t seconds : {100u, 100u, 99u, 0u}) {
    // Seconds and microseconds stand in the first eight bytes in host byte order. They are removed
    // from the packet, which leaves 96 - 8 = 88.
    const uint32_t stamp[2] = {seconds, 7};
    memcpy(bytes.data(), stamp, 8);
    if (vp::PreparePcapPacket(h, bytes.data(), p, DLT_EN10MB, clock, out) == vp::PcapVerdict::Take) {
      ++taken;
      EXPECT_EQ(out.seconds, 100u);
      EXPECT_EQ(out.microseconds, 7u);
      EXPECT_EQ(out.captureLength, 88u);
    }
  }
  EXPECT_EQ(taken, 2);
}

TEST(CaptureProfile, AHeadWithoutSlabsIsRefusedAtLoad) {
  CaptureContext ctx(std::map<std::string, std::string>{{"InflightTokens", "0"}});
  ctx.AddProfile({.adapter = "eth0"});
  // With zero tokens in flight a head could never hold a packet, so the load itself fails. Unlike
  // a database error, this makes the libpcap loader throw as well.
  EXPECT_THROW(LoadRing(ctx, 0), std::domain_error);
  std::unique_ptr<CShmTrail> trail;
  EXPECT_THROW(vp::LoadPcapCaptureProfile(ctx.configPath(), 0, trail), std::domain_error);
}
