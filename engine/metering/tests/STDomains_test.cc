// The domain tracker on a real policy file and configuration database: what it learns from DNS watcher
// payloads, how it maps hosts to base domains, what it meters back into the engine's queue, its eviction and
// its dump file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/STDomains.h"
#include "engine/metering/TrafficDB.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/metering/tests/support/TrafDBRig.h"

using namespace veltor::test;

namespace {

// Host counters arrive under the first GUID and what the tracker meters leaves under the second.
// The third is the vertex type that DNS names have in the edge checks, between a host and its base
// domain.
const GUID kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const GUID kBaseDomains = MiscUtils::ParseGUIDString("{74FE9532-EDEB-421E-BD92-B5C62E7F2346}");
const GUID kLabels = MiscUtils::ParseGUIDString("{B91A8AD4-C6B6-4FBC-E862-FF94BC204A35}");

const char* const kPolicy =
    "<VeltorPluginConfiguration><Policy><DebugDumpDatabase>true</DebugDumpDatabase><Rules>"
    "<Rule k=\"google.com\" x=\"google\\.com$\"/><Rule k=\"bad\" x=\"(unclosed\"/>"
    "<Rule k=\"search\" x=\"google|bing\"/></Rules><StaticIPRules>"
    "<Rule k=\"10.9.9.9\" x=\"static.example\"/><Rule k=\"notanip\" x=\"x\"/></StaticIPRules>"
    "</Policy></VeltorPluginConfiguration>";

// The DNS watcher's payload: the name, a count and 16-byte address slots.
std::string Payload(const std::string& name, const std::vector<std::string>& addresses, int count = -1) {
  // Filling with NUL terminates a short name and every unused slot. A name that fills its whole
  // field has no NUL at all, which the bounds test relies on.
  std::string p(CXSTDomains::kPayloadSize, '\0');
  memcpy(p.data(), name.data(), std::min(name.size(), CXSTDomains::kNameSize));
  // A negative count means "as many as there are addresses". Any other value is written as given,
  // so a test can state a count that disagrees with the slots, such as 0 with one address present.
  const int32_t n = count >= 0 ? count : static_cast<int32_t>(addresses.size());
  memcpy(p.data() + 512, &n, 4);
  // An eleven-character key such as 0A.01.01.05 leaves five NULs in its slot, while one of 16
  // characters or more leaves none. Addresses past the 32nd have no slot and are dropped, though
  // the default count still includes them.
  for (size_t i = 0; i < addresses.size() && i < 32; ++i)
    memcpy(p.data() + 516 + 16 * i, addresses[i].data(), std::min<size_t>(addresses[i].size(), 16));
  return p;
}

// Member order carries the lifetimes. The directory comes first because the paths are built from
// it, and the tracker is declared after the engine it points to, which in turn follows the queue
// it feeds, so destruction runs tracker, engine, queue.
struct Rig {
  explicit Rig(const char* policy = kPolicy) : configDb(dir / "VELTORCONFIG.SQDB"), configFile(dir / "probe.xml") {
    MakeConfigDb(configDb, "INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv4','192.168.0.0','255.255.0.0');");
    mkdir((dir / "run").c_str(), 0700);
    WriteFile(configFile, "<ZYDASurgeConfig><App><ConfigDB>" + configDb + "</ConfigDB><PluginsConfDirectory>" +
                              dir.path() + "</PluginsConfDirectory><RunStateDirectory>" + dir.path() +
                              "/run</RunStateDirectory></App><Edges><Enable>true</Enable></Edges></ZYDASurgeConfig>");
    // A null policy leaves the file out, which is how the missing-file case is made. The GUID in
    // the file name is the one under which the traffic database test sends the DNS watcher's
    // state.
    if (policy != nullptr) WriteFile(dir / "PI-081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C.xml", policy);
    CTrafficStatsEngine::Settings s;
    s.configFile = configFile;
    s.dbRoot = dir.path();
    s.feedbackQueue = &queue;
    engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    // The constructor reads the rules, so the policy file and the configuration must be on disk by
    // now; the tests check the rule count and the log right after this.
    domains = std::make_unique<CXSTDomains>(configFile, engine.get());
  }
  // The queue holds plain pointers, so records that no test popped are freed here, in the
  // destructor's body, while the queue still exists.
  ~Rig() {
    PMS_BASE* rec;
    while (queue.try_pop(rec)) FreePMS(rec);
  }

  void Learn(const std::string& payload) { domains->OnCustomState(timeval{100, 0}, payload.size(), payload.data()); }
  // Plays the part of the hosts group's flush for a single host: one value under its hex key, with
  // the engine's feedback interface as the way back into the queue.
  void Host(const std::string& key, int64_t value, long t = 1000) {
    domains->OnCounterUpdate(kHosts, engine->Feedback(), timeval{t, 0}, key.c_str(), key.size(), 0, &value);
  }
  // (base, value, seconds) of every record the tracker pushed so far.
  std::vector<std::tuple<std::string, uint64_t, long>> Metered() {
    std::vector<std::tuple<std::string, uint64_t, long>> out;
    PMS_BASE* rec;
    // Popping empties the queue, so a second call returns only what was metered since the first.
    // The key is copied into the tuple before the record that holds it is freed.
    while (queue.try_pop(rec)) {
      auto* r = reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
      EXPECT_TRUE(IsEqualIID(rec->guid, kBaseDomains));
      out.emplace_back(r->key, r->value, rec->tv.tv_sec);
      FreePMS(rec);
    }
    return out;
  }
  bool HasEdge(const GUID& from, const std::string& a, const GUID& to, const std::string& b) const {
    // No list between the two types and no vertex for the first key both count as "no edge", so
    // the negative checks also work on types that were never linked.
    const CEdgeList* list = domains->Edges().List(from, to);
    const auto* keys = list == nullptr ? nullptr : list->VertexKeys(a);
    return keys != nullptr && keys->count(b) != 0;
  }

  TempDir dir;
  LogCapture log{dir / "log"};
  std::string configDb, configFile;
  CPMSQueue queue;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXSTDomains> domains;
  FlushSink sink;
};

}  // namespace

TEST(CXSTDomains, LearnsAddressesAndBoundsWhatAPayloadHolds) {
  Rig rig;
  EXPECT_EQ(rig.domains->Cidr32Size(), 1u);  // the static rule
  EXPECT_STREQ(rig.domains->NameOf("0A.09.09.09"), "static.example");
  rig.Learn(Payload("www.google.com", {"0A.01.01.05", "0A.01.01.0C"}));
  rig.Learn(Payload("nothing.example", {"0A.02.02.02"}, 0));
  rig.Learn(Payload("again.example", {"0A.01.01.05"}));
  // The static entry and the two google addresses make three. The zero count teaches nothing
  // although its slot is filled, and the address that comes again is counted as a duplicate and
  // keeps its first name.
  EXPECT_EQ(rig.domains->Cidr32Size(), 3u);
  // 05 and 0C share their upper four bits, so both addresses fall into the /28 block 0A.01.01.00
  // to 0A.01.01.0F and make one entry. The static rule makes none.
  EXPECT_EQ(rig.domains->Cidr28Size(), 1u);
  EXPECT_EQ(rig.domains->Duplicates(), 1u);
  EXPECT_STREQ(rig.domains->NameOf("0A.01.01.05"), "www.google.com");
  EXPECT_EQ(rig.domains->NameOf("0A.02.02.02"), nullptr);

  // A count past what the bytes hold takes what they hold; texts without their NUL end at their field.
  std::string full = Payload(std::string(600, 'n'), {});
  // Each key is exactly 16 characters, nine for 0B.00.00., two hex digits and five x, so the
  // copied slot has no room for a NUL.
  for (int i = 0; i < 32; ++i) {
    char key[17];
    snprintf(key, sizeof key, "0B.00.00.%02Xxxxxx", i);
    memcpy(full.data() + 516 + 16 * i, key, 16);
  }
  const int32_t many = 1000;
  memcpy(full.data() + 512, &many, 4);
  Rig bounded;
  bounded.domains->OnCustomState(timeval{0, 0}, full.size(), full.data());
  // A count of 1000 is cut to the 32 slots that the payload really has; the other entry is the
  // static rule.
  EXPECT_EQ(bounded.domains->Cidr32Size(), 1u + 32u);
  // An unterminated slot is found under its first 15 characters, hence four x here against the
  // five written. The name stops at the 512 bytes before the count instead of running on into it.
  EXPECT_EQ(strlen(bounded.domains->NameOf("0B.00.00.00xxxx")), 512u);
  // The count says four, but 516 + 48 bytes hold three slots, so the fourth address is not
  // learned.
  bounded.domains->OnCustomState(timeval{0, 0}, 516 + 16 * 3, Payload("short.example", {"0C.00.00.01", "0C.00.00.02", "0C.00.00.03", "0C.00.00.04"}).data());
  EXPECT_EQ(bounded.domains->Cidr32Size(), 1u + 32u + 3u);
  // 100 bytes end inside the name, before the count, and such a payload changes nothing.
  bounded.domains->OnCustomState(timeval{0, 0}, 100, full.data());
  EXPECT_EQ(bounded.domains->Cidr32Size(), 1u + 32u + 3u);
}

TEST(CXSTDomains, PolicyRulesMapHostsToBaseDomains) {
  Rig rig;
  EXPECT_EQ(rig.domains->RuleCount(), 2u);
  EXPECT_TRUE(rig.log.Has("XSTDomains : Invalid rule line regex=(unclosed,k=bad"));
  EXPECT_TRUE(rig.log.Has("XSTDomains : Loaded rules count = 2"));
  EXPECT_TRUE(rig.log.Has("ENABLED output in " + rig.dir.path() + "/run/base_domain.tbl"));
  rig.Learn(Payload("www.google.com", {"0A.01.01.05", "0A.01.01.0C"}));
  rig.Learn(Payload("www.bing.com", {"0A.03.03.03"}));
  rig.Learn(Payload("plain.example", {"0A.04.04.04"}));
  struct Case { std::string key; int64_t value; std::string base; };
  const Case cases[] = {
      {"0A.01.01.05", 2, "google.com"},      // both rules match: the first wins
      {"0A.01.01.09", 3, "google.com"},      // through the /28 entry of 0A.01.01.05
      {"0A.03.03.03", 4, "search"},
      {"0A.04.04.04", 5, "plain.example"},   // no rule: the name itself
      {"0A.09.09.09", 6, "static.example"},  // a static rule
      {"0D.0D.0D.0D", 7, "internet"},        // named by no answer
  };
  for (const Case& c : cases) rig.Host(c.key, c.value, 1000);
  rig.Host("C0.A8.01.02", 50);  // a home host
  rig.Host("0A.01.01.05", 0);   // no traffic
  std::vector<std::tuple<std::string, uint64_t, long>> expected;
  // A record carries the host's value times 60 and is stamped ten seconds after the host's time: 2
  // at 1000 becomes 120 at 1010.
  for (const Case& c : cases) expected.emplace_back(c.base, c.value * 60, 1010);
  EXPECT_EQ(rig.Metered(), expected);
  EXPECT_EQ(rig.domains->Attempts(), 6u);
  // Four of the six attempts hit an exact address (05, 03.03.03, 04.04.04 and the static one) and
  // one, 0A.01.01.09, is answered by its /28 block. The sixth matches neither and goes to
  // "internet".
  EXPECT_EQ(rig.domains->Cidr32Hits(), 4u);
  EXPECT_EQ(rig.domains->Cidr28Hits(), 1u);
  EXPECT_TRUE(rig.HasEdge(kHosts, "0A.01.01.05", kLabels, "www.google.com"));
  EXPECT_TRUE(rig.HasEdge(kLabels, "www.google.com", kBaseDomains, "google.com"));
  EXPECT_TRUE(rig.HasEdge(kBaseDomains, "google.com", kLabels, "www.google.com"));
  EXPECT_TRUE(rig.HasEdge(kBaseDomains, "internet", kHosts, "0D.0D.0D.0D"));
  // When no rule matches, the name is its own base domain, so the host is linked straight to it
  // and no separate label vertex is made.
  EXPECT_TRUE(rig.HasEdge(kHosts, "0A.04.04.04", kBaseDomains, "plain.example"));
  EXPECT_FALSE(rig.HasEdge(kHosts, "0A.04.04.04", kLabels, "plain.example"));
  EXPECT_FALSE(rig.HasEdge(kHosts, "C0.A8.01.02", kBaseDomains, "internet"));
  rig.domains->LogStatistics();
  // Logging the statistics also starts them afresh.
  EXPECT_EQ(rig.domains->Attempts(), 0u);

  // The dump: engine 0, the hosts group only; the unmatched list empties.
  const std::string dump = rig.dir / "run/base_domain.tbl";
  // A flush of any other group must leave no file, so the dump path does not exist afterwards even
  // though dumping is enabled.
  rig.domains->PostGlobalFlush(kBaseDomains, timeval{1060, 0}, rig.sink.socket());
  EXPECT_NE(access(dump.c_str(), F_OK), 0);
}

TEST(CXSTDomains, APolicyFileThatIsNotXmlOrIsMissingLoadsNoRules) {
  Rig notXml("this is < not xml");
  EXPECT_EQ(notXml.domains->RuleCount(), 0u);
  EXPECT_FALSE(notXml.domains->DumpEnabled());
  EXPECT_TRUE(notXml.log.Has("XSTDomains : Loaded rules count = 0"));
  // Home networks come from the configuration database and not from the policy file, so a home
  // host is still skipped when the policy cannot be parsed.
  notXml.Host("C0.A8.01.02", 5);  // the home networks are still loaded
  EXPECT_TRUE(notXml.Metered().empty());
  Rig missing(nullptr);
  EXPECT_TRUE(missing.log.Has("XSTDomains : basedomain.rules not found "));
  missing.Learn(Payload("a.example", {"0A.00.00.01"}));
  // Without a policy there is no static entry, so the single address just learned is the whole
  // table.
  EXPECT_EQ(missing.domains->Cidr32Size(), 1u);
}

TEST(CXSTDomains, EvictsTheLeastRecentlyUsedPastHalfAMillion) {
  // Both sides of the limit are tried: exactly kEvictAbove entries must all stay, and one more
  // must trigger the eviction.
  for (size_t total : {CXSTDomains::kEvictAbove, CXSTDomains::kEvictAbove + 1}) {
    SCOPED_TRACE(total);
    // An empty policy has no static rule, so the table size equals the number of addresses
    // learned.
    Rig rig("<VeltorPluginConfiguration><Policy/></VeltorPluginConfiguration>");
    std::vector<std::string> batch;
    char key[16];
    for (size_t i = 0; i < total; ++i) {
      // The index is written as four hex bytes, highest first, so address order is also learning
      // order: 100,000 is 0x186A0 and becomes 00.01.86.A0.
      snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", static_cast<unsigned>(i >> 24), static_cast<unsigned>((i >> 16) & 0xFF),
               static_cast<unsigned>((i >> 8) & 0xFF), static_cast<unsigned>(i & 0xFF));
      batch.emplace_back(key);
      // A payload has 32 slots, so addresses go in batches of that size; the second condition
      // sends the shorter last batch.
      if (batch.size() == 32 || i + 1 == total) {
        rig.Learn(Payload("n.example", batch));
        batch.clear();
      }
    }
    ASSERT_EQ(rig.domains->Cidr32Size(), total);
    rig.Host("00.00.00.00", 1);  // the oldest address, now the most recently used
    rig.domains->PostGlobalFlush(kHosts, timeval{1060, 0}, rig.sink.socket());
    const bool evicted = total > CXSTDomains::kEvictAbove;
    EXPECT_EQ(rig.domains->Cidr32Size(), evicted ? total - CXSTDomains::kEvictBatch : total);
    EXPECT_NE(rig.domains->NameOf("00.00.00.00"), nullptr);
    EXPECT_EQ(rig.domains->NameOf("00.00.00.01") == nullptr, evicted);
    // With address 0 moved to the recent end, eviction starts at 1 and reaches 0x1869F, which is
    // 99,999. The next one, 0x186A0, is the first to survive.
    EXPECT_EQ(rig.domains->NameOf("00.01.86.9F") == nullptr, evicted);  // the 99,999th oldest after the hit
    EXPECT_NE(rig.domains->NameOf("00.01.86.A0"), nullptr);
  }
}

TEST(CXSTDomains, TheDumpFileHoldsThreeSections) {
  Rig rig;
  rig.Learn(Payload("www.google.com", {"C0.A8.01.02", "0A.01.01.05"}));
  rig.Host("0A.01.01.05", 2);
  rig.Host("0D.0D.0D.0D", 1);
  rig.Host("0E.0E.0E.0E", 3);
  const std::string dump = rig.dir / "run/base_domain.tbl";
  WriteFile(rig.dir / "elsewhere", "keep");
  // If the dump were written through the link, the text of the other file would be lost. The
  // checks below use lstat, which looks at the path itself, so a link left in place would not pass
  // as a regular file.
  symlink((rig.dir / "elsewhere").c_str(), dump.c_str());  // replaced, not followed
  rig.domains->PostGlobalFlush(kHosts, timeval{1060, 0}, rig.sink.socket());
  EXPECT_EQ(ReadFile(rig.dir / "elsewhere"), "keep");
  struct stat st{};
  ASSERT_EQ(lstat(dump.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(dump);
  // The static rule and the two learned addresses make three. The home address is learned like any
  // other and has a /28 block of its own, which gives the two entries of the next section.
  EXPECT_NE(text.find("------------ CIDR32 3 ----------------------\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0A.01.01.05 10.1.1.5        s www.google.com google.com\n"), std::string::npos) << text;
  EXPECT_NE(text.find("------------ CIDR28 2 ----------------------\n"), std::string::npos) << text;
  // The last column is the metered amount, 3 times 60 and 1 times 60.
  EXPECT_NE(text.find("------------ UNMATCHED 2 ----------------------\n"
                      "0E.0E.0E.0E 14.14.14.14      180\n0D.0D.0D.0D 13.13.13.13      60\n"),
            std::string::npos)
      << text;
  rig.domains->PostGlobalFlush(kHosts, timeval{1120, 0}, rig.sink.socket());
  // The first dump emptied the unmatched list, so with no new host in between the section's count
  // is 0.
  EXPECT_NE(ReadFile(dump).find("------------ UNMATCHED 0 ----"), std::string::npos);
}

// Through the traffic database: the DNS watcher's state reaches the tracker first, the hosts group's flush
// feeds it every flushed host, and what it meters reaches the base-domain group through the feedback queue
// and the hub at the next flush, keyed by base domain.
TEST(CXSTDomains, TheHostsGroupsFlushFeedsTheBaseDomainGroup) {
  TempDir conf;
  WriteFile(conf / "PI-081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C.xml", kPolicy);
  const std::string hostsText = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
  const std::string domainsText = "{74FE9532-EDEB-421E-BD92-B5C62E7F2346}";
  TrafDBRig rig(CounterGroupRow(hostsText, "Hosts") + CounterVarsRows(hostsText, "22") +
                    CounterGroupRow(domainsText, "Base Domains") + CounterVarsRows(domainsText, "2"),
                "0", {}, "<App><PluginsConfDirectory>" + conf.path() + "</PluginsConfDirectory></App>");
  ASSERT_TRUE(rig.initialised);
  // Loading leaves records in the feedback queue; they are worked off first so that the later
  // drain is about the tracker's records.
  rig.DrainFeedback();
  const std::string payload = Payload("www.google.com", {"0A.01.01.05"});
  rig.trafdb->UpdateCustomState(MiscUtils::ParseGUIDString("{081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C}"), timeval{990, 0},
                                static_cast<uint32_t>(payload.size()), payload.data());
  EXPECT_STREQ(rig.trafdb->DomainTracker().NameOf("0A.01.01.05"), "www.google.com");
  rig.trafdb->UpdateCounter(kHosts, "0A.01.01.05", 0, 100, timeval{1000, 0});
  rig.trafdb->UpdateCounter(kHosts, "0D.0D.0D.0D", 0, 7, timeval{1000, 0});
  // This flush hands both hosts to the tracker, whose records land in the feedback queue. They
  // must be drained into the base-domain group before the second flush can send them, so the order
  // flush, drain, flush is essential.
  rig.trafdb->GlobalFlush(timeval{1060, 0});
  rig.sink.Collect();
  rig.DrainFeedback();
  rig.trafdb->GlobalFlush(timeval{1120, 0});
  std::map<std::string, std::vector<std::pair<long, long>>> flushed;  // base -> (time, value)
  std::string group;
  for (const auto& m : rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    // Messages do not name their group, so it is remembered from the frame's start. Zero values
    // and the SYS: keys are left out, leaving only the base domains that were metered.
    if (m.command() == FLUSHER::Message::CG_FLUSH && group == domainsText && m.cg_flush().values_size() > 0 &&
        m.cg_flush().values(0) != 0 && m.cg_flush().key().rfind("SYS:", 0) != 0)
      flushed[m.cg_flush().key()].emplace_back(m.cg_flush().timestamp(), m.cg_flush().values(0));
  }
  // The size is checked before the lookups with [], which would insert a missing key.
  EXPECT_EQ(flushed.size(), 2u);
  ASSERT_EQ(flushed["google.com"].size(), 1u);
  // The host's 100 comes back as 100 times 60, and the unnamed host's 7 below as 420.
  EXPECT_EQ(flushed["google.com"][0].second, 6000);
  ASSERT_EQ(flushed["internet"].size(), 1u);
  EXPECT_EQ(flushed["internet"][0].second, 420);
}
