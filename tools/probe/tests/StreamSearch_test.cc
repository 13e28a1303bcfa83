// The stream search stage on real TCP segments: a capture of curl fetching answers of every framing from a
// small Python server (tests/data/record_search_http.sh, recorded in a network namespace of the test's own;
// root), and hand-built segments for what a real client cannot be made to send (hash collisions, chunk sizes
// of gigabytes, patterns that overlap themselves across segments).

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/FlowKeys.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "sdk/VeltorHash.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/StreamSearch.h"

namespace {

using namespace veltor::packetpipe;
using veltor::flow_test::ACK;
using veltor::flow_test::FIN;
using veltor::flow_test::FlowSlab;
using veltor::flow_test::Frame;
using veltor::flow_test::Seg;
using veltor::flow_test::SYN;
using veltor::test::CommandOutput;

const std::string kData = VELTOR_SOURCE_DIR "/tools/probe/tests/data";

// Takes each slab's finds and clears the list, as the output stage does, and adds up the stage's pages.
class CollectFinds : public newpipe::filter {
 public:
  CollectFinds() : filter(serial_in_order) {}
  void* operator()(void* item) override {
    auto* slab = static_cast<CPipeContext*>(item);
    ++slabs;
    if (CGrepMatchList* list = CGrepMatchList::Of(*slab)) {
      for (size_t i = 0; i < list->Count(); ++i) {
        finds.push_back(list->At(i));
        slabOf.push_back(slabs);
      }
      list->Clear();
    }
    const uint64_t* page = slab->GetFilterStats(CFilterTCPStreamer::kPage, CFilterTCPStreamer::kFields);
    for (int i = 0; CFilterTCPStreamer::kFields[i].label != nullptr; ++i) pages[CFilterTCPStreamer::kFields[i].label] += page[i];
    return item;
  }
  std::vector<GrepMatch> finds;
  std::vector<int> slabOf;  // the slab (1, 2, ...) each find came with
  int slabs = 0;
  std::map<std::string, uint64_t> pages;
};

struct SearchRun {
  std::vector<GrepMatch> finds;
  std::vector<int> slabOf;
  std::map<std::string, uint64_t> page;  // summed over the run's slabs
  int slabs = 0;
};

// One probe context for the whole program, made at its first use and removed, with its tree, once every test
// has run.
FlowSlab* g_context = nullptr;
FlowSlab& Context() {
  if (g_context == nullptr) g_context = new FlowSlab();
  return *g_context;
}
class ContextRemoval final : public testing::Environment {
 public:
  void TearDown() override {
    delete g_context;
    g_context = nullptr;
  }
};
[[maybe_unused]] testing::Environment* const g_contextRemoval = testing::AddGlobalTestEnvironment(new ContextRemoval);

// Runs the frames through the stage: on `workers` threads in slabs of their own, the last marked as the end of
// input, or (workers 0) through the context's one slab, reused for every batch, with no end of input (so no flow
// closes but by its FINs).
SearchRun Search(CFilterTCPStreamer& stage, const std::vector<Frame>& frames, size_t batch = 32, int workers = 1) {
  CollectFinds collect;
  if (workers == 0) {
    const auto before = Context().Page(CFilterTCPStreamer::kPage, CFilterTCPStreamer::kFields);
    Context().Run({&stage, &collect}, frames, batch, false);
    auto page = Context().Page(CFilterTCPStreamer::kPage, CFilterTCPStreamer::kFields);
    for (auto& [label, value] : page) value -= before.at(label);
    return {collect.finds, collect.slabOf, page, collect.slabs};
  }
  std::vector<std::vector<Frame>> batches;
  for (size_t at = 0; at < frames.size(); at += batch)
    batches.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(at),
                         frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), at + batch)));
  Context().RunOnWorkers({&stage, &collect}, batches, workers);
  return {collect.finds, collect.slabOf, collect.pages, collect.slabs};
}

// Pattern mode needs no end of input: a find is reported when it is made.
SearchRun SearchFor(const std::string& pattern, const std::vector<Frame>& frames,
                    uint64_t flowcut = CFilterTCPStreamer::kNoCut) {
  CFilterTCPStreamer stage(pattern, 0);
  stage.flowcut = flowcut;
  return Search(stage, frames, 64, 0);
}

// One TCP connection built segment by segment, each segment a frame of its own one millisecond after the last.
class Conn {
 public:
  explicit Conn(uint16_t clientPort, uint16_t serverPort = 80, uint32_t client = 0x0A000001,
                uint32_t server = 0x0A000002) {
    m_c.src = client, m_c.sport = clientPort, m_c.dst = server, m_c.dport = serverPort, m_c.seq = 1000;
    m_s = m_c.Reply();
    m_s.seq = 700000;
  }
  Conn& Open() {
    Add(m_c, SYN, "");
    Add(m_s, SYN | ACK, "");
    return Add(m_c, ACK, "");
  }
  Conn& Client(const std::string& payload) { return Add(m_c, ACK, payload); }
  Conn& Server(const std::string& payload) { return Add(m_s, ACK, payload); }
  Conn& Close() {
    Add(m_c, FIN | ACK, "");
    return Add(m_s, FIN | ACK, "");
  }
  std::string Key() const {
    char key[kSessionKeyIP4Size];
    MakeSessionKeyIP4(6, m_c.src, m_c.sport, m_c.dst, m_c.dport, key);
    return key;
  }
  std::vector<Frame> frames;

 private:
  Conn& Add(Seg& from, uint8_t flags, const std::string& payload) {
    Seg& to = &from == &m_c ? m_s : m_c;
    Seg s = from;
    s.flags = flags;
    s.ack = (flags & ACK) ? to.seq : 0;
    s.payload = payload;
    Frame f;
    f.bytes = veltor::flow_test::Ethernet(veltor::flow_test::TcpPacket(s));
    f.seconds = 1000 + static_cast<int64_t>(m_ms / 1000);
    f.microseconds = static_cast<int64_t>(m_ms % 1000) * 1000;
    ++m_ms;
    frames.push_back(std::move(f));
    from.seq += static_cast<uint32_t>(payload.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
    return *this;
  }
  Seg m_c, m_s;
  uint64_t m_ms = 0;
};

std::vector<Frame> Concat(const std::vector<std::vector<Frame>>& parts) {
  std::vector<Frame> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The gzip stream of `data`; with `more`, flushed after `data` (a reader inflates all of it from the first
// part) and then `more`, the second part stored in `*second`.
std::string Gzip(const std::string& data, const std::string& more = "", std::string* second = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size() + more.size()) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  deflate(&z, second != nullptr ? Z_SYNC_FLUSH : Z_FINISH);
  const size_t first = out.size() - z.avail_out;
  if (second != nullptr) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(more.data()));
    z.avail_in = static_cast<uInt>(more.size());
    deflate(&z, Z_FINISH);
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (second != nullptr) {
    *second = out.substr(first);
    out.resize(first);
  }
  return out;
}

std::string Response(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body;
}

std::string Hex(size_t n) {
  std::ostringstream o;
  o << std::hex << n;
  return o.str();
}

// ---- Hand-built segments -----------------------------------------------------------------------------------

// A pattern found (or not) in the bytes a server sends in the given segments, on a raw port and on port 80 with
// the segments as the body of one chunked answer, one chunk per segment.
TEST(StreamSearchSegments, PatternsAcrossSegments) {
  struct Case {
    const char* what;
    std::string pattern;
    std::vector<std::string> segments;
    bool found;
    std::string context;  // on the raw port
  };
  const std::string before(100, 'b'), after(100, 'z');
  const std::vector<Case> cases = {
      {"within one segment", "needle", {"hay needle hay"}, true, "hay needle hay"},
      {"split across two", "world", {"hello wor", "ld again"}, true, "world again"},
      {"across three", "abcdef", {"xxab", "cd", "efyy"}, true, "abcdefyy"},
      // The earlier segment ends with "aa": only its last "a" begins the find.
      {"overlapping itself", "aab", {"xxxxaa", "abyyyy"}, true, "aabyyyy"},
      {"overlapping, three pieces", "aaab", {"caa", "a", "aab"}, true, "aaab"},
      {"broken prefix", "aba", {"ab", "xa"}, false, ""},
      {"binary bytes", std::string("\0\xff\r\n", 4), {std::string("x\0\xff", 3), std::string("\r\ny", 3)}, true,
       std::string("\0\xff\r\ny", 5)},
      {"32 bytes around the find", "needle", {before + "needle" + after}, true,
       std::string(32, 'b') + "needle" + std::string(32, 'z')},
      {"absent", "needle", {"needl", "x needl"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn raw(40001, 9000);
    raw.Open().Client("GET\r\n\r\n");
    for (const std::string& s : c.segments) raw.Server(s);
    raw.Close();
    const SearchRun r = SearchFor(c.pattern, raw.frames);
    ASSERT_EQ(r.finds.size(), c.found ? 1u : 0u);
    if (c.found) {
      EXPECT_EQ(r.finds[0].key, raw.Key());
      EXPECT_EQ(r.finds[0].context, c.context);
      EXPECT_EQ(r.finds[0].seconds, 1000u);
      EXPECT_EQ(r.finds[0].microseconds, 0u);
    }

    Conn http(40002);
    http.Open().Client("GET / HTTP/1.1\r\n\r\n");
    http.Server(Response("Transfer-Encoding: chunked\r\n", ""));
    for (const std::string& s : c.segments) http.Server(Hex(s.size()) + "\r\n" + s + "\r\n");
    http.Server("0\r\n\r\n").Close();
    EXPECT_EQ(SearchFor(c.pattern, http.frames).finds.size(), c.found ? 1u : 0u);
  }
}

// Streams of two letters cut at random into segments: a flow is found exactly when the whole stream holds the
// pattern, however the cuts fall and however the pattern overlaps itself.
TEST(StreamSearchSegments, EveryOccurrenceAcrossRandomCuts) {
  std::mt19937 rng(102);
  for (const std::string pattern : {"aab", "abab", "aaaa", "abaab", "b", "aabaaab"}) {
    SCOPED_TRACE(pattern);
    std::vector<Frame> frames;
    std::set<std::string> expected;
    for (uint16_t flow = 0; flow < 150; ++flow) {
      std::string stream;
      const size_t length = 4 + rng() % 24;
      for (size_t i = 0; i < length; ++i) stream += "ab"[rng() % 5 < 3 ? 0 : 1];
      Conn c(static_cast<uint16_t>(20000 + flow), 9000);
      c.Open();
      for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(1 + rng() % 5, stream.size() - at);
        c.Server(stream.substr(at, n));
        at += n;
      }
      c.Close();
      if (stream.find(pattern) != std::string::npos) expected.insert(c.Key());
      frames.insert(frames.end(), c.frames.begin(), c.frames.end());
    }
    const SearchRun r = SearchFor(pattern, frames);
    std::set<std::string> found;
    for (const GrepMatch& m : r.finds) {
      found.insert(m.key);
      EXPECT_NE(m.context.find(pattern), std::string::npos) << m.context;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(r.finds.size(), found.size());
  }
}

TEST(StreamSearchSegments, OutOfOrderSegmentsAreSearchedInOrder) {
  Conn c(40003, 9000);
  c.Open().Client("hi").Server("first half nee").Server("dle second half").Close();
  std::swap(c.frames[4], c.frames[5]);
  const SearchRun r = SearchFor("needle", c.frames);
  ASSERT_EQ(r.finds.size(), 1u);
  EXPECT_EQ(r.finds[0].context, "first half needle second half");
}

TEST(StreamSearchSegments, EmptyPatternFindsEveryFlowWithData) {
  Conn a(40004, 9000), b(40005), quiet(40006);
  a.Open().Client(std::string(50, 'q')).Close();
  b.Open().Client("GET / HTTP/1.1\r\nHost: x\r\n\r\n").Close();
  quiet.Open().Close();
  const SearchRun r = SearchFor("", Concat({a.frames, b.frames, quiet.frames}));
  ASSERT_EQ(r.finds.size(), 2u);
  EXPECT_EQ(r.finds[0].key, a.Key());
  EXPECT_EQ(r.finds[0].context, std::string(32, 'q'));
  EXPECT_EQ(r.finds[1].context, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(StreamSearchSegments, OnlyTheFirstFindOfAFlowAndNoFlowWithoutItsSyn) {
  Conn c(40007, 9000);
  c.Open().Server("one needle").Server("two needle").Close();
  Conn late(40008, 9000);
  late.Open().Server("late needle").Close();
  late.frames.erase(late.frames.begin());  // its SYN was not in the window
  late.frames.erase(late.frames.begin());  // nor its SYN-ACK
  const SearchRun r = SearchFor("needle", Concat({c.frames, late.frames}));
  ASSERT_EQ(r.finds.size(), 1u);
  EXPECT_EQ(r.finds[0].context, "one needle");
  EXPECT_EQ(r.page.at("total"), 1u);
}

// Message framing on port 80: each answer holds the needle where only a right reading of the framing finds it.
TEST(StreamSearchSegments, HttpFraming) {
  const std::string needle = "framing-needle";
  std::string secondGzip;
  const std::string firstGzip = Gzip("aaaa framing-nee", "dle " + std::string(3000, 'k'), &secondGzip);
  const std::string inflatesFar = Gzip(std::string(3000000, '\0') + " framing-needle ");
  std::string large(0xC0000, 'L');
  large.replace(CFilterTCPStreamer::kMaxPiece - 5, needle.size(), needle);  // across the boundary of two pieces
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Content-Length", {Response("Content-Length: 20\r\n", "xx framing-needle xx")}, true},
      {"field names in any case",
       {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(inflatesFar.size()) + "\r\nCONTENT-ENCODING: gzip\r\n\r\n" +
        inflatesFar.substr(0, 1000), inflatesFar.substr(1000)}, true},
      // Inflated far beyond twenty times its size, the body is still searched to its end.
      {"gzip inflating 3000-fold",
       {Response("Content-Length: " + std::to_string(inflatesFar.size()) + "\r\nContent-Encoding: gzip\r\n",
                 inflatesFar)}, true},
      {"gzip chunks, the needle across two",
       {Response("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n", ""), Hex(firstGzip.size()) + "\r\n" + firstGzip +
        "\r\n", Hex(secondGzip.size()) + "\r\n" + secondGzip + "\r\n0\r\n\r\n"}, true},
      // The chunk-size line "1a" ends in the next segment.
      {"chunk-size line split",
       {Response("Transfer-Encoding: chunked\r\n", "1"), "a\r\nxxxxx framing-needle xxxxxxx\r\n0\r\n\r\n"}, true},
      {"chunk of 768 KiB read in pieces", {Response("Transfer-Encoding: chunked\r\n", "C0000\r\n" + large + "\r\n0\r\n\r\n")},
       true},
      // 4 GiB and 16 bytes: in 32 bits only the 16.
      {"chunk size past 32 bits",
       {Response("Transfer-Encoding: chunked\r\n",
                 "100000010\r\n" + std::string(1000, 'c') + " framing-needle " + std::string(CFilterTCPStreamer::kMaxPiece, 'c'))},
       true},
      {"needle in a later message",
       {Response("Content-Length: 3\r\n", "abc") + Response("Content-Length: 16\r\n", " framing-needle ")}, true},
      // 304 carries a length but no body: the next answer's header is no body.
      {"304 has no body",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 30\r\n\r\n" + Response("Content-Length: 16\r\n", " framing-needle ")},
       true},
      {"without a length: to the end of the connection", {"HTTP/1.0 200 OK\r\n\r\nxxxx", "x framing-needle"}, true},
      {"gzip bytes are not searched raw",
       {Response("Content-Length: 16\r\nContent-Encoding: gzip\r\n", " framing-needle ")}, false},
      {"a header never ended", {"HTTP/1.1 200 OK\r\n" + std::string(17000, 'h') + " framing-needle "}, false},
      {"a chunk-size line never ended",
       {Response("Transfer-Encoding: chunked\r\n", std::string(40, '1') + " framing-needle \r\n")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(40010);
    conn.Open().Client("GET / HTTP/1.1\r\n\r\n");
    for (const std::string& s : c.segments)
      for (size_t at = 0; at < s.size(); at += 1400) conn.Server(s.substr(at, 1400));
    conn.Close();
    EXPECT_EQ(SearchFor(needle, conn.frames).finds.size(), c.found ? 1u : 0u);
  }
}

// Two flows whose keys hash alike are two flows.
TEST(StreamSearchSegments, FlowsWithEqualKeyHashesStayApart) {
  const uint32_t server = 0x0A000002;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint16_t>> seen;
  std::pair<uint32_t, uint16_t> a{}, b{};
  for (uint32_t client = 0x0A000010; a.first == 0; ++client)
    for (uint32_t port = 1024; port < 65536 && a.first == 0; ++port) {
      char key[kSessionKeyIP4Size];
      MakeSessionKeyIP4(6, client, static_cast<uint16_t>(port), server, 80, key);
      const uint32_t h = veltor::MurmurHash2(key, kSessionKeyIP4Size - 1, veltor::kKeyHashSeed);
      if (auto it = seen.find(h); it != seen.end()) {
        a = it->second;
        b = {client, static_cast<uint16_t>(port)};
      } else {
        seen.emplace(h, std::make_pair(client, static_cast<uint16_t>(port)));
      }
    }
  Conn one(a.second, 9000, a.first, server), two(b.second, 9000, b.first, server);
  ASSERT_NE(one.Key(), two.Key());
  one.Open();
  two.Open();
  one.Server("first-needle").Close();
  two.Server("second-needle").Close();
  const SearchRun r = SearchFor("second-needle", Concat({one.frames, two.frames}));
  ASSERT_EQ(r.finds.size(), 1u);
  EXPECT_EQ(r.finds[0].key, two.Key());
  EXPECT_EQ(r.page.at("total"), 2u);
}

TEST(StreamSearchSegments, FlowCutStopsTheSearchOfADirection) {
  Conn c(40011, 9000);
  c.Open();
  for (int i = 0; i < 10; ++i) c.Server(std::string(1000, 'x'));
  c.Server("needle").Close();
  EXPECT_EQ(SearchFor("needle", c.frames).finds.size(), 1u);
  const SearchRun cut = SearchFor("needle", c.frames, 5000);
  EXPECT_TRUE(cut.finds.empty());
  EXPECT_EQ(cut.page.at("flowcutoff"), 1u);

  // A body of more than one piece whose first segment comes last: the whole body is contiguous at once, and
  // the cut still ends the search after the first piece, as it does when the segments come in order.
  Conn late(40015);
  late.Open().Client("GET /long HTTP/1.1\r\n\r\n");
  const std::string body = std::string(570000, 'x') + "needle" + std::string(1000, 'y');
  late.Server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const size_t first = late.frames.size();
  for (size_t at = 0; at < body.size(); at += 60000) late.Server(body.substr(at, 60000));
  late.Close();
  std::vector<Frame> inOrder = late.frames, reordered = late.frames;
  std::rotate(reordered.begin() + first, reordered.begin() + first + 1, reordered.end() - 2);
  for (const std::vector<Frame>* frames : {&inOrder, &reordered}) {
    EXPECT_EQ(SearchFor("needle", *frames).finds.size(), 1u);
    const SearchRun r = SearchFor("needle", *frames, 4096);
    EXPECT_TRUE(r.finds.empty()) << (frames == &inOrder ? "in order" : "first segment last");
    EXPECT_EQ(r.page.at("flowcutoff"), 1u);
  }
}

// MD5 mode: every body's digest, lists in either case, reported when the flow closes.
TEST(StreamSearchSegments, Md5OfBodiesWhenFlowsClose) {
  const std::string hello = "hello", world = "world of bodies";
  std::string second;
  const std::string first = Gzip(world.substr(0, 7), world.substr(7), &second);
  Conn closed(40012), open(40013), raw(40014, 9000);
  closed.Open().Client("GET /a HTTP/1.1\r\n\r\n");
  closed.Server(Response("Content-Length: 5\r\n", hello));
  closed.Client("GET /b HTTP/1.1\r\n\r\n");
  closed.Server(Response("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n", ""));
  closed.Server(Hex(first.size()) + "\r\n" + first + "\r\n").Server(Hex(second.size()) + "\r\n" + second + "\r\n0\r\n\r\n");
  closed.Close();
  open.Open().Client("GET / HTTP/1.1\r\n\r\n").Server(Response("Content-Length: 5\r\n", hello));
  raw.Open().Client("hel").Client("lo");
  // md5sum writes lower case; the finds are in upper case.
  CFilterTCPStreamer stage(std::set<std::string>{"5d41402abc4b2a76b9719d911017c592", "622A227308DB9CF44C2716085761F5DD"},
                           0);
  ASSERT_TRUE(stage.Md5Mode());
  const std::vector<Frame> frames = Concat({closed.frames, open.frames, raw.frames});
  const SearchRun r = Search(stage, frames, 1);
  // The flow that closed reports on the slab of its last FIN, the others on the last slab (the raw
  // direction's "hello" too).
  std::vector<std::tuple<std::string, std::string, int>> got;
  for (size_t i = 0; i < r.finds.size(); ++i) got.emplace_back(r.finds[i].key, r.finds[i].context, r.slabOf[i]);
  const std::string hello5 = "MD5:5D41402ABC4B2A76B9719D911017C592", world5 = "MD5:622A227308DB9CF44C2716085761F5DD";
  const int last = static_cast<int>(frames.size());
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int>>{
                     {closed.Key(), hello5, static_cast<int>(closed.frames.size())},
                     {closed.Key(), world5, static_cast<int>(closed.frames.size())},
                     {open.Key(), hello5, last},
                     {raw.Key(), hello5, last}}));
  EXPECT_EQ(r.page.at("tailclosed"), 1u);
}

// ---- A capture of real clients ------------------------------------------------------------------------------

std::vector<Frame> ReadPcap(const std::string& path) {
  std::vector<Frame> out;
  CPCAPReader reader;
  if (!reader.Open(path)) return out;
  while (CXDatagram* d = reader.Next()) {
    Frame f;
    f.bytes.assign(reinterpret_cast<char*>(d->m_packet), d->m_captureLength);
    f.seconds = static_cast<int64_t>(d->m_seconds);
    f.microseconds = static_cast<int64_t>(d->m_microseconds);
    f.linkType = d->LinkType();
    out.push_back(std::move(f));
    FreeDatagram(d);
  }
  return out;
}

// The client port of a flow key (the A side: the higher port).
int ClientPort(const std::string& key) {
  const size_t at = key.find("p-");
  return at == std::string::npos ? -1 : std::stoi(key.substr(at + 2, 4), nullptr, 16);
}

class StreamSearchCapture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    s_dir = new veltor::test::TempDir();
    // The recording is the reference: one in which a fetch failed on a loaded machine is recorded again.
    veltor::test::ReferenceTries tries;
    do {
      s_ports.clear();
      CommandOutput("rm -f '" + (*s_dir / "clients.txt") + "'");  // the recorder appends to it
      CommandOutput("unshare -n sh '" + kData + "/record_search_http.sh' '" + s_dir->path() + "' 2>&1");
      std::istringstream clients(veltor::test::ReadFile(*s_dir / "clients.txt"));
      for (std::string line; std::getline(clients, line);) {
        std::istringstream fields(line);
        int port = 0, serverPort = 0;
        std::string url;
        fields >> port >> serverPort >> url;
        s_ports[url.substr(url.find('/', 7))] = port;
      }
    } while (tries.Again("curl's fetches of " + (*s_dir / "clients.txt"), s_ports.size(), 10));
    s_frames = ReadPcap(*s_dir / "search.pcap");
    // The time stamp of each connection's SYN (Ethernet, IPv4 without options).
    for (const Frame& f : s_frames)
      if (f.bytes.size() >= 54 && (static_cast<uint8_t>(f.bytes[47]) & 0x12) == SYN) {
        const int port = static_cast<uint8_t>(f.bytes[34]) << 8 | static_cast<uint8_t>(f.bytes[35]);
        s_syn.emplace(port, std::make_pair(f.seconds, f.microseconds));
      }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    ASSERT_EQ(s_ports.size(), 10u) << "curl did not fetch every answer";
    ASSERT_FALSE(s_frames.empty());
  }
  static std::set<int> Ports(const std::set<std::string>& paths) {
    std::set<int> out;
    for (const std::string& p : paths) out.insert(s_ports.at(p));
    return out;
  }
  // The client ports of the finds, each flow once; checks what every find carries.
  static std::set<int> Flows(const SearchRun& r, const std::string& pattern) {
    std::set<int> out;
    for (const GrepMatch& m : r.finds) {
      const int port = ClientPort(m.key);
      EXPECT_TRUE(out.insert(port).second) << "flow reported twice: " << m.key;
      EXPECT_NE(m.context.find(pattern), std::string::npos) << m.key << " " << m.context;
      EXPECT_LE(m.context.size(), 160u);
      EXPECT_EQ(std::make_pair(static_cast<int64_t>(m.seconds), static_cast<int64_t>(m.microseconds)), s_syn.at(port));
    }
    return out;
  }

  static veltor::test::TempDir* s_dir;
  static std::map<std::string, int> s_ports;  // path -> curl's local port
  static std::map<int, std::pair<int64_t, int64_t>> s_syn;
  static std::vector<Frame> s_frames;
};
veltor::test::TempDir* StreamSearchCapture::s_dir = nullptr;
std::map<std::string, int> StreamSearchCapture::s_ports;
std::map<int, std::pair<int64_t, int64_t>> StreamSearchCapture::s_syn;
std::vector<Frame> StreamSearchCapture::s_frames;

TEST_F(StreamSearchCapture, PatternsFindTheirFlows) {
  const std::set<std::string> all = {"/plain", "/length", "/chunked", "/gzipchunked", "/ratio",
                                     "/big", "/binary", "/lower", "/raw"};
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"request-needle", all},           // curl's request header field
      {"header-needle", {"/length"}},    // a response header field
      {"plain-needle", {"/plain"}},      // HTTP/1.0, ended by the connection
      {"length-needle", {"/length"}},
      {"gzip-needle", {"/gzip"}},        // the second answer on the /length connection
      {"chunk-needle", {"/chunked"}},    // across two chunks, behind a split chunk-size line
      {"zipchunks-needle", {"/gzipchunked"}},
      {"ratio-needle", {"/ratio"}},
      {"big-needle", {"/big"}},
      {"lower-needle", {"/lower"}},
      {"raw-needle", {"/raw"}},          // port 8080: the bytes as sent, across two segments
      {std::string("\0\xff" "bin\r\nneedle\x10", 13), {"/binary"}},
      {"no-such-needle", {}},
  };
  for (const auto& [pattern, paths] : cases) {
    SCOPED_TRACE(pattern);
    const SearchRun r = SearchFor(pattern, s_frames);
    EXPECT_EQ(Flows(r, pattern), Ports(paths));
    EXPECT_EQ(r.page.at("total"), 9u);
  }
}

TEST_F(StreamSearchCapture, SeveralWorkersFindTheSame) {
  CFilterTCPStreamer stage(std::string("chunk-needle"), 0);
  const SearchRun r = Search(stage, s_frames, 16, 4);
  ASSERT_EQ(r.finds.size(), 1u);
  EXPECT_EQ(ClientPort(r.finds[0].key), s_ports.at("/chunked"));
}

TEST_F(StreamSearchCapture, FlowCutEndsALongFlowsSearch) {
  EXPECT_EQ(Flows(SearchFor("big-needle", s_frames, 100000), "big-needle"), std::set<int>{});
  EXPECT_EQ(Flows(SearchFor("big-needle", s_frames, 1000000), "big-needle"), Ports({"/big"}));
}

TEST_F(StreamSearchCapture, Md5ListFindsTheBodies) {
  // The digests as md5sum prints them (lower case), of the bodies as curl decoded them.
  std::set<std::string> list;
  std::multiset<std::pair<int, std::string>> expected;
  for (const char* path : {"/plain", "/length", "/gzip", "/chunked", "/gzipchunked", "/ratio", "/big", "/binary", "/lower"}) {
    const std::string sum = CommandOutput("md5sum '" + (*s_dir / (std::string("body.") + (path + 1))) + "'").substr(0, 32);
    list.insert(sum);
    std::string upper = sum;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    expected.emplace(s_ports.at(path), "MD5:" + upper);
  }
  CFilterTCPStreamer stage(list, 0);
  const SearchRun r = Search(stage, s_frames);
  std::multiset<std::pair<int, std::string>> got;
  for (const GrepMatch& m : r.finds) got.emplace(ClientPort(m.key), m.context);
  EXPECT_EQ(got, expected);
}

}  // namespace
