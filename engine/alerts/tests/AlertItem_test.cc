/*
 * Checks the alert item by itself, without a group or database. Records made by the PMS builders
 * go through the three FromAlertUpdate conversions, and the resulting items are compared by flow
 * key, text form, readable endpoints and the message they send. The IDS record is the fullest
 * case; the BL record brings its flow as one key text, and the threshold record has no flow.
 */
#include "engine/alerts/AlertItem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/KeyTexts.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "idl/flusher.pb.h"

namespace {

// Lets unique_ptr return a record through FreePMS, the counterpart of the NewPMS builders.
struct PMSFree {
  void operator()(PMS_BASE* r) const { FreePMS(r); }
};
using Rec = std::unique_ptr<PMS_BASE, PMSFree>;

const GUID kGroup = MiscUtils::ParseGUIDString("{9AFD8C08-07EB-47E0-BF05-28B4A7AE8DC9}");

// Sets no details text, which is why the text form of these items ends in an empty field after the
// priority.
Rec Ids(uint32_t proto, const char* sa, const char* sp, const char* da, const char* dp) {
  PMS_ALERT_UPDATE* r = NewPMS_ALERT_UPDATE();
  r->group = kGroup;
  r->alert_time = CVeltTime(1700000000, 250000);
  strcpy(r->src_addr, sa);
  strcpy(r->src_port, sp);
  strcpy(r->dst_addr, da);
  strcpy(r->dst_port, dp);
  r->ip_proto = proto;
  strcpy(r->sig_id, "sid-2001");
  strcpy(r->classification, "cid-3");
  strcpy(r->sig_label, "ET label");
  r->priority = 2;
  r->sig_gen = 1;
  r->sig_rev = 1;
  r->event_id = 77;
  return Rec(&r->head);
}

// The flow key must not depend on the direction of the alert: the first two cases swap the sides
// and give the same key, led by port C350 (50000) over 0050 (80). The key starts with the protocol
// in hexadecimal, so 17 becomes 11A.
TEST(AlertItem, AnIdsItemNamesItsFlowByTheSessionKeyRuleAndKeepsItsEndpointsAsGiven) {
  struct Case {
    uint32_t proto;
    const char *sa, *sp, *da, *dp;
    const char* key;
  } cases[] = {
      // The greater port first, whichever side raised the alert.
      {6, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-C350", "06A:0A.00.00.02:p-C350_0A.00.00.01:p-0050"},
      {6, "0A.00.00.02", "p-C350", "0A.00.00.01", "p-0050", "06A:0A.00.00.02:p-C350_0A.00.00.01:p-0050"},
      // Without ports (ICMP) the lower address first, ports p-0000.
      {1, "0A.00.00.09", "", "0A.00.00.03", "", "01A:0A.00.00.03:p-0000_0A.00.00.09:p-0000"},
      // Equal ports: the lower address first.
      {17, "C0.A8.00.05", "p-0035", "0A.00.00.01", "p-0035", "11A:0A.00.00.01:p-0035_C0.A8.00.05:p-0035"},
  };
  for (const Case& c : cases) {
    const Rec rec = Ids(c.proto, c.sa, c.sp, c.da, c.dp);
    const auto item = CXAlertItem::FromAlertUpdate(reinterpret_cast<const PMS_ALERT_UPDATE*>(rec.get()));
    char key[128];
    EXPECT_STREQ(item->flowKey.KeyText(key, sizeof key), c.key);
    // Ordering applies to the key alone. In the first case the key starts with 0A.00.00.02, while
    // the item's source stays 0A.00.00.01.
    EXPECT_EQ(item->sourceIP, c.sa);
    EXPECT_EQ(item->sourcePort, c.sp);
    EXPECT_EQ(item->destIP, c.da);
    EXPECT_EQ(item->destPort, c.dp);
    EXPECT_TRUE(item->HasFlow());
  }
}

TEST(AlertItem, TextFormsAndReadableEndpointsOfTheThreeKinds) {
  const Rec ids = Ids(6, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-C350");
  const auto i = CXAlertItem::FromAlertUpdate(reinterpret_cast<const PMS_ALERT_UPDATE*>(ids.get()));
  // The text form keeps the hexadecimal key texts; the accessors checked next turn them into
  // dotted addresses and decimal ports.
  EXPECT_EQ(i->ToText(), "1700000000,250000,0A.00.00.01,p-0050,0A.00.00.02,p-C350,sid-2001,cid-3,2,");
  EXPECT_EQ(i->SourceIP(), "10.0.0.1");
  EXPECT_EQ(i->SourcePort(), "80");
  EXPECT_EQ(i->DestinationPort(), "50000");
  EXPECT_EQ(i->extraMessage, "ET label");

  const timeval t{1700000100, 5};
  const Rec bl(NewPMS_ALERT_UPDATE_BL(&t, &kGroup, 3, "00A:00.00.00.00:p-0000_00.00.00.00:p-0000", "drops", "lost"));
  const auto b = CXAlertItem::FromAlertUpdateBL(reinterpret_cast<const PMS_ALERT_UPDATE_BL*>(bl.get()));
  EXPECT_TRUE(b->HasFlow());
  EXPECT_EQ(b->ToText(), "1700000100,5,00.00.00.00,p-0000,00.00.00.00,p-0000,drops,,3,lost");

  const Rec tca(NewPMS_AL_TCA(&t, &kGroup, 1, 4, "DISK-SPACE-CRITICAL-AND-MORE", "full"));
  const auto a = CXAlertItem::FromAlertUpdateTCA(reinterpret_cast<const PMS_ALERT_UPDATE_TCA*>(tca.get()));
  EXPECT_FALSE(a->HasFlow());
  EXPECT_EQ(a->sigid, "1");
  // The classification holds at most 15 characters, so the longer status is cut to
  // DISK-SPACE-CRIT.
  EXPECT_EQ(a->classification.size(), 15u);
  EXPECT_EQ(a->ToText(), "1700000100,5,,,,,1,DISK-SPACE-CRIT,4,full");
  // Without a flow there is no address to convert, and the accessors give an empty text.
  EXPECT_EQ(a->SourceIP(), "");
  EXPECT_EQ(a->DestinationIP(), "");
}

TEST(AlertItem, TheFlushMessageSetsTheItemsFieldsAndNoOthers) {
  veltor::test::FlushSink sink;
  FLUSHER::Message msg;
  const Rec ids = Ids(6, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-C350");
  CXAlertItem::FromAlertUpdate(reinterpret_cast<const PMS_ALERT_UPDATE*>(ids.get()))->SendAlertFlush(sink.socket(), msg);
  const auto got = sink.Collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command(), FLUSHER::Message::ALERT_FLUSH);
  ASSERT_TRUE(got[0].has_alert_flush());
  const FLUSHER::AlertFlush& a = got[0].alert_flush();
  EXPECT_EQ(a.timestamp(), 1700000000);
  EXPECT_EQ(a.source_ip(), "0A.00.00.01");
  EXPECT_EQ(a.dest_port(), "p-C350");
  EXPECT_EQ(a.sig_id(), "sid-2001");
  // Protocol, revision, generator and event id travel inside this text; the message's own fields
  // for them stay unset, as the last loop checks.
  EXPECT_EQ(a.dispatch_message_1(), "snort params : ,protocol=6,sigrevision=1,generator=1,eventid=77");
  EXPECT_EQ(a.classification(), "cid-3");
  EXPECT_EQ(a.priority(), 2);
  EXPECT_EQ(a.dispatch_message_2(), "ET label");
  // The flag is sent explicitly although nothing in the record sets it.
  EXPECT_TRUE(a.has_acknowledge_flag());
  for (bool unset : {a.has_protocol(), a.has_generator(), a.has_sig_revision(), a.has_event_id(), a.has_extra_number()})
    EXPECT_FALSE(unset);
}

}  // namespace
