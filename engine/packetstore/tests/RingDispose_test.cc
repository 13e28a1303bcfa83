/*
 * Checks how a CQFilterRingMark turns ring configuration into storage decisions and flag bits.
 * RingContext supplies the configuration path, and the mark reads it while being constructed, so a
 * log capture has to exist before that point. One test looks at the resulting store switch,
 * default mode and log message; the others pass Keyed datagrams to Mark and compare the mode bits
 * left on them. Rules match on the keys a datagram carries under the group kG.
 */
#include "engine/packetstore/RingDispose.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/tests/support/RingFixtures.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/messaging/ScalableMemory.h"

namespace {

using veltor::packetpipe::CQFilterRingMark;
using veltor::ring_test::Keys;
using veltor::ring_test::RingContext;

const char* const kG = "{11111111-2222-3333-4444-555555555555}";

std::string Rule(const std::string& mode, const std::string& text) {
  // The text goes in unescaped, so it must not contain XML markup characters.
  return "<Rule mode=\"" + mode + "\">" + text + "</Rule>";
}

// A frame datagram (no bytes) whose group kG carries the given keys.
struct Keyed {
  // Declared ahead of the datagram that receives its address; as a member it is destroyed only
  // after the destructor body has ended the datagram.
  CActiveGuidTable table;
  void* block = veltor::ScalableMalloc(CXDatagram::kBlockSize);
  CXDatagram* d;
  explicit Keyed(const std::vector<std::string>& keys, uint32_t flags = 0) {
    table.Rebuild({MiscUtils::ParseGUIDString(kG)});
    pcap_pkthdr h{};
    // Placement new into the scalable block: a plain delete would not match this allocation, hence
    // the explicit destructor call and separate free below.
    d = new (block) CXDatagram(12, 0, 0, h, nullptr, &table);
    // Checked here because a key that failed to register would otherwise look like a rule that did
    // not match.
    for (const std::string& k : keys)
      EXPECT_TRUE(d->Meters().Accumulate(MiscUtils::ParseGUIDString(kG), KLenHash(k), k.c_str(), 0, 1));
    if (flags) d->SetFlags(static_cast<int>(flags));
  }
  ~Keyed() {
    d->~CXDatagram();
    veltor::ScalableFree(block);
  }
};

// The mode bits and the explicit bit.
constexpr uint32_t kModeMask = 0x47F;

TEST(RingDispose, ConfigurationTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> ring;
    std::string extra;
    std::string inRing;
    bool storeOn;
    // A default of 0x1 alone does not turn storing off: with NoOp and a headers rule the store
    // stays on, since a matching packet can still be kept. With ignore and no rules it is off.
    uint32_t defaultMode;
    // Null means the case makes no claim about the log.
    const char* logLine;
  };
  const std::string chain = "<RuleChain>" + Rule("headers", std::string(kG) + "=A") + "</RuleChain>";
  const std::string tap = "<App><VeltorMode>NETFLOW_TAP</VeltorMode></App>";
  const std::vector<Case> cases = {
      {"FALSE folds", {{"Enabled", "FALSE"}}, "", "", false, 0x1,
       "Ring file is disabled by user, all packets will be discarded after analysis"},
      {"no is not false", {{"Enabled", "no"}}, "", "", true, 0x2, nullptr},
      {"0 is not false", {{"Enabled", "0"}}, "", "", true, 0x2, nullptr},
      {"NETFLOW_TAP", {}, tap, "", false, 0x1,
       "Ring file is disabled in NETFLOW_TAP mode, all packets will be discarded after analysis"},
      {"NETFLOW_TAP with the trail", {{"EnableDDosNetflowTapTrail", "true"}}, tap, "", true, 0x2,
       "Feature: EnableDDosNetflowTapTrail.  Ring file now ENABLE in NETFLOW_TAP mode "},
      {"netflow_tap in lower case", {}, "<App><VeltorMode>netflow_tap</VeltorMode></App>", "", true, 0x2, nullptr},
      {"NoOp folds", {{"DefaultMode", "NoOp"}}, "", chain, true, 0x1, "Ring: Activated rule chain for mode headers"},
      {"missing default mode, rules or not", {{"DefaultMode", "(absent)"}}, "", chain, false, 0x1,
       "Ring: Unknown Ring DefaultMode  expecting (FULL,HEADERS,NOOP,FLOWCAP10M,FLOWCAP1M,FLOWCAP100K,FLOWCAP10K) "},
      {"FlowCap10K", {{"DefaultMode", "FlowCap10K"}}, "", "", true, 0x20,
       "Ring: No rules in rule chain. All packets will be treated with the default mode"},
      {"ignore without rules keeps nothing", {{"DefaultMode", "ignore"}}, "", "", false, 0x1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new log directory per case, so a message from an earlier case cannot satisfy this one.
    veltor::test::TempDir logs;
    veltor::test::LogCapture log(logs / "log");
    RingContext ctx(c.ring, "p", c.extra, c.inRing);
    CQFilterRingMark chain(ctx.configPath());
    EXPECT_EQ(chain.StoreOn(), c.storeOn);
    EXPECT_EQ(chain.DefaultMode(), c.defaultMode);
    if (c.logLine) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.text();
    }
  }
}

TEST(RingDispose, RulesAndDatagrams) {
  const std::string g = kG;
  // The order is deliberate: flowcap1m stands before flowcap10m for the same key M, yet 0x40 is
  // expected, so precedence does not follow document order. The malformed entries sit beside good
  // ones to show that they do not disable them.
  const std::string chain =
      "<RuleChain>" + Rule("headers", g + "=OLD") + Rule("ignore", g + "=I,H") + Rule("HEADERS", " " + g + "\t= H , X ") +
      Rule("flowcap1m", g + "=M") + Rule("flowcap10m", g + "=M") + Rule("noop", g + "=N") + Rule("full", "{not-a-guid}=x") +
      Rule("flowcap10k", "short") + "</RuleChain>";
  // With full as the default, 0x2 in a result means that no rule matched, because the only full
  // rule has an invalid GUID.
  RingContext ctx(Keys{{"DefaultMode", "full"}}, "p", "", chain);
  veltor::test::TempDir logs;
  veltor::test::LogCapture log(logs / "log");
  CQFilterRingMark rules(ctx.configPath());
  EXPECT_TRUE(rules.RulesActive());
  EXPECT_TRUE(log.Has("Ring: Unknown rulechain (expecting full,flowcap1m,100k,10k,headers,ignore) noop"));
  EXPECT_TRUE(log.Has("Ring: Error processing rule chain expression "));
  EXPECT_TRUE(log.Has("Ring: Activated rule chain for mode headers"));

  struct Case {
    std::vector<std::string> keys;
    uint32_t flags;  // set before marking
    uint32_t want;   // the flags word after
  };
  const uint32_t base = 0x0;
  const std::vector<Case> cases = {
      {{"H"}, base, 0x4},             // ignore and headers both match: headers wins
      {{"X"}, base, 0x4},             // white space removed
      {{"OLD"}, base, 0x2},           // the second headers rule replaced the first
      {{"M"}, base, 0x40},            // flowcap10m before flowcap1m
      {{"I"}, base, 0x1},
      {{"N"}, base, 0x2},             // the noop rule was refused: default
      {{}, 0x1, 0x2},                 // ignore bit cleared, default ORed
      {{"H"}, 0x402 | 0x1, 0x403},    // explicit: left exactly as it is
      {{"H"}, 0x20, 0x24},            // other bits stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "(none)" : c.keys[0]);
    Keyed k(c.keys, c.flags);
    // As the stage's slab loop calls it.
    if (!(k.d->Flags() & 0x400)) rules.Mark(*k.d);
    EXPECT_EQ(k.d->Flags() & kModeMask, c.want);
  }
}

// Modes and rule texts are paired by position, not by element. Two texts and one mode attribute
// give "full" to key A, while B gets no rule and falls back to the default.
TEST(RingDispose, MissingModeAttributeShiftsThePairing) {
  const std::string g = kG;
  // The ignore default makes the fallback visible: an unmatched datagram shows 0x1, one marked
  // full shows 0x2.
  RingContext ctx(Keys{{"DefaultMode", "ignore"}}, "p", "",
                  "<RuleChain><Rule>" + g + "=A</Rule>" + Rule("full", g + "=B") + "</RuleChain>");
  CQFilterRingMark rules(ctx.configPath());
  Keyed a({"A"}), b({"B"});
  rules.Mark(*a.d);
  rules.Mark(*b.d);
  EXPECT_EQ(a.d->Flags() & 0x7F, 0x2u);  // "full" paired with the first text
  EXPECT_EQ(b.d->Flags() & 0x7F, 0x1u);
}

}  // namespace
