// The file-extraction settings through the built engine in the run mode "offline": a directory that cannot
// take extracted files stops the start with its reason, a tmpfs the test mounts is taken, and without a
// file-extraction script the stage switches itself off at the first slab. With a script, a capture of curl
// fetching and uploading (multipart) from a web server: the script's header calls answer what tshark shows, the
// first part of each upload is handed over as a file of its own holding the uploaded bytes, and every
// extracted file is gone from the tmpfs after the run.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;

// A tmpfs of the test's own, unmounted at the end.
struct TmpfsMount {
  explicit TmpfsMount(const std::string& dir) : dir(dir) {
    CommandOutput("mkdir -p '" + dir + "'");
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
  std::string dir;
  bool mounted = false;
};

// One TCP SYN to port 80, so that the import has a slab to run.
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr);
  unsigned char frame[54] = {};
  frame[12] = 0x08;
  frame[14] = 0x45, frame[17] = 40, frame[22] = 64, frame[23] = 6;
  frame[26] = 10, frame[29] = 1, frame[30] = 10, frame[33] = 2;
  frame[34] = 0x9C, frame[35] = 0x40, frame[37] = 80, frame[46] = 0x50, frame[47] = 0x02;
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.caplen = h.len = sizeof frame;
  pcap_dump(reinterpret_cast<u_char*>(out), &h, frame);
  pcap_dump_close(out);
  pcap_close(dead);
}

TEST(OfflineFileExtraction, TheStartChecksItsDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs and hands the tree to the run-as user";
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  const std::string pcap = tree.Path("syn.pcap");
  WriteCapture(pcap);
  if (HasFatalFailure()) return;
  // A tmpfs, and a plain directory whose path is the beginning of the mount point's.
  const std::string mounted = tree.Path("ramfs-mount"), plain = tree.Path("ramfs");
  CommandOutput("mkdir -p '" + plain + "'");
  const TmpfsMount tmpfs(mounted);
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";

  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  tree.Set("Reassembly/FileExtraction/Enabled", "true");
  struct Case {
    std::string dir;
    std::string fatal;
    std::string error;  // the exception's text
  } cases[] = {
      {"", "Missing config FileExtraction>RamfsDir - need a tmpfs partition ",
       "Bad configuration : FileExtraction>RamfsDir "},
      {tree.Path("missing"), "Need a tmpfs partition mounted at " + tree.Path("missing"),
       "Missing tmpfs partition (needed for file extraction) " + tree.Path("missing")},
      {plain, "FilterTCPInline : Wrong file system type for " + plain + " need a tmpfs file system. Quitting  ",
       "Missing tmpfs file system needed for File Extraction."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.dir.empty())
      tree.SetEmpty("Reassembly/FileExtraction/RamfsDir");
    else
      tree.Set("Reassembly/FileExtraction/RamfsDir", c.dir);
    CommandOutput("rm -f '" + tree.logDir + "'/*");
    const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
    EXPECT_NE(run.status, 0);
    const std::string log = tree.Log();
    EXPECT_NE(log.find(c.fatal), std::string::npos) << log;
    EXPECT_NE((log + run.output).find(c.error), std::string::npos) << run.output << log;
  }

  tree.Set("Reassembly/FileExtraction/RamfsDir", mounted);
  CommandOutput("rm -f '" + tree.logDir + "'/*");
  const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  const std::string log = tree.Log();
  EXPECT_EQ(run.status, 0) << run.output << log;
  EXPECT_NE(log.find("File extract contents in tmpfs mounted on " + mounted), std::string::npos) << log;
  EXPECT_NE(log.find("No File Extraction scripts found. Disabling feature "), std::string::npos) << log;
}

// Logs what each callback sees, one line per call, and keeps a copy of every file it is handed.
std::string FileXScript(const std::string& log, const std::string& keep) {
  return R"(local log = assert(io.open(")" + log + R"(", "a"))
local function put(...) log:write(string.format(...), "\n") log:flush() end
local function errors(h)
  local _, e1 = pcall(h.get_value, h)
  local _, e2 = pcall(picohttp.get_value, nil, "host")
  local _, e3 = pcall(h.is_method, h, 5)
  local _, e4 = pcall(h.match_value, h, "Host")
  return string.format("%s|%s|%s|%s", e1, e2, e3, e4)
end
VeltorPlugin = {
  id = { name = "file keeper", description = "keeps what it is given", author = "tests" },
  filex_monitor = {
    filter = function(engine, ts, key, h)
      if h:is_request() then
        put("request %s %s host=%s type=%s ua=%s", h:get_method(), h:get_path(), tostring(h:get_value("host")),
            tostring(h:get_value("content-type")), tostring(h:get_all_headers()["User-Agent"]))
        put("errors %s", errors(h))
      else
        put("response %d type=%s", h:get_status(), tostring(h:get_value("Content-Type")))
      end
      return true
    end,
    onfile_http = function(engine, ts, key, path, other, h, length, partial)
      local name = path:match("[^/]*$")
      local f = assert(io.open(path, "rb"))
      local data = f:read("*a")
      f:close()
      local copy = assert(io.open(")" + keep + R"(/" .. name, "wb"))
      copy:write(data)
      copy:close()
      put("file %s length=%d size=%d partial=%s post=%s request=%s bad=%s", name, length, #data, tostring(partial),
          tostring(h:is_method("pOsT")), tostring(h:is_request()),
          tostring(h:match_value("Host", "(")))
    end,
  },
}
)";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The built engine imports `pcap` into a stand-in hub with the keeper script of FileXScript (its log
// "script.log", its copies in "keep" of the tree) and file extraction into `tmpfs`. Skips without a tmpfs.
void ImportWithKeeper(veltor::test::ContextTree& tree, const std::string& pcap, const TmpfsMount& tmpfs) {
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string lua = tree.Path("scripts"), keep = tree.Path("keep");
  CommandOutput("mkdir -p '" + lua + "' '" + keep + "' && chmod 0755 '" + lua + "'");
  veltor::test::WriteFile(lua + "/keeper.lua", FileXScript(tree.Path("script.log"), keep));
  CommandOutput("chmod 0644 '" + lua + "'/keeper.lua");
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  veltor::test::PrepareMeteringTree(tree);
  veltor::test::RunResult run{};
  if (!::testing::Test::HasFatalFailure()) {
    tree.Set("Reassembly/FileExtraction/Enabled", "true");
    tree.Set("Reassembly/FileExtraction/RamfsDir", tmpfs.dir);
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    run = veltor::test::ImportOffline(tree, pcap, hub);
  }
  unsetenv("VELTOR_LUA_PATHS");
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
}

// On a failure of the test that holds it, copies the named files of a run (its capture and logs) to a directory
// that outlives the test and names it, so that the run can be replayed.
struct KeepOnFailure {
  explicit KeepOnFailure(std::vector<std::string> paths) : paths(std::move(paths)) {}
  ~KeepOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veltor-kept-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return;
    for (const std::string& path : paths)
      if (std::system(("cp -r '" + path + "' '" + dir + "'/ 2>/dev/null").c_str()) != 0)
        ADD_FAILURE() << "not kept: " << path;
    ADD_FAILURE() << "the run's capture and logs are kept in " << dir;
  }
  std::vector<std::string> paths;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OfflineFileExtraction, AScriptGetsTheHeadersAndTheFilesOfCurlsTransfers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs, a network namespace, the run-as user";
  for (const char* tool : {"tcpdump", "tshark", "curl", "unshare"})
    if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << "needs " << tool;
  veltor::test::ContextTree tree;
  const std::string work = tree.Path("rec"), pcap = tree.Path("uploads.pcap");
  CommandOutput("mkdir -p '" + work + "/www' && cd '" + work + "' && seq -f 'line %g of the page' 300 >www/page.txt"
                " && head -c 30000 /dev/urandom >report.bin && printf hello >hello.txt");
  // The headers as tshark reads them: one line per message, in the script's form. The recording is the
  // reference: one that a loaded machine kept a message from is recorded again.
  std::multiset<std::string> expected, headers;
  veltor::test::ReferenceTries tries;
  do {
    expected.clear();
    if (std::system(("unshare -n sh '" VELTOR_TEST_DATA "/record_uploads.sh' '" + work + "' '" + pcap + "'").c_str()) !=
        0)
      FAIL() << "recording failed: " << CommandOutput("cat '" + work + "'/tcpdump.err '" + work + "'/server.log");
    for (const std::string& row : Lines(CommandOutput(
             "tshark -r '" + pcap + "' -Y http -T fields -E separator='|' -e http.request.method -e http.request.uri"
             " -e http.host -e http.response.code -e http.content_type -e http.user_agent 2>/dev/null"))) {
      std::vector<std::string> f;
      std::istringstream in(row);
      for (std::string field; std::getline(in, field, '|');) f.push_back(field.empty() ? "nil" : field);
      f.resize(6, "nil");
      expected.insert(f[0] != "nil" ? "request " + f[0] + " " + f[1] + " host=" + f[2] + " type=" + f[4] + " ua=" + f[5]
                                    : "response " + f[3] + " type=" + f[4]);
    }
  } while (tries.Again("tshark's reading of " + pcap + " (its 6 HTTP messages)", expected.size(), 6,
                       CommandOutput("cat '" + work + "'/tcpdump.err")));
  ASSERT_EQ(expected.size(), 6u) << "the reference stayed incomplete, not the engine";

  const std::string keep = tree.Path("keep"), log = tree.Path("script.log");
  TmpfsMount tmpfs(tree.Path("ramfs"));
  ImportWithKeeper(tree, pcap, tmpfs);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string engineLog = tree.Log();
  const std::vector<std::string> seen = Lines(veltor::test::ReadFile(log));
  std::set<std::string> errors;
  for (const std::string& line : seen)
    if (line.rfind("request ", 0) == 0 || line.rfind("response ", 0) == 0)
      headers.insert(line);
    else if (line.rfind("errors ", 0) == 0)
      errors.insert(line);
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(errors, std::set<std::string>{"errors get_value : expected 1 args, got 0 args.|calling method on nil http "
                                          "header nil object|need a string argument|need two string arguments : fld, "
                                          "val-regex-pattern"});

  // The files: the page, the two "stored" answers, the two saved bodies and the first part of each.
  std::map<std::string, std::string> files;  // name -> the rest of its line
  for (const std::string& line : seen)
    if (line.rfind("file ", 0) == 0) files[line.substr(5, line.find(' ', 5) - 5)] = line.substr(line.find(' ', 5) + 1);
  auto named = [&](const std::string& tail) {
    std::vector<std::string> names;
    for (const auto& [name, rest] : files)
      if (EndsWith(name, tail)) names.push_back(name);
    return names;
  };
  ASSERT_EQ(files.size(), 7u) << veltor::test::ReadFile(log);
  const std::vector<std::string> report = named("_re_port_pdf"), hello = named("_mp");
  ASSERT_EQ(report.size(), 1u);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(files[report[0]], "length=30000 size=30000 partial=false post=true request=true bad=false");
  EXPECT_EQ(files[hello[0]], "length=5 size=5 partial=false post=true request=true bad=false");
  EXPECT_EQ(CommandOutput("cmp '" + keep + "/" + report[0] + "' '" + work + "/report.bin' && echo same"), "same\n");
  EXPECT_EQ(CommandOutput("cmp '" + keep + "/" + hello[0] + "' '" + work + "/hello.txt' && echo same"), "same\n");
  // Each part is cut from the saved body whose name it extends, handed over first.
  for (const std::string& part : {report[0], hello[0]}) {
    const std::string body = part.substr(0, part.rfind(EndsWith(part, "_mp") ? "_mp" : "_re_port_pdf"));
    ASSERT_EQ(files.count(body), 1u) << part;
    EXPECT_NE(files[body].find(" partial=false post=true request=true bad=false"), std::string::npos) << files[body];
  }
  const std::vector<std::string> page = named("page.txt");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(files[page[0]], "length=" + std::to_string(veltor::test::ReadFile(work + "/www/page.txt").size()) + " size=" +
                                std::to_string(veltor::test::ReadFile(work + "/www/page.txt").size()) +
                                " partial=false post=false request=false bad=false");
  // match_value on a request's Host with a bad expression is logged; on a response there is no Host.
  EXPECT_NE(engineLog.find("LUA PicoHTTPHeader match_value: Invalid regex ("), std::string::npos);
  EXPECT_EQ(CommandOutput("ls -A '" + tmpfs.dir + "'"), "") << "extracted files left behind";
}

}  // namespace

// nginx's "return 200" answers an upload before its body has arrived: the body is still extracted whole, with a
// Content-Length and chunked alike, and the answer is handed over too.
TEST(OfflineFileExtraction, ARequestBodyAnsweredEarlyIsExtractedWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs, a network namespace, the run-as user";
  for (const char* tool : {"tcpdump", "tshark", "curl", "nginx", "unshare"})
    if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << "needs " << tool;
  veltor::test::ContextTree tree;
  const std::string work = tree.Path("rec"), pcap = tree.Path("early.pcap");
  const KeepOnFailure kept(
      {pcap, work + "/body.bin", tree.Path("tcpdump.err"), tree.logDir, tree.Path("script.log")});
  CommandOutput("mkdir -p '" + work + "' && head -c 250000 /dev/urandom >'" + work + "/body.bin'");
  // What the capture must show: each answer comes before the last bytes of its request. A recording that lost
  // a frame or did not catch that order is recorded again.
  const std::map<std::string, std::string> early = {{"0", "request"}, {"1", "request"}};
  std::map<std::string, std::string> lastSeen;  // stream -> "answer" or "request"
  veltor::test::ReferenceTries tries;
  do {
    lastSeen.clear();
    if (std::system(("unshare -n sh '" VELTOR_TEST_DATA "/record_early_reply.sh' '" + work + "' '" + pcap + "'")
                        .c_str()) != 0)
      FAIL() << "recording failed: "
             << CommandOutput("cat '" + tree.Path("tcpdump.err") + "' '" + work + "'/nginx/error.log");
    const std::vector<std::string> order = Lines(CommandOutput(
        "tshark -r '" + pcap + "' -Y 'http.response or (tcp.dstport == 80 and tcp.len > 0)' -T fields -e tcp.stream"
        " -e http.response.code 2>/dev/null"));
    for (const std::string& row : order)
      lastSeen[row.substr(0, row.find('\t'))] = row.find("\t200") != std::string::npos ? "answer" : "request";
  } while (tries.Again("tshark's reading of " + pcap + " (two uploads answered before their last bytes)",
                       lastSeen == early ? 2 : 0, 2, CommandOutput("cat '" + tree.Path("tcpdump.err") + "'")));
  ASSERT_EQ(lastSeen, early) << "the reference stayed incomplete, not the engine";

  const std::string keep = tree.Path("keep"), log = tree.Path("script.log");
  TmpfsMount tmpfs(tree.Path("ramfs"));
  ImportWithKeeper(tree, pcap, tmpfs);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string engineLog = tree.Log();
  EXPECT_EQ(engineLog.find(" State error "), std::string::npos) << engineLog;

  std::vector<std::string> bodies, answers;
  for (const std::string& line : Lines(veltor::test::ReadFile(log))) {
    if (line.rfind("file ", 0) != 0) continue;
    const std::string name = line.substr(5, line.find(' ', 5) - 5);
    if (line.find(" request=true ") != std::string::npos) {
      EXPECT_NE(line.find(" length=250000 size=250000 partial=false post=true "), std::string::npos) << line;
      bodies.push_back(name);
    } else {
      EXPECT_NE(line.find(" length=7 size=7 "), std::string::npos) << line;
      answers.push_back(name);
    }
  }
  EXPECT_EQ(answers.size(), 2u) << veltor::test::ReadFile(log);
  ASSERT_EQ(bodies.size(), 2u) << veltor::test::ReadFile(log);
  for (const std::string& name : bodies)
    EXPECT_EQ(CommandOutput("cmp '" + keep + "/" + name + "' '" + work + "/body.bin' && echo same"), "same\n") << name;
  EXPECT_EQ(CommandOutput("ls -A '" + tmpfs.dir + "'"), "") << "extracted files left behind";
}
