// The VRP wire as an outside client sees it: the same schema text compiled by protoc for Debian's
// python3-protobuf must agree with the generated C++ classes on every type, every required field, every
// default and every value, in both directions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/PythonSchemas.h"
#include "idl/tests/support/VrpCatalog.h"
#include "idl/tests/support/WireFields.h"
#include "idl/vrp.pb.h"

namespace veltor::test {
namespace {

// "<type> <payload>" lines, in order.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the first blank separates, so a payload may itself contain blanks, as the text form of
    // a message does. A line without a blank becomes a type with an empty payload.
    const size_t blank = line.find(' ');
    lines.emplace_back(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return lines;
}

// The Python side: the schema compiled with --python_out once per test program, and the peer script. The
// peer's errors go to the test's standard error; a failing command throws.
class PythonVrp {
 public:
  // The log handler belongs to the whole process, so the silence starts with the first call of
  // Python() and also covers later tests that do not use the peer.
  PythonVrp() {
    // The checking parse logs every refusal, and the rules test makes hundreds of them on purpose.
    google::protobuf::SetLogHandler(nullptr);
  }

  // One command of the peer with `input` on its standard input.
  std::string Run(const std::string& command, const std::string& input = "") const {
    // Stdin() writes the input file while the argument is being put together, so the file is
    // complete before the command starts. VELTOR_TEST_DATA is joined at compile time and must be a
    // string literal.
    return CommandOutput("/usr/bin/python3 '" VELTOR_TEST_DATA "/vrp_peer.py' '" + PythonSchemaDir() + "' " + command +
                         Stdin(input));
  }

  // protoc --decode_raw of the bytes: field numbers only, no schema.
  std::string DecodeRaw(const std::string& bytes) const {
    return CommandOutput(std::string(VELTOR_PROTOC) + " --decode_raw" + Stdin(bytes));
  }

  const std::map<std::string, std::string>& Samples() {
    // The peer is asked once and the answer is kept, keyed by full type name with the hex already
    // turned into raw bytes. Later tests read the same map through the returned reference.
    if (m_samples.empty())
      for (const auto& [type, hex] : Lines(Run("samples"))) m_samples[type] = MiscUtils::Hex2BinString(hex);
    return m_samples;
  }

 private:
  std::string Stdin(const std::string& input) const {
    // Every command reuses this one file and overwrites it. That works as long as each command has
    // finished before the next begins, so Run and DecodeRaw must not overlap on one object.
    WriteFile(m_dir / "stdin", input);
    return " < '" + m_dir / "stdin" + "'";
  }

  TempDir m_dir;
  std::map<std::string, std::string> m_samples;
};

PythonVrp& Python() {
  // The object is built on first use and shared by the tests of this program, so the samples are
  // fetched once and references to them stay valid between tests.
  static PythonVrp python;
  return python;
}

bool ParsesIn(const std::string& type, const std::string& bytes) {
  auto m = MakeVrp(type);
  // ParseFromString also checks required fields, so false can mean an unknown type, malformed
  // bytes or an incomplete message. A caller that expects false should first show that the
  // unmodified bytes parse, as the rules test does.
  return m != nullptr && m->ParseFromString(bytes);
}

TEST(VrpWire, EveryTypeEncodesAlikeInBothImplementations) {
  const auto& samples = Python().Samples();
  std::set<std::string> cpp;
  size_t nested = 0;
  for (const auto& [name, make] : AllVrpTypes()) {
    cpp.insert(name);
    // The search starts behind the four characters of "VRP.", so only a further dot counts:
    // "VRP.KeyT" is top level, "VRP.KeyT.NameValueT" is nested.
    if (name.find('.', 4) != std::string::npos) ++nested;
  }
  // Comparing the two name sets first makes a type known to only one side fail by name. The fixed
  // totals then catch a type that was added to or dropped from both sides at once.
  std::set<std::string> python;
  for (const auto& [name, bytes] : samples) python.insert(name);
  EXPECT_EQ(python, cpp);
  EXPECT_EQ(cpp.size(), 121u);
  EXPECT_EQ(nested, 23u);

  // Python fills every field of every type (lists with two elements); C++ must read all of it and write the
  // same bytes back.
  for (const auto& [type, bytes] : samples) {
    SCOPED_TRACE(type);
    auto m = MakeVrp(type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ParseFromString(bytes));
    // Equal bytes, not just equal values, are required: both sides must write the fields in the
    // same order and the lists in the same encoding. The hex form keeps a failure message
    // readable.
    EXPECT_EQ(MiscUtils::Bin2HexString(m->SerializeAsString()), MiscUtils::Bin2HexString(bytes));
  }
}

TEST(VrpWire, TheEnvelopeDeclaresExactlyTheBodiesOfTheCommandTable) {
  // The five numbers listed here are the envelope's own fields, the command and the four from 200
  // to 203. All others must come from the command table, so a new field outside it needs an entry
  // here.
  std::set<int> expected = {1, 200, 201, 202, 203};
  for (const EnvelopeBody& row : EnvelopeBodies())
    if (row.field != 0) expected.insert(row.field);
  // The Python sample fills every declared field, so its field numbers are the full declaration of
  // the envelope. Sets are compared because neither order nor repetition matters here.
  const std::vector<int> numbers = WireNumbers(Python().Samples().at("VRP.Message"));
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()), expected);
}

// Which fields a type requires, and which sub-message fields are checked in turn.
struct Checked {
  // The short form describes one field, the long form a run of neighbouring fields with the same
  // type, both ends included. {10, 17, key} therefore stands for eight fields.
  Checked(int field, const char* t) : from(field), to(field), type(t) {}
  Checked(int first, int last, const char* t) : from(first), to(last), type(t) {}
  int from, to;
  std::string type;
};
struct Rule {
  // Order matters in both lists, because Invalidated() takes the first entry of required or, if
  // that is empty, of checked. At least one of them must be filled; a type with neither belongs in
  // kWithoutRule.
  std::vector<int> required;
  std::vector<Checked> checked;
};

const std::map<std::string, Rule>& Rules() {
  // The table is built on the first call and held through a pointer, so no destructor runs for it
  // at program exit.
  static const auto* rules = [] {
    const char* ts = "VRP.Timestamp";
    const char* ti = "VRP.TimeInterval";
    const char* key = "VRP.KeyT";
    // An entry gives the required field numbers, then the sub-message fields that are checked. For
    // VRP.KeyStats, fields 2 and 3 must be there, and fields 3 and 4 must be valid inside. A field
    // can be in both lists: in VRP.SessionT the keys 10 to 14 are required and checked, while 15
    // to 17 are checked only if present.
    auto* r = new std::map<std::string, Rule>{
        {"VRP.Timestamp", {{1}, {}}},
        {"VRP.TimeInterval", {{1, 2}, {{1, 2, ts}}}},
        {"VRP.StatsTuple", {{1, 2}, {{1, ts}}}},
        {"VRP.StatsArray", {{1}, {}}},
        {"VRP.MeterValues", {{1}, {{2, "VRP.StatsTuple"}}}},
        {"VRP.MeterInfo", {{1, 2, 3, 4}, {}}},
        {"VRP.KeyStats", {{2, 3}, {{3, key}, {4, "VRP.MeterValues"}}}},
        {"VRP.KeyT.NameValueT", {{1, 2}, {}}},
        {"VRP.KeyT.PercentileT", {{1, 2}, {}}},
        {"VRP.KeyT", {{}, {{6, "VRP.KeyT.NameValueT"}, {10, "VRP.KeyT.PercentileT"}}}},
        {"VRP.CounterGroupT.Crosskey", {{1, 2}, {}}},
        {"VRP.CounterGroupT", {{1, 2}, {{4, ti}, {6, "VRP.MeterInfo"}, {7, "VRP.CounterGroupT.Crosskey"}}}},
        {"VRP.SessionT", {{2, 4, 10, 11, 12, 13, 14}, {{4, ti}, {10, 17, key}}}},
        {"VRP.AlertT", {{2, 3}, {{2, ts}, {11, ts}, {4, 10, key}}}},
        {"VRP.ResourceT", {{1, 2}, {{1, ts}, {3, 6, key}}}},
        {"VRP.DocumentT.Flow", {{1, 2}, {{1, ts}}}},
        {"VRP.DocumentT", {{1}, {{4, "VRP.DocumentT.Flow"}}}},
        {"VRP.VertexGroupT", {{1}, {{2, key}}}},
        {"VRP.EdgeGraphT", {{4}, {{3, "VRP.VertexGroupT"}, {4, ti}}}},
        {"VRP.NameValue", {{1}, {}}},
        {"VRP.ConfigBlob", {{1}, {}}},
        {"VRP.HelloRequest", {{1}, {}}},
        {"VRP.HelloResponse", {{1}, {}}},
        {"VRP.ErrorResponse", {{1, 2, 3}, {}}},
        {"VRP.OKResponse", {{1}, {}}},
        {"VRP.CounterItemRequest", {{2, 4, 5}, {{4, key}, {5, ti}}}},
        {"VRP.CounterItemResponse", {{1, 2}, {{2, key}, {3, 6, "VRP.StatsArray"}, {8, 11, "VRP.StatsArray"}}}},
        {"VRP.CounterItemNGRequest", {{2, 4, 5}, {{4, key}, {5, ti}}}},
        {"VRP.CounterGroupTopperRequest", {{2}, {{5, ti}, {6, ts}}}},
        {"VRP.CounterGroupTopperResponse", {{2, 3}, {{6, key}}}},
        {"VRP.SearchKeysRequest", {{2}, {}}},
        {"VRP.SearchKeysResponse", {{2}, {{3, key}}}},
        {"VRP.CounterGroupInfoResponse", {{}, {{2, "VRP.CounterGroupT"}}}},
        {"VRP.QuerySessionsRequest", {{}, {{3, ti}, {5, 12, key}, {14, 16, key}, {24, key}}}},
        {"VRP.QuerySessionsResponse", {{2}, {{3, "VRP.SessionT"}}}},
        {"VRP.AggregateSessionsRequest", {{}, {{3, ti}, {5, 12, key}, {14, 16, key}, {21, key}}}},
        {"VRP.AggregateSessionsResponse.KeyTCount", {{1, 2, 3}, {{1, key}}}},
        {"VRP.AggregateSessionsResponse.TagGroup", {{1}, {{2, "VRP.AggregateSessionsResponse.KeyTCount"}}}},
        {"VRP.AggregateSessionsResponse",
         {{2},
          {{3, ti},
           {5, 20, "VRP.AggregateSessionsResponse.KeyTCount"},
           {21, "VRP.AggregateSessionsResponse.TagGroup"},
           {22, 23, "VRP.AggregateSessionsResponse.KeyTCount"}}}},
        {"VRP.UpdateKeyRequest", {{2}, {{4, key}}}},
        {"VRP.UpdateSliceRequest", {{1}, {}}},
        {"VRP.SessionTrackerRequest", {{5}, {{5, ti}}}},
        {"VRP.SessionTrackerResponse", {{2}, {{3, "VRP.SessionT"}}}},
        {"VRP.QueryAlertsRequest", {{2}, {{3, ti}, {6, 12, key}, {18, 20, key}}}},
        {"VRP.QueryAlertsResponse", {{2}, {{3, "VRP.AlertT"}}}},
        {"VRP.QueryResourcesRequest", {{2}, {{3, ti}, {5, 8, key}, {15, 17, key}}}},
        {"VRP.QueryResourcesResponse", {{2}, {{3, "VRP.ResourceT"}}}},
        {"VRP.AggregateResourcesRequest", {{1}, {{1, "VRP.QueryResourcesRequest"}}}},
        {"VRP.AggregateResourcesResponse.KeyTCount", {{1, 2}, {{1, key}}}},
        {"VRP.AggregateResourcesResponse", {{}, {{5, 10, "VRP.AggregateResourcesResponse.KeyTCount"}}}},
        {"VRP.KeySpaceRequest.KeySpace", {{1, 2}, {{1, 2, key}}}},
        {"VRP.KeySpaceRequest", {{2, 3}, {{3, ti}, {5, "VRP.KeySpaceRequest.KeySpace"}}}},
        {"VRP.KeySpaceResponse", {{}, {{3, key}}}},
        {"VRP.TopperTrendRequest", {{2}, {{5, ti}}}},
        {"VRP.TopperTrendResponse", {{2, 3}, {{4, "VRP.KeyStats"}}}},
        {"VRP.SubscribeCtl", {{1, 2, 3}, {}}},
        {"VRP.QueryFTSRequest", {{2, 3, 4}, {{2, ti}}}},
        {"VRP.QueryFTSResponse", {{2}, {{3, "VRP.DocumentT"}}}},
        {"VRP.PcapSlicesRequest", {{1}, {}}},
        {"VRP.TimeSlicesResponse.SliceT", {{1}, {{1, ti}}}},
        {"VRP.TimeSlicesResponse.PoolT", {{1}, {}}},
        {"VRP.TimeSlicesResponse",
         {{}, {{1, "VRP.TimeSlicesResponse.SliceT"}, {2, ti}, {4, "VRP.TimeSlicesResponse.PoolT"}}}},
        {"VRP.DeleteAlertsRequest", {{2, 3}, {{3, ti}, {6, 12, key}, {18, 19, key}}}},
        {"VRP.MetricsSummaryRequest", {{2}, {{1, ti}}}},
        {"VRP.MetricsSummaryResponse", {{2}, {{3, "VRP.StatsTuple"}}}},
        {"VRP.LogRequest", {{1, 2}, {}}},
        {"VRP.LogResponse", {{1}, {}}},
        {"VRP.DomainRequest", {{1}, {}}},
        {"VRP.DomainResponse.Node", {{1, 2}, {{5, 6, ts}}}},
        {"VRP.DomainResponse", {{1}, {{2, "VRP.DomainResponse.Node"}}}},
        {"VRP.HAControlRequest", {{1}, {}}},
        {"VRP.ToolInfoResponse", {{}, {{1, "VRP.NameValue"}}}},
        {"VRP.NodeConfigRequest.IntelFeed", {{1}, {}}},
        {"VRP.NodeConfigRequest",
         {{},
          {{2, 3, "VRP.NodeConfigRequest.IntelFeed"}, {5, "VRP.NameValue"}, {6, "VRP.NodeConfigRequest.IntelFeed"}}}},
        {"VRP.NodeConfigResponse.Node", {{1, 2, 3, 4}, {}}},
        {"VRP.NodeConfigResponse", {{}, {{1, 3, "VRP.NodeConfigResponse.Node"}, {5, "VRP.NameValue"}}}},
        {"VRP.ContextCreateRequest", {{1}, {}}},
        {"VRP.ContextInfoResponse.Item", {{1, 2, 3}, {{5, ti}, {8, ti}}}},
        {"VRP.ContextInfoResponse", {{}, {{1, "VRP.ContextInfoResponse.Item"}}}},
        {"VRP.ContextDeleteRequest", {{1}, {}}},
        {"VRP.ContextStartRequest", {{1}, {}}},
        {"VRP.ContextStopRequest", {{1}, {}}},
        {"VRP.ContextConfigRequest.LuaConfig", {{1}, {}}},
        {"VRP.ContextConfigRequest",
         {{1}, {{5, 6, "VRP.NameValue"}, {8, 9, "VRP.ConfigBlob"}, {10, 11, "VRP.ContextConfigRequest.LuaConfig"}}}},
        {"VRP.ContextConfigResponse.Layer", {{1, 2}, {}}},
        {"VRP.ContextConfigResponse",
         {{1}, {{10, "VRP.NameValue"}, {11, "VRP.ContextConfigResponse.Layer"}, {12, "VRP.ConfigBlob"}}}},
        {"VRP.PcapRequest", {{1}, {{4, ti}}}},
        {"VRP.PcapResponse", {{1}, {{4, ti}}}},
        {"VRP.GrepRequest", {{1, 2}, {{2, ti}}}},
        {"VRP.GrepResponse", {{1}, {{2, "VRP.SessionT"}}}},
        {"VRP.ProbeStatsRequest", {{1}, {}}},
        {"VRP.ProbeStatsResponse", {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}}},
        {"VRP.AsyncResponse", {{1}, {{4, "VRP.Message"}}}},
        {"VRP.AsyncRequest", {{1}, {}}},
        {"VRP.FileRequest", {{1, 2}, {}}},
        {"VRP.FileResponse", {{1, 2}, {}}},
        {"VRP.GraphRequest", {{1, 2, 3}, {{1, ti}, {3, key}}}},
        {"VRP.GraphResponse", {{1, 2}, {{2, key}, {3, "VRP.EdgeGraphT"}}}},
        {"VRP.RunToolRequest", {{1, 2}, {}}},
        {"VRP.RunToolResponse", {{1}, {}}},
        {"VRP.DDosReportRequest", {{1, 2}, {}}},
        {"VRP.DDosReportResponse", {{1}, {}}},
        {"VRP.IPLookupResponse.IPDetails", {{1}, {}}},
        {"VRP.IPLookupResponse", {{}, {{1, "VRP.IPLookupResponse.IPDetails"}}}},
        {"VRP.ASNLookupResponse.ASNDetails", {{1}, {}}},
        {"VRP.ASNLookupResponse", {{}, {{1, "VRP.ASNLookupResponse.ASNDetails"}}}},
        {"VRP.BGPQueryRequest", {{1}, {}}},
        {"VRP.BGPQueryResponse.ASHop", {{1}, {}}},
        {"VRP.BGPQueryResponse.Route", {{1, 2}, {{3, "VRP.BGPQueryResponse.ASHop"}}}},
        {"VRP.BGPQueryResponse.PeerASCount", {{1, 2}, {}}},
        {"VRP.BGPQueryResponse.PeerSummary",
         {{1}, {{5, "VRP.BGPQueryResponse.Route"}, {6, "VRP.BGPQueryResponse.PeerASCount"}}}},
        {"VRP.BGPQueryResponse", {{}, {{3, "VRP.BGPQueryResponse.Route"}, {5, "VRP.BGPQueryResponse.PeerSummary"}}}},
    };
    // The envelope checks every body it carries, except those whose types have no rule.
    Rule envelope{{1}, {}};
    // These are body fields whose types appear in kWithoutRule; 114, for example, carries the
    // context info request. If such a type gains a required field, it has to leave this set and
    // kWithoutRule and get an entry in the table.
    const std::set<int> unchecked = {20, 62, 114, 151, 152, 158, 160};
    // The remaining bodies come from the command table, so a new command with a body is covered
    // without an edit here, provided its type has a rule.
    for (const EnvelopeBody& row : EnvelopeBodies())
      if (row.field != 0 && !unchecked.contains(row.field)) envelope.checked.emplace_back(row.field, row.typeName);
    r->emplace("VRP.Message", envelope);
    return r;
  }();
  return *rules;
}

// Types that are valid whatever they hold.
const std::set<std::string> kWithoutRule = {
    "VRP.CounterGroupInfoRequest", "VRP.TimeSlicesRequest", "VRP.DomainResponse.DomainService",
    "VRP.HAControlResponse",       "VRP.ToolInfoRequest",   "VRP.ContextInfoRequest",
    "VRP.IPLookupRequest",         "VRP.ASNLookupRequest"};

// The payload of the last record with this number is returned, or an empty string if there is
// none. The samples hold two elements per list, so for a list field this is the second element,
// which WithLastPayload is then given a replacement for.
std::string LastPayload(const std::string& bytes, int field) {
  std::string payload;
  for (const WireField& f : SplitWire(bytes))
    if (f.number == field) payload = std::string(f.payload);
  return payload;
}

// The encoded message made invalid as deep down as its rule leads: its first required field removed, or
// else the first sub-message it checks made invalid in turn.
std::string Invalidated(const std::string& type, const std::string& bytes) {
  // The lookup throws for a type without an entry. The rules test catches that and reports it
  // against the field it was working on.
  const Rule& rule = Rules().at(type);
  if (!rule.required.empty()) return WithoutField(bytes, rule.required.front());
  const Checked& c = rule.checked.front();
  // With nothing required here, the damage is done one level down and the changed payload is put
  // back. For VRP.KeyT the first checked field is 6, a VRP.KeyT.NameValueT, whose first required
  // field is 1: the result is a key whose last attribute lacks field 1. The recursion ends at the
  // first type that requires something.
  return WithLastPayload(bytes, c.from, Invalidated(c.type, LastPayload(bytes, c.from)));
}

TEST(VrpWire, RequiredFieldsAndTheirCascadeAreExactlyTheRules) {
  const auto& samples = Python().Samples();
  EXPECT_EQ(Rules().size(), 113u);
  // Together with the lookups in the loop, this sum makes the two tables a clean split. Every
  // sampled type must be found in one of them, so a type listed in both, or an entry for a type
  // that does not exist, would break the count.
  EXPECT_EQ(Rules().size() + kWithoutRule.size(), samples.size());
  for (const auto& [type, sample] : samples) {
    SCOPED_TRACE(type);
    // The untouched sample has to parse first. Only then can a refusal further down be put down to
    // the one change made to the bytes.
    ASSERT_TRUE(ParsesIn(type, sample));
    if (kWithoutRule.contains(type)) {
      // A default-constructed message is the emptiest case, so being valid here shows that the
      // type requires nothing.
      EXPECT_TRUE(MakeVrp(type)->IsInitialized());
      continue;
    }
    ASSERT_TRUE(Rules().contains(type)) << "type missing from the rules";
    const Rule& rule = Rules().at(type);

    // Only the required fields: still valid.
    std::string bare;
    // The records are copied whole, so each required sub-message keeps its own complete content.
    // For a type without required fields the result is the empty string, which must also parse.
    for (const WireField& f : SplitWire(sample))
      for (int n : rule.required)
        if (f.number == n) bare.append(f.record);
    EXPECT_TRUE(ParsesIn(type, bare)) << "requires more than the rule says";

    // This is the opposite direction to the check above: that one fails if the schema requires
    // more than the table, this one if the table claims more than the schema.
    for (int n : rule.required)
      EXPECT_FALSE(ParsesIn(type, WithoutField(sample, n))) << "field " << n << " not required";

    // Each field of a range is broken by itself while its neighbours stay intact, so one unchecked
    // field in the middle of a range is noticed.
    for (const Checked& c : rule.checked)
      for (int n = c.from; n <= c.to; ++n) {
        // A missing rule or a failing edit throws. Turning that into a failure for this one field
        // lets the loop go on to the remaining fields and types.
        try {
          // For field 15 of VRP.SessionT, the key's bytes are taken out, field 1 is removed from
          // its last attribute, and the key is put back. The session still has all its own
          // required fields, so only the nested check can refuse it.
          const std::string broken = WithLastPayload(sample, n, Invalidated(c.type, LastPayload(sample, n)));
          EXPECT_FALSE(ParsesIn(type, broken)) << "field " << n << " (" << c.type << ") not checked in turn";
        } catch (const std::exception& e) {
          ADD_FAILURE() << "field " << n << " (" << c.type << "): " << e.what();
        }
      }
  }
}

template <typename T>
std::string Text(const T& v) {
  // The test for bool has to come before the arithmetic one, because bool is arithmetic too and
  // would otherwise print as "1" instead of "true".
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Enum defaults are compared by number, so the table below holds "1" rather than a name.
    return std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    // What remains are the string fields. The branches must be constexpr, since this return would
    // not compile for a number.
    return v;
  }
}

// Every default that is not zero, false or empty, read through the C++ accessor while the field is absent:
// "<type> <field number>" and the value.
#define VRP_DEFAULT(T, num, field)                                      \
  [] {                                                                  \
    VRP::T m;                                                           \
    EXPECT_FALSE(m.has_##field()) << #T "." #field;                     \
    return std::make_pair(m.GetTypeName() + " " #num, Text(m.field())); \
  }()

TEST(VrpWire, DefaultsAreTheDeclaredOnesOnBothSides) {
  const std::string guid = "{99A78737-4B41-4387-8F31-8077DB917336}";
  // VRP_DEFAULT defines a lambda and calls it at once, so each row reads a fresh message whose
  // field is still absent. The name comes from GetTypeName(), which is why the class
  // DomainResponse_Node yields "VRP.DomainResponse.Node 7". The field number is typed by hand and
  // is verified only by the comparison with Python.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table = {
      {VRP_DEFAULT(AlertT, 14, group_count), "1"},
      {VRP_DEFAULT(Message, 1, command), "1"},
      {VRP_DEFAULT(CounterGroupTopperRequest, 4, maxitems), "100"},
      {VRP_DEFAULT(CounterGroupTopperRequest, 8, spare_8), "true"},
      {VRP_DEFAULT(SearchKeysRequest, 3, maxitems), "100"},
      {VRP_DEFAULT(QuerySessionsRequest, 2, session_group), guid},
      {VRP_DEFAULT(QuerySessionsRequest, 19, maxitems), "100"},
      {VRP_DEFAULT(QuerySessionsRequest, 21, resolve_keys), "true"},
      {VRP_DEFAULT(AggregateSessionsRequest, 2, session_group), guid},
      {VRP_DEFAULT(AggregateSessionsRequest, 19, topcount), "100"},
      {VRP_DEFAULT(SessionTrackerRequest, 2, session_group), guid},
      {VRP_DEFAULT(SessionTrackerRequest, 4, maxitems), "100"},
      {VRP_DEFAULT(SessionTrackerRequest, 6, resolve_keys), "true"},
      {VRP_DEFAULT(QueryAlertsRequest, 5, maxitems), "100"},
      {VRP_DEFAULT(QueryAlertsRequest, 17, resolve_keys), "true"},
      {VRP_DEFAULT(QueryResourcesRequest, 4, maxitems), "100"},
      {VRP_DEFAULT(QueryResourcesRequest, 14, resolve_keys), "true"},
      {VRP_DEFAULT(AggregateResourcesRequest, 2, value_2), "100"},
      {VRP_DEFAULT(KeySpaceRequest, 4, maxitems), "100"},
      {VRP_DEFAULT(KeySpaceRequest, 6, resolve_keys), "true"},
      {VRP_DEFAULT(TopperTrendRequest, 4, maxitems), "100"},
      {VRP_DEFAULT(TopperTrendRequest, 9, resolve_keys), "true"},
      {VRP_DEFAULT(QueryFTSRequest, 5, maxitems), "100"},
      {VRP_DEFAULT(MetricsSummaryRequest, 3, totals_only), "true"},
      {VRP_DEFAULT(LogRequest, 5, max_lines), "1000"},
      {VRP_DEFAULT(DomainRequest, 1, operation), "1"},
      {VRP_DEFAULT(DomainResponse_Node, 7, primary), "true"},
      {VRP_DEFAULT(DomainResponse, 1, operation), "1"},
      {VRP_DEFAULT(NodeConfigRequest_IntelFeed, 6, spare_6), "-1"},
      {VRP_DEFAULT(NodeConfigRequest, 4, list_nodes), "true"},
      {VRP_DEFAULT(ContextStartRequest, 3, daemon), "true"},
      {VRP_DEFAULT(PcapRequest, 2, maxbytes), "100000000"},
      {VRP_DEFAULT(PcapRequest, 3, compress_type), "1"},
      {VRP_DEFAULT(PcapRequest, 8, delete_merged_files), "true"},
      {VRP_DEFAULT(PcapRequest, 9, format), "1"},
      {VRP_DEFAULT(PcapResponse, 2, format), "1"},
      {VRP_DEFAULT(PcapResponse, 3, compress_type), "1"},
      {VRP_DEFAULT(GrepRequest, 3, maxitems), "100"},
      {VRP_DEFAULT(GrepRequest, 9, spare_9), "true"},
      {VRP_DEFAULT(RunToolRequest, 2, tool), "1"},
      {VRP_DEFAULT(BGPQueryRequest, 1, query_type), "1"},
  };
  std::set<std::string> cpp;
  for (const auto& [read, expected] : table) {
    EXPECT_EQ(read.second, expected) << read.first;
    // The line is built from the expected value, not the one read. A wrong C++ default therefore
    // fails just above, while a wrong or missing table row fails in the set comparison at the end.
    cpp.insert(read.first + " " + expected);
  }
  std::set<std::string> python;
  std::istringstream in(Python().Run("defaults"));
  // The peer must print lines of the same shape, such as "VRP.PcapRequest 2 100000000". A default
  // that is declared in the schema but missing from the table shows up as an extra element on this
  // side.
  for (std::string line; std::getline(in, line);) python.insert(line);
  EXPECT_EQ(python, cpp);
}

// Both tv_usec values are set explicitly, although a timestamp requires only field 1. Fields with
// presence are written even when zero, so the expected texts have to show "tv_usec: 0" for the
// start.
void SetSpan(VRP::TimeInterval* t, int64_t from, int64_t to) {
  t->mutable_from()->set_tv_sec(from);
  t->mutable_from()->set_tv_usec(0);
  t->mutable_to()->set_tv_sec(to);
  t->mutable_to()->set_tv_usec(999999);
}

// One message of each family, with the text an outside implementation reads from it.
struct Crossing {
  // Each call makes a new message. The base type lets messages of different classes sit in one
  // list and still be serialized and asked for their type name.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
  // This text is used twice, as the expected answer when Python decodes and as the input when
  // Python encodes. It must stay on one line, with fields in ascending number and not in the order
  // the builder sets them.
  std::string text;
};

// T cannot be deduced from a lambda passed as a std::function, so each caller names the message
// type.
template <typename T>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> Build(std::function<void(T&)> fill) {
  // The filler is captured by copy because the returned function outlives this call's parameter.
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    // Without the explicit conversion the pointer would have the derived type; ownership moves to
    // the caller.
    return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
  };
}

const std::vector<Crossing>& Crossings() {
  // As with the rules, the list is built once and never destroyed, so references into it stay
  // good. The order of rows matters, because the test matches the peer's answers to them by
  // position.
  static const auto* rows = new std::vector<Crossing>{
      // Envelope: a crossed body field, the routing fields, bytes that are not UTF-8.
      {Build<VRP::Message>([](VRP::Message& m) {
         m.set_command(VRP::Message::CONTEXT_CONFIG_REQUEST);
         auto* r = m.mutable_context_config_request();
         r->set_context_name("default");
         r->set_profile("profile0");
         // The explicit length of 4 keeps the final zero byte, which would otherwise end the
         // string. In the text the bytes appear in octal: 0x1f is \037 and 0x8b is \213.
         r->set_config_payload(std::string("\x1f\x8b\x08\x00", 4));
         // Only the name is set, which is enough because VRP.NameValue requires field 1 alone.
         r->add_get_params()->set_name("runmode");
         m.set_destination_node("hub0");
         m.set_source_node("probe1");
         m.set_run_async(true);
       }),
       "command: CONTEXT_CONFIG_REQUEST context_config_request { context_name: \"default\" profile: \"profile0\" "
       "config_payload: \"\\037\\213\\010\\000\" get_params { name: \"runmode\" } } destination_node: \"hub0\" "
       "source_node: \"probe1\" run_async: true"},
      {Build<VRP::Message>([](VRP::Message& m) {
         m.set_command(VRP::Message::ERROR_RESPONSE);
         auto* e = m.mutable_error_response();
         // The field holds a plain number, not an enum, so the text shows 112 where the envelope's
         // own command prints as a name.
         e->set_original_command(VRP::Message::CONTEXT_INFO_REQUEST);
         e->set_error_code(-1);
         e->set_error_message("Unknown command received 112");
       }),
       "command: ERROR_RESPONSE error_response { original_command: 112 error_code: -1 error_message: "
       "\"Unknown command received 112\" }"},
      // Common records.
      {Build<VRP::CounterGroupT>([](VRP::CounterGroupT& g) {
         g.set_guid("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
         g.set_name("Hosts");
         g.set_bucket_size_ms(60000);
         SetSpan(g.mutable_time_window(), 1700000000, 1700003600);
         auto* meter = g.add_meters();
         // An id of 0 still has to be set: the field is required, and leaving it out would make
         // the meter and its group invalid.
         meter->set_id(0);
         meter->set_type(VRP::MeterInfo::VT_RATE_COUNTER);
         meter->set_topper_count(100);
         meter->set_name("Bytes");
         g.mutable_crosskey()->set_parent_guid("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
         g.mutable_crosskey()->set_crosskey_guid("{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}");
       }),
       "guid: \"{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}\" name: \"Hosts\" bucket_size_ms: 60000 time_window { from "
       "{ tv_sec: 1700000000 tv_usec: 0 } to { tv_sec: 1700003600 tv_usec: 999999 } } meters { id: 0 type: "
       "VT_RATE_COUNTER topper_count: 100 name: \"Bytes\" } crosskey { parent_guid: "
       "\"{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}\" crosskey_guid: \"{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}\" }"},
      // Toppers, trends and counter items: repeated integers, one tag per element.
      {Build<VRP::CounterItemResponse>([](VRP::CounterItemResponse& r) {
         r.set_counter_group("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
         auto* k = r.mutable_key();
         k->set_key("C0.A8.01.01");
         k->set_readable("192.168.1.1");
         auto* a = k->add_attributes();
         a->set_attr_name("site");
         a->set_attr_value("lab");
         auto* row = r.add_stats();
         row->set_ts(1700000000);
         // The three values cover a positive, a negative and a zero element. A zero in a list is
         // written like the others and must not vanish on either side.
         for (int64_t v : {5, -2, 0}) row->add_values(v);
         r.mutable_volumes()->set_ts(0);
         r.mutable_volumes()->add_values(300);
       }),
       "counter_group: \"{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}\" key { key: \"C0.A8.01.01\" readable: "
       "\"192.168.1.1\" attributes { attr_name: \"site\" attr_value: \"lab\" } } stats { ts: 1700000000 values: 5 "
       "values: -2 values: 0 } volumes { ts: 0 values: 300 }"},
      // Keys: a nested range.
      {Build<VRP::KeySpaceRequest>([](VRP::KeySpaceRequest& q) {
         q.set_counter_group("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
         SetSpan(q.mutable_time_interval(), 100, 200);
         auto* range = q.add_ranges();
         // One end of the range carries only key and the other only label, so the two fields
         // cannot be confused without the text changing.
         range->mutable_from_key()->set_key("p-0000");
         range->mutable_to_key()->set_label("$p-FFFF");
         // The default is true, so an explicit false must travel; if it were dropped, the receiver
         // would read true.
         q.set_resolve_keys(false);
       }),
       "counter_group: \"{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}\" time_interval { from { tv_sec: 100 tv_usec: 0 } "
       "to { tv_sec: 200 tv_usec: 999999 } } ranges { from_key { key: \"p-0000\" } to_key { label: \"$p-FFFF\" } } "
       "resolve_keys: false"},
      // Probe statistics: the doubles.
      {Build<VRP::ProbeStatsResponse>([](VRP::ProbeStatsResponse& r) {
         r.set_context("default");
         r.set_engine_status("VELTOR");
         r.set_stats_available(1);
         // Fields 1 to 11 are all required, so the zeros here and in drop_percent must be set or
         // the message would not be valid.
         r.set_spare_4(0);
         // The fractions used here, 12.5, 50.25 and -0.5, are exact in binary, so the printed text
         // has no rounding digits. Whole doubles print with ".0", as in 1024.0.
         r.set_cpu_engine(12.5);
         r.set_cpu_total(50.25);
         r.set_mem_engine(1024);
         r.set_mem_used(-0.5);
         r.set_mem_installed(4096);
         r.set_drop_percent(0);
         r.set_engine_drops(3);
         // This value does not fit in 32 bits, so a narrower field on either side would change it.
         r.set_bytes(123456789012);
         r.set_running(true);
       }),
       "context: \"default\" engine_status: \"VELTOR\" stats_available: 1 spare_4: 0 cpu_engine: 12.5 cpu_total: "
       "50.25 mem_engine: 1024.0 mem_used: -0.5 mem_installed: 4096.0 drop_percent: 0.0 engine_drops: 3.0 bytes: "
       "123456789012 running: true"},
      {Build<VRP::SubscribeCtl>([](VRP::SubscribeCtl& c) {
         c.set_context("default");
         c.set_ctl(VRP::SubscribeCtl::CT_CLEARALL);
         c.set_stabber(VRP::SubscribeCtl::ST_ALL);
       }),
       "context: \"default\" ctl: CT_CLEARALL stabber: ST_ALL"},
      // Result records.
      {Build<VRP::SessionT>([](VRP::SessionT& s) {
         s.set_session_id("7.1.42");
         SetSpan(s.mutable_time_interval(), 1700000000, 1700000060);
         s.set_flow_flags(65535);
         s.set_az_bytes(1500);
         // Another value beyond 32 bits: 9000000000 is more than twice 4294967296.
         s.set_za_bytes(9000000000);
         s.mutable_source_ip()->set_key("0A.00.00.01");
         s.mutable_source_port()->set_key("p-D431");
         s.mutable_dest_ip()->set_key("0A.00.00.02");
         s.mutable_dest_port()->set_key("p-01BB");
         s.mutable_protocol()->set_key("06");
         // This key is not one of the five a session requires. The row thus shows that an optional
         // key is carried alongside them.
         s.mutable_nf_ifindex_in()->set_key("C0.A8.00.01_00000003");
         s.set_tags("[natip]0A.00.00.09|[natport]p-1F90|");
         s.set_probe_id("probe0");
       }),
       "session_id: \"7.1.42\" time_interval { from { tv_sec: 1700000000 tv_usec: 0 } to { tv_sec: 1700000060 "
       "tv_usec: 999999 } } flow_flags: 65535 az_bytes: 1500 za_bytes: 9000000000 source_ip { key: \"0A.00.00.01\" } "
       "source_port { key: \"p-D431\" } dest_ip { key: \"0A.00.00.02\" } dest_port { key: \"p-01BB\" } protocol { "
       "key: \"06\" } nf_ifindex_in { key: \"C0.A8.00.01_00000003\" } tags: \"[natip]0A.00.00.09|[natport]p-1F90|\" "
       "probe_id: \"probe0\""},
      // Session aggregation: nested lists.
      {Build<VRP::AggregateSessionsResponse>([](VRP::AggregateSessionsResponse& r) {
         r.set_session_group("{99A78737-4B41-4387-8F31-8077DB917336}");
         // An element needs key, count and volume, as its rule requires fields 1 to 3. The same
         // record type is used directly here and again inside the tag group below.
         auto* c = r.add_source_ip();
         c->mutable_key()->set_key("0A.00.00.01");
         c->set_count(5);
         c->set_volume(1000);
         auto* tag = r.add_tag_groups();
         tag->set_tag("natip");
         auto* v = tag->add_counts();
         v->mutable_key()->set_key("0A.00.00.09");
         v->set_count(1);
         v->set_volume(2);
       }),
       "session_group: \"{99A78737-4B41-4387-8F31-8077DB917336}\" source_ip { key { key: \"0A.00.00.01\" } count: 5 "
       "volume: 1000 } tag_groups { tag: \"natip\" counts { key { key: \"0A.00.00.09\" } count: 1 volume: 2 } }"},
      // Alerts.
      {Build<VRP::QueryAlertsRequest>([](VRP::QueryAlertsRequest& q) {
         q.set_alert_group("{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}");
         q.set_maxitems(5);
         // The two calls append two separate elements. They are set before group_by and idlist but
         // appear after them in the text, which follows field numbers.
         q.add_ip_pair()->set_key("0A.00.00.01");
         q.add_ip_pair()->set_label("gateway");
         q.set_group_by("sigid");
         q.add_idlist("3.1.7");
         q.set_message_regex("^ET ");
         q.set_tactic_id("TA0001");
       }),
       "alert_group: \"{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}\" maxitems: 5 group_by: \"sigid\" idlist: \"3.1.7\" "
       "ip_pair { key: \"0A.00.00.01\" } ip_pair { label: \"gateway\" } message_regex: \"^ET \" tactic_id: "
       "\"TA0001\""},
      // Resources and documents.
      {Build<VRP::QueryFTSResponse>([](VRP::QueryFTSResponse& r) {
         r.set_fts_group("{20BC4345-37F0-44D0-ABFF-3BED97363CB1}");
         auto* d = r.add_documents();
         d->set_doc_id("1.2.3");
         d->set_fullcontent("GET /index.html");
         auto* f = d->add_flows();
         // A flow requires both its time and its key, so both are filled although the document
         // itself requires only its id.
         f->mutable_time()->set_tv_sec(1700000000);
         f->mutable_time()->set_tv_usec(0);
         f->set_flowkey("06A0A000001D4310A00000201BB");
         r.set_approx_count(7);
       }),
       "fts_group: \"{20BC4345-37F0-44D0-ABFF-3BED97363CB1}\" documents { doc_id: \"1.2.3\" fullcontent: \"GET "
       "/index.html\" flows { time { tv_sec: 1700000000 tv_usec: 0 } flowkey: \"06A0A000001D4310A00000201BB\" } } "
       "approx_count: 7"},
      // Packets: top-level enums and raw bytes.
      {Build<VRP::PcapResponse>([](VRP::PcapResponse& r) {
         r.set_context_name("default");
         // The enum sits directly in the VRP namespace, so its constants are used without a
         // message name, unlike VRP::MeterInfo::VT_RATE_COUNTER.
         r.set_format(VRP::LIBPCAPNOFILEHEADER);
         r.set_compress_type(VRP::UNCOMPRESSED);
         r.set_num_bytes(4);
         r.set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
         // These bytes are not valid UTF-8, so the field must be carried as raw bytes. The text
         // shows them in octal, where 0xd4 is \324 and 0xa1 is \241.
         r.set_contents(std::string("\xd4\xc3\xb2\xa1", 4));
       }),
       "context_name: \"default\" format: LIBPCAPNOFILEHEADER compress_type: UNCOMPRESSED num_bytes: 4 sha1: "
       "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\" contents: \"\\324\\303\\262\\241\""},
      // Edge graphs: field 3 and 4 without 1 and 2.
      {Build<VRP::GraphResponse>([](VRP::GraphResponse& r) {
         r.set_counter_group("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
         r.mutable_subject_key()->set_key("0A.00.00.01");
         auto* g = r.add_graphs();
         auto* v = g->add_vertex_groups();
         v->set_vertex_group("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
         v->add_vertices()->set_key("p-0050");
         // The interval is the only field an edge graph requires, so the graph would be invalid
         // without this line even with its vertex groups filled.
         SetSpan(g->mutable_time_interval(), 10, 20);
       }),
       "counter_group: \"{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}\" subject_key { key: \"0A.00.00.01\" } graphs { "
       "vertex_groups { vertex_group: \"{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}\" vertices { key: \"p-0050\" } } "
       "time_interval { from { tv_sec: 10 tv_usec: 0 } to { tv_sec: 20 tv_usec: 999999 } } }"},
      // Contexts.
      {Build<VRP::ContextInfoResponse>([](VRP::ContextInfoResponse& r) {
         auto* i = r.add_items();
         i->set_context_name("default");
         i->set_initialized(true);
         // A required bool has to be set even when it is false. Absent and false read the same
         // through the accessor, but only the set one passes the validity check.
         i->set_running(false);
         i->set_disk_bytes(4096);
         SetSpan(i->add_run_intervals(), 1, 2);
         i->set_profile("profile0");
         i->set_version("8.0.0");
       }),
       "items { context_name: \"default\" initialized: true running: false disk_bytes: 4096 run_intervals { from { "
       "tv_sec: 1 tv_usec: 0 } to { tv_sec: 2 tv_usec: 999999 } } profile: \"profile0\" version: \"8.0.0\" }"},
      // Domain.
      {Build<VRP::DomainResponse>([](VRP::DomainResponse& r) {
         r.set_operation(VRP::GETNODES);
         auto* n = r.add_nodes();
         n->set_routing_id("probe0");
         n->set_node_type(VRP::PROBE);
         // Only the seconds are set, so the text has no tv_usec here, in contrast to the spans
         // made by SetSpan().
         n->mutable_register_time()->set_tv_sec(1700000000);
         // The default of primary is true, which makes an explicit false the case worth sending.
         n->set_primary(false);
         n->set_peer_address("127.0.0.1");
         r.set_status("Registered heartbeat ok");
       }),
       "operation: GETNODES nodes { routing_id: \"probe0\" node_type: PROBE register_time { tv_sec: 1700000000 } "
       "primary: false peer_address: \"127.0.0.1\" } status: \"Registered heartbeat ok\""},
      // Asynchronous answers carry a whole envelope.
      {Build<VRP::Message>([](VRP::Message& m) {
         m.set_command(VRP::Message::ASYNC_RESPONSE);
         auto* a = m.mutable_async_response();
         a->set_token(2);
         // The trailing blank is intended. It survives because the text is quoted and the line
         // reader splits at the first blank only.
         a->set_status("not ready yet ");
         // The inner envelope is checked like an outer one, so it needs a command of its own or
         // the whole message is invalid.
         a->mutable_spare_4()->set_command(VRP::Message::OK_RESPONSE);
         a->mutable_spare_4()->mutable_ok_response()->set_original_command(110);
       }),
       "command: ASYNC_RESPONSE async_response { token: 2 status: \"not ready yet \" spare_4 { command: OK_RESPONSE "
       "ok_response { original_command: 110 } } }"},
      {Build<VRP::FileResponse>([](VRP::FileResponse& r) {
         r.set_file_name("feed-{GUID}/rules.xml");
         r.set_eof(true);
         r.set_next_offset(-1);
         // The data begins with a zero byte, so the length must be given; as a plain literal it
         // would be an empty string.
         r.set_data(std::string("\0\1", 2));
       }),
       "file_name: \"feed-{GUID}/rules.xml\" eof: true next_offset: -1 data: \"\\000\\001\""},
      // Lookups: the one unsigned field at its largest.
      {Build<VRP::BGPQueryRequest>([](VRP::BGPQueryRequest& q) {
         q.set_query_type(VRP::BGPQueryRequest::BEST_MATCH);
         q.add_targets("10.1.2.3");
         // The number is above 2147483647, so it would not fit a signed 32-bit field.
         q.add_as_numbers(4200000000);
         q.set_router("peer_1");
         // This is 2^64 - 1. Treated as signed anywhere on the way, it would come back as -1.
         q.set_time(18446744073709551615u);
         q.set_include_samples(true);
       }),
       "query_type: BEST_MATCH targets: \"10.1.2.3\" as_numbers: 4200000000 router: \"peer_1\" time: "
       "18446744073709551615 include_samples: true"},
      {Build<VRP::BGPQueryResponse>([](VRP::BGPQueryResponse& r) {
         auto* route = r.add_routes();
         // A route requires fields 1 and 2, so target and prefix are both set before the hop is
         // added.
         route->set_target("10.1.2.3");
         route->set_prefix("10.1.0.0/16");
         auto* hop = route->add_hops();
         hop->set_as_number(64512);
         hop->set_label("private");
       }),
       "routes { target: \"10.1.2.3\" prefix: \"10.1.0.0/16\" hops { as_number: 64512 label: \"private\" } }"},
  };
  return *rows;
}

TEST(VrpWire, ValuesCrossBothWays) {
  std::string cppLines;
  std::string textLines;
  std::vector<std::string> cppBytes;
  for (const Crossing& c : Crossings()) {
    auto m = c.build();
    // The ordinary serializer used next expects a complete message, so a row that forgets a
    // required field is reported here with its text.
    ASSERT_TRUE(m->IsInitialized()) << c.text;
    cppBytes.push_back(m->SerializeAsString());
    // One line per message, the type name and then the payload, is the form that Lines() reads
    // back. All messages go to the peer in one batch, so one process serves the whole list.
    cppLines += m->GetTypeName() + " " + MiscUtils::Bin2HexString(cppBytes.back()) + "\n";
    textLines += m->GetTypeName() + " " + c.text + "\n";
  }

  // C++ to Python: the checking parse over there, the same values.
  const auto decoded = Lines(Python().Run("decode", cppLines));
  // The answers carry no row identifier and are matched by index. The count is checked first so
  // that the loop cannot run past either list.
  ASSERT_EQ(decoded.size(), Crossings().size());
  for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].second, Crossings()[i].text);

  // Python to C++: the same bytes.
  const auto encoded = Lines(Python().Run("encode", textLines));
  ASSERT_EQ(encoded.size(), Crossings().size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    SCOPED_TRACE(Crossings()[i].text);
    // The bytes made by Python from the text are held against those C++ made from the builder for
    // the same row. The checking parse is run on them as well, which shows that the Python output
    // is accepted and not merely equal.
    const std::string bytes = MiscUtils::Hex2BinString(encoded[i].second);
    EXPECT_TRUE(ParsesIn(encoded[i].first, bytes));
    EXPECT_EQ(MiscUtils::Bin2HexString(bytes), MiscUtils::Bin2HexString(cppBytes[i]));
  }
}

// Without any schema, the raw decoder shows the body field numbers: the context pairs are crossed, and a key
// update travels in field 30.
TEST(VrpWire, RawDecodingShowsTheEnvelopeFieldNumbers) {
  struct Case {
    VRP::Message::Command command;
    std::function<void(VRP::Message&)> body;
    // The exact output of the raw decoder, including its two-blank indentation and the final
    // newline.
    const char* raw;
  };
  // In the first two rows the numbers are swapped: command 114 travels in field 112 and command
  // 112 in field 114. The decoder has no schema and guesses whether a payload is text or a nested
  // message. The one-letter names work because "c" and "g" do not decode as messages; another text
  // could print differently.
  const Case cases[] = {
      {VRP::Message::CONTEXT_CONFIG_REQUEST,
       [](VRP::Message& m) { m.mutable_context_config_request()->set_context_name("c"); },
       "1: 114\n112 {\n  1: \"c\"\n}\n"},
      {VRP::Message::CONTEXT_INFO_REQUEST,
       [](VRP::Message& m) { m.mutable_context_info_request()->set_context_name("c"); },
       "1: 112\n114 {\n  1: \"c\"\n}\n"},
      {VRP::Message::UPDATE_KEY_REQUEST,
       [](VRP::Message& m) { m.mutable_update_key_request()->set_counter_group("g"); }, "1: 32\n30 {\n  2: \"g\"\n}\n"},
      {VRP::Message::BGP_QUERY_REQUEST,
       [](VRP::Message& m) {
         // The enum appears as its number 4, and the bool in field 202 as 1, since without a
         // schema both are just varints.
         m.mutable_bgp_query_request()->set_query_type(VRP::BGPQueryRequest::SUMMARY);
         m.set_run_async(true);
       },
       "1: 162\n162 {\n  1: 4\n}\n202: 1\n"},
  };
  for (const Case& c : cases) {
    VRP::Message m;
    m.set_command(c.command);
    c.body(m);
    // The checked serializer needs complete messages, so each body function must fill what its
    // type requires, such as the context name or the counter group.
    EXPECT_EQ(Python().DecodeRaw(m.SerializeAsString()), c.raw);
  }
}

}  // namespace
}  // namespace veltor::test
