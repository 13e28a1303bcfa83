/*
 * Tags the flow of a datagram by rules over the keys of its other groups and checks the tag
 * records this appends. Marker writes a policy row, MarkDatagram tries the loaded markers on a
 * datagram that holds a flow key, and Tags reads the appended records back as texts. A fixed tag
 * is emitted as written, while an automatic one is built from the keys of the group the rule
 * names. The flow key must be added before marking, since a datagram without one gets no tags.
 */
#include "engine/generators/FlowMarkers.h"

#include <gtest/gtest.h>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

const char* const kFlow = "06A:0A.01.01.07:p-9C40_C0.A8.00.01:p-0050";

std::string Marker(const std::string& name, const std::string& rule, const std::string& tag,
                   const std::string& group = "", const std::string& status = "Active") {
  return "INSERT INTO VELTOR_SESS_TAGGER_POLICIES (TaggerName, TaggerRule, TaggerTag, TaggerGroup, RowStatus) VALUES (" +
         Q(name) + "," + Q(rule) + "," + Q(tag) + "," + Q(group) + "," + Q(status) + ");\n";
}

// Besides collecting the texts, this checks that every record is of the tag type, names the
// datagram's flow and uses slot 2.
std::vector<std::string> Tags(TestDatagram& d) {
  std::vector<std::string> out;
  for (void* r : d.d->Records()) {
    auto* aux = static_cast<PMS_SESSION_GROUP_SET_AUXKEY*>(r);
    EXPECT_EQ(aux->head.msgtype, PM_SESSION_GROUP_SET_AUXKEY);
    EXPECT_STREQ(aux->key, kFlow);
    EXPECT_EQ(aux->slot, 2);
    out.push_back(aux->auxkey);
  }
  return out;
}

TEST(FlowMarkers, FixedAndAutomaticTags) {
  const std::string hosts = kHosts;
  // Long enough to force the cut: 120 letters and two brackets take 122 characters, so only the
  // first 5 of the 11 key characters, 0A.01, fit into 127.
  const std::string longGroup(120, 'G');
  struct Case {
    std::string name, rows;
    std::vector<std::string> hostKeys;
    std::vector<std::string> expected;
  };
  // The rule only decides whether an automatic marker fires; once it does, each key of the block
  // gives a tag, so 0A.01.01.02 is tagged although the rule asks for 0A.01.01.01. An empty rule
  // holds for every flow, which is enough for a fixed tag but gives an automatic one no block to
  // take keys from. In the last case the first match does not end the search, and the disabled row
  // adds nothing.
  const std::vector<Case> cases = {
      {"fixed tag", Marker("m", hosts + "=0A.01.01.01", "Suspicious"), {"0A.01.01.01"}, {"Suspicious"}},
      {"fixed tag, key absent", Marker("m", hosts + "=0A.01.01.01", "Suspicious"), {"0A.01.01.02"}, {}},
      {"automatic tag with a group: every key of the block", Marker("m", hosts + "=0A.01.01.01", "AUTO:x", "Hosts"),
       {"0A.01.01.01", "0A.01.01.02"}, {"[Hosts]0A.01.01.01", "[Hosts]0A.01.01.02"}},
      {"automatic tag without a group", Marker("m", hosts + "=0A.01.01.01", "AUTO:x"), {"0A.01.01.01"},
       {"0A.01.01.01"}},
      {"automatic tag cut to 127 characters", Marker("m", hosts + "=0A.01.01.01", "AUTO:x", longGroup),
       {"0A.01.01.01"}, {("[" + longGroup + "]0A.01.01.01").substr(0, 127)}},
      {"an empty rule names no group to tag from", Marker("m", "", "AUTO:x"), {"0A.01.01.01"}, {}},
      {"an empty rule with a fixed tag tags every flow", Marker("m", "", "ALL"), {}, {"ALL"}},
      {"every marker is tried",
       Marker("a", hosts + "=0A.01.01.01", "One") + Marker("b", hosts + "!0A.09.09.09", "Two") +
           Marker("c", hosts + "=0A.01.01.01", "Off", "", "Disabled"),
       {"0A.01.01.01"}, {"One", "Two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorDb db(c.rows);
    CFlowMarkers markers;
    markers.Init(db.path);
    TestDatagram d(db.path);
    d.Key(kSessions, kFlow, {1, 1});
    for (const std::string& k : c.hostKeys) d.Key(kHosts, k);
    markers.MarkDatagram(*d.d);
    EXPECT_EQ(Tags(d), c.expected);
  }
}

TEST(FlowMarkers, ADatagramWithoutAFlowIsNotTagged) {
  // This marker would tag any flow, so an empty record list can only come from the missing flow
  // key.
  GeneratorDb db(Marker("m", "", "ALL"));
  CFlowMarkers markers;
  markers.Init(db.path);
  TestDatagram d(db.path);
  d.Key(kHosts, "0A.01.01.01");
  markers.MarkDatagram(*d.d);
  EXPECT_TRUE(d.d->Records().empty());
}

TEST(FlowMarkers, LoadingSkipsRulesThatDoNotParse) {
  // The first rule has two operators and is refused; the valid row after it must still load.
  GeneratorDb db(Marker("bad", std::string(kHosts) + "=a=b", "T") + Marker("ok", std::string(kHosts) + "=A", "T"));
  LogCapture log(db.log);
  CFlowMarkers markers;
  markers.Init(db.path);
  EXPECT_EQ(markers.Markers().size(), 1u);
  EXPECT_TRUE(log.Has("Flow marker Error : Invalid rule for target : bad bad rule : "));
  EXPECT_TRUE(log.Has("FlowMarkProc   Init: Created 1 flow markers "));
  // The failed query is logged and thrown on, even with an object that has loaded a set before.
  GeneratorDb broken("DROP TABLE VELTOR_SESS_TAGGER_POLICIES;");
  EXPECT_THROW(markers.Init(broken.path), std::exception);
  EXPECT_TRUE(log.Has("SQL Error configuring FlowMarks (may have to quit) "));
}

}  // namespace
