// Feed refreshes through a whole domain: the built router, the built configuration agent (config0) holding
// the feeds, and the built probe agent, which downloads the files through its own requester and runs the
// feed compilers. The compilers are stand-ins the test writes into the plug-in directory: each records its
// arguments, its working directory and a copy of the feed directory it was given, and writes its output.
// The refresh request itself comes in through config0's requester, as the hub shell's comes through its
// own, and runs asynchronously as the shell sends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "common/FileUtils.h"
#include "cplane/probe/tests/ProbeAgentFixture.h"

namespace veltor::test {
namespace {

const std::string kBlacklist = "2F3CCCA3-38D4-4773-97AB-3ED732F82533";
const std::string kUrlFilter = "8F2D0AAB-2015-4BBE-9F1A-B76B1D324F17";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string RunTool(const std::vector<std::string>& args, const std::string& workDir = "") {
  std::string out;
  const int status = workDir.empty() ? veltor::utils::proc::RunPopen2(args, out)
                                     : veltor::utils::proc::RunPopen2(args, out, workDir);
  EXPECT_EQ(status, 0) << args.front() << ": " << out;
  return out;
}

std::string Described(const VRP::Message& reply) {
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) return "error: " + reply.error_response().error_message();
  return "command " + std::to_string(reply.command());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class FeedRefreshTest : public ProbeAgentTest {
 protected:
  void SetUp() override {
    scratch = std::make_unique<TempDir>();
    // The agents make their download directories under the temporary directory they inherit: a private one,
    // so that what another test leaves or makes meanwhile is never counted as this agent's.
    if (const char* old = getenv("TMPDIR")) oldTmpdir = old;
    fs::create_directories(scratch->path() + "/tmp");
    setenv("TMPDIR", (scratch->path() + "/tmp").c_str(), 1);
    dataDir = scratch->path() + "/data";
    plugins = dataDir + "/plugins";
    calls = scratch->path() + "/calls.txt";
    fs::create_directories(plugins);
    // Each stand-in compiler: "<name> <args> cwd=<dir>" into calls.txt, the feed directory copied to
    // seen/<name>-<n>, and the output written unless a file fail-<name> asks it to fail half way.
    for (const char* tool : {"mkfeeddb", "mklongtaildb", "mkurlfdb"}) {
      const std::string s = scratch->path();
      WriteFile(plugins + "/" + tool,
                std::string("#!/bin/sh\n") + "echo \"" + tool + " $* cwd=$(pwd)\" >> " + calls + "\n" +
                    "n=$(grep -c '^" + tool + " ' " + calls + ")\n" + "mkdir -p " + s + "/seen && cp -r \"$1\" " + s +
                    "/seen/" + tool + "-$n\n" + "echo partial > \"$2\"\n" + "if [ -e " + s + "/fail-" + tool +
                    " ]; then echo '" + tool + " refused the feed' >&2; exit 3; fi\n" + "(cd \"$1\" && find . -type f | sort) >> \"$2\"\n");
      fs::permissions(plugins + "/" + tool, fs::perms::owner_all);
    }
    otherNodes = {"config0"};
    ProbeAgentTest::SetUp();
    StartConfigNode();
  }

  void StartConfigNode() {
    store = scratch->path() + "/store";
    std::string text = ReadAll(domain->AgentConfig());
    text.replace(text.find("<Node>"), 6, "<Node><User>" + RunAs() + "</User>");
    text.replace(text.rfind("</ZYDASurgeConfig>"), 18,
                 "  <ConfigDB><RootDir>" + store + "</RootDir><DataDir>" + scratch->path() +
                     "</DataDir></ConfigDB>\n</ZYDASurgeConfig>\n");
    const std::string cfg = scratch->path() + "/config0.xml";
    WriteFile(cfg, text);
    configAgent = std::make_unique<CPeerProcess>(std::vector<std::string>{BuiltProgram("veltor_cp_config"), "-nodemon", cfg, "config0"});
    configRequester = "ipc://" + domain->Dir() + "/sock/lq.config0";
    // config0 answers once registered: ask it something of its own until it does.
    VRP::Message hello;
    hello.set_command(VRP::Message_Command_HELLO_REQUEST);
    hello.set_destination_node("config0");
    for (int i = 0; i < 100; ++i) {
      try {
        if (Exchange(configRequester, hello, 5).command() == VRP::Message_Command_HELLO_RESPONSE) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "config0 does not answer";
  }

  // A file of the feed on config0, returned as the name a refresh lists.
  std::string Place(const std::string& guid, const std::string& relative, const std::string& content) {
    const std::string path = store + "/domain0/allcontexts/feeds/feed-" + guid + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
    return "feed-{" + guid + "}/" + relative;
  }
  std::string Placed(const std::string& guid, const std::string& relative) const {
    return store + "/domain0/allcontexts/feeds/feed-" + guid + "/" + relative;
  }

  static VRP::Message Refresh(const std::string& feedId, const std::vector<std::string>& files) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
    VRP::NodeConfigRequest_IntelFeed* feed = m.mutable_node_config_request()->mutable_refreshed_feed();
    feed->set_feed_id(feedId);
    for (const std::string& f : files) feed->add_files(f);
    return m;
  }

  // Through config0's requester, asynchronously, polled to its reply.
  VRP::Message SendThroughConfigNode(VRP::Message msg) {
    msg.set_destination_node("probe0");
    msg.set_run_async(true);
    VRP::Message reply = Exchange(configRequester, msg, 30);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      VRP::Message poll;
      poll.set_command(VRP::Message_Command_ASYNC_REQUEST);
      poll.set_destination_node("probe0");
      poll.mutable_async_request()->set_token(reply.async_response().token());
      reply = Exchange(configRequester, poll, 30);
    }
    return reply;
  }

  std::vector<std::string> Compiled(const std::string& kind) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plugins)) {
      const std::string name = e.path().filename().string();
      if (name.find("_" + kind + ".tch") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines(ReadAll(calls)))
      if (line.rfind(tool + " ", 0) == 0) found.push_back(line);
    return found;
  }
  // Download directories the agent left in the system's temporary directory.
  static std::set<std::string> LeftDownloadDirs() {
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("veltor-feed.", 0) == 0) left.insert(e.path());
    return left;
  }

  void TearDown() override {
    if (oldTmpdir) setenv("TMPDIR", oldTmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  std::optional<std::string> oldTmpdir;
  std::unique_ptr<TempDir> scratch;
  std::unique_ptr<CPeerProcess> configAgent;
  std::string plugins, calls, store, configRequester;
};

TEST_F(FeedRefreshTest, BlacklistRefreshCompilesWhatArrivedAndKeepsTheTwoNewestGoodDatabases) {
  WriteFile(plugins + "/Roguelist.xml", "<plugin/>");
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 97);
  const std::vector<std::string> files = {Place(kBlacklist, "rules.xml", big),
                                          Lower(Place(kBlacklist, "0/domains.txt", "bad.example\n"))};
  // The feed id and one name in lower case, the other name in upper case: all meet in one compile directory.
  const std::string feedId = "{" + Lower(kBlacklist) + "}";
  const std::set<std::string> before = LeftDownloadDirs();

  for (int refresh = 1; refresh <= 3; ++refresh) {
    SCOPED_TRACE("refresh " + std::to_string(refresh));
    const VRP::Message reply = SendThroughConfigNode(Refresh(feedId, files));
    ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << Described(reply);
    EXPECT_EQ(std::vector<std::string>(reply.node_config_response().downloaded_files().begin(),
                                       reply.node_config_response().downloaded_files().end()),
              files);
    // What the compilers were given is what config0 holds, byte for byte.
    for (const char* tool : {"mkfeeddb", "mklongtaildb"}) {
      const std::string seen = scratch->path() + "/seen/" + tool + "-" + std::to_string(refresh);
      RunTool({"cmp", seen + "/rules.xml", Placed(kBlacklist, "rules.xml")});
      RunTool({"cmp", seen + "/0/domains.txt", Placed(kBlacklist, "0/domains.txt")});
    }
  }
  const std::vector<std::string> all = Compiled("AllRogueList"), longTail = Compiled("RogueListLongTail");
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(longTail.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(RE2::FullMatch(all[i], "incoming_\\d+_AllRogueList\\.tch")) << all[i];
    // One compile, one stamp for both kinds.
    EXPECT_EQ(all[i].substr(0, all[i].find("_All")), longTail[i].substr(0, longTail[i].find("_Rogue")));
    EXPECT_NE(ReadAll(plugins + "/" + all[i]).find("./0/domains.txt"), std::string::npos);
  }
  // The compilers' arguments: the tool of the plug-in directory, the refresh's compile directory named by
  // the GUID in upper case, and their own output name, moved into place once they succeeded.
  for (const std::string kind : {"AllRogueList", "RogueListLongTail"}) {
    const std::vector<std::string> toolCalls = Calls(kind == "AllRogueList" ? "mkfeeddb" : "mklongtaildb");
    ASSERT_EQ(toolCalls.size(), 3u);
    std::string compileDir, output;
    ASSERT_TRUE(RE2::PartialMatch(toolCalls.back(), "^\\S+ (\\S+) (\\S+) cwd=", &compileDir, &output));
    EXPECT_EQ(fs::path(compileDir).filename(), "feed-" + kBlacklist);
    EXPECT_EQ(fs::path(compileDir).parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(compileDir));
    EXPECT_EQ(fs::path(output).parent_path(), plugins);
    EXPECT_TRUE(RE2::FullMatch(fs::path(output).filename().string(), "compiling_\\d+_" + kind + "\\.tch")) << output;
    EXPECT_TRUE(fs::exists(plugins + "/incoming_" + output.substr(output.rfind("compiling_") + 10)));
  }
  EXPECT_EQ(LeftDownloadDirs(), before);

  // A compiler that fails leaves the last good databases of its kind; the other kind goes on.
  WriteFile(scratch->path() + "/fail-mkfeeddb", "");
  ExpectError(SendThroughConfigNode(Refresh(feedId, files)), "Feed compile failed, older databases kept: mkfeeddb ended with status 3");
  EXPECT_EQ(Compiled("AllRogueList"), all);
  EXPECT_EQ(Compiled("RogueListLongTail").size(), 2u);
  EXPECT_NE(Compiled("RogueListLongTail"), longTail);
  EXPECT_GE(CountText(ProbeLog(), "Error RunPopen: mkfeeddb refused the feed"), 1);
  fs::remove(scratch->path() + "/fail-mkfeeddb");

  // Files that did not all arrive compile nothing.
  const size_t compiles = Calls("mkfeeddb").size();
  ExpectError(SendThroughConfigNode(Refresh(feedId, {files[0], "feed-{" + kBlacklist + "}/missing.txt",
                                                    "feed-{" + kBlacklist + "}/../../context0/x"})),
              "Feed files did not all arrive, nothing compiled: feed-" + kBlacklist + "/missing.txt (");
  EXPECT_EQ(Calls("mkfeeddb").size(), compiles);
  EXPECT_GE(CountText(ProbeLog(), "Refusing to download feed-" + kBlacklist + "/../../context0/x"), 1);
  EXPECT_EQ(LeftDownloadDirs(), before);
}

// A refresh of many names config0 does not hold, sent as a plain request through config0's requester, which
// gives up on an answer after 10 seconds: the probe agent's own answer, naming the files, comes first, and the
// agent answers the next request.
TEST_F(FeedRefreshTest, ARefreshOfManyMissingNamesEndsAtOnceAndTheAgentAnswersTheNext) {
  WriteFile(plugins + "/Roguelist.xml", "<plugin/>");
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("feed-{" + kBlacklist + "}/missing-" + std::to_string(i) + ".txt");
  VRP::Message refresh = Refresh("{" + kBlacklist + "}", names);
  refresh.set_destination_node("probe0");
  const VRP::Message reply = Exchange(configRequester, refresh, 30);
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << Described(reply);
  const std::string error = reply.error_response().error_message();
  EXPECT_EQ(error.rfind("Feed files did not all arrive, nothing compiled: ", 0), 0u) << error;
  for (const char* name : {"/missing-0.txt", "/missing-39.txt"}) EXPECT_NE(error.find(name), std::string::npos) << error;
  EXPECT_TRUE(Calls("mkfeeddb").empty());

  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.set_destination_node("probe0");
  EXPECT_EQ(Exchange(configRequester, hello, 30).command(), VRP::Message_Command_HELLO_RESPONSE);
}

TEST_F(FeedRefreshTest, UrlFilterRefreshUnpacksTheArchiveForTheToolInThePluginDirectory) {
  WriteFile(plugins + "/Urlfilter.xml", "<plugin/>");
  const std::string lists = scratch->path() + "/lists";
  for (const char* category : {"BL/adv", "BL/gamble"}) {
    fs::create_directories(lists + "/" + category);
    WriteFile(lists + "/" + category + "/domains", std::string(category) + ".example\n");
  }
  RunTool({"tar", "-czf", scratch->path() + "/shallalist.tar.gz", "-C", lists, "BL"});
  const std::string archive = Place(kUrlFilter, "0/shallalist.tar.gz", ReadAll(scratch->path() + "/shallalist.tar.gz"));

  const VRP::Message reply = SendThroughConfigNode(Refresh("{" + kUrlFilter + "}", {archive}));
  ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << Described(reply);
  const std::vector<std::string> urlCalls = Calls("mkurlfdb");
  ASSERT_EQ(urlCalls.size(), 1u);
  std::string feedDir, output, cwd;
  ASSERT_TRUE(RE2::FullMatch(urlCalls[0], "mkurlfdb (\\S+) (\\S+) cwd=(\\S+)", &feedDir, &output, &cwd));
  EXPECT_EQ(cwd, plugins);
  EXPECT_EQ(fs::path(feedDir).filename(), "feed-" + kUrlFilter);
  const std::vector<std::string> db = Compiled("DemoURLFilterDB");
  ASSERT_EQ(db.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(db[0], "incoming_\\d+_DemoURLFilterDB\\.tch")) << db[0];
  // The tool saw every member of the archive unpacked beside it.
  const std::string seen = scratch->path() + "/seen/mkurlfdb-1";
  for (const std::string& member : Lines(RunTool({"tar", "-tzf", scratch->path() + "/shallalist.tar.gz"})))
    EXPECT_TRUE(fs::exists(seen + "/" + member)) << member;
  RunTool({"cmp", seen + "/BL/adv/domains", lists + "/BL/adv/domains"});

  // A damaged archive is reported, and the tool does not run on what it left.
  Place(kUrlFilter, "0/shallalist.tar.gz", "not a gzip archive");
  ExpectError(SendThroughConfigNode(Refresh("{" + kUrlFilter + "}", {archive})),
              "shallalist.tar.gz refused: not a gzip stream");
  EXPECT_EQ(Calls("mkurlfdb").size(), 1u);
  EXPECT_EQ(Compiled("DemoURLFilterDB"), db);
}

// Archives made by Python's tarfile: members that are links (to a file outside, or hard), a FIFO, and
// 1 MiB of list data beside 512 MiB of zeros. Each is refused before anything is unpacked, the tool does not
// run and the database made before stays.
TEST_F(FeedRefreshTest, UrlFilterArchivesWithLinksOrUnpackingTooFarAreRefused) {
  WriteFile(plugins + "/Urlfilter.xml", "<plugin/>");
  const std::string secret = scratch->path() + "/secret.txt";
  WriteFile(secret, "secret of the node\n");
  const std::string script =
      "import io, sys, tarfile\n"
      "path, kind, secret = sys.argv[1:4]\n"
      "class Zeros(io.RawIOBase):\n"
      "    def __init__(self, n): self.left = n\n"
      "    def readable(self): return True\n"
      "    def readinto(self, b):\n"
      "        n = min(len(b), self.left); b[:n] = bytes(n); self.left -= n; return n\n"
      "with tarfile.open(path, 'w:gz', compresslevel=9) as t:\n"
      "    good = tarfile.TarInfo('BL/adv/domains'); data = b'adv.example\\n'; good.size = len(data)\n"
      "    t.addfile(good, io.BytesIO(data))\n"
      "    if kind == 'symlink':\n"
      "        i = tarfile.TarInfo('BL/gamble/domains'); i.type = tarfile.SYMTYPE; i.linkname = secret; t.addfile(i)\n"
      "    elif kind == 'hardlink':\n"
      "        i = tarfile.TarInfo('BL/gamble/domains'); i.type = tarfile.LNKTYPE; i.linkname = 'BL/adv/domains'\n"
      "        t.addfile(i)\n"
      "    elif kind == 'fifo':\n"
      "        i = tarfile.TarInfo('BL/gamble/domains'); i.type = tarfile.FIFOTYPE; t.addfile(i)\n"
      "    elif kind == 'bomb':\n"
      "        i = tarfile.TarInfo('BL/gamble/domains'); i.size = 512 << 20; t.addfile(i, Zeros(i.size))\n";
  const std::string made = scratch->path() + "/hostile.tar.gz";
  RunTool({"/usr/bin/python3", "-c", script, made, "none", secret});
  const std::string archive = Place(kUrlFilter, "0/shallalist.tar.gz", ReadAll(made));
  ASSERT_EQ(SendThroughConfigNode(Refresh("{" + kUrlFilter + "}", {archive})).command(),
            VRP::Message_Command_NODE_CONFIG_RESPONSE);
  const std::vector<std::string> db = Compiled("DemoURLFilterDB");
  ASSERT_EQ(db.size(), 1u);
  ASSERT_EQ(Calls("mkurlfdb").size(), 1u);

  struct Case {
    const char* kind;
    std::string refusal;
  } cases[] = {{"symlink", "refused: member BL/gamble/domains is a link"},
               {"hardlink", "refused: member BL/gamble/domains is a link"},
               {"fifo", "refused: member BL/gamble/domains is a device or FIFO"},
               {"bomb", "refused: it unpacks to more than "}};
  for (const auto& c : cases) {
    RunTool({"/usr/bin/python3", "-c", script, made, c.kind, secret});
    Place(kUrlFilter, "0/shallalist.tar.gz", ReadAll(made));
    if (std::string(c.kind) == "bomb") { EXPECT_LT(fs::file_size(made), 2u << 20) << "packs small"; }
    ExpectError(SendThroughConfigNode(Refresh("{" + kUrlFilter + "}", {archive})), "shallalist.tar.gz " + c.refusal);
    EXPECT_EQ(Calls("mkurlfdb").size(), 1u) << c.kind;
    EXPECT_EQ(Compiled("DemoURLFilterDB"), db) << c.kind;
    EXPECT_TRUE(WaitForText(ProbeLog(), "Urlfilter archive refused, older databases kept: shallalist.tar.gz: "))
        << c.kind;
  }
  EXPECT_EQ(ReadAll(secret), "secret of the node\n");
}

TEST_F(FeedRefreshTest, RequestsWithNothingForThisNodeTouchNothing) {
  WriteFile(plugins + "/Urlfilter.xml", "<plugin/>");
  const std::string file = Place(kBlacklist, "rules.xml", "rules");
  const struct {
    VRP::Message request;
    std::string outcome;
  } cases[] = {
      {Refresh("{" + kBlacklist + "}", {file}), "NODE_CONFIG_RESPONSE"},  // no Roguelist.xml here
      {Refresh("{00000000-1111-2222-3333-444444444444}", {file}), "NODE_CONFIG_RESPONSE"},
      {[] {
         VRP::Message m;
         m.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
         m.mutable_node_config_request()->set_requester("hub0");
         return m;
       }(),
       "OK nothing to do for this node cfg"},
  };
  for (const auto& c : cases) {
    const VRP::Message reply = SendThroughConfigNode(c.request);
    if (c.outcome == "NODE_CONFIG_RESPONSE") {
      ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << Described(reply);
      EXPECT_FALSE(reply.has_node_config_response());
    } else {
      ExpectOk(reply, "nothing to do for this node cfg");
      EXPECT_EQ(reply.ok_response().original_command(), VRP::Message_Command_NODE_CONFIG_REQUEST);
    }
  }
  EXPECT_TRUE(ReadAll(calls).empty());
  EXPECT_GE(CountText(ProbeLog(), "Feed with guid  {" + kBlacklist + "} is not supported by checking Roguelist.xml"), 1);
  EXPECT_GE(CountText(ProbeLog(), "is not supported by plugins on this node. "), 1);
}

}  // namespace
}  // namespace veltor::test
