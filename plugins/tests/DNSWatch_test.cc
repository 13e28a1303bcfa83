#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "plugins/tests/support/PluginHarness.h"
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
    posts.emplace_back(static_cast<const char*>(data), size);
    return KOVA_S_OK;
  }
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
  long GetFlowKey(char* key, int size) override {
    std::snprintf(key, size, "flow-1");
    return KOVA_S_OK;
  }
};

using Bytes = std::vector<unsigned char>;

void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
Bytes Name(const std::string& dotted) {
  Bytes b;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<unsigned char>(dot - at));
    b.insert(b.end(), dotted.begin() + at, dotted.begin() + dot);
    at = dot + 1;
  }
  b.push_back(0);
  return b;
}
Bytes Pointer(unsigned offset) { return {static_cast<unsigned char>(0xC0 | offset >> 8), static_cast<unsigned char>(offset)}; }
Bytes Record(const Bytes& name, unsigned type, const Bytes& data, unsigned cls = 1) {
  Bytes b = name;
  Put16(b, type);
  Put16(b, cls);
  b.insert(b.end(), {0, 0, 0x0E, 0x10});
  Put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes A(unsigned a, unsigned b, unsigned c, unsigned d) { return {Bytes::value_type(a), Bytes::value_type(b), Bytes::value_type(c), Bytes::value_type(d)}; }

struct Message {
  unsigned flags = 0x8180;  // a response, recursion desired and available
  std::vector<Bytes> questions, answers, authority, additional;
  Bytes Build() const {
    Bytes b;
    Put16(b, 0x1234);
    Put16(b, flags);
    for (size_t n : {questions.size(), answers.size(), authority.size(), additional.size()}) Put16(b, n);
    for (const auto* section : {&questions, &answers, &authority, &additional})
      for (const Bytes& part : *section) b.insert(b.end(), part.begin(), part.end());
    return b;
  }
};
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
  m.answers = {Record(Pointer(12), 5, Name("edge.example.net")), Record(Name("edge.example.net"), 1, A(192, 0, 2, 7)),
               Record(Name("edge.example.net"), 1, A(192, 0, 2, 8))};
  return m;
}

struct Watcher {
  explicit Watcher(const std::string& settings = "") {
    site->WritePolicy(CLSID_PI_DNSWATCH, settings);
    object = library.Make(CLSID_PI_DNSWATCH);
    plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    meter = Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter);
    EXPECT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  }
  ~Watcher() { plugin->DetachSite(); }
  long Count(const Bytes& message) {
    DNSDatagram d(message);
    return meter->Count(&engine, &d.layer);
  }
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
  const std::vector<std::string> merged = {"C0.00.02.07=mail.example.com", "C0.00.02.08=mail.example.com"};
  const std::string resource = "mail.example.com=ANSWER CNAME edge.example.net A 192.0.2.7 A 192.0.2.8";
  Message opt = CDNAnswer();
  opt.additional = {Record({0}, 41, {}, 1232)};
  Message soa = CDNAnswer();
  soa.authority = {Record(Name("example.net"), 2, Name("ns1.example.net")),
                   Record(Name("example.net"), 6, Bytes(30, 1))};
  Message ad = opt;
  ad.flags |= 0x0020;
  Message glue = CDNAnswer();
  glue.additional = {Record(Name("ns1.example.net"), 1, A(192, 0, 2, 53)), Record(Name("edge.example.net"), 28, Bytes(16, 0))};
  Message z = CDNAnswer();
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
    query.questions = {Question("mail.example.com"), Question("mail.example.com", 28), Question("x.example.com", 99)};
    EXPECT_EQ(w.Count(query.Build()), KOVA_S_OK);
    EXPECT_EQ(w.engine.resources,
              (std::vector<std::string>{"mail.example.com=QUESTION A", "x.example.com=QUESTION UNKNOWN"}));
  }
  Message nx;
  nx.flags = 0x8183;
  nx.questions = {Question("nosuch.example.org")};
  nx.authority = {Record(Name("example.org"), 6, Bytes(30, 1))};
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
         b.resize(12 + 4);  // the label "example" is cut
         return b;
       }(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watcher w;
    EXPECT_EQ(w.Count(c.message), KOVA_S_OK);
    EXPECT_EQ(w.engine.keyInfos.size(), c.labels);
    EXPECT_EQ(w.engine.resources.size(), c.labels);
    EXPECT_EQ(w.engine.tags, c.tagged ? std::vector<std::string>{"flow-1|DNSERR"} : std::vector<std::string>{});
    EXPECT_EQ(w.site->Logged("Potentially corrupt DNS packet, flow tagged with DNSERR. Location=DoComputeDNSName "
                             "overshot guard byte by -"),
              c.tagged);
  }
  // Two pointers that point at each other: too deep at the fifth hop.
  Message loop;
  loop.answers = {Record(Pointer(12 + 16), 1, A(10, 0, 0, 1))};
  Bytes b = loop.Build();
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
  ASSERT_EQ(record.size(), 1028u);
  EXPECT_STREQ(record.c_str(), "big.example.com");
  int32_t count = 0;
  std::memcpy(&count, record.data() + 512, 4);
  EXPECT_EQ(count, 32);
  EXPECT_STREQ(record.data() + 516, "0A.01.00.00");
  EXPECT_STREQ(record.data() + 516 + 31 * 16, "0A.01.00.1F");
  EXPECT_EQ(w.engine.keyInfos.size(), 40u);

  // The same names again are held back by the filter; a message that stops at the header checks posts
  // nothing, not the record left from the message before.
  EXPECT_EQ(w.Count(many.Build()), KOVA_S_OK);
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
  for (int i = 0; i < 3; ++i) reset.Count(many.Build());
  EXPECT_EQ(reset.engine.posts.size(), 3u);
  EXPECT_TRUE(reset.site->Logged("DNSWATCHER: BLOOM FILTER RESET event"));
}

TEST(DNSWatch, SamplingKeepsOneCallInTheRate) {
  Watcher w("<SampleRate>4</SampleRate>");
  std::vector<int> processed;
  for (int call = 1; call <= 12; ++call) {
    const size_t before = w.engine.keyInfos.size();
    w.Count(CDNAnswer().Build());
    if (w.engine.keyInfos.size() > before) processed.push_back(call);
  }
  EXPECT_EQ(processed, (std::vector<int>{3, 7, 11}));
}

TEST(DNSWatch, HandlerTakesTheWholeMessageOnItsPorts) {
  Watcher w;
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
  for (size_t size : {11u, 12u, 300u}) {
    veltor::test::LentLayer layer(Bytes(size, 0), UPID_DNS);
    veltor::test::CountedParseContext context;
    DISPOSITION_CODE_T disposition = DC_LOOKUP_AP;
    const long hr = handler->GenerateParse(&layer, &disposition, &context);
    EXPECT_EQ(hr, size < 12 ? 0x80000007 : KOVA_S_OK);
    if (size < 12) continue;
    EXPECT_EQ(disposition, DC_LAST_LAYER);
    int header = 0;
    context.GetHeaderLength(&header);
    EXPECT_EQ(header, static_cast<int>(size));
  }
}
