// The alert pipe's stages on their own and together, on real unix datagram sockets in a scratch directory
// and real configuration databases.

#include "engine/capture/AlertPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using namespace veltor::alertpipe;
using veltor::test::CommandOutput;

// Records come from NewRawAlert, so they go back through FreeRawAlert and not through delete. A
// test that calls release() hands that duty to whoever takes the pointer.
struct RawFree {
  void operator()(SnortAlertRecord* r) const { FreeRawAlert(r); }
};
using RawPtr = std::unique_ptr<SnortAlertRecord, RawFree>;

// A Snort record of an IPv4 packet at network offset 14.
RawPtr MakeRaw(uint8_t proto, const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
               uint32_t sid = 2001, uint32_t cid = 3, uint32_t prio = 2, const std::string& message = "ET TEST") {
  RawPtr r(NewRawAlert());
  // Clearing the whole record first makes every field not set below read as zero, and it also ends
  // any message shorter than its field. A message that fills the field gets no terminator.
  memset(r.get(), 0, sizeof *r);
  memcpy(r->message, message.data(), std::min(message.size(), sizeof r->message));
  r->nethdr = 14;
  uint8_t* ip = r->pkt + 14;
  // 0x45 is IP version 4 with a header of five words, 20 bytes, which is why the ports are written
  // at ip + 20. Changing the header length means moving the ports too.
  ip[0] = 0x45;
  ip[9] = proto;
  memcpy(ip + 12, src, 4);
  memcpy(ip + 16, dst, 4);
  // Ports are stored high byte first, as on the wire: 1234 is 0x04D2 and becomes the bytes 04 D2,
  // which the expected texts show as "p-04D2".
  ip[20] = sport >> 8, ip[21] = sport & 0xFF, ip[22] = dport >> 8, ip[23] = dport & 0xFF;
  r->sigGenerator = 1, r->sigId = sid, r->sigRev = 7, r->classification = cid, r->priority = prio;
  r->eventId = 42, r->refSec = 1700000000, r->refUsec = 5;
  return r;
}

// kA is the lower address, so it stands first in the expected flow keys. Swapping the two would
// change the keys but not which address is the source.
const uint8_t kA[4] = {10, 0, 0, 1}, kB[4] = {10, 0, 0, 2};

std::string Guid(const IID& iid) { return GUIDToString(iid); }

// One line per record: type, group, key, meter or label, so that whole sequences compare at once.
std::string Describe(const PMS_BASE* rec) {
  switch (rec->msgtype) {
    case PM_ALERT_UPDATE: {
      const auto* a = PMSCast<PMS_ALERT_UPDATE>(rec);
      return std::string("ALERT ") + a->sig_id;
    }
    case PM_COUNTER_GROUP_UPDATE_STAT: {
      const auto* c = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
      // GUIDToString puts the text in braces, so substr(1, 8) skips the brace and keeps the first
      // eight hex digits, enough to tell the groups in these tests apart.
      return "CGU " + Guid(rec->guid).substr(1, 8) + " " + c->key + " m" + std::to_string(c->meter) + " v" +
             std::to_string(c->value);
    }
    case PM_COUNTER_GROUP_UPDATE_KEY: {
      const auto* k = PMSCast<PMS_COUNTER_GROUP_UPDATE_KEY>(rec);
      return "LABEL " + Guid(rec->guid).substr(1, 8) + " " + k->key + " " + k->label;
    }
    case PM_SESSION_GROUP_SET_AUXKEY: {
      const auto* t = PMSCast<PMS_SESSION_GROUP_SET_AUXKEY>(rec);
      return "TAG " + Guid(rec->guid).substr(1, 8) + " " + t->key + " " + std::to_string(t->slot) + " " + t->auxkey;
    }
    case PM_PIPE_SHUTDOWN: return std::string("END ") + PMSCast<PMS_PIPE_SHUTDOWN>(rec)->reason;
    // An unexpected record type still gives a line of text, so a wrong sequence shows up as a
    // readable mismatch and not as a crash.
    default: return "type " + std::to_string(rec->msgtype);
  }
}

// Takes the records over: after the call they are freed and the caller's vector is empty. Pointers
// read out of the vector earlier must not be used any more.
std::vector<std::string> DescribeAll(std::vector<PMS_BASE*>& recs) {
  std::vector<std::string> out;
  for (PMS_BASE* r : recs) out.push_back(Describe(r));
  for (PMS_BASE* r : recs) FreePMS(r);
  recs.clear();
  return out;
}

// try_pop does not wait, so this returns what is queued at that moment and leaves the queue empty.
// It fits here because the stages put their records before their call returns.
std::vector<std::string> Drain(CPMSQueue& q) {
  std::vector<PMS_BASE*> recs;
  PMS_BASE* r = nullptr;
  while (q.try_pop(r)) recs.push_back(r);
  return DescribeAll(recs);
}

std::vector<std::string> SideRecords(const std::string& srcIP, const std::string& sport, const std::string& dstIP,
                                     const std::string& dport, const std::string& flowKey) {
  // The signature, class, priority and label texts match the defaults of MakeRaw (2001, 3, 2, "ET
  // TEST"), so a caller that changes those cannot compare with this list. An empty port text still
  // expects its two port counters, with a blank key.
  return {"CGU 4CD742B1 " + srcIP + " m5 v1", "CGU 4CD742B1 " + dstIP + " m12 v1", "CGU C51B48D4 " + sport + " m1 v1",
          "CGU C51B48D4 " + dport + " m1 v1", "CGU A0FA9464 sid-2001 m0 v1", "CGU 20BC4345 cid-3 m0 v1",
          "LABEL A0FA9464 sid-2001 ET TEST", "CGU 9EFAFDD0 sn-2 m0 v1", "TAG 99A78737 " + flowKey + " 2 IDS"};
}

TEST(AlertUpdate, BuildsTheAlertAndItsSideRecordsInOrder) {
  struct Case {
    uint8_t proto;
    uint16_t sport, dport;
    const char *srcPort, *dstPort, *flowKey;
  } cases[] = {
      {6, 1234, 80, "p-04D2", "p-0050", "06A:0A.00.00.01:p-04D2_0A.00.00.02:p-0050"},
      {17, 53, 53, "p-0035", "p-0035", "11A:0A.00.00.01:p-0035_0A.00.00.02:p-0035"},
      // No ports: the session key's "p-0000", the lower address first.
      {1, 0, 0, "", "", "01A:0A.00.00.01:p-0000_0A.00.00.02:p-0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flowKey);
    CAlertToken token;
    // The token holds plain pointers, so release() gives the record away. The stage is expected to
    // empty the inputs as it turns them into outputs.
    token.inputs.push_back(MakeRaw(c.proto, kA, c.sport, kB, c.dport).release());
    // The path names no file, and the stage must still turn socket alerts into records.
    CFilterGAU gau("/nonexistent.xml");
    ASSERT_EQ(gau(&token), &token);
    EXPECT_TRUE(token.inputs.empty());
    // One alert plus the nine side records of SideRecords.
    ASSERT_EQ(token.outputs.size(), 10u);
    const auto* a = PMSCast<PMS_ALERT_UPDATE>(token.outputs[0]);
    EXPECT_EQ(Guid(a->head.guid), "{9AFD8C08-07EB-47E0-BF05-28B4A7AE8DC9}");
    EXPECT_EQ(Guid(a->group), Guid(a->head.guid));
    EXPECT_EQ(a->head.tv.tv_sec, 1700000000);
    EXPECT_EQ(a->alert_time.tv_usec, 5);
    EXPECT_STREQ(a->src_addr, "0A.00.00.01");
    EXPECT_STREQ(a->dst_addr, "0A.00.00.02");
    EXPECT_STREQ(a->src_port, c.srcPort);
    EXPECT_STREQ(a->dst_port, c.dstPort);
    EXPECT_EQ(a->ip_proto, c.proto);
    EXPECT_STREQ(a->sig_id, "sid-2001");
    EXPECT_STREQ(a->classification, "cid-3");
    EXPECT_EQ(a->priority, 2);
    EXPECT_EQ(a->sig_rev, 7u);
    EXPECT_EQ(a->event_id, 42u);
    // A hash of zero sends the alert to queue 0 whatever the number of queues, as the mask in the
    // output test shows.
    EXPECT_EQ(a->head.keyhash, 0);
    std::vector<std::string> expected{"ALERT sid-2001"};
    for (const std::string& s : SideRecords("0A.00.00.01", c.srcPort, "0A.00.00.02", c.dstPort, c.flowKey))
      expected.push_back(s);
    // The comparison comes last because DescribeAll frees the outputs, and the pointer a refers to
    // the first of them.
    EXPECT_EQ(DescribeAll(token.outputs), expected);
  }
}

TEST(AlertUpdate, CutsTheMessageTo254Characters) {
  // The lengths lie on both sides of the limit: 253 and 254 come through whole, while 255 and 256
  // are both cut to 254.
  for (size_t len : {253u, 254u, 255u, 256u}) {
    CAlertToken token;
    token.inputs.push_back(MakeRaw(6, kA, 1, kB, 2, 1, 1, 1, std::string(len, 'm')).release());
    CFilterGAU gau("/nonexistent.xml");
    gau(&token);
    EXPECT_EQ(strlen(PMSCast<PMS_ALERT_UPDATE>(token.outputs[0])->sig_label), std::min<size_t>(len, 254)) << len;
    // Called only to free the records; the texts are dropped.
    DescribeAll(token.outputs);
  }
}

// A filter that hands `left` records (all of them when negative) of its own, with MITRE texts.
class TestFilter : public IAlertInputFilter {
 public:
  explicit TestFilter(int left) : m_left(left) {}
  PMS_ALERT_UPDATE* StepAlert() override {
    // Null tells the stage that the filter is dry. A negative m_left is never counted down and so
    // never reaches zero, which makes the filter endless.
    if (m_left == 0) return nullptr;
    if (m_left > 0) --m_left;
    // Counts the records handed out, not the polls: a poll that finds the filter dry returns
    // before this line.
    ++calls;
    PMS_ALERT_UPDATE* rec = NewPMS_ALERT_UPDATE();
    // These texts equal what the stage derives from the default raw alert on ports 1234 and 80, so
    // SideRecords describes both kinds of alert.
    strcpy(rec->sig_id, "sid-2001");
    strcpy(rec->classification, "cid-3");
    strcpy(rec->sig_label, "ET TEST");
    strcpy(rec->src_addr, "0A.00.00.01");
    strcpy(rec->dst_addr, "0A.00.00.02");
    strcpy(rec->src_port, "p-04D2");
    strcpy(rec->dst_port, "p-0050");
    // The two MITRE texts add one counter each, so an alert from this filter yields 12 records
    // where a socket alert yields 10.
    strcpy(rec->mitre_tactic, "TA0001");
    strcpy(rec->mitre_subtechnique, "T1190.001");
    rec->ip_proto = 6;
    rec->priority = 2;
    return rec;
  }
  int calls = 0;

 private:
  int m_left;
};

// The stage owns the filters; these are borrowed pointers that let the test read the call counts,
// and they are valid only while that stage lives.
TestFilter* g_filters[2];
std::vector<std::unique_ptr<IAlertInputFilter>> TwoFilters(const std::string&) {
  std::vector<std::unique_ptr<IAlertInputFilter>> v;
  v.push_back(std::make_unique<TestFilter>(2));
  v.push_back(std::make_unique<TestFilter>(-1));
  g_filters[0] = static_cast<TestFilter*>(v[0].get());
  g_filters[1] = static_cast<TestFilter*>(v[1].get());
  return v;
}

// A filter's record comes after its side records (with the MITRE counters), a socket alert's before them;
// a filter that never runs dry is polled a bounded number of passes per token, and again on the next one.
TEST(AlertUpdate, FilterRecordsFollowTheirSideRecordsAndPassesAreBounded) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  CFilterGAU gau("/nonexistent.xml", TwoFilters);
  CAlertToken token;
  token.inputs.push_back(MakeRaw(6, kA, 1234, kB, 80).release());
  gau(&token);
  EXPECT_EQ(g_filters[0]->calls, 2);
  // One record per pass is taken from each filter that still has some, so the endless filter's
  // count equals the number of passes.
  EXPECT_EQ(g_filters[1]->calls, CFilterGAU::kMaxFilterPasses);
  const std::string key = "06A:0A.00.00.01:p-04D2_0A.00.00.02:p-0050";
  std::vector<std::string> side = SideRecords("0A.00.00.01", "p-04D2", "0A.00.00.02", "p-0050", key);
  // Index 7 lies just after the label and before the "sn-2" counter. The second insert uses index
  // 8 because the first has already shifted the rest.
  side.insert(side.begin() + 7, "CGU 70703134 TA0001 m0 v1");
  side.insert(side.begin() + 8, "CGU A2B72E5D T1190.001 m0 v1");
  const std::vector<std::string> out = DescribeAll(token.outputs);
  ASSERT_EQ(out.size(), 10u + (2 + CFilterGAU::kMaxFilterPasses) * 12u);
  EXPECT_EQ(out[0], "ALERT sid-2001");
  // Positions 0 to 9 belong to the socket alert. The first filter alert's eleven side records fill
  // 10 to 20, and the alert itself follows at 21.
  EXPECT_EQ(std::vector<std::string>(out.begin() + 10, out.begin() + 21), side);
  EXPECT_EQ(out[21], "ALERT sid-2001");
  EXPECT_TRUE(log.Has("Input Filter Alert Lua script size = 2"));
  EXPECT_TRUE(log.Has("the rest waits for the next token"));
  // By now the first filter has given its two records, so a token without inputs carries only what
  // the endless one adds.
  CAlertToken empty;
  gau(&empty);
  EXPECT_EQ(DescribeAll(empty.outputs).size(), CFilterGAU::kMaxFilterPasses * 12u);
}

// ---- Flow markers ---------------------------------------------------------------------------------------

class AlertFlowMarkers : public ::testing::Test {
 protected:
  std::string Db(const std::string& rows) {
    const std::string db = dir / "config.sqdb";
    // The old file must go first, or CREATE TABLE would fail on the table left by an earlier call
    // in the same test.
    std::remove(db.c_str());
    // The SQL stands in a double-quoted shell argument, so rows may hold single quotes but no
    // double quotes.
    CommandOutput("sqlite3 '" + db + "' \"CREATE TABLE VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY, "
                  "TaggerName VARCHAR, TaggerRule VARCHAR, TaggerTag VARCHAR, CheckContent VARCHAR, RowStatus "
                  "VARCHAR); " + rows + "\"");
    return db;
  }
  // The tags the markers give an alert of signature `sid`, priority `prio`.
  std::vector<std::string> Tags(CFilterAFM& afm, uint32_t sid, uint32_t prio) {
    CAlertToken token;
    token.inputs.push_back(MakeRaw(6, kA, 1234, kB, 80, sid, 3, prio).release());
    CFilterGAU gau("/nonexistent.xml");
    gau(&token);
    afm(&token);
    std::vector<std::string> all = DescribeAll(token.outputs), tags;
    // The first ten records are the alert and its side records; whatever follows came from the
    // markers. The tag is the text after the last space, so tags used here must not contain
    // spaces.
    for (size_t i = 10; i < all.size(); ++i) tags.push_back(all[i].substr(all[i].rfind(' ') + 1));
    EXPECT_EQ(all.size() - 10, tags.size());
    return tags;
  }
  veltor::test::TempDir dir;
};

TEST_F(AlertFlowMarkers, TagByListItemNegationAndAutomaticKey) {
  veltor::test::LogCapture log(dir / "log");
  const std::string sig = "{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}";
  // Markers test the keys of the alert's own counters: the group in sig is the one that counts
  // "sid-" keys. The rule of m3 names an item "x" that no key equals, yet its AUTO tag yields the
  // priority key itself. The rule of m5 looks for a signature in the address group and so never
  // matches.
  CFilterAFM afm(Db("INSERT INTO VELTOR_SESS_TAGGER_POLICIES (TaggerName, TaggerRule, TaggerTag, RowStatus) VALUES "
                    "('m1', '" + sig + "=sid-12,sid-7', 'listed', 'Active'), "
                    "('m2', '" + sig + "!sid-5', 'notfive', 'Active'), "
                    "('m3', '{9EFAFDD0-6CBB-4C04-8B13-2C8E0A9D3F85}=x', 'AUTO:prio', 'Active'), "
                    "('m4', '{20BC4345-37F0-44D0-ABFF-3BED97363CB1}=cid-3', 'class', 'Inactive'), "
                    "('m5', '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}=sid-1', 'never', 'Active'), "
                    "('bad1', '" + sig + "=a=b', 't', 'Active'), "
                    "('bad2', '{nonsense}=sid-1', 't', 'Active');"));
  // The inactive m4 and the two malformed rules are left out; m1, m2, m3 and m5 remain. One bad
  // rule does not stop the others from loading.
  EXPECT_EQ(afm.Markers().size(), 4u);
  EXPECT_TRUE(log.Has("Flow marker Error : Invalid rule for target : bad1 bad rule : " + sig +
                      "=a=b will ignore this rule : Malformed DPI constraint string : Expect {guid}=k1,k2,k3 or "
                      "{guid}!k1,k2"));
  EXPECT_TRUE(log.Has("bad rule : {nonsense}=sid-1 will ignore this rule : Incorrect GUID format. Expect {}"));
  EXPECT_TRUE(log.Has("Created 4 flow markers "));
  // sid-1 is not an item of "sid-12,sid-7", though it is a part of its text.
  EXPECT_EQ(Tags(afm, 1, 1), (std::vector<std::string>{"notfive", "sn-1"}));
  // Signature 7 is in the list of m1 and is not the one m2 excludes, so both tag it, followed by
  // the automatic key of priority 2. Tags come in table order.
  EXPECT_EQ(Tags(afm, 7, 2), (std::vector<std::string>{"listed", "notfive", "sn-2"}));
  // Signature 5 is missing from the list and is the very item m2 negates, which leaves only the
  // automatic tag.
  EXPECT_EQ(Tags(afm, 5, 4), (std::vector<std::string>{"sn-4"}));
  CAlertToken token;
  token.inputs.push_back(MakeRaw(6, kA, 1234, kB, 80, 7).release());
  CFilterGAU("/nonexistent.xml")(&token);
  afm(&token);
  EXPECT_EQ(Describe(token.outputs[10]), "TAG 99A78737 06A:0A.00.00.01:p-04D2_0A.00.00.02:p-0050 2 listed");
  DescribeAll(token.outputs);
}

TEST_F(AlertFlowMarkers, AnSqlErrorEndsTheSetUp) {
  veltor::test::LogCapture log(dir / "log");
  // The error is logged and then thrown on, so no stage comes into being with its markers half
  // loaded.
  EXPECT_THROW(CFilterAFM("Invalid.ERROR"), std::exception);
  EXPECT_TRUE(log.Has("SQL Error configuring FlowMarks (may have to quit) "));
  // A table without rows is no error: the stage is built and has nothing to tag.
  CFilterAFM none(Db(""));
  EXPECT_TRUE(none.Markers().empty());
  EXPECT_TRUE(log.Has("Created 0 flow markers "));
}

// ---- Output -----------------------------------------------------------------------------------------

// Alerts and labels go to queue 0, the rest by key hash; the end of input puts one "End of pipeline" on
// every queue after its records; a full queue's drops are counted and logged.
TEST(AlertOutput, RoutesByKeyHashEndsEveryQueueOnceAndCountsDrops) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  for (int n : {1, 2, 4}) {
    SCOPED_TRACE(n);
    std::vector<CPMSQueue> queues(n);
    {
      CFilterMsgOutput out(n, queues.data(), true);
      CAlertToken token;
      token.inputs.push_back(MakeRaw(6, kA, 1234, kB, 80).release());
      CFilterGAU("/nonexistent.xml")(&token);
      std::vector<uint16_t> hashes;
      // The hashes are noted before the output stage runs, since afterwards the records belong to
      // the queues and the token's list is empty.
      for (PMS_BASE* r : token.outputs) hashes.push_back(r->keyhash);
      token.endOfInput = true;
      out(&token);
      EXPECT_TRUE(token.outputs.empty());
      // The closing records are not counted: ten went in and ten are reported, however many queues
      // were ended.
      EXPECT_EQ(out.Records(), 10);
      size_t total = 0;
      for (int q = 0; q < n; ++q) {
        const std::vector<std::string> got = Drain(queues[q]);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "END End of pipeline");
        EXPECT_EQ(std::count(got.begin(), got.end(), "END End of pipeline"), 1);
        total += got.size() - 1;
        if (q == 0) {
          EXPECT_EQ(got.front(), "ALERT sid-2001");
        }
        size_t expected = 0;
        // The mask picks a queue only because n is a power of two: with n = 4, hash 5 gives 5 & 3
        // = 1, queue 1. With n = 1 the mask is 0 and everything goes to queue 0.
        for (uint16_t h : hashes) expected += (h & (n - 1)) == q;
        EXPECT_EQ(got.size() - 1, expected);
      }
      EXPECT_EQ(total, 10u);
    }
  }
  CPMSQueue small[2];
  // Queue 0 holds one record and nobody reads it until the end, so everything after the first is
  // dropped. Queue 1 keeps its default capacity.
  small[0].set_capacity(1);
  CFilterMsgOutput out(2, small, false);
  for (int i = 0; i < 3; ++i) {
    CAlertToken token;
    token.inputs.push_back(MakeRaw(6, kA, 1234, kB, 80).release());
    CFilterGAU("/nonexistent.xml")(&token);
    token.endOfInput = true;  // without shutdown records: another producer ends the back ends
    out(&token);
  }
  EXPECT_EQ(out.Drops(1), 0);
  // Three alerts compete for one place, so at least two are lost. The bound is not exact because
  // labels and counters that hash to queue 0 are lost as well.
  EXPECT_GE(out.Drops(0), 2);
  // Dropped records count too: three tokens of ten.
  EXPECT_EQ(out.Records(), 30);
  EXPECT_EQ(Drain(small[0]).size(), 1u);
  const std::vector<std::string> second = Drain(small[1]);
  EXPECT_EQ(std::count(second.begin(), second.end(), "END End of pipeline"), 0);
  EXPECT_TRUE(log.Has("FilterMsg [ALERTPIPE] : queue 0 full, 1 records dropped"));
}

}  // namespace
