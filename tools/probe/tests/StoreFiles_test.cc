// Ring files written by the built engine from a capture of real clients (curl and dig, recorded by tcpdump in
// a network namespace of the test's own): the ring reader gives the frames that the store's own reader
// (engine/packetstore/tests/data/ring2pcap.py, written from the format with openssl) and tshark see, and
// veltor_reencrypt's copy of a slice reads the same under the new pass phrase.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::CommandOutput;

// Records real client traffic once for the suite, has the engine write it to a packet store, and
// compares what CRCFReader gives for the store's slices with independent readings of the same
// data. Every reader is drained into a vector of Frame, so a comparison is plain equality, order
// included. The tests share the directory, tree and slice list that SetUpTestSuite fills; when it
// stops early, SetUp turns what is left unset into a skip or a failure.
const std::string kStoreData = VELTOR_SOURCE_DIR "/engine/packetstore/tests/data";
const std::string kBin = VELTOR_BIN_DIR;
const std::string kPass = "store files phrase";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// An owned copy of one datagram, which outlives the FreeDatagram call in ReadAll. The defaulted
// comparison covers both time fields, both lengths and every captured byte.
struct Frame {
  uint64_t seconds, micros;
  uint32_t length, wire;
  std::string bytes;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> ReadAll(IPacketReader& reader) {
  std::vector<Frame> out;
  while (CXDatagram* d = reader.Next()) {
    // The explicit length keeps zero bytes inside the packet, where a C string would end.
    out.push_back({d->m_seconds, d->m_microseconds, d->m_captureLength, d->m_wireLength,
                   std::string(reinterpret_cast<char*>(d->m_packet), d->m_captureLength)});
    FreeDatagram(d);
  }
  return out;
}

// A file that does not open gives an empty vector, the same as one that yields no frame, so
// callers check for emptiness where it matters.
std::vector<Frame> ReadRing(const std::string& path, const std::string& phrase) {
  CRCFReader reader{CRingKey(phrase)};
  if (!reader.Open(path)) return {};
  return ReadAll(reader);
}

std::vector<Frame> ReadPcap(const std::string& path) {
  CPCAPReader reader;
  if (!reader.Open(path)) return {};
  return ReadAll(reader);
}

// Gives one line per frame; fields a frame lacks, such as TCP ports in a UDP packet, stay empty.
std::string Tshark(const std::string& pcap) {
  return CommandOutput("tshark -r '" + pcap +
                       "' -T fields -e frame.time_epoch -e frame.len -e frame.cap_len -e ip.src -e ip.dst -e "
                       "tcp.srcport -e tcp.dstport -e tcp.seq_raw -e udp.srcport 2>/dev/null");
}

class StoreFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves s_dir null, which SetUp reads as missing tshark once it has ruled out a missing root.
    if (geteuid() != 0 || CommandOutput("tshark -v 2>/dev/null").empty()) return;
    s_dir = new veltor::test::TempDir();
    s_capture = *s_dir / "clients.pcap";
    CommandOutput("unshare -n sh '" + kStoreData + "/record_bulk_clients.sh' '" + s_capture + "'");
    s_tree = new veltor::test::ContextTree();
    veltor::test::ContextTree& tree = *s_tree;
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, kPass);
    tree.Set("Ring/DefaultMode", "full");
    // Small files, so that the capture spreads over several slices; SetUp demands at least two.
    tree.Set("Ring/FileSizeMB", "8");
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    // The lambda holds the hub by reference, so the hub must be declared first: locals are
    // destroyed in reverse order.
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run =
        veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_capture});
    // s_rings stays empty here, and SetUp's assertion then fails each test.
    if (run.status != 0) return;
    // STATUS is also the slice's subdirectory, so a row "A/B" becomes ringDir/A/B. Ordering by id
    // fixes the sequence in which the tests join the slices.
    for (const std::string& row : Lines(CommandOutput("sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' "
                                                      "\"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"")))
      s_rings.push_back(tree.ringDir + "/" + row);
  }
  static void TearDownTestSuite() {
    delete s_tree;
    delete s_dir;
    s_tree = nullptr;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (!s_dir) GTEST_SKIP() << "tshark is not available";
    ASSERT_GE(s_rings.size(), 2u) << "the engine wrote no store of several slices";
  }

  static veltor::test::TempDir* s_dir;
  static veltor::test::ContextTree* s_tree;
  static std::string s_capture;
  static std::vector<std::string> s_rings;
};

veltor::test::TempDir* StoreFiles::s_dir = nullptr;
veltor::test::ContextTree* StoreFiles::s_tree = nullptr;
std::string StoreFiles::s_capture;
std::vector<std::string> StoreFiles::s_rings;

TEST_F(StoreFiles, EngineSlicesReadAsTheStoreReaderAndTsharkSeeThem) {
  std::vector<Frame> ours;
  for (const std::string& ring : s_rings) {
    const auto frames = ReadRing(ring, kPass);
    EXPECT_FALSE(frames.empty()) << ring;
    ours.insert(ours.end(), frames.begin(), frames.end());
  }
  // Both sides must take the slices in s_rings order, since the vectors are compared element by
  // element.
  std::string cmd = "/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' '" + kPass + "' '" + *s_dir / "judge.pcap" + "'";
  for (const std::string& r : s_rings) cmd += " '" + r + "'";
  // A script that fails shows up below, as an empty or differing judge.pcap.
  CommandOutput(cmd);
  EXPECT_EQ(ours, ReadPcap(*s_dir / "judge.pcap"));
  // Written out as pcap, the frames are the source capture's.
  {
    // The block ends the writer's life before tshark opens ours.pcap.
    CPCAPWriter out;
    ASSERT_TRUE(out.Open(*s_dir / "ours.pcap"));
    for (const std::string& ring : s_rings) {
      CRCFReader reader{CRingKey(kPass)};
      ASSERT_TRUE(reader.Open(ring));
      while (CXDatagram* d = reader.Next()) {
        out.Write(d);
        FreeDatagram(d);
      }
    }
  }
  const std::string source = Tshark(s_capture), copy = Tshark(*s_dir / "ours.pcap");
  // Keeps two empty tshark outputs from passing as equal.
  EXPECT_GT(Lines(source).size(), 100u);
  EXPECT_EQ(copy, source);
  // A wrong pass phrase gives next to nothing.
  EXPECT_LT(ReadRing(s_rings[0], "not the phrase").size(), 2u);
}

TEST_F(StoreFiles, ReencryptedSliceReadsWithTheNewPhrase) {
  // The phrase follows a "#" line, which the tool has to pass over to read the slice.
  veltor::test::WriteFile(*s_dir / "old.txt", "# the store's\n" + kPass + "\n");
  veltor::test::WriteFile(*s_dir / "new.txt", "a new phrase\n");
  const std::string out = *s_dir / "slice0.copy";
  const std::string cmd = "'" + kBin + "/veltor_reencrypt' -q -i '" + s_rings[0] + "' -x '" + *s_dir / "old.txt" +
                          "' -o '" + out + "' -e '" + *s_dir / "new.txt" + "' 2>&1";
  const int raw = system(cmd.c_str());
  // WEXITSTATUS means something only after a normal exit, so a tool killed by a signal fails here
  // too.
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  const auto source = ReadRing(s_rings[0], kPass);
  EXPECT_EQ(ReadRing(out, "a new phrase"), source);
  // The old phrase must no longer open the copy, which rules out an output that is merely the
  // input duplicated.
  EXPECT_LT(ReadRing(out, kPass).size(), 2u);
  // The independent reader decodes the copy too, so the check does not rest on CRCFReader alone.
  CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' 'a new phrase' '" + *s_dir / "copy.pcap" + "' '" +
                out + "'");
  EXPECT_EQ(ReadPcap(*s_dir / "copy.pcap"), source);
}

}  // namespace
