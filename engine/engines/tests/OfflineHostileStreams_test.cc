// Hostile input through the built engine in the run mode "offline", on captures the tests write segment by
// segment: a spoofed segment far behind a stream, a reassembly script that keeps the payload object it was
// handed, a file extraction whose tmpfs fills up, and a packet store whose slice ids run past 32 bits. Beside
// each hostile piece the good traffic of the same capture is delivered, extracted, stored and metered exactly.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/CaptureFixtures.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::WriteFile;

void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}

// One TCP connection between 10.0.0.1:40000 (the client) and 10.0.0.2:80, written frame by frame with the
// right checksums, 1 ms apart.
class Connection {
 public:
  static constexpr uint32_t kClientIsn = 0x90000000, kServerIsn = 0x70000000;

  Connection() {
    Frame(true, kSyn, "", kClientIsn, 0);
    Frame(false, kSyn | kAck, "", kServerIsn, kClientIsn + 1);
    Frame(true, kAck, "");
  }
  // `bytes` from one side in segments of at most 1460 bytes, each acknowledged by the other side.
  void Send(bool fromClient, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 1460) {
      Frame(fromClient, kAck | kPsh, bytes.substr(at, 1460));
      Frame(!fromClient, kAck, "");
    }
  }
  // A segment of the client's with a sequence number of the sender's choosing; the stream does not move.
  void Spoof(uint32_t seq, const std::string& bytes) { Frame(true, kAck | kPsh, bytes, seq, m_next[false]); }
  void Close() {
    Frame(true, kFin | kAck, "");
    Frame(false, kFin | kAck, "");
    Frame(true, kAck, "");
  }
  void Write(const std::string& path) const { veltor::capture_test::WriteCapture(path, 1, m_records); }

 private:
  static constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

  static uint16_t Checksum(const std::string& bytes, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      sum += static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1]));
    if (bytes.size() % 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(bytes.back()) << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  void Frame(bool fromClient, uint8_t flags, const std::string& payload) {
    Frame(fromClient, flags, payload, m_next[fromClient], m_next[!fromClient]);
    m_next[fromClient] += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  void Frame(bool fromClient, uint8_t flags, const std::string& payload, uint32_t seq, uint32_t ack) {
    if (flags & kSyn) m_next[fromClient] = seq + 1;
    const uint32_t src = fromClient ? 0x0A000001 : 0x0A000002, dst = fromClient ? 0x0A000002 : 0x0A000001;
    std::string ip(20, '\0'), tcp(20, '\0');
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<uint32_t>(40 + payload.size()));
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip, 12, src);
    Put32(ip, 16, dst);
    Put16(ip, 10, Checksum(ip));
    Put16(tcp, 0, fromClient ? 40000 : 80);
    Put16(tcp, 2, fromClient ? 80 : 40000);
    Put32(tcp, 4, seq);
    Put32(tcp, 8, (flags & kAck) ? ack : 0);
    tcp[12] = 0x50;
    tcp[13] = static_cast<char>(flags);
    Put16(tcp, 14, 65535);
    std::string pseudo(12, '\0');
    Put32(pseudo, 0, src);
    Put32(pseudo, 4, dst);
    pseudo[9] = 6;
    Put16(pseudo, 10, static_cast<uint32_t>(20 + payload.size()));
    Put16(tcp, 16, Checksum(pseudo + tcp + payload));
    const std::string frame = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14) + ip + tcp +
                              payload;
    m_records.push_back(veltor::capture_test::FrameRecord(1700000000 + m_usec / 1000000, m_usec % 1000000, frame));
    m_usec += 1000;
  }

  uint32_t m_next[2] = {0, 0};  // by fromClient
  uint64_t m_usec = 0;
  std::vector<std::string> m_records;
};

std::string Request(int i) {
  return "GET /page/" + std::to_string(i) + " HTTP/1.1\r\nHost: www.example\r\nUser-Agent: tests\r\n\r\n";
}
std::string Response(const std::string& body, const std::string& type = "text/plain") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return MiscUtils::Bin2HexString(std::string(reinterpret_cast<char*>(digest), size));
}

// A reassembly script that appends each direction's delivered bytes to "<dir>/stream-<direction>" and runs
// `extra` in every payload call (with `buf` the object of the call).
std::string ReassScript(const std::string& dir, const std::string& extra) {
  return "local log = assert(io.open('" + dir + "/calls.log', 'a'))\n"
         "local function put(...) log:write(string.format(...), '\\n') log:flush() end\n"
         "VeltorPlugin = { id = { name = 'streams', description = 'keeps streams', author = 'tests',"
         " version_major = 1, version_minor = 0 },\n"
         "reassembly_handler = {\n"
         "  onpayload = function(e, ts, key, direction, seekpos, buf)\n"
         "    local f = assert(io.open('" + dir + "/stream-' .. direction, 'ab'))\n"
         "    f:write(buf:tostring())\n"
         "    f:close()\n" + extra +
         "  end,\n"
         "}, }\n";
}

class OfflineHostileStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: hands the tree to the run-as user";
    CommandOutput("mkdir -p '" + lua + "' '" + out + "' && chmod 0755 '" + lua + "' && chmod 0777 '" + out + "'");
  }
  void TearDown() override { unsetenv("VELTOR_LUA_PATHS"); }

  // The engine imports the capture into a stand-in hub with the script `name` in the scripts directory.
  std::vector<FLUSHER::Message> Import(const Connection& c, const std::string& name, const std::string& script) {
    c.Write(pcap);
    WriteFile(lua + "/" + name, script);
    CommandOutput("chmod 0644 '" + lua + "'/*.lua");
    setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
    veltor::test::PrepareMeteringTree(tree);
    if (::testing::Test::HasFatalFailure()) return {};
    for (const auto& [key, value] : settings) tree.Set(key, value);
    if (!sql.empty()) veltor::test::RunSqlite(tree.configDB, sql);
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = veltor::test::ImportOffline(tree, pcap, hub);
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    return veltor::test::UntilClosed(hub);
  }

  // What the stream script kept of each direction, by content: the client's and the server's bytes.
  std::set<std::string> Streams() const {
    return {veltor::test::ReadFile(out + "/stream-0"), veltor::test::ReadFile(out + "/stream-1")};
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("hostile.pcap"), lua = tree.Path("scripts"), out = tree.Path("out");
  std::map<std::string, std::string> settings;
  std::string sql;  // run on the configuration database before the import
};

}  // namespace

// One segment 0x50000000 behind the client's stream, after its first request: it is no wrap (wrapped it
// would land 2.75 GiB ahead, beyond any window), so it is dropped and counted, and the 41 requests and
// their answers are delivered whole, byte for byte.
TEST_F(OfflineHostileStreams, ASegmentFarBehindIsDroppedAndTheStreamGoesOn) {
  Connection c;
  std::string requests, responses;
  for (int i = 0; i < 41; ++i) {
    c.Send(true, Request(i));
    requests += Request(i);
    const std::string answer = Response("answer " + std::to_string(i) + "\n");
    c.Send(false, answer);
    responses += answer;
    if (i == 0) c.Spoof(Connection::kClientIsn + 1 + static_cast<uint32_t>(requests.size()) - 0x50000000u, Request(99));
  }
  c.Close();
  Import(c, "streams.lua", ReassScript(out, ""));
  if (HasFatalFailure()) return;
  EXPECT_EQ(Streams(), (std::set<std::string>{requests, responses}));
  const auto counters = veltor::test::StatsPageCounters(tree.runStateDir, "TCPReass");
  EXPECT_EQ(counters.at("far-segments"), 1u);
  EXPECT_EQ(counters.at("out-of-window"), 0u);
}

// A script that keeps the payload object of its first call and reads it in every later one gets a Lua
// error each time (the bytes behind it are gone), and the objects of the calls themselves stay whole.
TEST_F(OfflineHostileStreams, APayloadObjectKeptPastItsCallRaisesAnError) {
  Connection c;
  std::string requests, responses;
  for (int i = 0; i < 20; ++i) {
    c.Send(true, Request(i));
    requests += Request(i);
    const std::string answer = Response(std::string(300 + i, static_cast<char>('a' + i % 26)));
    c.Send(false, answer);
    responses += answer;
  }
  c.Close();
  Import(c, "streams.lua", ReassScript(out, R"(    if kept == nil then kept = buf; first = buf:tostring() return end
    local ok, err = pcall(function() return kept:tostring() end)
    local sized, serr = pcall(function() return kept:size() end)
    put('stale %s %s %s', tostring(ok), tostring(sized), tostring(ok and (err == first) or err))
    put('fresh %d', buf:size())
)"));
  if (HasFatalFailure()) return;
  EXPECT_EQ(Streams(), (std::set<std::string>{requests, responses}));
  int stale = 0, fresh = 0;
  const std::string calls = veltor::test::ReadFile(out + "/calls.log");
  for (const std::string& line : Lines(calls)) {
    if (line.rfind("fresh ", 0) == 0) {
      ++fresh;
      EXPECT_NE(line, "fresh 0");
    } else {
      ++stale;
      EXPECT_EQ(line.substr(0, 18), "stale false false ") << line;
      EXPECT_NE(line.find("buffer used after the callback that was handed it returned"), std::string::npos) << line;
    }
  }
  EXPECT_GT(stale, 0) << calls;
  EXPECT_EQ(stale, fresh) << calls;
}

namespace {

// A tmpfs of `size` of the test's own, unmounted at the end.
struct TmpfsMount {
  TmpfsMount(const std::string& dir, const std::string& size) : dir(dir) {
    CommandOutput("mkdir -p '" + dir + "'");
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
  std::string dir;
  bool mounted = false;
};

// Logs every file it is handed with its length and its bytes' MD5.
std::string FileScript(const std::string& log) {
  return R"(local log = assert(io.open(")" + log + R"(", "a"))
VeltorPlugin = {
  id = { name = "file sums", description = "sums what it is given", author = "tests" },
  filex_monitor = {
    filter = function(engine, ts, key, h) return true end,
    onfile_http = function(engine, ts, key, path, other, h, length, partial)
      local f = assert(io.open(path, "rb"))
      local data = f:read("*a")
      f:close()
      log:write(string.format("file %d %d %s\n", length, #data, path:match("[^/]*$")))
      log:flush()
    end,
  },
}
)";
}

const std::string kFileGroup = "{9781DB2C-4F7F-4F7F-A7E8-2B1A9A7BE71A}";

}  // namespace

// Three answers on one connection into a tmpfs of 64 KiB: the middle one (300 kB) cannot be written. It is
// handed to no script and sent to no hub, and counted; the answers before and after it are extracted whole
// and reported with their own MD5.
TEST_F(OfflineHostileStreams, AnObjectWhoseWriteFailedIsNeitherHandedOnNorSent) {
  TmpfsMount tmpfs(tree.Path("ramfs"), "64k");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  settings = {{"Reassembly/FileExtraction/Enabled", "true"}, {"Reassembly/FileExtraction/RamfsDir", tmpfs.dir}};
  // The extracted-file group has no row until an operator declares it.
  sql = "INSERT INTO VELTOR_RESOURCE_GROUPS (RESOURCEGUID, NAME, DESCRIPTION, ROWSTATUS) VALUES ('" + kFileGroup +
        "', 'Extracted files', '', 'Active');\n";
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " of the large answer\n";
  const std::vector<std::string> bodies = {std::string(2000, 'x'), big, std::string(3000, 'y')};
  Connection c;
  for (size_t i = 0; i < bodies.size(); ++i) {
    c.Send(true, Request(static_cast<int>(i)));
    c.Send(false, Response(bodies[i], "application/octet-stream"));
  }
  c.Close();
  const std::string log = tree.Path("files.log");
  const std::vector<FLUSHER::Message> messages = Import(c, "files.lua", FileScript(log));
  if (HasFatalFailure()) return;

  std::multiset<std::string> handed;
  for (const std::string& line : Lines(veltor::test::ReadFile(log)))
    handed.insert(line.substr(0, line.rfind(' ')));
  EXPECT_EQ(handed, (std::multiset<std::string>{"file 2000 2000", "file 3000 3000"}));

  std::multiset<std::string> labels;
  bool in = false;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_RESOURCE_FLUSH)
      in = m.begin_resource_flush().guid() == kFileGroup;
    else if (m.command() == FLUSHER::Message::END_RESOURCE_FLUSH)
      in = false;
    else if (m.command() == FLUSHER::Message::RESOURCE_FLUSH && in)
      labels.insert(m.resource_flush().user_label());
  }
  EXPECT_EQ(labels, (std::multiset<std::string>{Md5Hex(bodies[0]), Md5Hex(bodies[2])}));

  const auto counters = veltor::test::StatsPageCounters(tree.runStateDir, "TCPInline");
  EXPECT_EQ(counters.at("write-failed"), 1u);
  const std::string engineLog = tree.Log();
  EXPECT_NE(engineLog.find("failed after "), std::string::npos) << engineLog;
  EXPECT_EQ(engineLog.find(" State error "), std::string::npos) << engineLog;
  EXPECT_EQ(CommandOutput("ls -A '" + tmpfs.dir + "'"), "") << "extracted files left behind";
}

// A packet store whose slice database numbers past 32 bits: the run stores into the next id whatever its
// width, and a store whose largest id leaves no next one stops the start with its reason.
TEST_F(OfflineHostileStreams, SliceIdsPast32BitsNumberOnAndAStoreWithoutANextIdIsRefused) {
  Connection c;
  c.Send(true, Request(0));
  c.Send(false, Response("stored\n"));
  c.Close();
  c.Write(pcap);
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  veltor::test::EnablePacketStore(tree, "the tests' pass phrase");
  tree.Set("Ring/DefaultMode", "full");
  const std::string db = tree.ringDir + "/METASLICE.SQDB";
  const struct {
    const char* latest;
    const char* next;  // null: refused
  } cases[] = {{"2147483647", "2147483648"}, {"4294967297", "4294967298"}, {"9223372036854775807", nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.latest);
    CommandOutput("mkdir -p '" + tree.ringDir + "' && rm -f '" + db + "' '" + tree.logDir + "'/* && sqlite3 '" + db +
                  "' \"CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, "
                  "FIRST_TS NUMERIC, LAST_TS NUMERIC); INSERT INTO SLICES (id, NAME, STATUS) VALUES (" +
                  k.latest + ", 'x', 'ref');\"");
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = veltor::test::ImportOffline(tree, pcap, hub);
    const std::string log = tree.Log();
    const std::string rows = CommandOutput("sqlite3 '" + db + "' \"SELECT id, STATUS FROM SLICES WHERE id <> " +
                                           k.latest + " ORDER BY id;\"");
    if (k.next != nullptr) {
      EXPECT_EQ(run.status, 0) << run.output << log;
      EXPECT_EQ(rows, std::string(k.next) + "|oper\n");
      EXPECT_NE(CommandOutput("sqlite3 '" + db + "' \"SELECT FIRST_TS FROM SLICES WHERE id = " + k.next + ";\""), "\n");
    } else {
      EXPECT_NE(run.status, 0) << run.output << log;
      EXPECT_EQ(rows, "");
      EXPECT_NE(log.find("is the largest a slice can have; no further slice can be numbered"), std::string::npos)
          << log;
    }
  }
}
