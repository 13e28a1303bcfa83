// The half-NAT mapper fed NAT events as the flow-export plug-in posts them (custom-state records on its
// channel) through the traffic database, and the flows it tags in the session group's flush.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/TrafficDB.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/sessions/HalfNAT.h"
#include "engine/sessions/SessionGroup.h"
#include "engine/sessions/SessionGroupKind.h"

using namespace veltor::test;

namespace {

// The config row, the group lookup and the flow records all use this GUID, so they meet in one
// session group.
const char* const kGuid = "{99A78737-4B41-4387-8F31-8077DB917336}";
const char* const kNas = "192.168.1.1";
// The same address as kNas in the hex form of flow keys; the two must change together, or the
// flows name a NAS that the events never did.
const char* const kNasKey = "C0.A8.01.01";

// The result is in network byte order, as the events and the mapper's tables hold addresses.
// Comparisons with the pool bounds need ntohl.
uint32_t Ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string Key4(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  char key[16];
  snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", b[0], b[1], b[2], b[3]);
  return key;
}

// A form G flow from the public endpoint to 8.8.8.8:80 through the NAS; `storedPort` is the port as a
// producer writing network byte order stores it.
std::string FlowKey(const char* publicIp, uint16_t storedPort, const char* nasKey = kNasKey, char form = 'G') {
  char key[128];
  // ntohs turns the stored port back into its number: htons(8080) appears in the key as 1F90.
  snprintf(key, sizeof key, "06A:%s:p-%04X_08.08.08.08:p-0050", Key4(Ip(publicIp)).c_str(), ntohs(storedPort));
  std::string k = key;
  // Form A ends here and names no NAS; the other forms replace the letter at index 2 and append
  // the NAS address.
  if (form == 'A') return k;
  k[2] = form;
  k += std::string("_") + nasKey;
  if (form == 'C') k += "_00000001_00000002";
  return k;
}

// publicPort is taken as stored, so callers pass htons(port) for an ordinary port. privatePort is
// a plain number: 5555 appears as 5555 in the tag. The time is in milliseconds, while flow windows
// are in seconds.
NAT_EVENT_T Event(uint8_t type, const char* publicIp, uint16_t port, const char* privateIp, uint16_t privatePort,
                  long millis, const char* nas = kNas) {
  // Zeroing leaves the block fields at 0, so the event describes a single port unless the caller
  // fills them in.
  NAT_EVENT_T e{};
  e.nas = strcmp(nas, "0") == 0 ? 0 : Ip(nas);
  e.publicIp = Ip(publicIp);
  e.publicPort = port;
  e.privateIp = Ip(privateIp);
  e.privatePort = privatePort;
  e.millis = static_cast<uint64_t>(millis);
  e.protocol = 6;
  e.type = type;
  return e;
}

struct NatRig {
  // Builds an engine with half-NAT enabled and a traffic database with one session group. The
  // extra XML is added to the probe's config, so tests can set tuning values.
  explicit NatRig(const std::string& xml = "")
      : configDb(dir / "VELTORCONFIG.SQDB"), configFile(dir / "veltorProbeConfig.xml") {
    MakeConfigDb(configDb,
                 "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, TimeoutSecs, TrackHiWater, TrackLoWater, "
                 "ActiveTrackingAgeLimit, VolumeCutoffBytes, RowStatus) VALUES ('" + std::string(kGuid) +
                     "','Flows',100000,200,100,3600,0,'Active');"
                     "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType) VALUES ('" + kGuid + "',0,2),('" +
                     kGuid + "',1,2);");
    WriteProbeConfig(configFile, configDb, dir.path(), false,
                     "<App><RunStateDirectory>" + dir.path() + "</RunStateDirectory></App>" + xml);
    CTrafficStatsEngine::Settings s;
    s.configFile = configFile;
    s.dbRoot = dir.path();
    s.flushSocket = sink.socket();
    s.feedbackQueue = &feedback;
    s.config.m_bEnableHalfNAT = true;
    engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    // The session kind is added before Init, so that the config's session row can be built, and
    // the group is looked up only after Init has loaded it.
    trafdb = std::make_unique<CXTrafDB>(engine.get());
    trafdb->AddGroupKind(EGroupKind::Session, MakeSessionGroupKind());
    trafdb->Init(configDb);
    group = trafdb->FindSessionGroup(MiscUtils::ParseGUIDString(kGuid));
  }
  // Frees the records still queued; this runs before any member is destroyed, so the queue is
  // still there.
  ~NatRig() { feedback.FreeAll(); }

  // The length can be set apart from the event so that a test can post one of the wrong size. The
  // record stays the caller's and is freed after Execute.
  void Post(const NAT_EVENT_T& e, const char* channel = CHalfNAT::kChannel, size_t length = sizeof(NAT_EVENT_T)) {
    const IID g = MiscUtils::ParseGUIDString(channel);
    const timeval t{1, 0};
    PMS_BASE* rec = NewPMS_CUSTOM_STATE_UPDATE(&g, &t, static_cast<uint32_t>(length), &e);
    trafdb->Execute(rec);
    FreePMS(rec);
  }
  // A flow with the window first..last, handed to the mapper; returns its set 2.
  std::string Map(const std::string& key, long first, long last) {
    // The flow is made on its own and never enters the group's table, so only its key and time
    // window decide the outcome.
    CXSessItem* flow = CXSessItem::Create(group->MeterDefs(), key.c_str());
    flow->UpdateTimeWindow(CVeltTime(static_cast<uint32_t>(first), 0), CVeltTime(static_cast<uint32_t>(last), 0));
    const_cast<CHalfNAT*>(group->HalfNAT())->MapFlow(*flow);
    char buf[512];
    // The tags are copied into a string before the flow is destroyed and the buffer goes out of
    // scope.
    std::string tags = flow->GetAuxKeys(buf, 2);
    CXSessItem::Destroy(flow);
    return tags;
  }
  CHalfNAT& Nat() { return *const_cast<CHalfNAT*>(group->HalfNAT()); }

  // Members are destroyed in reverse order: the database goes before the engine it points to, and
  // both go before the sink and the queue that the engine was given.
  TempDir dir;
  std::string configDb, configFile;
  FlushSink sink;
  CPMSQueue feedback;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXTrafDB> trafdb;
  CXSessionGroup* group = nullptr;
};

// Ends at the port label; each case appends the number it expects.
const char* const kTag = "[natip]10.1.1.7|[natport]";

}  // namespace

TEST(HalfNAT, MappingValidityAgainstFlowLifetimes) {
  NatRig rig;
  ASSERT_NE(rig.group->HalfNAT(), nullptr);
  const uint16_t port = htons(8080);
  rig.Post(Event(1, "100.64.0.5", port, "10.1.1.7", 5555, 100000));
  // Type 2 ends the mapping that type 1 made, which leaves it valid from 100 s to 150 s.
  rig.Post(Event(2, "100.64.0.5", port, "10.1.1.7", 5555, 150000));
  struct Case { long first, last; bool matched; };
  // 110-140 lies inside the mapping. 90-120 begins 10 s before it but ends within it, and still
  // matches. 90-160 reaches past both ends and gets no tag.
  for (Case c : {Case{110, 140, true}, Case{90, 120, true}, Case{90, 160, false}})
    EXPECT_EQ(rig.Map(FlowKey("100.64.0.5", port), c.first, c.last), c.matched ? kTag + std::to_string(5555) : "")
        << c.first << "-" << c.last;
  const PUBLIC_IP_ENTRY_T& pub = rig.Nat().Nas().at(Ip(kNas)).publics.at(Ip("100.64.0.5"));
  // Three flows: two matched, and the third counts both as unmatched and as stale, so these
  // counters overlap.
  EXPECT_EQ(pub.matched, 2u);
  EXPECT_EQ(pub.noMatch, 1u);
  EXPECT_EQ(pub.stale, 1u);
}

TEST(HalfNAT, PortBlocksPoolsAndNas) {
  NatRig rig;
  NAT_EVENT_T block = Event(1, "100.64.0.5", 0, "10.1.1.7", 0, 100000);
  // Ports 1000 to 1005 match and 1006, which is 1000 + (4 - 1) * 2, does not. blockFirst is given
  // without htons, and so are the flows' ports in the block cases.
  block.blockFirst = 1000, block.blockSize = 4, block.blockStep = 2;
  rig.Post(block);
  rig.Post(Event(1, "100.64.0.9", htons(80), "10.1.1.8", 80, 100000));
  NAT_EVENT_T other = Event(3, "100.64.0.2", htons(80), "10.1.1.9", 80, 100000);
  rig.Post(other);
  // Filed under NAS 0, where the form A flow below finds it, since its key names no NAS.
  rig.Post(Event(1, "100.64.0.5", htons(443), "10.1.1.6", 443, 100000, "0"));
  struct Case { std::string key; std::string tags; };
  const std::vector<Case> cases = {
      {FlowKey("100.64.0.5", 1001), kTag + std::to_string(1000)},  // inside the block: its first port
      {FlowKey("100.64.0.5", 1005), kTag + std::to_string(1000)},
      {FlowKey("100.64.0.5", 1006), ""},                          // the end lies outside
      {FlowKey("100.64.0.5", 1001, kNasKey, 'C'), kTag + std::to_string(1000)},
      {FlowKey("100.64.0.7", 1001), ""},                          // in the pool, no public entry
      {FlowKey("100.64.0.1", 1001), ""},                          // outside the pool
      {FlowKey("100.64.0.2", htons(80)), ""},                     // type 3 added no mapping
      {FlowKey("100.64.0.5", htons(443), kNasKey, 'A'), "[natip]10.1.1.6|[natport]443"},  // NAS 0
      {FlowKey("100.64.0.5", 1001, "C0.A8.01.02"), ""}};          // an unknown NAS
  // The window starts after the events' 100 s, so time never rules a match out and the key alone
  // decides.
  for (const Case& c : cases) EXPECT_EQ(rig.Map(c.key, 110, 120), c.tags) << c.key;
  const NAS_ENTRY_T& nas = rig.Nat().Nas().at(Ip(kNas));
  EXPECT_EQ(nas.poolLow, ntohl(Ip("100.64.0.2")));
  EXPECT_EQ(nas.poolHigh, ntohl(Ip("100.64.0.9")));
  EXPECT_EQ(nas.outOfPool, 1u);
  EXPECT_EQ(nas.inPoolNotFound, 1u);
  EXPECT_EQ(nas.unmatched.count(Ip("100.64.0.7")), 1u);
  EXPECT_EQ(nas.created, 2u);  // type 3 counts nothing
  EXPECT_EQ(nas.publics.at(Ip("100.64.0.2")).Mappings(), 0u);
}

TEST(HalfNAT, OnlyNatEventsOfTheirChannelAreRead) {
  NatRig rig;
  const NAT_EVENT_T e = Event(1, "100.64.0.5", htons(80), "10.1.1.7", 80, 100000);
  // The first post has the right event on another channel, the second the right channel with a
  // length that is not the event's. Both are counted as ignored and leave no NAS entry.
  rig.Post(e, "{081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C}");
  rig.Post(e, CHalfNAT::kChannel, 39);
  EXPECT_TRUE(rig.Nat().Nas().empty());
  EXPECT_EQ(rig.Nat().Ignored(), 2u);
  // The same event is accepted once channel and length are right, so its contents were not what
  // kept it out.
  rig.Post(e);
  EXPECT_EQ(rig.Nat().Nas().size(), 1u);
}

TEST(HalfNAT, ActiveWindowExpiresMappings) {
  // With the default window of 120 s, a mapping that ended at 1000 s is kept until 1120 s: the
  // flush at 1119 still finds it and the one at 1121 removes it.
  for (long flushAt : {1119L, 1121L}) {
    NatRig rig;
    rig.Post(Event(1, "100.64.0.5", htons(80), "10.1.1.7", 80, 900000));
    rig.Post(Event(2, "100.64.0.5", htons(80), "10.1.1.7", 80, 1000000));
    rig.Nat().Flush(timeval{flushAt, 0});
    EXPECT_EQ(rig.Nat().Nas().at(Ip(kNas)).publics.at(Ip("100.64.0.5")).Mappings(), flushAt == 1119 ? 1u : 0u);
  }
}

TEST(HalfNAT, FlushTagsFlowsReportsAndTraces) {
  NatRig rig("<Tuning><HalfNATDebugTrace>true</HalfNATDebugTrace></Tuning>");
  const IID g = MiscUtils::ParseGUIDString(kGuid);
  rig.Post(Event(1, "100.64.0.5", htons(8080), "10.1.1.7", 5555, 1000000));
  rig.Post(Event(1, "100.64.0.9", htons(8080), "10.1.1.8", 5556, 1000000));
  // A planted link where the trace goes is replaced, not followed.
  const std::string target = rig.dir / "elsewhere";
  MiscUtils::String2File("keep", target.c_str());
  // The link is made before the flush that writes the trace, so the trace finds it in its place.
  ASSERT_EQ(symlink(target.c_str(), rig.Nat().TracePath().c_str()), 0);
  LogCapture log(rig.dir / "log");
  const timeval t{1010, 0};
  for (const std::string& key : {FlowKey("100.64.0.5", htons(8080)), FlowKey("100.64.0.5", htons(8080), kNasKey, 'C'),
                                 FlowKey("100.64.0.7", htons(8080))}) {
    // The update creates the flow and the termination ends it, in that order, so that the flush
    // has a finished flow to send.
    for (PMS_BASE* rec : {NewPMS_SGU(&g, key.c_str(), 0, &t, 100), NewPMS_SGTRM(&g, key.c_str(), &t)}) {
      rig.trafdb->Execute(rec);
      FreePMS(rec);
    }
  }
  // Drops what was queued so far, so that the counters read below come from the flush alone.
  rig.feedback.FreeAll();
  ASSERT_TRUE(rig.group->GlobalFlush(timeval{1060, 0}));
  std::vector<std::string> tags;
  for (const auto& m : rig.sink.Collect())
    if (m.command() == FLUSHER::Message::IP_FLOW_FLUSH) tags.push_back(m.ip_flow_flush().aux_keys_2());
  // The untagged flow is from 100.64.0.7. The comparison includes the order of the messages, which
  // is not the order of posting.
  EXPECT_EQ(tags, (std::vector<std::string>{"", "[natip]10.1.1.7|[natport]5555", "[natip]10.1.1.7|[natport]5555"}));
  EXPECT_TRUE(log.Has("HALFNAT   Flows = 3 AlreadyTagged = 0 NAT-Created = 2 NAT-Deletes = 0"));
  // Percent is 100 although only two of three flows were tagged: the third counts as
  // InPoolNotFound, not as NoMatch, and does not lower the share.
  EXPECT_TRUE(log.Has("HALFNAT   NAS IP = 192.168.1.1 Percent=100% Pool [100.64.0.5 - 100.64.0.9] Flows = 3 "
                      "NAT-Created = 2 NAT-Deletes = 0 Matched = 2 NoMatch = 0 StaleMapping = 0 InPoolNotFound = 1 "
                      "OutPool = 0"));
  std::vector<std::pair<std::string, uint64_t>> counters;
  PMS_BASE* rec = nullptr;
  while (rig.feedback.try_pop(rec)) {
    // The queue may hold other records, so only meter 15 of the plain counter updates is kept;
    // each record is freed either way.
    if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT && PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec)->meter == 15)
      counters.emplace_back(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec)->key, PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec)->value);
    FreePMS(rec);
  }
  const std::string base = "cgnat-match-0-192.168.1.1";
  // The keys are the group's prefix, the NAS address and the counter's name. Zero values are
  // posted as well, and their order is part of the check.
  EXPECT_EQ(counters, (std::vector<std::pair<std::string, uint64_t>>{
                          {base + "-match", 2}, {base + "-nomatch", 0}, {base + "-flushed", 3},
                          {base + "-nat-creates", 2}, {base + "-nat-deletes", 0}, {base + "-percentage", 100},
                          {base + "-stale-mapping", 0}}));
  const std::string rule(58, '-');
  EXPECT_EQ(MiscUtils::File2String(rig.Nat().TracePath().c_str()),
            "NAS IP: 192.168.1.1\n" + rule + "\nPublic IP       Mappings     Flows    Match%\n"
            "100.64.0.5     1         2         100       \n"
            "100.64.0.9     1         0         0         \n"
            "Unmatched IPs:\n" + rule + "\n100.64.0.7\n");
  // The file behind the link is unchanged, so the trace was not written through it.
  EXPECT_EQ(MiscUtils::File2String(target.c_str()), "keep");
  struct stat st;
  // lstat does not follow links, so a regular file here means that the link itself was replaced.
  // The mode lets only the owner read and write it.
  ASSERT_EQ(lstat(rig.Nat().TracePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HalfNAT, InvalidSettingsAreReported) {
  TempDir dir;
  // The capture has to exist before the rig, as the settings are read and reported while the rig
  // is being built.
  LogCapture log(dir / "log");
  NatRig rig("<Tuning><HalfNATUDPTimeout>0</HalfNATUDPTimeout></Tuning>");
  EXPECT_TRUE(log.Has("HALFNAT Config: Invalid configuration parameters detected!"));
  // The report shows the configured 0 beside the defaults of the settings left alone.
  EXPECT_TRUE(log.Has("HALFNAT Config: ActiveWindow=120s, TCPTimeout=86400s, UDPTimeout=0"));
}
