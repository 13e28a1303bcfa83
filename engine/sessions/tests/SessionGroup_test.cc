// Session items and session groups fed through the traffic database's record operations, flushed into a
// PULL socket, on a real configuration database.

#include <gtest/gtest.h>
#include <zmq.h>

#include <array>

#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/KeyTexts.h"
#include "common/Utf8Text.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/hublink/PubsubMgrThread.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TrafficDB.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/metering/tests/support/PubSink.h"
#include "engine/sessions/SessionGroup.h"
#include "engine/sessions/SessionGroupKind.h"
#include "idl/FlusherFraming.h"
#include "idl/ReqClient.h"
#include "idl/tests/support/PeerProcess.h"

using namespace veltor::test;

namespace {

// The rig writes its default group under kDefaultGuid. kOtherGuid serves as a disabled row, as a
// group the database does not know, or as a second active group, depending on the test.
const char* const kDefaultGuid = "{99A78737-4B41-4387-8F31-8077DB917336}";
const char* const kOtherGuid = "{11111111-2222-3333-4444-555555555555}";
// The third character of a key is its form tag and fixes how much of the text belongs to the key:
// 41 characters for A, 83 for B, 71 for C and 72 for E. Addresses and ports are in hex, so p-C350
// is port 50000 and p-0050 is port 80. The tests compare these constants by pointer in places, so
// pass them on as they are rather than as copies.
const char* const kKeyA = "06A:0A.00.00.01:p-C350_0A.00.00.02:p-0050";
const char* const kKeyB = "06B:20010DB8000000000000000000000001:p-C350_20010DB8000000000000000000000002:p-01BB";
const char* const kKeyC = "11C:0A.00.00.01:p-0035_0A.00.00.09:p-0035_C0.A8.01.01_00000003_00000007";
const char* const kKeyE = "06E:0A.00.00.01:p-C350_0A.00.00.02:p-0050_C0.A8.01.01_C0.A8.05.05:p-1F90";

// Gives a distinct form A key for each i from 0 to 65535 by spreading i over the two middle bytes
// of the first address: 300 gives 0A.01.2C.01. The second endpoint is the same throughout, so the
// pattern 0A.00.00.02 matches the whole family. KeyN(0) is the same text as kKeyA.
std::string KeyN(int i) {
  char key[64];
  snprintf(key, sizeof key, "06A:0A.%02X.%02X.01:p-C350_0A.00.00.02:p-0050", (i >> 8) & 0xFF, i & 0xFF);
  return key;
}

// Returns the SQL for one active group followed by one counter row per meter, numbered from 0. The
// meters parameter decides how many buckets the group's flows get; with 0 the group loads without
// meter rows. The texts go into the SQL unescaped, so guid must not contain a quote.
std::string SessionRow(const std::string& guid, int timeout, int hi, int lo, int ageSecs, int cutoff,
                       int meters = 8) {
  std::string sql = "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, Description, TimeoutSecs, TrackHiWater, "
                    "TrackLoWater, ActiveTrackingAgeLimit, VolumeCutoffBytes, RowStatus) VALUES ('" +
                    guid + "','TCP Sessions','flows'," + std::to_string(timeout) + "," + std::to_string(hi) + "," +
                    std::to_string(lo) + "," + std::to_string(ageSecs) + "," + std::to_string(cutoff) + ",'Active');";
  for (int i = 0; i < meters; ++i)
    sql += "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType) VALUES ('" + guid + "'," +
           std::to_string(i) + ",2);";
  return sql;
}

// The defaults describe a group whose ordinary short tests meet no limit: a 120 s timeout, room
// for 200 flows, no volume cutoff. A test changes just the values it is about. extraRows is
// appended to the SQL after the default group's rows.
struct Options {
  int timeout = 120, hi = 200, lo = 100, ageSecs = 3600, cutoff = 0, meters = 8;
  bool strict = false, edges = true, halfNat = false;
  std::string extraRows, xml;
  void* flushSocket = nullptr;  // the sink's when not set
};

// A traffic database with the session kind over a configuration database of one default session group.
struct SessionRig {
  // Builds everything in the order the parts depend on each other: database and config file on
  // disk, then the engine that reads them, then the traffic database on top of the engine. A
  // failed load does not stop the constructor; it shows in initialised, and tests that need the
  // group check that or group first.
  explicit SessionRig(const Options& o = {})
      : configDb(dir / "VELTORCONFIG.SQDB"), configFile(dir / "veltorProbeConfig.xml") {
    MakeConfigDb(configDb, SessionRow(kDefaultGuid, o.timeout, o.hi, o.lo, o.ageSecs, o.cutoff, o.meters) + o.extraRows);
    WriteProbeConfig(configFile, configDb, dir.path(), o.edges, o.xml);
    CTrafficStatsEngine::Settings s;
    s.configFile = configFile;
    s.dbRoot = dir.path();
    // A test that passes its own socket bypasses the sink, so Flush() then has no flows to collect
    // and the test must read the socket's other end itself.
    s.flushSocket = o.flushSocket != nullptr ? o.flushSocket : sink.socket();
    s.feedbackQueue = &feedback;
    s.config.m_nFlowMemcapPolicy = o.strict ? 1 : 0;
    s.config.m_bEnableFlowEdges = o.edges;
    s.config.m_bEnableHalfNAT = o.halfNat;
    engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    trafdb = std::make_unique<CXTrafDB>(engine.get());
    // The session kind is registered before Init, because Init reads the configuration database
    // and loads the groups of the kinds it has been given.
    trafdb->AddGroupKind(EGroupKind::Session, MakeSessionGroupKind());
    initialised = trafdb->Init(configDb);
    trafdb->SetFlushWindow(60000);
    group = trafdb->FindSessionGroup(MiscUtils::ParseGUIDString(kDefaultGuid));
  }
  // Records still queued at the end are owned by the queue's user, so they are freed here, before
  // the members go.
  ~SessionRig() { feedback.FreeAll(); }

  // Takes ownership of rec: the record is freed after Execute even when Execute reports failure,
  // so a caller must not touch it afterwards. Execute is expected to return true for records that
  // change nothing too, such as those for an unknown group or with a bad key.
  void Run(PMS_BASE* rec) {
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(trafdb->Execute(rec));
    FreePMS(rec);
  }
  // One multi-meter update of meters 0 to 3 (bytes A->Z, Z->A, frames A->Z, Z->A).
  void Meter(const std::string& key, long sec, long usec, int64_t b0, int64_t b1, int64_t p0, int64_t p1,
             const char* guid = kDefaultGuid) {
    const IID g = MiscUtils::ParseGUIDString(guid);
    const timeval t{sec, usec};
    // The builder makes a counter group record. The session update has the same layout, so
    // changing the message type is enough to turn one into the other.
    auto* r = NewPMS_CGUMX(&g, &t, key.c_str());
    r->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
    // Bits 0 to 3 mark the first four values as present, so the meters above 3 stay untouched by
    // this record.
    r->meter_mask = 0xF;
    r->values[0] = b0, r->values[1] = b1, r->values[2] = p0, r->values[3] = p1;
    Run(&r->head);
  }
  // Sends the bits as one state record at a whole second. Bits from successive calls for one key
  // add up on the flow, which the both-sides-closed test relies on.
  void State(const std::string& key, long sec, uint32_t bits) {
    const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
    const timeval t{sec, 0};
    Run(NewPMS_SGSTATE(&g, &t, key.c_str(), bits));
  }
  void Term(const std::string& key, long sec) {
    const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
    const timeval t{sec, 0};
    Run(NewPMS_SGTRM(&g, key.c_str(), &t));
  }
  // Flushes at the given second and returns just the flow messages; begin, edge and other messages
  // collected with them are dropped. Collecting empties the sink, so a test that needs those other
  // messages calls GlobalFlush and Collect itself.
  std::vector<FLUSHER::IPFlowFlush> Flush(long sec) {
    EXPECT_TRUE(group->GlobalFlush(timeval{sec, 0}));
    std::vector<FLUSHER::IPFlowFlush> flows;
    for (const auto& m : sink.Collect())
      if (m.command() == FLUSHER::Message::IP_FLOW_FLUSH) flows.push_back(m.ip_flow_flush());
    return flows;
  }
  // The feedback records, the flows' group sets (packed, sent as the meter pipe sends them when its input
  // runs dry) opened into their records; `groupSets` counts the group sets.
  std::vector<PMS_BASE*> Feedback() {
    // Flow feedback waits packed inside the traffic database until this call, so popping the queue
    // without it would miss the latest flows.
    trafdb->SendPackedFeedback();
    std::vector<PMS_BASE*> out;
    // Flattens one record into out. A plain record is cloned as it is; a group set is walked
    // record by record, so callers see the same list however the records were packed.
    const auto open = [&](const PMS_BASE* rec) {
      if (rec->msgtype != PM_PM_GROUPSET) {
        out.push_back(ClonePMS(rec));
        return;
      }
      ++groupSets;
      const auto* set = reinterpret_cast<const uint8_t*>(rec);
      // The records lie back to back from the data field to the set's msgsize. Each header is
      // copied out to learn its size, since a record inside the set need not start on an aligned
      // address, and that size leads to the next record.
      for (size_t at = offsetof(PMS_PM_GROUPSET, data); at < rec->msgsize;) {
        PMS_BASE head;
        memcpy(&head, set + at, sizeof head);
        out.push_back(ClonePMS(reinterpret_cast<const PMS_BASE*>(set + at)));
        at += head.msgsize;
      }
    };
    PMS_BASE* rec = nullptr;
    while (feedback.try_pop(rec)) {
      // A batch may hold group sets as well as plain records, so both ways go through the same
      // function. The clones are made before the popped record is freed.
      if (rec->msgtype == PM_BATCH)
        PMSBatchForEach(PMSCast<PMS_BATCH>(rec), open);
      else
        open(rec);
      FreePMS(rec);
    }
    // The rig keeps the clones, so the pointers returned here stay valid until the rig is
    // destroyed and callers must not free them. The queue is empty afterwards, and a second call
    // returns just what was fed back since.
    kept.insert(kept.end(), out.begin(), out.end());
    return out;
  }
  // The next group set the flows fed back, copied out of its batch; null when none is queued.
  PMS_BASE* PopGroupSet() {
    // Unlike Feedback(), this hands the clone to the caller, who must free it with FreePMS. It
    // looks at one queued record and takes the first entry of its batch; what follows in that
    // batch is freed with it, so use it when a single group set is expected.
    trafdb->SendPackedFeedback();
    PMS_BASE* rec = nullptr;
    if (!feedback.try_pop(rec)) return nullptr;
    PMS_BASE* set = nullptr;
    if (rec->msgtype == PM_BATCH && PMSCast<PMS_BATCH>(rec)->count > 0)
      set = ClonePMS(reinterpret_cast<PMS_BASE*>(PMSCast<PMS_BATCH>(rec)->data));
    FreePMS(rec);
    return set;
  }

  // The member order matters. The paths are built from dir, so it comes first. The engine holds
  // pointers to the sink's socket and the feedback queue and the traffic database holds one to the
  // engine, so destruction in reverse order takes the users down before what they use.
  TempDir dir;
  std::string configDb, configFile;
  FlushSink sink;
  CPMSQueue feedback;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXTrafDB> trafdb;
  CXSessionGroup* group = nullptr;
  bool initialised = false;
  size_t groupSets = 0;
  std::vector<PMS_BASE*> kept;
  // Frees the kept clones. It is declared after kept, so its destructor runs while the vector
  // still exists.
  struct Freer {
    std::vector<PMS_BASE*>* v;
    ~Freer() { for (PMS_BASE* r : *v) FreePMS(r); }
  } freer{&kept};
};

}  // namespace

// ---- Items --------------------------------------------------------------------------------------------------

TEST(SessItem, FormsAndBadKeys) {
  TempDir dir;
  LogCapture log(dir / "log");
  CMeterDefs defs;
  defs.Clear();
  defs.SetType(0, 2);
  struct Case { std::string key; size_t length; };
  // The expected length is where the form ends, not where the text ends: kKeyA with XYZ appended
  // still gives 41. The last case is kKeyA plus an underscore and an 11 character address, 41 + 12
  // = 53, which becomes form G once its tag is changed in the loop.
  const std::vector<Case> cases = {
      {kKeyA, 41}, {std::string(kKeyA) + "XYZ", 41}, {kKeyB, 83}, {kKeyC, 71}, {kKeyE, 72},
      {std::string(kKeyA).substr(0, 41) + "_0A.0B.0C.0D", 53}};
  for (Case c : cases) {
    if (c.length == 53) c.key[2] = 'G';
    CXSessItem* item = CXSessItem::Create(defs, c.key.c_str());
    ASSERT_NE(item, nullptr) << c.key;
    EXPECT_EQ(strlen(item->Key()), c.length) << c.key;
    EXPECT_EQ(std::string(item->Key()), c.key.substr(0, c.length));
    CXSessItem::Destroy(item);
  }
  // Tags are matched by case, so a and e are refused although A and E are valid. A refused key
  // gives null and one log line that names the tag and the whole key.
  for (char tag : {'F', 'a', 'e'}) {
    std::string key = kKeyA;
    key[2] = tag;
    EXPECT_EQ(CXSessItem::Create(defs, key.c_str()), nullptr);
    EXPECT_TRUE(log.Has(std::string("unrecognized session key format tag '") + tag + "' key=" + key)) << tag;
  }
}

// A flow's window starts at the first time it is given, whatever that is: a packet an import dates 0.000000
// (a pcapng simple packet block before any dated packet) starts it in 1970's first second, and a later packet
// of the flow widens it from there.
TEST(SessItem, TheWindowStartsAtTheFirstTimeGivenAtSecondZeroToo) {
  CMeterDefs defs;
  defs.Clear();
  defs.SetType(0, 2);
  const int meter = 0;
  const long value = 60;
  // A case feeds its times through Update, one packet each, or through a single UpdateTimeWindow
  // call, and both have to lead to the same rule. The last case has the microseconds in the
  // opposite order to the seconds: 1700000000.999999 must still come before 1700000060.000005.
  const struct {
    const char* name;
    std::vector<CVeltTime> packets, duration;  // Update's times, then UpdateTimeWindow's first and last
    CVeltTime from, to;
  } cases[] = {
      {"one packet at 0", {CVeltTime(0, 0)}, {}, CVeltTime(0, 0), CVeltTime(0, 0)},
      {"0, then a minute later", {CVeltTime(0, 0), CVeltTime(60, 5)}, {}, CVeltTime(0, 0), CVeltTime(60, 5)},
      {"0 after a later one", {CVeltTime(60, 5), CVeltTime(0, 0)}, {}, CVeltTime(0, 0), CVeltTime(60, 5)},
      {"a duration from 0", {}, {CVeltTime(0, 0), CVeltTime(30, 0)}, CVeltTime(0, 0), CVeltTime(30, 0)},
      {"later times", {CVeltTime(1700000060, 5), CVeltTime(1700000000, 999999)}, {}, CVeltTime(1700000000, 999999),
       CVeltTime(1700000060, 5)},
  };
  for (const auto& c : cases) {
    CXSessItem* item = CXSessItem::Create(defs, kKeyA);
    // The meter and its value play no part in the check; Update needs something to add along with
    // the packet's time.
    for (const CVeltTime& t : c.packets)
      item->Update(defs, &meter, &value, 1, timeval{static_cast<time_t>(t.tv_sec), t.tv_usec});
    if (!c.duration.empty()) item->UpdateTimeWindow(c.duration[0], c.duration[1]);
    EXPECT_EQ(item->window.from, c.from) << c.name;
    EXPECT_EQ(item->window.to, c.to) << c.name;
    CXSessItem::Destroy(item);
  }
}

TEST(SessItem, AuxKeysAndMatching) {
  TempDir dir;
  LogCapture log(dir / "log");
  CMeterDefs defs;
  defs.Clear();
  CXSessItem* item = CXSessItem::Create(defs, kKeyC);
  char buf[CXSessItem::kAuxKeysBuffer];
  EXPECT_STREQ(item->GetAuxKeys(buf, 0), "");
  EXPECT_FALSE(item->MatchAuxKey("b", 0));
  // The keys of a set are kept sorted and without duplicates: b, a, b reads back as a|b. That
  // order also decides which key MatchAuxKey looks at, so adding a changed the answer for b.
  item->SetAuxKey(0, "b");
  item->SetAuxKey(0, "a");
  item->SetAuxKey(0, "b");
  EXPECT_STREQ(item->GetAuxKeys(buf, 0), "a|b");
  EXPECT_TRUE(item->MatchAuxKey("a", 0));
  EXPECT_FALSE(item->MatchAuxKey("b", 0));  // only the first key is searched
  // There are three sets, 0 to 2. A key for another set is logged and dropped, and reading such a
  // set gives an empty string.
  item->SetAuxKey(3, "x");
  EXPECT_TRUE(log.Has("Invalid aux key type  3"));
  EXPECT_STREQ(item->GetAuxKeys(buf, 3), "");
  // A set holds eight keys at most: of k0 to k8 the ninth is left out and the first eight stay.
  for (int i = 0; i < 9; ++i) item->SetAuxKey(1, ("k" + std::to_string(i)).c_str());
  EXPECT_STREQ(item->GetAuxKeys(buf, 1), "k0|k1|k2|k3|k4|k5|k6|k7");
  // Long keys are joined only while they fit the 512 bytes.
  for (char c : {'p', 'q', 'r'}) item->SetAuxKey(2, std::string(200, c).c_str());
  // The buffer is filled with nonzero bytes so that strlen proves the text ends with its own zero.
  // Two keys and a separator make 200 + 1 + 200 = 401; the third would need 602 characters and is
  // left out whole rather than cut.
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(strlen(item->GetAuxKeys(buf, 2)), 401u);

  struct MatchCase { const char* pattern; bool c; bool a; };
  // On form C a pattern of 20 characters, an address, an underscore and eight digits, is compared
  // as router and interface. That is how the output interface 00000007 matches although it does
  // not follow the router directly in the key. Other lengths are searched as plain substrings, and
  // on form A a substring search gives the expected results for the whole table.
  const MatchCase matches[] = {
      {"C0.A8.01.01_00000003", true, false},  // router with input interface
      {"C0.A8.01.01_00000007", true, false},  // output interface
      {"C0.A8.01.01_00000009", false, false},
      {"0A.00.00.09:p-0035_C", false, false},  // 20 characters: no substring fall-back on form C
      {"0A.00.00.01", true, true},
      {"p-0050", false, true}};
  CXSessItem* a = CXSessItem::Create(defs, kKeyA);
  for (const auto& m : matches) {
    EXPECT_EQ(item->MatchKey(m.pattern), m.c) << m.pattern;
    EXPECT_EQ(a->MatchKey(m.pattern), m.a) << m.pattern;
  }
  // A form E key carries its NAT address and port in the key itself, so it answers to the two tags
  // with no aux key set and whatever set number is asked for, even 5. A form A key has no such
  // part and does not match.
  CXSessItem* e = CXSessItem::Create(defs, kKeyE);
  EXPECT_TRUE(e->MatchAuxKey("[natip]", 5));
  EXPECT_TRUE(e->MatchAuxKey("[natport]", 0));
  EXPECT_FALSE(a->MatchAuxKey("[natip]", 2));
  for (CXSessItem* i : {item, a, e}) CXSessItem::Destroy(i);
}

namespace {

// The source texts of a flow before their UTF-8 form. An optional keeps an aux set that is absent
// apart from one that is present but empty, which are different bytes on the wire.
struct RawFlow {
  std::string key;
  std::optional<std::string> aux[3];
};

// The envelope of a flow as the flush built it field by field, the strings put in their UTF-8 form.
std::string ProtobufFlowBytes(const RawFlow& raw, const veltor::metering::IPFlowRecord& f) {
  // This is the reference the hand-written bytes are compared with. The order of the setters does
  // not matter, since protobuf's C++ code writes the fields by their numbers.
  FLUSHER::Message msg;
  auto* p = veltor::metering::StartEnvelope(msg, FLUSHER::Message::IP_FLOW_FLUSH).mutable_ip_flow_flush();
  veltor::text::AssignUtf8Text(*p->mutable_key(), raw.key);
  p->set_start_time(f.startTime);
  p->set_last_time(f.lastTime);
  p->set_az_bytes(f.meters[0]);
  p->set_za_bytes(f.meters[1]);
  p->set_az_packets(f.meters[2]);
  p->set_za_packets(f.meters[3]);
  p->set_az_payload_bytes(f.meters[4]);
  p->set_za_payload_bytes(f.meters[5]);
  p->set_setup_rtt(f.meters[6]);
  p->set_retransmissions(f.meters[7]);
  p->set_state_flags(f.stateFlags);
  if (raw.aux[0]) veltor::text::AssignUtf8Text(*p->mutable_aux_keys_0(), *raw.aux[0]);
  if (raw.aux[1]) veltor::text::AssignUtf8Text(*p->mutable_aux_keys_1(), *raw.aux[1]);
  if (raw.aux[2]) veltor::text::AssignUtf8Text(*p->mutable_aux_keys_2(), *raw.aux[2]);
  p->set_start_time_usec(f.startUsec);
  p->set_last_time_usec(f.lastUsec);
  return msg.SerializeAsString();
}

}  // namespace

// IP_FLOW_FLUSH written as bytes is what protobuf serializes for the same flow: probe ids, keys and aux texts
// of every varint length class (empty, 127 and 128 bytes, over 16 KB), texts the UTF-8 form rewrites, each
// aux set present or not (an empty one present), times, meters and flags of every sign and size.
TEST(IPFlowRecord, WritesWhatProtobufSerializes) {
  // The lengths sit on both sides of the point where a length prefix grows: 127 fits one varint
  // byte, 128 takes two, 20000 takes three. The probe id is varied too, because it lies in the
  // envelope around the flow and changes the outer lengths.
  const std::vector<std::string> probes = {"", "probe-7", std::string(128, 'q')};
  const std::vector<std::string> texts = {"", kKeyA, std::string(127, 'k'), std::string(128, 'K'),
                                          std::string(20000, 'z'), std::string("\xff raw \\x5C \xC3\xA9 \xC3") + "A",
                                          "abcdefgh\\xZZ"};
  // The same boundaries for values: 16383 still takes two bytes and 16384 three, 1 << 56 and
  // INT64_MAX take nine, and negative numbers are extended to 64 bits and take ten.
  const std::vector<int64_t> numbers = {0, 1, 127, 128, 16383, 16384, 1700000000, 999999, -1, INT32_MIN,
                                        INT64_MAX, INT64_MIN, 1LL << 56};
  for (const std::string& probe : probes) {
    // The id is set before the writer is made, and a new writer is made for each id, so that the
    // writer and the reference envelope work from the same one.
    g_strProbeID = probe;
    const veltor::metering::CRecordWriter writer(FLUSHER::Message::IP_FLOW_FLUSH);
    for (size_t k = 0; k < texts.size(); ++k) {
      // present is a bit mask of the aux sets: 5 means sets 0 and 2 are there and set 1 is absent.
      for (int present = 0; present < 8; ++present) {
        SCOPED_TRACE("probe of " + std::to_string(probe.size()) + ", key " + std::to_string(k) + ", aux sets " +
                     std::to_string(present));
        RawFlow raw;
        raw.key = texts[k];
        veltor::metering::IPFlowRecord f;
        // Each text has a scratch string of its own that lives until the record is written, so the
        // UTF-8 form of one field cannot overwrite another's.
        std::string scratch[4];
        f.key = veltor::metering::Utf8Field(raw.key, scratch[0]);
        for (int i = 0; i < 3; ++i)
          if (present & (1 << i)) {
            // Steps of two through the seven texts give the three sets texts that differ from the
            // key and from each other: key 0 goes with texts 1, 3 and 5.
            raw.aux[i] = texts[(k + 1 + i * 2) % texts.size()];
            f.hasAux[i] = true;
            f.aux[i] = veltor::metering::Utf8Field(*raw.aux[i], scratch[1 + i]);
          }
        // at runs from 0 to 55 and shifts the list of 13 numbers by one per record, so the 13
        // numeric fields of a record take different values and each field meets every number in
        // the course of the loops. For k = 1 and present = 2, at is 10 and the start time is
        // INT64_MAX.
        const size_t at = k * 8 + static_cast<size_t>(present);
        auto n = [&](size_t i) { return numbers[(at + i) % numbers.size()]; };
        f.startTime = n(0);
        f.lastTime = n(1);
        for (size_t i = 0; i < 8; ++i) f.meters[i] = n(2 + i);
        f.stateFlags = present % 2 ? 0xFFFF : n(10);
        f.startUsec = n(11);
        f.lastUsec = n(12);
        EXPECT_EQ(writer.IPFlowFlushBytes(f), ProtobufFlowBytes(raw, f));
      }
    }
  }
}

// A flow's record, as the group's flush sends it, holds what the flow holds: a form E key under its form G
// key with its NAT tags, aux sets with texts the UTF-8 form rewrites, an empty set left out.
TEST(SessItem, FlushSendsTheFlowAsItsFieldsWere) {
  g_strProbeID = "probe-7";
  CMeterDefs defs;
  defs.Clear();
  for (int i = 0; i < 8; ++i) defs.SetType(i, 2);
  CXSessItem* item = CXSessItem::Create(defs, kKeyE);
  const int meters[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const long values[8] = {300, 200000, 3, 200, 0, 1 << 20, 17, 2};
  // Both updates carry the same values, so the meters end at twice the numbers above: 600 and
  // 400000 bytes, 6 and 400 frames. The microseconds go down from 999999 to 5 while the seconds go
  // up, so a mix-up of the two times would show.
  item->Update(defs, meters, values, 8, timeval{1700000000, 999999});
  item->Update(defs, meters, values, 8, timeval{1700000060, 5});
  // The bit 0x0010 in these flags is what makes the flush exchange the directions; the flags
  // themselves are sent unchanged.
  item->flags = 0x0811;
  item->SetAuxKey(0, "b\xff\\x41");
  item->SetAuxKey(0, "a");
  veltor::test::FlushSink sink;
  const veltor::metering::CRecordWriter writer(FLUSHER::Message::IP_FLOW_FLUSH);
  ASSERT_TRUE(item->Flush(sink.socket(), defs, writer));
  const auto msgs = sink.Collect();
  ASSERT_EQ(msgs.size(), 1u);
  FLUSHER::Message expected;
  auto* f = veltor::metering::StartEnvelope(expected, FLUSHER::Message::IP_FLOW_FLUSH).mutable_ip_flow_flush();
  f->set_key(std::string(kKeyE).substr(0, 53).replace(2, 1, "G"));
  f->set_start_time(1700000000);
  f->set_last_time(1700000060);
  // The three direction pairs change places, but the last two meters have no direction and keep
  // theirs: 17 and 2 doubled to 34 and 4.
  const int64_t swapped[8] = {400000, 600, 400, 6, 2 << 20, 0, 34, 4};  // opened from Z: pairs exchanged
  f->set_az_bytes(swapped[0]);
  f->set_za_bytes(swapped[1]);
  f->set_az_packets(swapped[2]);
  f->set_za_packets(swapped[3]);
  f->set_az_payload_bytes(swapped[4]);
  f->set_za_payload_bytes(swapped[5]);
  f->set_setup_rtt(swapped[6]);
  f->set_retransmissions(swapped[7]);
  f->set_state_flags(0x0811);
  veltor::text::AssignUtf8Text(*f->mutable_aux_keys_0(), "a|b\xff\\x41");
  f->set_aux_keys_2("[natip]192.168.5.5|[natport]8080");
  f->set_start_time_usec(999999);
  f->set_last_time_usec(5);
  EXPECT_EQ(msgs[0].SerializeAsString(), expected.SerializeAsString()) << msgs[0].DebugString();
  // Set 1 was given nothing and must be absent from the message, not present and empty.
  EXPECT_FALSE(msgs[0].ip_flow_flush().has_aux_keys_1());
  CXSessItem::Destroy(item);
}

// ---- Loading ------------------------------------------------------------------------------------------------

TEST(SessionGroup, LoadsRowsAndMeters) {
  Options o;
  // 90 seconds come out as 1 minute below: the age limit is held in whole minutes and rounded
  // down.
  o.ageSecs = 90;
  o.meters = 5;
  // The disabled row must not become a group, so the count stays at 1.
  o.extraRows = "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, RowStatus) VALUES ('" + std::string(kOtherGuid) +
                "','off','Disabled');";
  SessionRig rig(o);
  ASSERT_TRUE(rig.initialised);
  ASSERT_NE(rig.group, nullptr);
  EXPECT_EQ(rig.trafdb->Groups(EGroupKind::Session).size(), 1u);
  EXPECT_EQ(rig.group->Name, "TCP Sessions");
  EXPECT_EQ(rig.group->TimeoutSecs(), 120u);
  EXPECT_EQ(rig.group->AgeLimitMinutes(), 1u);
  EXPECT_EQ(rig.group->MeterDefs().meterCount, 5);
  EXPECT_STREQ(rig.group->TypePrefix(), "s-");
}

TEST(SessionGroup, ARowWithoutARegistryFormGuidFailsTheLoad) {
  TempDir dir;
  LogCapture log(dir / "log");
  Options o;
  // One bad GUID fails the whole load, although the default group's row before it is valid. The
  // bad row must be active to be a test of this, as disabled rows are not loaded.
  o.extraRows = "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, RowStatus) VALUES ('nope','bad','Active');";
  SessionRig rig(o);
  EXPECT_FALSE(rig.initialised);
  EXPECT_TRUE(log.Has("Error loading session groups from config DB"));
  EXPECT_TRUE(log.Has("Unable to initialize Traffic Database Manager due to previous errors"));
}

TEST(SessionGroup, InvalidWatermarksKeepTheDefaults) {
  struct Case { int hi, lo; };
  // The pair 9 and 5 is in the right order and is refused all the same, so order is not the single
  // rule; equal marks and zeros are refused as well. The group still loads, with 200 and 100 in
  // force.
  for (Case c : {Case{9, 5}, Case{100, 100}, Case{0, 0}}) {
    TempDir dir;
    LogCapture log(dir / "log");
    Options o;
    o.hi = c.hi, o.lo = c.lo, o.strict = true;
    SessionRig rig(o);
    ASSERT_NE(rig.group, nullptr);
    EXPECT_TRUE(log.Has("Invalid values for track hi/lo watermark TCP Sessions Bad values lo=" + std::to_string(c.lo) +
                        " hi= " + std::to_string(c.hi)));
    EXPECT_EQ(rig.group->HiWater(), 200u);
    EXPECT_EQ(rig.group->LoWater(), 100u);
    // Terminate records create flows only under the bound.
    for (int i = 0; i < 300; ++i) rig.Term(KeyN(i), 100);
    EXPECT_EQ(rig.group->FlowCount(), 199u);
  }
}

// ---- Record sequences ---------------------------------------------------------------------------------------

TEST(SessionGroup, HighWaterCaps) {
  // With the strict policy a new flow is refused once the count is above the mark of 200, so the
  // 201st is still taken and the 202nd is rejected and counted. Without it the mark refuses
  // nothing here.
  for (bool strict : {true, false}) {
    Options o;
    o.strict = strict;
    SessionRig rig(o);
    for (int i = 0; i < 202; ++i) rig.Meter(KeyN(i), 100, 0, 10, 10, 1, 1);
    EXPECT_EQ(rig.group->FlowCount(), strict ? 201u : 202u);
    EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kHiWaterRej], strict ? 1 : 0);
    EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kNew], strict ? 201 : 202);
  }
}

TEST(SessionGroup, StateBitsEndAFlowWhenBothSidesClosed) {
  struct Case { std::vector<uint32_t> states; bool terminated; };
  // The flags gather over records: 0x1000 and 0x2000 belong to one side, 0x0040 and 0x0080 to the
  // other, and a flow ends when both sides have shown one of theirs, in one record or in two.
  // 0x3000 has two bits of the same side, so the flow stays open.
  const std::vector<Case> cases = {{{0x1000, 0x0080}, true}, {{0x3000}, false}, {{0x0040, 0x2000}, true},
                                   {{0x1040}, true},         {{0x0002, 0x0004, 0x0020}, false}};
  for (const Case& c : cases) {
    SessionRig rig;
    for (uint32_t s : c.states) rig.State(kKeyA, 100, s);
    CXSessItem* f = rig.group->Find(kKeyA);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((f->flags & kFlowTerminated) != 0, c.terminated) << c.states[0];
    EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kTerminated], c.terminated ? 1 : 0);
  }
}

TEST(SessionGroup, TerminateOfUnknownKeyCreatesCountsAndEnds) {
  TempDir dir;
  LogCapture log(dir / "log");
  SessionRig rig;
  // A terminate record for an unseen key makes the flow, feeds back its 11 opening records and
  // ends it at once, so it counts as new and as terminated.
  rig.Term(kKeyA, 100);
  std::string bad = kKeyA;
  bad[2] = 'F';
  // As a plug-in writes it: the builders would store such a key empty.
  const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
  const timeval t{100, 0};
  // The tag is spoiled after the builders have run, in the key field of each record type. Neither
  // record may make or change a flow, so the counts checked below are those of the first terminate
  // alone.
  for (PMS_BASE* rec : {NewPMS_SGTRM(&g, kKeyA, &t), NewPMS_SGSTATE(&g, &t, kKeyA, 0x1000)}) {
    char* key = rec->msgtype == PM_SESSION_GROUP_TERMINATE ? PMSCast<PMS_SESSION_GROUP_TERMINATE>(rec)->key
                                                           : PMSCast<PMS_SESSION_GROUP_SET_STATE>(rec)->key;
    key[2] = 'F';
    rig.Run(rec);
  }
  ASSERT_NE(rig.group->Find(kKeyA), nullptr);
  EXPECT_EQ(rig.group->FlowCount(), 1u);
  EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kNew], 1);
  EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kTerminated], 1);
  EXPECT_NE(rig.group->Find(kKeyA)->flags & kFlowTerminated, 0);
  EXPECT_EQ(rig.group->MruTail(), rig.group->Find(kKeyA));
  EXPECT_EQ(rig.Feedback().size(), 11u);
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("unrecognized session key format tag 'F'"); at != std::string::npos;
       at = text.find("unrecognized session key format tag 'F'", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);  // once per record
  // A terminated flow keeps its place while it keeps accumulating.
  rig.Meter(KeyN(1), 101, 0, 1, 1, 1, 1);
  rig.Meter(kKeyA, 102, 0, 5, 5, 1, 1);
  EXPECT_EQ(rig.group->MruTail(), rig.group->Find(kKeyA));
  EXPECT_EQ(rig.group->Find(kKeyA)->Meter(0), 5);
}

TEST(SessionGroup, LongerKeyTextsReachTheirFlow) {
  TempDir dir;
  LogCapture log(dir / "log");
  SessionRig rig;
  // The text must be cut to its form's length before the lookup as well as on insert. If just the
  // stored key were cut, the second update would miss the flow and then fail to insert it again.
  // Three updates of 20 bytes each arrive at one flow, giving 60.
  const std::string longer = std::string(kKeyA) + "_TRAILER";
  for (int i = 0; i < 3; ++i) rig.Meter(longer, 100 + i, 0, 10, 20, 1, 1);
  EXPECT_EQ(rig.group->FlowCount(), 1u);
  EXPECT_EQ(rig.group->Find(kKeyA)->Meter(1), 60);
  EXPECT_FALSE(log.Has("insert fail"));
}

TEST(SessionGroup, AuxKeyAndDurationRecords) {
  SessionRig rig;
  const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
  rig.Meter(KeyN(1), 500, 0, 1, 1, 1, 1);
  // The aux key record has a zero time and names a key not yet seen; it still creates the flow.
  const timeval zero{0, 0};
  rig.Run(NewPMS_SAUXK(&g, &zero, kKeyA, 1, "tag-one"));
  CXSessItem* f = rig.group->Find(kKeyA);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->HasAuxKeySet(1));
  const timeval t{600, 0}, first{590, 5}, last{610, 7};
  // The window's end comes from the last time given, 610, not from the record's own time of 600.
  rig.Run(NewPMS_SESSION_DURATION_UPDATE(&g, kKeyA, &t, &first, &last));
  EXPECT_EQ(f->window.to.tv_sec, 610);
  // This record creates its flow too, and its text is expected in the third aux set, index 2.
  rig.Run(NewPMS_SGAXKY(&g, kKeyB, 0, &t, 40, "[natip]10.0.0.1"));
  char buf[512];
  EXPECT_STREQ(rig.group->Find(kKeyB)->GetAuxKeys(buf, 2), "[natip]10.0.0.1");
  // The millisecond form does not create a flow: for an unseen key it is accepted and has no
  // effect.
  rig.Run(NewPMS_SESSION_DURATION_UPDATE_MS(&g, kKeyC, 10));
  EXPECT_EQ(rig.group->Find(kKeyC), nullptr);
}

TEST(SessionGroup, UnknownGroupWarnsOnceForUpdates) {
  TempDir dir;
  LogCapture log(dir / "log");
  SessionRig rig;
  // Three updates for an unknown group leave one warning, and the terminate record adds no second
  // one. Comparing find with rfind checks that the line occurs exactly once.
  for (int i = 0; i < 3; ++i) rig.Meter(kKeyA, 100, 0, 1, 1, 1, 1, kOtherGuid);
  const IID other = MiscUtils::ParseGUIDString(kOtherGuid);
  const timeval t{100, 0};
  rig.Run(NewPMS_SGTRM(&other, kKeyA, &t));
  const std::string text = log.text();
  const std::string line = std::string("TrafDB UpdateSession : Session GUID not found (user disabled?) ") + kOtherGuid;
  EXPECT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_EQ(rig.group->FlowCount(), 0u);
}

// ---- Feedback -----------------------------------------------------------------------------------------------

TEST(SessionGroup, FlowTupleFeedbackAndEdges) {
  // opened and closed count the feedback records at a flow's start and end. Four of the opening
  // records have no counterpart at the close for either form: 11 against 7 and 9 against 5.
  struct Case { const char* key; size_t opened, closed; };
  for (Case c : {Case{kKeyA, 11, 7}, Case{kKeyB, 9, 5}}) {
    SessionRig rig;
    rig.Meter(c.key, 100, 0, 100, 100, 1, 1);
    std::vector<PMS_BASE*> opened = rig.Feedback();
    ASSERT_EQ(rig.groupSets, 1u);  // one group set
    ASSERT_EQ(opened.size(), c.opened) << c.key;
    for (PMS_BASE* r : opened) EXPECT_EQ(reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(r)->value, 1u);
    // The closing records come at the flush that removes the flow. They repeat counters with a
    // value of -1, held in an unsigned field, and so take back the 1 added at the opening. The
    // flush feeds back its own statistics as well, hence the filter on type and value.
    rig.Term(c.key, 101);
    rig.Flush(200);
    std::vector<PMS_BASE*> after = rig.Feedback();
    size_t minus = 0;
    for (PMS_BASE* r : after)
      if (r->msgtype == PM_COUNTER_GROUP_UPDATE_STAT &&
          reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(r)->value == static_cast<uint64_t>(-1))
        ++minus;
    EXPECT_EQ(minus, c.closed) << c.key;
  }
}

// Each record of a flow's group set carries its key's hash word and the key hash made from it, so that the
// worker metering it and the end of run routing it need not hash the key again.
TEST(SessionGroup, FeedbackRecordsCarryTheirKeysHashWords) {
  for (const char* key : {kKeyA, kKeyB}) {
    SessionRig rig;
    rig.Meter(key, 100, 0, 100, 100, 1, 1);
    PMS_BASE* set = rig.PopGroupSet();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->msgtype, PM_PM_GROUPSET);
    size_t records = 0;
    // The walk uses a fixed stride, which holds because the set contains counter updates of one
    // size; the two assertions on type and size stop the test before a different record could
    // throw the stride off.
    for (size_t at = offsetof(PMS_PM_GROUPSET, data); at < set->msgsize; at += sizeof(PMS_COUNTER_GROUP_UPDATE_STAT)) {
      PMS_COUNTER_GROUP_UPDATE_STAT rec;
      memcpy(&rec, reinterpret_cast<const uint8_t*>(set) + at, sizeof rec);
      ASSERT_EQ(rec.head.msgtype, PM_COUNTER_GROUP_UPDATE_STAT);
      ASSERT_EQ(rec.head.msgsize, sizeof rec);
      EXPECT_EQ(rec.head.flags, PMS_KEYWORD_SET) << rec.key;
      // The word in the reserved field and the hash in the header must equal what the two
      // functions give for the key text. The flag tells the reader that the word is present.
      EXPECT_EQ(rec.reserved, PMSKeyWord(rec.key, strlen(rec.key))) << rec.key;
      EXPECT_EQ(rec.head.keyhash, PMSKeyHash(rec.key)) << rec.key;
      EXPECT_EQ(rec.head.tv.tv_sec, 100) << rec.key;
      ++records;
    }
    EXPECT_EQ(records, key == kKeyA ? 11u : 9u);
    FreePMS(set);
  }
}

TEST(SessionGroup, EdgesOfNewFlows) {
  struct Case { std::string key; size_t edges; };
  // Replaces the leading 06 of kKeyA with 01 and keeps the rest, so the two cases differ in
  // protocol alone.
  const std::string icmp = std::string("01") + (kKeyA + 2);
  for (const Case& c : {Case{kKeyA, 6}, Case{icmp, 8}}) {
    SessionRig rig;
    rig.Meter(c.key, 100, 0, 100, 100, 1, 1);
    rig.sink.Collect();
    // One second after the update the flow is neither idle nor ended, so it stays open, but its
    // edges are written by this flush.
    EXPECT_TRUE(rig.group->GlobalFlush(timeval{101, 0}));
    // Edges as the flow recorded them, not their home or outside hosts mirrors.
    size_t vertices = 0;
    // The begin message names the groups and the edge messages after it carry the vertices, so the
    // flag set by one begin message holds until the next.
    bool mirror = false;
    for (const auto& m : rig.sink.Collect()) {
      if (m.command() == FLUSHER::Message::BEGIN_EDGE_FLUSH)
        mirror = m.begin_edge_flush().subject_guid().find("-0063-11A5-") != std::string::npos ||
                 m.begin_edge_flush().vertex_guid().find("-0063-11A5-") != std::string::npos;
      if (m.command() == FLUSHER::Message::EDGE_FLUSH && !mirror) vertices += m.edge_flush().vertex_keys_size();
    }
    EXPECT_EQ(vertices, c.edges) << c.key;
  }
}

// ---- Flush --------------------------------------------------------------------------------------------------

TEST(SessionGroupFlush, RunningUpdateSchedule) {
  struct Case { int ageSecs; std::vector<bool> written; };
  // Flushes come at 1060, 1120, 1180, 1240 and 1300 for a flow last seen at 1000. A 60 s limit
  // writes it from the third flush on, a 120 s limit at the fourth and not at the fifth, and a
  // limit of 0 turns running updates off.
  const std::vector<Case> cases = {{60, {false, false, true, true, true}}, {0, {false, false, false, false, false}},
                                   {120, {false, false, false, true, false}}};
  for (const Case& c : cases) {
    Options o;
    o.ageSecs = c.ageSecs;
    // The long timeout keeps the idle rule out of the way. A running update writes the flow and
    // leaves it in the group, so the count is 1 at the end.
    o.timeout = 100000;
    SessionRig rig(o);
    rig.Meter(kKeyA, 1000, 0, 500, 500, 5, 5);
    for (size_t i = 0; i < c.written.size(); ++i)
      EXPECT_EQ(rig.Flush(1060 + 60 * static_cast<long>(i)).size(), c.written[i] ? 1u : 0u)
          << "limit " << c.ageSecs << " flush " << i + 1;
    EXPECT_EQ(rig.group->FlowCount(), 1u);
  }
}

TEST(SessionGroupFlush, IdleRuleAndVolumeCutoff) {
  Options o;
  o.timeout = 60;
  o.cutoff = 1000;
  SessionRig rig(o);
  // Idle for 61 seconds is not enough with a timeout of 60; at 62 the flow goes. The cutoff looks
  // at both directions together: 600 + 600 passes 1000, while 100 + 100 does not and the flow is
  // removed without being sent.
  rig.Meter(KeyN(1), 1000, 0, 600, 600, 1, 1);  // idle at 1062
  rig.Meter(KeyN(2), 1000, 0, 100, 100, 1, 1);  // idle and below the cutoff
  rig.Meter(KeyN(3), 1000, 0, 100, 100, 1, 1);
  rig.Term(KeyN(3), 1000);                       // terminated, below the cutoff
  // The terminated flow leaves at this flush, unsent because of its volume, and the two idle ones
  // remain.
  EXPECT_EQ(rig.Flush(1061).size(), 0u);
  EXPECT_EQ(rig.group->FlowCount(), 2u);
  // Empties the queue of the opening records and of the first flush's feedback, so that the counts
  // below belong to the flush at 1062.
  rig.Feedback();
  auto flows = rig.Flush(1062);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].key(), KeyN(1));
  EXPECT_EQ(flows[0].state_flags() & 0x0100, 0x0100);
  EXPECT_EQ(rig.group->FlowCount(), 0u);
  // The meta counters of that flush: 14 meters, stamped 10 s after it; then TOTALBW.
  std::vector<PMS_BASE*> fb = rig.Feedback();
  const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* meta = nullptr;
  const PMS_COUNTER_GROUP_UPDATE_STAT* total = nullptr;
  size_t closed = 0;
  for (PMS_BASE* r : fb) {
    if (r->msgtype == PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) meta = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(r);
    if (r->msgtype == PM_COUNTER_GROUP_UPDATE_STAT) {
      auto* u = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(r);
      if (strcmp(u->key, "TOTALBW") == 0) total = u;
      if (u->value == static_cast<uint64_t>(-1)) ++closed;
    }
  }
  // Two form A flows give 2 x 7 closing records.
  EXPECT_EQ(closed, 14u);  // both idle flows had their closed-flow feedback, the one below the cutoff too
  ASSERT_NE(meta, nullptr);
  // 0x3FFF has 14 bits set, one for each statistic, and 1072 is the flush time plus 10.
  EXPECT_EQ(meta->meter_mask, 0x3FFFu);
  EXPECT_EQ(meta->head.tv.tv_sec, 1072);
  EXPECT_EQ(std::string(meta->key), rig.group->GuidText);
  EXPECT_EQ(meta->values[CXSessionGroup::kMasterSize], 2);
  EXPECT_EQ(meta->values[CXSessionGroup::kExpired], 2);
  // kFlushed is 2 although one message was sent: the flow held back by the cutoff is counted as
  // well.
  EXPECT_EQ(meta->values[CXSessionGroup::kFlushed], 2);
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->meter, 2);
  EXPECT_EQ(total->value, 0u);
  // A flush that went through clears the statistics once they have been posted, so the next one
  // starts from zero.
  EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kFlushed], 0);
}

// A send that fails inside the walk (a peer that takes no more, and no time allowed to wait): the ERROR line
// and false, the statistics neither posted nor cleared, so the next flush, once the peer reads again, reports
// the flows of both.
TEST(SessionGroupFlush, ASendFailureInTheWalkKeepsTheStatistics) {
  TempDir dir;
  LogCapture log(dir / "log");
  // The context comes before its sockets and the rig after them, so the rig lets go of the push
  // socket before it closes, and the sockets close before the context ends.
  VRP::CZmqContext context;
  VRP::CZmqSocket hub(context.get(), ZMQ_PULL), push(context.get(), ZMQ_PUSH);
  // Six frames fit between the two (each side's high-water mark of an inproc pipe adds up).
  hub.SetOption(ZMQ_RCVHWM, 3);
  hub.SetOption(ZMQ_LINGER, 0);
  hub.Bind("inproc://tight-hub");
  push.SetOption(ZMQ_SNDHWM, 3);
  push.SetOption(ZMQ_SNDTIMEO, 0);
  push.SetOption(ZMQ_LINGER, 0);
  push.Connect("inproc://tight-hub");
  Options o;
  o.timeout = 60;
  // Without edges the queue fills with the group's flow messages, and the failure falls inside the
  // walk over the flows.
  o.edges = false;
  o.flushSocket = push.get();
  SessionRig rig(o);
  for (int i = 1; i <= 8; ++i) rig.Meter(KeyN(i), 1000, 0, 100, 100, 1, 1);
  rig.Feedback();

  EXPECT_FALSE(rig.group->GlobalFlush(timeval{1100, 0}));
  EXPECT_TRUE(log.Has("Error flushing sessions :  TCP Sessions code :  ")) << log.text();
  const size_t left = rig.group->FlowCount();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 8u);
  // Flows that left the group in the broken walk are the ones counted as expired, so the counter
  // and the flows still held add up to 8.
  EXPECT_EQ(rig.group->Stats()[CXSessionGroup::kExpired], static_cast<int64_t>(8 - left));
  // What the flush fed back: its meta counters' expired flows (-1 without them), and whether TOTALBW came.
  auto posted = [&] {
    int64_t expired = -1;
    bool total = false;
    for (PMS_BASE* r : rig.Feedback()) {
      if (r->msgtype == PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX)
        expired = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(r)->values[CXSessionGroup::kExpired];
      if (r->msgtype == PM_COUNTER_GROUP_UPDATE_STAT)
        total = total || strcmp(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(r)->key, "TOTALBW") == 0;
    }
    return std::make_pair(expired, total);
  };
  EXPECT_EQ(posted(), std::make_pair(int64_t{-1}, false));

  // The hub reads what it holds; the next flush goes through and reports every expired flow.
  for (FLUSHER::Message m; zmq_poll(std::array{zmq_pollitem_t{hub.get(), 0, ZMQ_POLLIN, 0}}.data(), 1, 0) == 1;)
    FLUSHER::Recv(hub.get(), m);
  // A socket learns of the room on its next look at its commands (the readiness query takes one).
  int events = 0;
  size_t size = sizeof events;
  ASSERT_EQ(zmq_getsockopt(push.get(), ZMQ_EVENTS, &events, &size), 0);
  ASSERT_TRUE(events & ZMQ_POLLOUT);
  EXPECT_TRUE(rig.group->GlobalFlush(timeval{1101, 0})) << log.text();
  EXPECT_EQ(rig.group->FlowCount(), 0u);
  // The count is 8 because the statistics of the failed flush were kept and those of the second
  // were added to them.
  EXPECT_EQ(posted(), std::make_pair(int64_t{8}, true));
}

TEST(SessionGroupFlush, MessageContent) {
  struct Case { int meters; const char* key; uint16_t state; int64_t m[8]; bool sent; std::string sentKey; };
  const std::string formG = std::string(kKeyE).substr(0, 53).replace(2, 1, "G");
  const std::vector<Case> cases = {
      {8, kKeyA, 0x0000, {10, 20, 1, 2, 3, 4, 5, 6}, true, kKeyA},
      {8, kKeyA, 0x0010, {20, 10, 2, 1, 4, 3, 5, 6}, true, kKeyA},  // opened from Z: pairs exchanged
      {5, kKeyA, 0x0000, {10, 20, 1, 2, 0, 0, 0, 0}, true, kKeyA},  // fewer than 8 meters
      {0, kKeyA, 0x0000, {1, 0, 0, 0, 0, 0, 0, 0}, true, kKeyA},    // no bucket
      {8, kKeyE, 0x0000, {10, 20, 1, 2, 3, 4, 5, 6}, true, formG},
      {8, kKeyB, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}, false, ""}};
  for (const Case& c : cases) {
    Options o;
    o.meters = c.meters;
    SessionRig rig(o);
    const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
    const timeval t{1000, 250};
    auto* r = NewPMS_CGUMX(&g, &t, c.key);
    r->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
    if (c.sent) {
      r->meter_mask = 0xFF;
      const int64_t v[8] = {10, 20, 1, 2, 3, 4, 5, 6};
      for (int i = 0; i < 8; ++i) r->values[i] = v[i];
    }
    rig.Run(&r->head);
    // The state goes in before the terminate record, so that its bits are on the flow when it is
    // flushed.
    if (c.state) rig.State(c.key, 1001, c.state);
    rig.Term(c.key, 1002);
    EXPECT_TRUE(rig.group->GlobalFlush(timeval{1060, 0}));
    auto msgs = rig.sink.Collect();
    std::vector<FLUSHER::IPFlowFlush> flows;
    for (const auto& m : msgs)
      if (m.command() == FLUSHER::Message::IP_FLOW_FLUSH) flows.push_back(m.ip_flow_flush());
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.front().command(), FLUSHER::Message::BEGIN_IP_FLOW_FLUSH);
    EXPECT_EQ(msgs.front().begin_ip_flow_flush().guid(), kDefaultGuid);
    ASSERT_EQ(flows.size(), c.sent ? 1u : 0u) << c.key;
    if (!c.sent) continue;
    const auto& f = flows[0];
    EXPECT_EQ(f.key(), c.sentKey);
    const int64_t got[8] = {f.az_bytes(), f.za_bytes(), f.az_packets(), f.za_packets(), f.az_payload_bytes(),
                            f.za_payload_bytes(), f.setup_rtt(), f.retransmissions()};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], c.m[i]) << c.key << " meter " << i << " meters " << c.meters;
    EXPECT_EQ(f.start_time(), 1000);
    EXPECT_EQ(f.start_time_usec(), 250);
    // 0x0001 is on a flow without any state record having set it, as the final flush test shows
    // too; 0x0800 is there because the flow was terminated.
    EXPECT_EQ(f.state_flags() & 0x0801, 0x0801);
    if (c.key == kKeyE) {
      EXPECT_EQ(f.aux_keys_2(), "[natip]192.168.5.5|[natport]8080");
    }
  }
}

TEST(SessionGroupFlush, FinalFlushWritesEveryOpenFlow) {
  TempDir dir;
  LogCapture log(dir / "log");
  SessionRig rig;
  rig.Meter(KeyN(1), 1000, 0, 100, 100, 1, 1);
  rig.Meter(KeyN(2), 1000, 0, 100, 100, 1, 1);
  rig.State(KeyN(2), 1000, 0x0002);
  // 60 idle seconds are within the timeout of 120, so an ordinary flush writes nothing.
  EXPECT_EQ(rig.Flush(1060).size(), 0u);
  rig.engine->SetFinalFlush();
  // At 1120 the flows are still not past the timeout. The log line confirms the reason: both are
  // counted under shutdown and none under timeout, and the flags gain neither the timeout bit
  // 0x0100 nor the terminated bit 0x0800.
  auto flows = rig.Flush(1120);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].state_flags(), 0x0003);  // flags as they stood
  EXPECT_EQ(rig.group->FlowCount(), 0u);
  EXPECT_TRUE(log.Has("(term=0,timeout=0,active=0,shutdown=2,pass=0,failvol=0)"));
}

// The last flush of an import's input comes before the final flush: no packet can add to a flow after it, so
// the open flows are written whole there, in its slice, and the final flush finds none.
TEST(SessionGroupFlush, TheLastFlushOfTheInputWritesEveryOpenFlow) {
  TempDir dir;
  LogCapture log(dir / "log");
  SessionRig rig;
  rig.Meter(KeyN(1), 1000, 0, 100, 100, 1, 1);
  rig.Meter(KeyN(2), 1000, 0, 100, 100, 1, 1);
  rig.engine->SetInputEnded();
  // The same 60 seconds of idling gave no flow in the test above; here the ended input alone makes
  // the flush write both.
  EXPECT_EQ(rig.Flush(1060).size(), 2u);
  EXPECT_EQ(rig.group->FlowCount(), 0u);
  EXPECT_TRUE(log.Has("(term=0,timeout=0,active=0,shutdown=2,pass=0,failvol=0)"));
  rig.engine->SetFinalFlush();
  EXPECT_EQ(rig.Flush(1130).size(), 0u);
}

// ---- Live subscriptions -------------------------------------------------------------------------------------

namespace {

// A session rig with a subscriber attached. Subscribing passes the subscriber's context along in
// the record, so what the group publishes arrives at pub.
struct StabRig : SessionRig {
  explicit StabRig(const Options& o = {}) : SessionRig(o) {}
  void Subscribe(const char* pattern, const char* guid = kDefaultGuid) {
    const IID g = MiscUtils::ParseGUIDString(guid);
    Run(NewPMS_STABBER_FLOW_ADD(&g, pattern, pub.context()));
  }
  void Unsubscribe(const char* pattern) {
    const IID g = MiscUtils::ParseGUIDString(kDefaultGuid);
    Run(NewPMS_STABBER_FLOW_DEL(&g, pattern));
  }
  PubSink pub;
};

// A publication is this topic, the pattern, then "/channel " and the flows. Each flow is written
// as 0, its first and last second, its key and the bytes each way, and ends with a bar.
const std::string kTopic = " PUBLISH /stab/sess/{99A78737-4B41-4387-8F31-8077DB917336}/";

}  // namespace

TEST(FlowSubscriptions, PublishesAtFiveSecondPointsFastestFirst) {
  Options o;
  o.extraRows = SessionRow(kOtherGuid, 120, 200, 100, 3600, 0);
  StabRig rig(o);
  rig.Subscribe("0A.00.00.02");
  rig.Subscribe("0A.00.00.02", kOtherGuid);
  // 12.5 s sets the next point to 15 s. The update is not held for publishing, but its bytes stay
  // on the flow, which is why KeyN(1) shows 100 + 100 + 1 = 201 later.
  rig.Meter(KeyN(1), 12, 500000, 100, 100, 1, 1);  // sets the schedule, discards what it held
  rig.Meter(KeyN(1), 12, 500000, 100, 100, 1, 1, kOtherGuid);
  EXPECT_TRUE(rig.pub.Empty());
  rig.Meter(KeyN(1), 13, 0, 100, 100, 1, 1);
  rig.Meter(KeyN(2), 13, 0, 5000, 5000, 1, 1);
  rig.Meter(KeyN(1), 14, 0, 1, 1, 1, 1);  // held once, with its latest values
  EXPECT_TRUE(rig.pub.Empty());
  // The first update past the point publishes and is itself part of what goes out: KeyN(3) is in
  // the list, last because it is the slowest.
  rig.Meter(KeyN(3), 16, 200000, 10, 0, 1, 0);
  EXPECT_EQ(rig.pub.Next(), kTopic + "0A.00.00.02/channel 0,13,13," + KeyN(2) + ",5000,5000|0,12,14," + KeyN(1) +
                                ",201,201|0,16,16," + KeyN(3) + ",10,0|");
  EXPECT_TRUE(rig.pub.Empty());
  rig.Meter(KeyN(1), 17, 0, 1, 1, 1, 1, kOtherGuid);
  rig.Meter(KeyN(1), 21, 0, 1, 1, 1, 1, kOtherGuid);
  EXPECT_EQ(rig.pub.Next().rfind(kTopic + "0A.00.00.02/channel 0,12,17,", 0), 0u);  // the default group's GUID
  // A flush drops what was collected without publishing.
  rig.Meter(KeyN(1), 22, 0, 1, 1, 1, 1);
  EXPECT_EQ(rig.pub.Next().find(KeyN(2)), std::string::npos);
  rig.Meter(KeyN(2), 23, 0, 1, 1, 1, 1);
  rig.Flush(24);
  rig.Meter(KeyN(1), 26, 0, 1, 1, 1, 1);
  const std::string after = rig.pub.Next();
  EXPECT_NE(after.find(KeyN(1)), std::string::npos);
  EXPECT_EQ(after.find(KeyN(2)), std::string::npos);
}

TEST(FlowSubscriptions, KeepsTheTwentyFastestOnce) {
  StabRig rig;
  rig.Subscribe("0A.00.00.02");
  // Sets the schedule to 15 s, so the 30 flows that follow are all collected before the point.
  rig.Meter(KeyN(0), 10, 0, 1, 1, 1, 1);
  for (int i = 1; i <= 30; ++i) rig.Meter(KeyN(i), 11, 0, 100 * i, 0, 1, 0);
  // A second, empty update of each flow checks that a flow already held is not listed twice, and
  // widens each window to the same 11 to 12 s, so the rates rank by bytes.
  for (int i = 1; i <= 30; ++i) rig.Meter(KeyN(i), 12, 0, 0, 0, 0, 0);
  // An update exactly on the point publishes. The list runs from KeyN(30) with 3000 bytes down to
  // KeyN(11) with 1100; the slower ones are dropped.
  rig.Meter(KeyN(0), 15, 0, 0, 0, 0, 0);
  const std::string text = rig.pub.Next();
  std::vector<std::string> flows;
  for (size_t at = text.find("channel ") + 8; at < text.size();) {
    const size_t bar = text.find('|', at);
    flows.push_back(text.substr(at, bar - at));
    at = bar + 1;
  }
  ASSERT_EQ(flows.size(), 20u) << text;
  for (int i = 0; i < 20; ++i) EXPECT_NE(flows[i].find(KeyN(30 - i)), std::string::npos) << i << " " << flows[i];
}

TEST(FlowSubscriptions, UnsubscribeClearAndRefusedPatterns) {
  TempDir dir;
  LogCapture log(dir / "log");
  StabRig rig;
  rig.Subscribe("0A.00.00.02");
  rig.Subscribe("p-0050");
  // Patterns with a space or a bar are refused; both characters separate parts of a published
  // text.
  rig.Subscribe("bad pattern");
  rig.Subscribe("bad|pattern");
  EXPECT_TRUE(log.Has("FLOWSTABBER: refused pattern"));
  ASSERT_EQ(rig.group->Stabbers().size(), 2u);
  rig.Unsubscribe("p-0050");
  ASSERT_EQ(rig.group->Stabbers().size(), 1u);
  EXPECT_EQ(rig.group->Stabbers()[0].Pattern(), "0A.00.00.02");
  rig.Subscribe("p-0050");
  // An empty pattern removes all subscriptions of the group.
  rig.Unsubscribe("");
  EXPECT_TRUE(rig.group->Stabbers().empty());
  rig.Subscribe("p-0050");
  rig.Run(NewPMS_STABBER_CLEAR_ALL());
  EXPECT_TRUE(rig.group->Stabbers().empty());
  EXPECT_TRUE(log.Has("FLOWSTABBER: CLEAR existing stabbers count =1 engine=0"));
  // The second update is well past a publishing point, so silence here means that no subscription
  // was left.
  rig.Meter(KeyN(1), 10, 0, 1, 1, 1, 1);
  rig.Meter(KeyN(1), 20, 0, 1, 1, 1, 1);
  EXPECT_TRUE(rig.pub.Empty());
}

// Through the real-time manager: its subscription record carries the context the group publishes through,
// and the manager forwards each publication to the hub's SUB socket, here an outside python3-zmq peer. The
// publications begin " PUBLISH /stab/sess/", which is the prefix a subscriber has to name.
TEST(FlowSubscriptions, ReachAHubSubscriberThroughTheRealTimeManager) {
  TempDir ctx;
  LogCapture log(ctx / "pubsub.log");
  const std::string subEndpoint = "ipc://" + ctx.path() + "/hubpub";
  const std::string heardFile = ctx / "heard";
  CPeerProcess peer({"/usr/bin/python3", VELTOR_SOURCE_DIR "/engine/sessions/tests/data/sub_peer.py", subEndpoint,
                     " PUBLISH /stab/sess/", heardFile});
  // Stands in for the agent that the manager asks for its context: it echoes the requested name
  // and lists the peer's endpoint among those to publish to.
  CStandInAgent agent("ipc://" + ctx.path() + "/agent", [&](const VRP::Message& request) {
    VRP::Message reply;
    reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
    reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
    reply.mutable_context_config_response()->add_endpoints_pub("tcp://q");
    reply.mutable_context_config_response()->add_endpoints_pub(subEndpoint);
    return std::optional<VRP::Message>(reply);
  });
  const ContextFiles files = WriteContextFiles(ctx.path(), "lab", {{"App/RunStateDirectory", ctx.path()}},
                                               {{"Domain/LocalReq", agent.endpoint()}});
  // The globals are set before the manager is made, since they tell it which files and context to
  // use.
  g_strConfigFile = files.config;
  g_strDomainFile = files.domain;
  g_strContextName = "lab";
  CAnalysisQueues queues(1, 64);
  CPubsubMgrThread manager(1, queues.Queues());
  // std::thread runs a copy of the manager, so Stop and CtlEndpoint, called on this object, depend
  // on state that the copies share.
  std::thread serving(manager);
  VRP::CZmqContext clientContext;
  VRP::CReqClient client(clientContext.get(), manager.CtlEndpoint(), 0);
  // A control request through the manager; its record goes to the back end's traffic database.
  StabRig rig;
  // Sends one request, waits for the OK reply, takes the resulting record off the queue and runs
  // it on the rig, which frees it. Here 0 subscribes and 1 unsubscribes. An assertion that fails
  // inside ends this function and not the test.
  auto control = [&](int ctl, const char* pattern) {
    VRP::Message m, reply;
    m.set_command(VRP::Message::STAB_PUBSUB_CTL);
    m.mutable_subscribe_ctl()->set_context("lab");
    m.mutable_subscribe_ctl()->set_ctl(static_cast<VRP::SubscribeCtl::CtlType>(ctl));
    m.mutable_subscribe_ctl()->set_stabber(VRP::SubscribeCtl::ST_FLOW);
    m.mutable_subscribe_ctl()->set_guid(kDefaultGuid);
    m.mutable_subscribe_ctl()->set_key(pattern);
    client.Exchange(m, reply, 60);
    ASSERT_EQ(reply.command(), VRP::Message::OK_RESPONSE);
    PMS_BASE* rec = nullptr;
    ASSERT_TRUE(queues[0].try_pop(rec));
    rig.Run(rec);
  };
  // Reads the whole file again on each call; the peer writes one line per frame.
  auto heard = [&] {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(heardFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // Waits (bounded) until the peer heard `n` frames.
  auto until = [&](size_t n) {
    // Waits up to 30 seconds and then returns what is there, so the caller has to check the count.
    for (int i = 0; i < 3000 && heard().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return heard();
  };

  control(0, "0A.00.00.02");
  // A subscriber that has just connected misses what went before: publish at 5-second points until it hears.
  long sec = 100;
  rig.Meter(KeyN(9), sec, 0, 1, 1, 1, 1);
  for (int i = 0; i < 600 && heard().empty(); ++i) {
    // Five seconds more cross a publishing point each time, so each round sends one publication
    // until the peer has joined.
    sec += 5;
    rig.Meter(KeyN(9), sec, 0, 1, 1, 1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(heard().empty()) << log.text();
  // The number of warm-up frames varies from run to run, so later checks count from here.
  const size_t warmUp = heard().size();

  // A fresh subscription: its first update (12.5 s) only sets the schedule, 13.0 s is before the point, and
  // 16.2 s publishes, fastest first, each flow once with its latest values.
  rig.Run(NewPMS_STABBER_CLEAR_ALL());
  control(0, "0A.00.00.02");
  // Rounds up to the next multiple of ten, 105 to 110, so the times lie after those already used
  // and fall on the same places between the 5 second points as 12.5, 13, 14 and 16.2 would.
  const long base = (sec / 10 + 1) * 10;
  rig.Meter(KeyN(1), base + 12, 500000, 100, 100, 1, 1);
  rig.Meter(KeyN(1), base + 13, 0, 100, 100, 1, 1);
  rig.Meter(KeyN(2), base + 13, 0, 5000, 5000, 1, 1);
  rig.Meter(KeyN(1), base + 14, 0, 1, 1, 1, 1);
  rig.Meter(KeyN(3), base + 16, 200000, 10, 0, 1, 0);
  const std::vector<std::string> got = until(warmUp + 1);
  ASSERT_EQ(got.size(), warmUp + 1) << log.text();
  const auto at = [&](long offset) { return std::to_string(base + offset); };
  EXPECT_EQ(got.back(), kTopic + "0A.00.00.02/channel 0," + at(13) + "," + at(13) + "," + KeyN(2) + ",5000,5000|0," +
                            at(12) + "," + at(14) + "," + KeyN(1) + ",201,201|0," + at(16) + "," + at(16) + "," +
                            KeyN(3) + ",10,0|");

  // Unsubscribed, the pattern publishes no more; a second pattern, cleared with all the others, neither.
  control(1, "0A.00.00.02");
  control(0, "p-0050");
  rig.Run(NewPMS_STABBER_CLEAR_ALL());
  // These two updates would set a schedule and then publish if either subscription were still in
  // place.
  rig.Meter(KeyN(1), base + 21, 0, 1, 1, 1, 1);
  rig.Meter(KeyN(1), base + 26, 0, 1, 1, 1, 1);
  // The last subscription shows that the ones before published nothing: frames keep their order.
  control(0, "p-C350");
  rig.Meter(KeyN(4), base + 31, 0, 7, 7, 1, 1);
  rig.Meter(KeyN(4), base + 36, 0, 7, 7, 1, 1);
  const std::vector<std::string> last = until(warmUp + 2);
  // Exactly one frame more than before: a frame from the removed subscriptions would have come
  // first and made the count too high.
  ASSERT_EQ(last.size(), warmUp + 2) << log.text();
  EXPECT_EQ(last.back().rfind(kTopic + "p-C350/channel 0,", 0), 0u) << last.back();

  // The publisher sends through the manager's context, and ending a ZeroMQ context waits for its
  // open sockets, so it is released before the manager stops. The join comes last, because
  // destroying a thread that is still joinable ends the program.
  IFlushable::ReleasePublisher();
  manager.Stop();
  serving.join();
}
