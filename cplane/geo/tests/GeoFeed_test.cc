// Geo feed refreshes through a whole domain: the built router, the built configuration agent (config0)
// holding the feed's files, and the built geo agent, which downloads them through its own requester and
// compiles them with the real unzip. The refresh comes in through config0's requester, asynchronously, as
// the hub shell sends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <set>

#include "cplane/geo/tests/GeoAgentFixture.h"

namespace veltor::test {
namespace {

const std::string kGeo = "9971688D-9A5F-45FB-9DA1-29EC1C1D3B80";

const std::vector<std::string> kPublished = {
    "GeoLite2-ASN-Blocks-IPv4.csv",      "GeoLite2-Prefix-Blocks-IPv4.csv",  "GeoLite2-Country-Blocks-IPv4.csv",
    "GeoLite2-Country-Locations-en.csv", "GeoLite2-City-Blocks-IPv4.csv",    "GeoLite2-City-Locations-en.csv",
    "asn-extra.sqlite3"};

class GeoFeedTest : public GeoAgentTest {
 protected:
  void SetUp() override {
    otherNodes = {"config0"};
    GeoAgentTest::SetUp();
    WriteFile(plugins + "/Geo.xml", "<Geo/>");
    store = domain->Dir() + "/store";
    std::string text = Slurp(domain->AgentConfig());
    text.replace(text.find("<Node>"), 6, "<Node><User>" + RunAsUserGroup() + "</User>");
    text.replace(text.rfind("</ZYDASurgeConfig>"), 18,
                 "  <ConfigDB><RootDir>" + store + "</RootDir><DataDir>" + domain->Dir() +
                     "</DataDir></ConfigDB>\n</ZYDASurgeConfig>\n");
    const std::string cfg = domain->Dir() + "/config0.xml";
    WriteFile(cfg, text);
    configAgent =
        std::make_unique<CPeerProcess>(std::vector<std::string>{BuiltProgram("veltor_cp_config"), "-nodemon", cfg, "config0"});
    configRequester = "ipc://" + domain->Dir() + "/sock/lq.config0";
    StartAgent();
    VRP::Message hello;
    hello.set_command(VRP::Message_Command_HELLO_REQUEST);
    hello.set_destination_node("config0");
    ASSERT_TRUE(WaitUntil([&] {
      try {
        return Exchange(configRequester, hello, 5).command() == VRP::Message_Command_HELLO_RESPONSE;
      } catch (const std::exception&) {
        return false;
      }
    })) << "config0 does not answer";
  }

  void TearDown() override {
    StopAgent();
    GeoAgentTest::TearDown();
  }

  std::string FeedDir() const { return store + "/domain0/allcontexts/feeds/feed-" + kGeo + "/0"; }

  // The three archives as published (members under a dated directory), each member's text carrying `tag`,
  // and the extra file; returns the names a refresh lists.
  std::vector<std::string> PlaceFeed(const std::string& tag) {
    fs::create_directories(FeedDir());
    const std::string script =
        "import sys, zipfile\n"
        "d, tag = sys.argv[1], sys.argv[2]\n"
        "for kind, members in (('ASN', ['ASN-Blocks-IPv4', 'ASN-Blocks-IPv6']),\n"
        "                      ('Country', ['Country-Blocks-IPv4', 'Country-Locations-en']),\n"
        "                      ('City', ['City-Blocks-IPv4', 'City-Locations-en', 'City-Locations-de'])):\n"
        "    with zipfile.ZipFile(d + '/GeoLite2-%s-CSV.zip' % kind, 'w') as z:\n"
        "        z.writestr('GeoLite2-%s-CSV_20240102/COPYRIGHT.txt' % kind, 'c')\n"
        "        for m in members:\n"
        "            z.writestr('GeoLite2-%s-CSV_20240102/GeoLite2-%s.csv' % (kind, m), 'network,%s,%s\\n' % (m, tag))\n";
    std::string out;
    EXPECT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"/usr/bin/python3", "-c", script, FeedDir(), tag}, out), 0)
        << out;
    WriteFile(FeedDir() + "/asn-extra.sqlite3", "sqlite " + tag);
    std::vector<std::string> names;
    for (const char* f : {"GeoLite2-ASN-CSV.zip", "GeoLite2-Country-CSV.zip", "GeoLite2-City-CSV.zip", "asn-extra.sqlite3"})
      names.push_back("feed-{" + kGeo + "}/0/" + f);
    return names;
  }

  VRP::Message Refresh(const std::string& feedId, const std::vector<std::string>& files) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
    m.set_destination_node("geo0");
    m.set_run_async(true);
    VRP::NodeConfigRequest_IntelFeed* feed = m.mutable_node_config_request()->mutable_refreshed_feed();
    feed->set_feed_id(feedId);
    for (const std::string& f : files) feed->add_files(f);
    VRP::Message reply = Exchange(configRequester, m, 30);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      VRP::Message poll;
      poll.set_command(VRP::Message_Command_ASYNC_REQUEST);
      poll.set_destination_node("geo0");
      poll.mutable_async_request()->set_token(reply.async_response().token());
      reply = Exchange(configRequester, poll, 30);
    }
    return reply;
  }

  // The dated copies of a published name, oldest first.
  std::vector<std::string> Copies(const std::string& published) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plugins)) {
      const std::string name = e.path().filename().string();
      const std::string tail = "_" + published;
      if (name.rfind("incoming_", 0) == 0 && name.size() > tail.size() &&
          name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Stamp(const std::string& dated) { return dated.substr(9, dated.find('_', 9) - 9); }

  // Returns once the clock has passed the second it was called in, so that the next compile's copies carry a
  // stamp of their own.
  static void NextSecond() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::string store, configRequester;
  std::unique_ptr<CPeerProcess> configAgent;
};

TEST_F(GeoFeedTest, RefreshesKeepTwoDatedCopiesOfEachFileAndADamagedArchiveKeepsTheOlderOnes) {
  // A stale file of a member's name in the share directory never becomes a new copy.
  WriteFile(plugins + "/GeoLite2-City-Blocks-IPv4.csv", "stale");
  std::set<std::string> stamps;
  for (int round = 1; round <= 3; ++round) {
    if (round > 1) NextSecond();
    const std::string tag = "round" + std::to_string(round);
    const std::vector<std::string> names = PlaceFeed(tag);
    // The GUID spelled in lower case with braces is the Geo feed all the same.
    std::string lower = "{" + kGeo + "}";
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const VRP::Message reply = Refresh(lower, names);
    ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << reply.DebugString() << Slurp(Log());
    ASSERT_EQ(reply.node_config_response().downloaded_files_size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reply.node_config_response().downloaded_files(i), names[i]);
    const std::string asn = Copies("GeoLite2-ASN-Blocks-IPv4.csv").back();
    const std::string prefix = Copies("GeoLite2-Prefix-Blocks-IPv4.csv").back();
    EXPECT_EQ(Stamp(asn), Stamp(prefix));
    stamps.insert(Stamp(asn));
    std::string out;
    EXPECT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"cmp", plugins + "/" + asn, plugins + "/" + prefix}, out), 0);
    for (const std::string& published : kPublished) {
      const std::vector<std::string> copies = Copies(published);
      ASSERT_EQ(copies.size(), std::min<size_t>(round, 2)) << published;
      EXPECT_EQ(Stamp(copies.back()), Stamp(asn)) << published;
      EXPECT_NE(Slurp(plugins + "/" + copies.back()).find(tag), std::string::npos) << published;
    }
  }
  EXPECT_EQ(stamps.size(), 3u);
  EXPECT_FALSE(Copies("COPYRIGHT.txt").size());
  EXPECT_TRUE(Copies("GeoLite2-ASN-Blocks-IPv6.csv").empty());
  EXPECT_EQ(Slurp(plugins + "/GeoLite2-City-Blocks-IPv4.csv"), "stale");
  EXPECT_TRUE(WaitForText(Log(), "Deleting old data file " + plugins + "/incoming_"));

  // A damaged City archive: the refresh fails naming it, and the City copies stay as they were.
  const std::vector<std::string> cityBefore = Copies("GeoLite2-City-Blocks-IPv4.csv");
  const std::vector<std::string> names = PlaceFeed("round4");
  WriteFile(FeedDir() + "/GeoLite2-City-CSV.zip", "PK\x03\x04 this is no archive");
  VRP::Message reply = Refresh("{" + kGeo + "}", names);
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << reply.DebugString();
  EXPECT_NE(reply.error_response().error_message().find("GeoLite2-City-CSV.zip"), std::string::npos)
      << reply.error_response().error_message();
  EXPECT_EQ(Copies("GeoLite2-City-Blocks-IPv4.csv"), cityBefore);
  EXPECT_EQ(Copies("GeoLite2-City-Locations-en.csv").size(), 2u);

  // A file that does not arrive compiles nothing and is named in the answer.
  const std::vector<std::string> asnBefore = Copies("GeoLite2-ASN-Blocks-IPv4.csv");
  reply = Refresh("{" + kGeo + "}", {names[0], "feed-{" + kGeo + "}/0/missing.txt"});
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_NE(reply.error_response().error_message().find("missing.txt"), std::string::npos);
  EXPECT_EQ(Copies("GeoLite2-ASN-Blocks-IPv4.csv"), asnBefore);
}

// Archives made by Python's zipfile: a member that is a link to a file outside, and one of 512 MiB of zeros
// packed into about half a MiB. Both are refused, their older copies stay, and the other archives' members
// are published.
TEST_F(GeoFeedTest, LinkMembersAndArchivesUnpackingTooFarAreRefused) {
  const std::vector<std::string> names = PlaceFeed("round1");
  ASSERT_EQ(Refresh("{" + kGeo + "}", names).command(), VRP::Message_Command_NODE_CONFIG_RESPONSE);
  const std::vector<std::string> cityBefore = Copies("GeoLite2-City-Blocks-IPv4.csv"),
                                 countryBefore = Copies("GeoLite2-Country-Blocks-IPv4.csv");
  ASSERT_EQ(cityBefore.size(), 1u);
  const std::string secret = domain->Dir() + "/secret.txt";
  WriteFile(secret, "secret of the node\n");
  // A new stamp for the second refresh, so that its copies are told from the first one's.
  NextSecond();
  PlaceFeed("round2");
  const std::string script =
      "import sys, zipfile\n"
      "d, secret = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(d + '/GeoLite2-City-CSV.zip', 'w') as z:\n"
      "    link = zipfile.ZipInfo('GeoLite2-City-CSV_20240102/GeoLite2-City-Blocks-IPv4.csv')\n"
      "    link.create_system = 3\n"
      "    link.external_attr = 0o120777 << 16\n"
      "    z.writestr(link, secret)\n"
      "    z.writestr('GeoLite2-City-CSV_20240102/GeoLite2-City-Locations-en.csv', 'network,loc,round2\\n')\n"
      "with zipfile.ZipFile(d + '/GeoLite2-Country-CSV.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
      "    z.writestr('GeoLite2-Country-CSV_20240102/GeoLite2-Country-Locations-en.csv', 'network,loc,round2\\n')\n"
      "    with z.open('GeoLite2-Country-CSV_20240102/GeoLite2-Country-Blocks-IPv4.csv', 'w', force_zip64=True) as f:\n"
      "        for _ in range(512): f.write(bytes(1 << 20))\n";
  std::string out;
  const std::vector<std::string> make = {"/usr/bin/python3", "-c", script, FeedDir(), secret};
  ASSERT_EQ(veltor::utils::proc::RunPopen2(make, out), 0) << out;
  ASSERT_LT(fs::file_size(FeedDir() + "/GeoLite2-Country-CSV.zip"), 2u << 20);

  const VRP::Message reply = Refresh("{" + kGeo + "}", names);
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << reply.DebugString();
  const std::string error = reply.error_response().error_message();
  EXPECT_NE(error.find("GeoLite2-City-Blocks-IPv4.csv of GeoLite2-City-CSV.zip is a link or special file, refused"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("GeoLite2-Country-CSV.zip unpacks to more than "), std::string::npos) << error;
  EXPECT_TRUE(WaitForText(Log(), "Geo compile failed, older copies kept: GeoLite2-Country-CSV.zip unpacks to more"));
  EXPECT_EQ(Copies("GeoLite2-City-Blocks-IPv4.csv"), cityBefore);
  EXPECT_EQ(Copies("GeoLite2-Country-Blocks-IPv4.csv"), countryBefore);
  // The archives' other members, and the other archive, are published.
  for (const char* published : {"GeoLite2-City-Locations-en.csv", "GeoLite2-Country-Locations-en.csv",
                                "GeoLite2-ASN-Blocks-IPv4.csv"}) {
    ASSERT_EQ(Copies(published).size(), 2u) << published;
    EXPECT_NE(Slurp(plugins + "/" + Copies(published).back()).find("round2"), std::string::npos) << published;
  }
  // Nothing in the share directory is a link, nothing holds the secret, no staging directory is left.
  for (const auto& e : fs::directory_iterator(plugins)) {
    EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
    EXPECT_EQ(e.path().filename().string().rfind(".geo-compile-", 0), std::string::npos) << e.path();
    if (e.is_regular_file()) { EXPECT_EQ(Slurp(e.path().string()).find("secret of the node"), std::string::npos); }
  }
}

// A refresh of many names config0 does not hold, sent as a plain request through config0's requester, which
// gives up on an answer after 10 seconds: the geo agent's own answer, naming the files, comes first, and the
// agent answers the next request.
TEST_F(GeoFeedTest, ARefreshOfManyMissingNamesEndsAtOnceAndTheAgentAnswersTheNext) {
  VRP::Message refresh;
  refresh.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  refresh.set_destination_node("geo0");
  VRP::NodeConfigRequest_IntelFeed* feed = refresh.mutable_node_config_request()->mutable_refreshed_feed();
  feed->set_feed_id("{" + kGeo + "}");
  for (int i = 0; i < 40; ++i) feed->add_files("feed-{" + kGeo + "}/0/missing-" + std::to_string(i) + ".txt");
  const VRP::Message reply = Exchange(configRequester, refresh, 30);
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << reply.DebugString();
  const std::string error = reply.error_response().error_message();
  EXPECT_EQ(error.rfind("Feed files did not all arrive, nothing compiled: ", 0), 0u) << error;
  for (const char* name : {"/0/missing-0.txt", "/0/missing-39.txt"}) EXPECT_NE(error.find(name), std::string::npos) << error;

  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.set_destination_node("geo0");
  EXPECT_EQ(Exchange(configRequester, hello, 30).command(), VRP::Message_Command_HELLO_RESPONSE);
  for (const std::string& published : kPublished) EXPECT_TRUE(Copies(published).empty()) << published;
}

TEST_F(GeoFeedTest, OtherFeedsUnsupportedNodesAndUnsafeNamesDownloadNothing) {
  const std::vector<std::string> names = PlaceFeed("only");
  // Not the Geo feed, and the Geo feed without braces: answered without a file list.
  for (const std::string& id : {std::string("{2F3CCCA3-38D4-4773-97AB-3ED732F82533}"), kGeo}) {
    const VRP::Message reply = Refresh(id, names);
    ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << id;
    EXPECT_FALSE(reply.has_node_config_response()) << id;
  }
  EXPECT_TRUE(WaitForText(Log(), "is not a Geo feed; geo0 ignores it"));
  // A name climbing out of the download directory is refused by name.
  VRP::Message reply = Refresh("{" + kGeo + "}", {"feed-{" + kGeo + "}/../../etc/passwd"});
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_NE(reply.error_response().error_message().find("../../etc/passwd"), std::string::npos)
      << reply.error_response().error_message();
  // A node without Geo.xml does not take the feed.
  fs::remove(plugins + "/Geo.xml");
  reply = Refresh("{" + kGeo + "}", names);
  ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE);
  EXPECT_FALSE(reply.has_node_config_response());
  EXPECT_TRUE(WaitForText(Log(), "is not supported, missing " + plugins + "/Geo.xml"));
  for (const std::string& published : kPublished) EXPECT_TRUE(Copies(published).empty()) << published;
}

}  // namespace
}  // namespace veltor::test
