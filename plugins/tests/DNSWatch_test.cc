/*
 * Feeds hand-built DNS messages to the plugin made for CLSID_PI_DNSWATCH and compares what it
 * hands to a recording engine with expected labels, resources, alerts, tags, posts and documents.
 * Small encoders for names, pointers and records fill a Message, whose Build turns them into wire
 * bytes; a Watcher sets up the plugin with its settings and passes those bytes through Count. The
 * plugin keeps state between calls (sampling, the filter of posted names), so a test that needs a
 * clean start makes a new Watcher. The document tests build their reference from tshark's text of
 * the same bytes and are skipped when the tools are absent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "plugins/tests/support/PluginHarness.h"
#include "common/tests/support/TestSupport.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;

namespace {

// The stats engine of the watcher: labels (UpdateKeyInfo), resources, alerts, flow tags and posts.
class DNSEngine : public RecordingEngine {
 public:
  std::vector<std::string> resources;  // key=label
  std::vector<std::string> alerts;     // flow key|source|priority|message
  std::vector<std::string> tags;
  std::vector<std::string> posts;  // the 1028-byte records
  // The group is checked inside the override, so a call under a wrong group fails the test even if
  // its text is right. Calls are stored in order and compared as whole vectors, which also catches
  // duplicates and calls in a different order.
  long AddResourceForFlow(const IID& group, const char* key, const char* label) override {
    EXPECT_TRUE(IsEqualIID(group, GUID_GROUP_DNS_RESOURCES));
    resources.push_back(std::string(key) + "=" + label);
    return KOVA_S_OK;
  }
  long AddAlertBL(const IID& group, const char* flow, const char* source, int priority, const char* text) override {
    EXPECT_TRUE(IsEqualIID(group, GUID_GROUP_DNS_ALERTS));
    alerts.push_back(std::string(flow) + "|" + source + "|" + std::to_string(priority) + "|" + text);
    return KOVA_S_OK;
  }
  long TagFlow(const IID& group, const char* flow, const char* tag) override {
    EXPECT_TRUE(IsEqualIID(group, GUID_GROUP_TCP_SESSIONS));
    tags.push_back(std::string(flow) + "|" + tag);
    return KOVA_S_OK;
  }
  long PostMessageBackend(const IID& target, int, const void* data, unsigned long size) override {
    EXPECT_TRUE(IsEqualIID(target, GUID_DOMAIN_TRACKER));
    // Built from pointer and size, not as a C string: the record has zero bytes inside it, and the
    // count at offset 512 would be lost if the copy stopped at the first one.
    posts.emplace_back(static_cast<const char*>(data), size);
    return KOVA_S_OK;
  }
  std::vector<std::string> documents;
  long AddFTSDocument(const IID& group, const char* first, const char* second) override {
    EXPECT_TRUE(IsEqualIID(group, GUID_GROUP_DNS_FTS));
    EXPECT_STREQ(first, "");
    documents.emplace_back(second);
    return KOVA_S_OK;
  }
  // Flattens the recorded key labels to "key=label" in call order and checks on the way that each
  // one went to the Hosts group.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const KeyInfo& k : keyInfos) {
      EXPECT_TRUE(IsEqualIID(k.group, GUID_GROUP_HOSTS));
      out.push_back(k.key + "=" + k.label);
    }
    return out;
  }
};

// A DNS layer whose datagram names its flow "flow-1".
class DNSDatagram : public ExportDatagram {
 public:
  explicit DNSDatagram(std::vector<unsigned char> message) : ExportDatagram({}, std::move(message), UPID_DNS) {}
  // The fixed key is what the tests look for at the start of alerts and tags, as in
  // "flow-1|DNSERR".
  long GetFlowKey(char* key, int size) override {
    std::snprintf(key, size, "flow-1");
    return KOVA_S_OK;
  }
};

using Bytes = std::vector<unsigned char>;

// Network byte order, high byte first: 0x8180 is written as 81 80. Bits above the sixteenth are
// dropped by the casts.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// Writes each label behind its length byte and closes with a zero byte: "a.example" becomes 1 'a'
// 7 "example" 0, 11 bytes in all. An empty string gives the lone zero byte, the root name.
Bytes Name(const std::string& dotted) {
  Bytes b;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    // The last label has no dot behind it; taking the end of the text as its dot moves `at` past
    // the size, which ends the loop.
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<unsigned char>(dot - at));
    b.insert(b.end(), dotted.begin() + at, dotted.begin() + dot);
    at = dot + 1;
  }
  b.push_back(0);
  return b;
}
// A compression pointer: the two top bits set, then a 14-bit offset counted from the start of the
// message. Pointer(12) gives C0 0C and names the first question, which directly follows the
// 12-byte header. The offset must stay below 0x4000 or it runs into the marker bits.
Bytes Pointer(unsigned offset) { return {static_cast<unsigned char>(0xC0 | offset >> 8), static_cast<unsigned char>(offset)}; }
// Ten fixed bytes follow the name: type, class, time to live and data length. For an OPT record
// (type 41) the class field carries the sender's UDP payload size, which is why `cls` can be set.
Bytes Record(const Bytes& name, unsigned type, const Bytes& data, unsigned cls = 1) {
  Bytes b = name;
  Put16(b, type);
  Put16(b, cls);
  // A time to live of 0x0E10, 3600 seconds; the "3600" in the expected document lines comes from
  // here.
  b.insert(b.end(), {0, 0, 0x0E, 0x10});
  // The length is taken from the data, so the two agree in a built record. Tests that need a cut
  // message shorten the bytes after Build.
  Put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes A(unsigned a, unsigned b, unsigned c, unsigned d) { return {Bytes::value_type(a), Bytes::value_type(b), Bytes::value_type(c), Bytes::value_type(d)}; }

// Each section holds parts that are already encoded. The header counts come from the vector sizes,
// so bytes appended after Build are trailing data that no count announces.
struct Message {
  unsigned flags = 0x8180;  // a response, recursion desired and available
  std::vector<Bytes> questions, answers, authority, additional;
  Bytes Build() const {
    Bytes b;
    Put16(b, 0x1234);
    Put16(b, flags);
    // The four counts lie at offsets 4, 6, 8 and 10, in the order in which the sections follow.
    // The low byte of the answer count is therefore byte 7.
    for (size_t n : {questions.size(), answers.size(), authority.size(), additional.size()}) Put16(b, n);
    for (const auto* section : {&questions, &answers, &authority, &additional})
      for (const Bytes& part : *section) b.insert(b.end(), part.begin(), part.end());
    return b;
  }
};
// A question ends after type and class; unlike a record it has no time to live and no data.
Bytes Question(const std::string& name, unsigned type = 1) {
  Bytes b = Name(name);
  Put16(b, type);
  Put16(b, 1);
  return b;
}

// The answer of mail.example.com: a CNAME to edge.example.net and its two addresses.
Message CDNAnswer() {
  Message m;
  m.questions = {Question("mail.example.com")};
  // The CNAME record is owned by the question's name through a pointer to offset 12, while both
  // address records are owned by the alias target. The two label settings differ in which of these
  // names they choose.
  m.answers = {Record(Pointer(12), 5, Name("edge.example.net")), Record(Name("edge.example.net"), 1, A(192, 0, 2, 7)),
               Record(Name("edge.example.net"), 1, A(192, 0, 2, 8))};
  return m;
}

struct Watcher {
  explicit Watcher(const std::string& settings = "") {
    // The policy is written before the plugin is created and attached, so the settings are in
    // place when it meets its site.
    site->WritePolicy(CLSID_PI_DNSWATCH, settings);
    object = library.Make(CLSID_PI_DNSWATCH);
    plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    meter = Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter);
    EXPECT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  }
  // Detaching happens in the destructor's body, while the site and the plugin pointer still exist;
  // the members are destroyed after it.
  ~Watcher() { plugin->DetachSite(); }
  // Each call wraps the bytes in a new datagram but uses the same plugin and engine, so recorded
  // calls add up over the life of a Watcher.
  long Count(const Bytes& message) {
    DNSDatagram d(message);
    return meter->Count(&engine, &d.layer);
  }
  // Members are destroyed in reverse order of declaration: the interface pointers go before the
  // site, and the library goes last, after the objects made from it. Keep `library` first.
  PluginLibrary library{"dnsmonitor"};
  TestSite site;
  CKovaPtr<IKovaUnknown> object;
  CKovaPtr<IVeltorPlugin> plugin;
  CKovaPtr<IVeltorSimpleCounter> meter;
  DNSEngine engine;
};

}  // namespace

TEST(DNSWatch, AnswersLabelHostKeysAndNameTheirResources) {
  const std::vector<std::string> edge = {"C0.00.02.07=edge.example.net", "C0.00.02.08=edge.example.net"};
  // With MergeCDN the label is the name that was asked for, not the alias target that owns the
  // address record. The resource text is the same under both settings.
  const std::vector<std::string> merged = {"C0.00.02.07=mail.example.com", "C0.00.02.08=mail.example.com"};
  // One resource per message here, keyed by the question's name, with the answers appended in
  // message order.
  const std::string resource = "mail.example.com=ANSWER CNAME edge.example.net A 192.0.2.7 A 192.0.2.8";
  Message opt = CDNAnswer();
  opt.additional = {Record({0}, 41, {}, 1232)};
  Message soa = CDNAnswer();
  // Authority records leave labels and resource as in the plain case, so 30 filler bytes do for
  // the SOA data.
  soa.authority = {Record(Name("example.net"), 2, Name("ns1.example.net")),
                   Record(Name("example.net"), 6, Bytes(30, 1))};
  Message ad = opt;
  ad.flags |= 0x0020;
  Message glue = CDNAnswer();
  glue.additional = {Record(Name("ns1.example.net"), 1, A(192, 0, 2, 53)), Record(Name("edge.example.net"), 28, Bytes(16, 0))};
  Message z = CDNAnswer();
  // The reserved bit makes the watcher record neither labels nor resources, yet Count still
  // returns KOVA_S_OK. The bit next to it, 0x0020 (AD), changes nothing.
  z.flags |= 0x0040;
  struct Case {
    const char* what;
    std::string settings;
    Message message;
    std::vector<std::string> labels, resources;
  } cases[] = {
      {"plain", "", CDNAnswer(), edge, {resource}},
      {"merged", "<MergeCDN>true</MergeCDN>", CDNAnswer(), merged, {resource}},
      {"OPT record", "", opt, edge, {resource}},
      {"NS and SOA authority", "", soa, edge, {resource}},
      {"AD flag", "", ad, edge, {resource}},
      {"additional A and AAAA", "", glue, {edge[0], edge[1], "C0.00.02.35=ns1.example.net"}, {resource + " A 192.0.2.53 AAAA ::"}},
      {"reserved Z bit", "", z, {}, {}},
      {"labels without resources", "<ExtractResources>false</ExtractResources>", CDNAnswer(), edge, {}},
  };
  // A new Watcher per case, since the settings differ and the recorded calls would otherwise pile
  // up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watcher w(c.settings);
    EXPECT_EQ(w.Count(c.message.Build()), KOVA_S_OK);
    EXPECT_EQ(w.engine.Labels(), c.labels);
    EXPECT_EQ(w.engine.resources, c.resources);
    EXPECT_TRUE(w.engine.alerts.empty() && w.engine.tags.empty() && w.engine.unexpected.empty());
  }
}

TEST(DNSWatch, QueriesAndErrorAnswers) {
  {
    Watcher w;
    Message query;
    query.flags = 0x0100;
    // Three questions give two resources: the second repeats the first name with type 28 and adds
    // none, and type 99 is written as UNKNOWN.
    query.questions = {Question("mail.example.com"), Question("mail.example.com", 28), Question("x.example.com", 99)};
    EXPECT_EQ(w.Count(query.Build()), KOVA_S_OK);
    EXPECT_EQ(w.engine.resources,
              (std::vector<std::string>{"mail.example.com=QUESTION A", "x.example.com=QUESTION UNKNOWN"}));
  }
  Message nx;
  // The low four bits of the flags are the response code; 3 is the NXDomain that the resource and
  // the alert name.
  nx.flags = 0x8183;
  nx.questions = {Question("nosuch.example.org")};
  nx.authority = {Record(Name("example.org"), 6, Bytes(30, 1))};
  // Switching the alert off leaves the error resource in place, so both runs expect the same
  // resource.
  for (bool alert : {true, false}) {
    Watcher w(alert ? "" : "<GenerateAlertOnError>false</GenerateAlertOnError>");
    EXPECT_EQ(w.Count(nx.Build()), KOVA_S_OK);
    EXPECT_EQ(w.engine.resources, std::vector<std::string>{"nosuch.example.org=ERROR: NXDomain"});
    EXPECT_EQ(w.engine.alerts,
              alert ? std::vector<std::string>{"flow-1|DNSALERT|3|DNS error for nosuch.example.org with ERROR: NXDomain"}
                    : std::vector<std::string>{});
  }
  // Shorter than the header: refused, nothing counted; the header alone reads nothing.
  Watcher w;
  EXPECT_EQ(w.Count(Bytes(11, 0)), KOVA_E_FAIL);
  EXPECT_EQ(w.Count(Bytes(12, 0)), KOVA_S_OK);
  EXPECT_TRUE(w.engine.resources.empty() && w.engine.keyInfos.empty());
}

// Names that cannot be decoded fail their message; a label past the end tags the flow. The messages end
// exactly where the vector does, so that the sanitizer build sees any read beyond them.
TEST(DNSWatch, BrokenNamesFailWithoutReadingPastTheMessage) {
  // There is no question, so the answer's name starts at offset 12, right behind the header. That
  // is what makes Pointer(12) point at itself. The tail is appended after Build and not counted in
  // the header.
  auto withAnswerName = [](const Bytes& name, const std::vector<Bytes>& tail = {}) {
    Message m;
    m.questions = {};
    m.answers = {Record(name, 1, A(10, 0, 0, 1))};
    Bytes b = m.Build();
    for (const Bytes& t : tail) b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  // A chain of pointers at offset 12 + 16 (after the answer): hop n points to hop n + 1, the last to a name.
  auto chain = [&](int hops) {
    Bytes tail;
    const unsigned base = 12 + 2 + 14;  // header, the answer's pointer name, its fixed part and address
    // The answer's own pointer is the first hop, so one pointer fewer goes into the tail. For four
    // hops the path is 12 to 28, 30, 32 and then 34, where the name is: pointers at 28, 30 and 32.
    // This still resolves; a fifth hop does not.
    for (int i = 0; i < hops - 1; ++i) {
      Bytes p = Pointer(base + 2 * (i + 1));
      tail.insert(tail.end(), p.begin(), p.end());
    }
    Bytes n = Name("deep.example");
    tail.insert(tail.end(), n.begin(), n.end());
    Bytes m = withAnswerName(Pointer(base), {tail});
    m[7] = 1;  // still one answer; the chain is trailing data
    return m;
  };
  struct Case {
    const char* what;
    Bytes message;
    size_t labels;
    bool tagged;
  } cases[] = {
      {"self pointer", withAnswerName(Pointer(12)), 0, false},
      {"pointer past the end", withAnswerName(Pointer(0x3FF)), 0, false},
      {"four hops", chain(4), 1, false},
      {"five hops", chain(5), 0, false},
      {"label past the end", [&] {
         Bytes b = withAnswerName(Name("a.example"));
         // Sixteen bytes remain, the last four being 1 'a' 7 'e': the second length byte promises
         // seven letters and one is there.
         b.resize(12 + 4);  // the label "example" is cut
         return b;
       }(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watcher w;
    // A name that fails does not fail the call. Count returns KOVA_S_OK in these cases, and the
    // failure shows in the missing label and resource.
    EXPECT_EQ(w.Count(c.message), KOVA_S_OK);
    EXPECT_EQ(w.engine.keyInfos.size(), c.labels);
    EXPECT_EQ(w.engine.resources.size(), c.labels);
    // Pointer errors drop the name without a tag; of these cases, the cut label alone tags the
    // flow and logs the overshoot.
    EXPECT_EQ(w.engine.tags, c.tagged ? std::vector<std::string>{"flow-1|DNSERR"} : std::vector<std::string>{});
    EXPECT_EQ(w.site->Logged("Potentially corrupt DNS packet, flow tagged with DNSERR. Location=DoComputeDNSName "
                             "overshot guard byte by -"),
              c.tagged);
  }
  // Two pointers that point at each other: too deep at the fifth hop.
  Message loop;
  loop.answers = {Record(Pointer(12 + 16), 1, A(10, 0, 0, 1))};
  Bytes b = loop.Build();
  // The answer's name leads to offset 28, where a pointer to 30 lies, and at 30 lies one back to
  // 28. Both targets are inside the message, so a bounds check alone would not end the walk; the
  // hop limit does.
  for (unsigned target : {12u + 18, 12u + 16}) {
    Bytes p = Pointer(target);
    b.insert(b.end(), p.begin(), p.end());
  }
  Watcher w;
  EXPECT_EQ(w.Count(b), KOVA_S_OK);
  EXPECT_TRUE(w.engine.keyInfos.empty());
}

TEST(DNSWatch, BaseDomainRecordsArePostedOncePerFilterPeriod) {
  Message many;
  many.questions = {Question("big.example.com")};
  for (int i = 0; i < 40; ++i) many.answers.push_back(Record(Pointer(12), 1, A(10, 1, 0, i)));
  Watcher w("<TrackBaseDomains>true</TrackBaseDomains><ExtractResources>false</ExtractResources>");
  EXPECT_EQ(w.Count(many.Build()), KOVA_S_OK);
  ASSERT_EQ(w.engine.posts.size(), 1u);
  const std::string& record = w.engine.posts[0];
  // The size is 512 bytes for the name, 4 for the count and 32 slots of 16 bytes for the host
  // keys: 512 + 4 + 512 = 1028.
  ASSERT_EQ(record.size(), 1028u);
  EXPECT_STREQ(record.c_str(), "big.example.com");
  int32_t count = 0;
  // Copied out rather than read through a cast pointer, which would break the aliasing rules. The
  // count is in the machine's own byte order.
  std::memcpy(&count, record.data() + 512, 4);
  EXPECT_EQ(count, 32);
  EXPECT_STREQ(record.data() + 516, "0A.01.00.00");
  EXPECT_STREQ(record.data() + 516 + 31 * 16, "0A.01.00.1F");
  EXPECT_EQ(w.engine.keyInfos.size(), 40u);

  // The same names again are held back by the filter; a message that stops at the header checks posts
  // nothing, not the record left from the message before.
  EXPECT_EQ(w.Count(many.Build()), KOVA_S_OK);
  // A name not seen before passes the filter, so the second post shows that it holds back by name
  // and does not block all later messages.
  Message other = many;
  other.questions = {Question("other.example.com")};
  other.answers.resize(1);
  Message noAnswer;
  noAnswer.questions = {Question("quiet.example.com")};
  noAnswer.flags = 0x8180 | 0x40;  // rejected by the header checks
  EXPECT_EQ(w.Count(noAnswer.Build()), KOVA_S_OK);
  EXPECT_EQ(w.engine.posts.size(), 1u);
  EXPECT_EQ(w.Count(other.Build()), KOVA_S_OK);
  EXPECT_EQ(w.engine.posts.size(), 2u);

  // A reset mask of 0 clears the filter on every call.
  Watcher reset("<TrackBaseDomains>true</TrackBaseDomains><BloomFilterResetMask>0</BloomFilterResetMask>");
  // The same message three times: without the setting the repeats would be held back, as above,
  // and one post would be left.
  for (int i = 0; i < 3; ++i) reset.Count(many.Build());
  EXPECT_EQ(reset.engine.posts.size(), 3u);
  EXPECT_TRUE(reset.site->Logged("DNSWATCHER: BLOOM FILTER RESET event"));
}

TEST(DNSWatch, SamplingKeepsOneCallInTheRate) {
  Watcher w("<SampleRate>4</SampleRate>");
  std::vector<int> processed;
  for (int call = 1; call <= 12; ++call) {
    // Whether a call was processed is seen from the growth of the recorded labels, as the answer
    // used here yields two labels each time it is read.
    const size_t before = w.engine.keyInfos.size();
    w.Count(CDNAnswer().Build());
    if (w.engine.keyInfos.size() > before) processed.push_back(call);
  }
  // With a rate of 4 the first processed call is the third, not the first or fourth, and then
  // every fourth one follows.
  EXPECT_EQ(processed, (std::vector<int>{3, 7, 11}));
}

TEST(DNSWatch, HandlerTakesTheWholeMessageOnItsPorts) {
  Watcher w;
  // The parsing interfaces are asked of the same object that does the counting, already attached
  // to its site.
  auto client = Query<IVeltorAccessPointClient>(w.object, IID_IVeltorAccessPointClient);
  auto handler = Query<IVeltorProtHandler>(w.object, IID_IVeltorProtHandler);
  ASSERT_TRUE(client && handler);
  unsigned short count = 0;
  ACCPT_T* table = nullptr;
  ASSERT_EQ(client->GetPrefAPHosts(&count, &table), KOVA_S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(table[0].value, 53u);
  EXPECT_EQ(table[1].value, 5353u);
  EXPECT_TRUE(IsEqualIID(*table[0].protocol, UPID_UDP));
  EXPECT_TRUE(w.site->Logged("Attached site to DNS Watch Plugin"));
  EXPECT_TRUE(w.site->Logged("Prepared config file BaseDomainRules.xml"));
  // One byte short of the DNS header, exactly the header, and a longer message.
  for (size_t size : {11u, 12u, 300u}) {
    veltor::test::LentLayer layer(Bytes(size, 0), UPID_DNS);
    veltor::test::CountedParseContext context;
    // Preset to another value than the one expected below, so the check proves that the handler
    // wrote it.
    DISPOSITION_CODE_T disposition = DC_LOOKUP_AP;
    const long hr = handler->GenerateParse(&layer, &disposition, &context);
    EXPECT_EQ(hr, size < 12 ? 0x80000007 : KOVA_S_OK);
    if (size < 12) continue;
    EXPECT_EQ(disposition, DC_LAST_LAYER);
    int header = 0;
    context.GetHeaderLength(&header);
    // The whole message is claimed as header, which leaves no bytes for a further layer.
    EXPECT_EQ(header, static_cast<int>(size));
  }
}

namespace {

// A newline at the end of the text adds no empty last line. Comparing two results therefore can't
// tell whether the final newline is there, and the document tests check it separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
// Strips tshark's explanations: "3600 (1 hour)" gives "3600". Text without a space comes back
// whole.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }
// The number in the last parentheses: "RSA/SHA-256 (8)" gives 8.
unsigned long LastNumber(const std::string& text) {
  const size_t open = text.rfind('(');
  return open == std::string::npos ? 0 : std::stoul(text.substr(open + 1));
}
// The document writes names with a leading dot, ".example.net", and the root as nothing at all.
std::string Dotted(const std::string& name) { return name == "<Root>" ? "" : "." + name; }
// Used for OPT records, whose class field holds a payload size. 1232 and 4096 match no class and
// come out as "Unassigned".
std::string ClassText(unsigned long cls) {
  return cls == 1 ? "IN" : cls == 254 ? "QCLASS NONE" : cls == 255 ? "QCLASS *" : "Unassigned";
}
// tshark's dates of the signature times (shown in its local time, UTC as it is run), back to seconds of the
// epoch.
unsigned long Epoch(const std::string& date) {
  // Cleared first because strptime sets just the fields its format names. timegm then reads the
  // result as UTC, whatever zone the test runs in.
  std::tm tm{};
  EXPECT_TRUE(strptime(date.c_str(), "%b %d, %Y %H:%M:%S", &tm)) << date;
  return static_cast<unsigned long>(timegm(&tm));
}

// One question or record as tshark shows it: its fields in order ("Name", "Type", ...).
struct TsharkRecord {
  // A list and not a map, because names repeat within a record: a TXT record has one "TXT Length"
  // per string, and its text is found as the field that follows. Lookup by name gives the first
  // match.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string operator[](const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    ADD_FAILURE() << "tshark shows no " << key;
    return "";
  }
};

// The document the watcher must write for one message, made from tshark's "-V -O dns" text of its frame.
// `signatures` are the RRSIG signatures in order, as `openssl base64` writes them.
std::string ExpectedDocument(const std::vector<std::string>& lines, std::vector<std::string> signatures) {
  std::map<std::string, std::string> header;
  std::vector<std::pair<std::string, std::vector<TsharkRecord>>> sections;
  bool response = false;
  for (const std::string& line : lines) {
    // The indentation tells what a line is: 0 the protocol line, 4 a header field or, without a
    // colon, a section title, 8 the start of a record, 12 or more a field of the latest record.
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string text = line.substr(indent);
    const size_t colon = text.find(": ");
    if (indent == 0 && text.rfind("Domain Name System", 0) == 0) response = text.find("(response)") != std::string::npos;
    else if (indent == 4 && colon == std::string::npos) sections.push_back({text, {}});
    else if (indent == 4) header[text.substr(0, colon)] = text.substr(colon + 2);
    else if (indent == 8 && !sections.empty()) sections.back().second.emplace_back();
    else if (indent >= 12 && !sections.empty() && !sections.back().second.empty() && colon != std::string::npos) {
      std::string key = text.substr(0, colon), value = text.substr(colon + 2);
      // tshark puts derived fields in brackets, as in "[Name Length: 16]". The opening one ends up
      // in the key and the closing one in the value, so one character is cut from each.
      if (key[0] == '[') key.erase(0, 1), value.pop_back();
      sections.back().second.back().fields.emplace_back(key, value);
    }
  }
  char head[200];
  // The ID is shown by tshark in hex and written in decimal: 0x1234 becomes 4660. The flags keep
  // their hex form.
  std::snprintf(head, sizeof head, "%s\tID: %lu\tFlags:%s\tQDCount:%s\tANCount:%s\tNSCount:%s\tARCount:%s\n",
                response ? "RESPONSE" : "QUERY", std::stoul(header["Transaction ID"], nullptr, 16),
                FirstWord(header["Flags"]).c_str(), header["Questions"].c_str(), header["Answer RRs"].c_str(),
                header["Authority RRs"].c_str(), header["Additional RRs"].c_str());
  std::string doc = head;
  // Written even if the message has no question, which is why the title "Queries" is skipped in
  // the loop below.
  doc += "Questions\n";
  // A section title or, below, an algorithm not listed here makes `at` throw, so new test messages
  // that use others need an entry first.
  const std::map<std::string, std::string> sectionTitles = {
      {"Answers", "Answers"}, {"Authoritative nameservers", "Authoritative Nameservers"}, {"Additional records", "Additional"}};
  const std::map<unsigned long, std::string> algorithms = {{8, "RSASHA256 (8)"}, {13, "ECDSAP256SHA256 (13)"}};
  auto line = [&doc](const std::string& label, const std::string& value) { doc += "      " + label + value + "\n"; };
  for (const auto& [title, records] : sections) {
    if (title != "Queries") doc += sectionTitles.at(title) + "\n";
    for (const TsharkRecord& r : records) {
      const std::string type = FirstWord(r["Type"]);
      if (title == "Queries") {
        doc += Dotted(r["Name"]) + "\t\t" + type + "\t" + FirstWord(r["Class"]) + "\n";
        continue;
      }
      if (type == "OPT") {
        const unsigned long rcode = std::stoul(r["Higher bits in extended RCODE"], nullptr, 16),
                            version = std::stoul(r["EDNS0 version"]), z = std::stoul(r["Z"], nullptr, 16);
        // An OPT record's time to live is put together again from its parts: code in the top byte,
        // version in the next, Z in the low sixteen bits. The query's OPT has 0, 0 and 0x0E10,
        // which gives 3600. The texts behind the payload size follow each other without
        // separators.
        doc += Dotted(r["Name"]) + "\t\t" + std::to_string(rcode << 24 | version << 16 | z) + "\tOPT\t" +
               ClassText(std::stoul(r["UDP payload size"])) + "\tSENDER UDP PAYLOAD SIZE: " + r["UDP payload size"] +
               "EXTENDED RCODE: " + std::to_string(rcode) + "VERSION:" + std::to_string(version) +
               "Z:" + std::to_string(z) + "\n";
        continue;
      }
      doc += Dotted(r["Name"]) + "\t\t" + FirstWord(r["Time to live"]) + "\t" + type + "\t" + FirstWord(r["Class"]) + "\t";
      if (type == "A") doc += r["Address"];
      else if (type == "NS") doc += Dotted(r["Name Server"]);
      else if (type == "CNAME") doc += Dotted(r["CNAME"]);
      else if (type == "AAAA") doc += "  RDATA:    " + r["AAAA Address"] + "\n";
      else if (type == "TXT") {
        doc += "  RDATA:    ";
        // Each string of a TXT record is expected with its raw length byte in front: "hello" and
        // "you" become byte 5, hello, byte 3, you.
        for (size_t i = 0; i + 1 < r.fields.size(); ++i)
          if (r.fields[i].first == "TXT Length")
            doc += static_cast<char>(std::stoul(r.fields[i].second)) + r.fields[i + 1].second;
        doc += "\n";
      } else if (type == "MX") {
        line("Preference: ", r["Preference"]);
        line("Exchange: ", Dotted(r["Mail Exchange"]));
      } else if (type == "SOA") {
        line("MNAME: ", Dotted(r["Primary name server"]));
        line("RNAME: ", Dotted(r["Responsible authority's mailbox"]));
        line("SERIAL: ", r["Serial Number"]);
        line("REFRESH: ", FirstWord(r["Refresh Interval"]));
        line("RETRY: ", FirstWord(r["Retry Interval"]));
        line("EXPIRE: ", FirstWord(r["Expire limit"]));
        line("MINIMUM: ", FirstWord(r["Minimum TTL"]));
      } else if (type == "RRSIG") {
        line("TYPE COVERED: ", FirstWord(r["Type Covered"]));
        line("ALGORITHM: ", algorithms.at(LastNumber(r["Algorithm"])));
        line("LABELS: ", r["Labels"]);
        line("ORIG TTL: ", FirstWord(r["Original TTL"]));
        line("SIGNATURE EXPIRY: ", std::to_string(Epoch(r["Signature Expiration"])));
        line("SIGNATURE INCEPTION: ", std::to_string(Epoch(r["Signature Inception"])));
        line("KEY TAG : ", r["Key Tag"]);
        line("SIGNERS NAME: ", Dotted(r["Signer's name"]));
        EXPECT_FALSE(signatures.empty());
        // Signatures are used up from the front, one per RRSIG record, so their order must be that
        // of the records. The openssl text brings its own final newline.
        doc += "      SIGNATURE: " + (signatures.empty() ? "" : signatures.front());
        if (!signatures.empty()) signatures.erase(signatures.begin());
      } else if (type == "NSEC3") {
        line("HASH ALGORITHM: ", std::to_string(LastNumber(r["Hash algorithm"])));
        line("FLAGS: ", r["NSEC3 flags"]);
        line("ITERATIONS: ", r["NSEC3 iterations"]);
        line("SALTLEN: ", r["Salt length"]);
        line("SALT: ", r["Salt value"]);
        line("HASH LEN: ", r["Hash length"]);
        line("NEXTHASHOWNER: ", r["Next hashed owner"]);
      } else if (type == "CAA") {
        doc += std::stoul(r["CAA Flags"], nullptr, 16) & 0x80 ? "      Flags: 1... .... IC      1 - Issuer Critical ON\n"
                                                             : "      Flags: 0... .... IC      0 - Issuer Critical OFF\n";
        // Tags that begin with "issue" add the issuer lines; for other tags the flag line stands
        // alone.
        if (r["Tag"].rfind("issue", 0) == 0) doc += "      Type: issue \n      Certificate issuer: " + r["Value"] + "\n";
      }
      // Closes every record. The forms written over several lines have already ended their last
      // line, so this leaves an empty line after them, which the comparison includes.
      doc += "\n";
    }
  }
  return doc;
}

// A signed response with every record form the document writes, in all three sections.
Message SignedResponse() {
  Message m;
  m.flags = 0x81A0;  // with AD
  m.questions = {Question("example.com")};
  // The fixed part of the RRSIG: covered type 1 (A), algorithm 8, 2 labels, original time to live
  // 300, expiry 1700000000, inception 1690000000, key tag 12345. The signer's name and the
  // signature follow.
  Bytes rrsig = {0, 1, 8, 2, 0, 0, 1, 0x2C, 0x65, 0x53, 0xF1, 0x00, 0x64, 0xBB, 0x5A, 0x80, 0x30, 0x39};
  const Bytes signer = Name("example.com");
  rrsig.insert(rrsig.end(), signer.begin(), signer.end());
  // A hundred bytes make 136 base64 characters, more than the 64 openssl puts on a line, so the
  // wrapping of the signature is compared too.
  for (int i = 0; i < 100; ++i) rrsig.push_back(static_cast<unsigned char>(i * 7));
  // Hash algorithm 1, flags 0, 10 iterations, a salt of 4 bytes, then the hash length 20. The
  // three bytes after the hash are the type bitmap: window 0, one byte long, with the bit for type
  // A.
  Bytes nsec3 = {1, 0, 0, 10, 4, 0xAA, 0xBB, 0xCC, 0xDD, 20};
  for (int i = 0; i < 20; ++i) nsec3.push_back(static_cast<unsigned char>(i * 13));
  nsec3.insert(nsec3.end(), {0, 1, 0x40});
  // Critical flag, tag length 5, tag. The value has no length of its own and runs to the end of
  // the record's data.
  Bytes caa = {0x80, 5, 'i', 's', 's', 'u', 'e'};
  for (char c : std::string("ca.example.net")) caa.push_back(static_cast<unsigned char>(c));
  Bytes mx = {0, 10};
  const Bytes exchange = Name("mx.example.com");
  mx.insert(mx.end(), exchange.begin(), exchange.end());
  Bytes soa = Name("ns1.example.com");
  const Bytes mailbox = Name("admin.example.com");
  soa.insert(soa.end(), mailbox.begin(), mailbox.end());
  // Serial, refresh, retry, expire and minimum, each as four bytes with the high one first.
  for (unsigned v : {2024010101u, 7200u, 900u, 86400u, 60u})
    soa.insert(soa.end(), {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)});
  Bytes v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0D, v6[3] = 0xB8, v6[15] = 7;
  m.answers = {Record(Pointer(12), 5, Name("www.example.net")), Record(Name("www.example.net"), 1, A(192, 0, 2, 7)),
               Record(Pointer(12), 28, v6), Record(Pointer(12), 15, mx),
               Record(Pointer(12), 16, {5, 'h', 'e', 'l', 'l', 'o', 3, 'y', 'o', 'u'}), Record(Pointer(12), 46, rrsig),
               Record(Pointer(12), 257, caa), Record(Pointer(12), 50, nsec3)};
  m.authority = {Record(Pointer(12), 6, soa), Record(Pointer(12), 2, Name("ns1.example.com"))};
  Bytes opt = Record({0}, 41, {}, 1232);
  opt[6] = 0x80;  // the DO bit in the TTL's last two bytes
  m.additional = {opt};
  return m;
}

}  // namespace

// The document of every message against tshark's decoding of the same bytes, line by line, the signatures
// against `openssl base64` of the bytes tshark reads.
TEST(DNSWatch, DocumentsMatchTsharksDecoding) {
  for (const char* tool : {"tshark", "openssl", "xxd"})
    if (veltor::test::CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
  Message query;
  query.flags = 0x0120;
  query.questions = {Question("mail.example.com"), Question("example.org", 15)};
  query.additional = {Record({0}, 41, {}, 4096)};
  Message nx;
  nx.flags = 0x8183;
  nx.questions = {Question("nosuch.example.org")};
  // Both records are borrowed from other messages, yet their owner is a pointer to offset 12, so
  // here they belong to nosuch.example.org.
  nx.authority = {CDNAnswer().answers[0], SignedResponse().authority[0]};
  const std::vector<Bytes> messages = {query.Build(), CDNAnswer().Build(), SignedResponse().Build(), nx.Build()};

  veltor::test::TempDir dir;
  const std::string capture = dir / "dns.pcap";
  std::string error;
  // Message i becomes frame i + 1 of the capture; port 53 is what makes tshark decode the payload
  // as DNS.
  ASSERT_TRUE(WriteUDPCapture(capture, 40000, 53, messages, &error)) << error;
  Watcher w("<CreateFTSDocument>true</CreateFTSDocument>");
  for (const Bytes& m : messages) EXPECT_EQ(w.Count(m), KOVA_S_OK);
  // Fatal when it fails, because the loop below indexes the documents by message number.
  ASSERT_EQ(w.engine.documents.size(), messages.size());

  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::string frame = " -Y frame.number==" + std::to_string(i + 1);
    // UTC is needed because Epoch reads the printed signature dates as UTC; in another zone they
    // would be off by its offset.
    const std::vector<std::string> decoded =
        Lines(veltor::test::CommandOutput("TZ=UTC tshark -r '" + capture + "'" + frame + " -V -O dns 2>/dev/null"));
    std::vector<std::string> dns;
    // Keeps the DNS part of the frame: from its title line up to the next line that starts without
    // a space.
    bool inside = false;
    for (const std::string& line : decoded) {
      if (line.rfind("Domain Name System", 0) == 0) inside = true;
      else if (!line.empty() && line[0] != ' ') inside = false;
      if (inside) dns.push_back(line);
    }
    ASSERT_FALSE(dns.empty()) << "tshark did not decode the message";
    std::vector<std::string> signatures;
    for (const std::string& hex : Lines(veltor::test::CommandOutput(
             "tshark -r '" + capture + "'" + frame + " -T fields -e dns.rrsig.signature 2>/dev/null")))
      if (!hex.empty())
        signatures.push_back(veltor::test::CommandOutput("echo '" + hex + "' | xxd -r -p | openssl base64"));
    EXPECT_EQ(Lines(w.engine.documents[i]), Lines(ExpectedDocument(dns, signatures)));
    EXPECT_EQ(w.engine.documents[i].back(), '\n');
  }
  EXPECT_TRUE(w.engine.tags.empty() && w.engine.unexpected.empty());
}

// Documents of messages that are cut or whose names fail: a record outside the message ends the document
// with the corruption line; a name that fails inside the SOA, MX, RRSIG or NSEC3 forms tags the flow and
// writes no document. A rejected message still gets its document.
TEST(DNSWatch, DocumentsOfBrokenMessages) {
  const Bytes whole = SignedResponse().Build();
  Bytes cutRecord = whole;
  // The OPT record is the last 11 bytes, one for the root name and ten fixed. Six stay, so the cut
  // falls in its time to live, after every earlier record has been written.
  cutRecord.resize(whole.size() - 5);  // into the OPT record's fixed part
  Message badMX;
  badMX.questions = {Question("example.com")};
  // The exchange is a pointer to offset 255, while the whole message is 45 bytes long.
  badMX.answers = {Record(Pointer(12), 15, {0, 10, 0xC0, 0xFF})};
  Message badSOA = badMX;
  badSOA.answers = {Record(Pointer(12), 6, Name("ns1.example.com"))};  // no mailbox, no numbers
  Message z = CDNAnswer();
  z.flags |= 0x40;
  struct Case {
    const char* what;
    Bytes message;
    std::string lastLine;  // empty: no document, the flow tagged
    // Looked up in the site's log just for the cases that expect no document.
    std::string logged;
  } cases[] = {
      {"empty header", Bytes(12, 0), "Questions", ""},
      {"record cut", cutRecord, "ERROR : Corrupted packet", ""},
      {"question cut", Bytes(whole.begin(), whole.begin() + 20), "ERROR : Corrupted packet", ""},
      {"MX exchange outside", badMX.Build(), "", "Location=Corrupted message MX RR DNS"},
      {"SOA without numbers", badSOA.Build(), "", "Location=Corrupted message Format RNAME RR DNS"},
      {"reserved Z bit", z.Build(), ".edge.example.net\t\t3600\tA\tIN\t192.0.2.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watcher w("<CreateFTSDocument>true</CreateFTSDocument>");
    // Broken messages also return KOVA_S_OK; the outcome shows in the document, the tag and the
    // log.
    EXPECT_EQ(w.Count(c.message), KOVA_S_OK);
    if (c.lastLine.empty()) {
      EXPECT_TRUE(w.engine.documents.empty());
      EXPECT_EQ(w.engine.tags, std::vector<std::string>{"flow-1|DNSERR"});
      EXPECT_TRUE(w.site->Logged(c.logged)) << c.logged;
      continue;
    }
    ASSERT_EQ(w.engine.documents.size(), 1u);
    // The last line tells how far writing got. For the reserved bit it is the final address
    // record, so the document is complete although such a message yields no labels.
    EXPECT_EQ(Lines(w.engine.documents[0]).back(), c.lastLine);
    EXPECT_EQ(w.engine.documents[0].back(), '\n');
    EXPECT_TRUE(w.engine.tags.empty());
  }
}
