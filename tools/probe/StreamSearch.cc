#include "tools/probe/StreamSearch.h"

#include <openssl/evp.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"

namespace veltor::packetpipe {

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr size_t kContextSide = 32;
constexpr size_t kContextMax = 160;
// Bytes a direction may hold behind a gap while its step waits: no step needs more than a body piece and its
// line end, so more means the gap stays (capture loss) and the flow would grow without bound.
constexpr uint64_t kMaxHeld = 16u << 20;
constexpr size_t kMinScratch = 64u << 10;
constexpr size_t kMd5FillerBytes = 252;
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr char kHexDigits[] = "0123456789ABCDEF";

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// MD5 mode searches for this so that the search measure (and so the flow cut) grows as in pattern mode: two
// byte values in an irregular order over 252 bytes do not occur in traffic.
std::string Md5Filler() {
  std::string filler(kMd5FillerBytes, '\0');
  uint32_t x = 0x9E3779B9u;
  for (char& c : filler) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>((x >> 31) ? 0x9D : 0xF3);
  }
  return filler;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool NameIs(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && StartsWithNoCase(name, wanted);
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
  return false;
}

std::string_view TrimLeft(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// A decimal number at the start of `text` (none: 0); saturates instead of wrapping.
uint64_t ParseDecimal(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (kSaturated - digit) / 10) return kSaturated;
    v = v * 10 + digit;
  }
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line's number as "%x" reads it (white space, an optional 0x, hex digits; none: 0); the
// extensions after it are ignored. Saturates instead of wrapping.
uint64_t ParseChunkSize(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X') && HexValue(line[2]) >= 0)
    line.remove_prefix(2);
  uint64_t v = 0;
  for (char c : line) {
    const int h = HexValue(c);
    if (h < 0) break;
    if (v > (kSaturated >> 4)) return kSaturated;
    v = v << 4 | static_cast<uint64_t>(h);
  }
  return v;
}

// What a message header says of its body.
struct HeaderFacts {
  bool hasLength = false;
  uint64_t length = 0;
  bool chunked = false;
  bool gzip = false;
  bool response = false;
  bool noBody = false;  // a 1xx, 204 or 304 response, which has none whatever its fields say
};

// Reads the header lines of one message (the bytes up to and including its blank line). Field names are
// matched without regard to case and only at the start of a line, so a field whose name merely ends in
// "Content-Length" is not taken for it.
HeaderFacts ReadHeader(std::string_view header) {
  HeaderFacts facts;
  bool first = true;
  while (!header.empty()) {
    const size_t eol = header.find("\r\n");
    const std::string_view line = header.substr(0, eol);
    header.remove_prefix(eol == std::string_view::npos ? header.size() : eol + 2);
    if (first) {
      first = false;
      if (StartsWithNoCase(line, "HTTP/")) {
        facts.response = true;
        const size_t sp = line.find(' ');
        const std::string_view code = sp == std::string_view::npos ? std::string_view() : TrimLeft(line.substr(sp));
        if (code.size() >= 3 && (code[0] == '1' || code.substr(0, 3) == "204" || code.substr(0, 3) == "304"))
          facts.noBody = true;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimLeft(line.substr(colon + 1));
    if (NameIs(name, "Content-Length")) {
      facts.hasLength = true;
      facts.length = ParseDecimal(value);
    } else if (NameIs(name, "Transfer-Encoding")) {
      if (ContainsNoCase(value, "chunked")) facts.chunked = true;
    } else if (NameIs(name, "Content-Encoding")) {
      if (StartsWithNoCase(value, "gzip") || StartsWithNoCase(value, "x-gzip")) facts.gzip = true;
    }
  }
  return facts;
}

}  // namespace

// ---- CGrepMatchList ---------------------------------------------------------------------------------------

bool CGrepMatchList::Get(size_t i, timeval& start, std::string& key, std::string& context) const {
  if (i >= m_count) return false;
  const GrepMatch& m = m_records[i];
  start.tv_sec = static_cast<time_t>(m.seconds);
  start.tv_usec = static_cast<suseconds_t>(m.microseconds);
  key = m.key;
  context = m.context;
  return true;
}

void CGrepMatchList::Add(std::string_view key, const timeval& start, std::string_view context) {
  if (m_count == m_records.size()) m_records.emplace_back();
  GrepMatch& m = m_records[m_count++];
  m.seconds = static_cast<uint32_t>(start.tv_sec);
  m.microseconds = static_cast<uint32_t>(start.tv_usec);
  m.key.assign(key);
  m.context.assign(context);
}

// ---- CFilterTCPStreamer -----------------------------------------------------------------------------------

const FilterStatField CFilterTCPStreamer::kFields[] = {
    {"total", 8},      {"reassembled", 8}, {"expired", 8},    {"prunes", 8},     {"flowcutoff", 8},
    {"tailclosed", 8}, {"tailexpire", 8},  {"tailactive", 8}, {nullptr, 0},
};

CFilterTCPStreamer::CFilterTCPStreamer(const std::string& pattern, uint16_t partition)
    : CPacketFilter(serial_in_order),
      m_pattern(pattern),
      m_mask(static_cast<uint8_t>(partition >> 8)),
      m_value(static_cast<uint8_t>(partition & 0xFF)) {
  keep_take_order();  // a flow's segments arrive in capture order only if its slabs do
  PreparePattern();
}

CFilterTCPStreamer::CFilterTCPStreamer(const std::set<std::string>& md5list, uint16_t partition)
    : CPacketFilter(serial_in_order),
      m_pattern(Md5Filler()),
      m_md5mode(true),
      m_mask(static_cast<uint8_t>(partition >> 8)),
      m_value(static_cast<uint8_t>(partition & 0xFF)) {
  keep_take_order();
  // Digests are written in upper case; a list made with md5sum has them in lower case.
  for (std::string entry : md5list) {
    for (char& c : entry) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_md5list.insert(std::move(entry));
  }
  PreparePattern();
}

void CFilterTCPStreamer::PreparePattern() {
  const size_t n = m_pattern.size();
  const auto* p = reinterpret_cast<const unsigned char*>(m_pattern.data());
  m_failure.assign(n, 0);
  for (size_t i = 1, k = 0; i < n; ++i) {
    while (k > 0 && p[i] != p[k]) k = m_failure[k - 1];
    if (p[i] == p[k]) ++k;
    m_failure[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = 0; i + 1 < n; ++i) m_inPrefix[p[i]] = true;
}

CFilterTCPStreamer::~CFilterTCPStreamer() {
  while (m_mru.oldest != nullptr) CloseFlow(m_mru.oldest, nullptr);
  scalable_free(m_copy.bytes);
  scalable_free(m_inflated.bytes);
}

CPipeContext* CFilterTCPStreamer::Process(CPipeContext& slab) {
  m_page = slab.GetFilterStats(kPage, kFields);
  if (m_page == nullptr) m_page = m_scratchPage;
  if (!slab.Matches()) slab.Matches() = std::make_unique<CGrepMatchList>();
  m_matches = CGrepMatchList::Of(slab);
  const size_t count = slab.DatagramCount();
  for (size_t i = 0; i < count; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & CXDatagram::kSkipMeters) continue;  // an IP fragment that reassembly holds
    ProcessDatagram(d);
  }
  if (slab.EndOfInput()) {
    m_lowater = 0;
    LowWaterPrune();
  }
  m_matches = nullptr;
  m_page = m_scratchPage;
  return &slab;
}

void CFilterTCPStreamer::ProcessDatagram(CXDatagram* d) {
  FlowFrame frame;
  if (!FindTCPFrame(*d, frame)) return;
  const unsigned char* ip = frame.ip;
  const unsigned char* tcp = frame.transport;
  const char* key = TCPFlowKey(*d, frame);
  const size_t keylen = SessKeyLength(key);
  const uint32_t hash = DatagramFlowHash(*d, key, keylen);
  if ((hash & m_mask) != m_value) return;
  const uint8_t tcpflags = tcp[13];
  const auto now = static_cast<int64_t>(d->m_seconds);

  CXTCPFlow* f = m_flows.Find(hash, std::string_view(key, keylen));
  if (f == nullptr) {
    if (!(tcpflags & kSyn)) return;
    f = NewFlow(key, hash, DatagramTime(d));
    if (f == nullptr) return;
    if (m_flows.size() > 3) TailExamination(2, now);
  } else if (f != m_mru.newest) {
    m_mru.Unlink(f);
    m_mru.PushNewest(f);
  }

  if ((tcpflags & (kSyn | kAck)) == kSyn)
    f->SetHeaders(ip, tcp);
  else if ((tcpflags & (kSyn | kAck)) == (kSyn | kAck))
    f->InitSeqFromSynAck(ip, tcp);
  const int dir = f->DirectionOf(ip, tcp);

  if (!(f->flags & kFinished)) {
    f->AddSegment(ip, tcp, d);
    DirectionLoop(f, dir, Be16(tcp) == 80 || Be16(tcp + 2) == 80);
  }

  if (m_flows.size() > kHiWater) {
    LowWaterPrune();
    Count(kPrunes);
  }

  if (tcpflags & (kFin | kRst)) {
    const bool initiator = dir == CXTCPFlow::STREAM_DIR_REQ;
    if (tcpflags & kRst)
      f->flags |= initiator ? kRstInitiator : kRstResponder;
    else
      f->flags |= initiator ? kFinInitiator : kFinResponder;
    if (f != m_mru.oldest) {
      m_mru.Unlink(f);
      m_mru.PushOldest(f);
    }
    if (BothClosed(f)) TailExamination(2, now);
  }
}

CXTCPFlow* CFilterTCPStreamer::NewFlow(const char* key, uint32_t hash, const timeval& ts) {
  void* memory = scalable_malloc(sizeof(CXTCPFlow));
  void* resp = scalable_malloc(sizeof(StreamSearchState));
  void* req = scalable_malloc(sizeof(StreamSearchState));
  if (memory == nullptr || resp == nullptr || req == nullptr) {
    scalable_free(memory), scalable_free(resp), scalable_free(req);
    VELTLOG(ERROR) << "FSTREAMER Out of memory sz[ " << sizeof(CXTCPFlow) << "] msg[NEWFLOW] skipping flow " << key;
    return nullptr;
  }
  auto* f = new (memory) CXTCPFlow(key, hash, ts);
  f->SetUserBuffer(CXTCPFlow::STREAM_DIR_RESP, new (resp) StreamSearchState());
  f->SetUserBuffer(CXTCPFlow::STREAM_DIR_REQ, new (req) StreamSearchState());
  try {
    m_flows.Insert(f);
  } catch (const std::bad_alloc&) {
    VELTLOG(ERROR) << "FSTREAMER Out of memory sz[ " << m_flows.size() << "] msg[FLOWTABLE] skipping flow " << key;
    DestroyFlow(f);
    return nullptr;
  }
  m_mru.PushNewest(f);
  Count(kTotal);
  return f;
}

void CFilterTCPStreamer::DirectionLoop(CXTCPFlow* f, int dir, bool http) {
  StreamSearchState& s = State(f, dir);
  while (!(f->flags & kFinished)) {
    // Fewer bytes held than the step waits for: no walk over the held segments can help yet.
    if (s.need > f->GetBufferedBytes(dir)) break;
    const uint64_t before = f->Stream(dir).seekpos;
    const uint32_t stateBefore = s.http;
    const uint64_t available = f->GetContiguousBytes(dir);
    if (available == 0) {
      if (f->GetFragmentCount(dir) > kMaxFragments) {
        MarkFinished(f);
        VELTLOG(INFO) << "FSTREAMER Out of order threshold " << kMaxFragments << " skipping " << f->key;
      }
      break;
    }
    s.need = 0;
    if ((http ? HttpStep(f, s, dir, available) : RawStep(f, s, dir, available)) == kFind) {
      if (m_matches != nullptr) m_matches->Add(std::string_view(f->key), f->tvfirst, m_context);
      MarkFinished(f);
      VELTLOG(DEBUG) << "Matched " << f->key;
      break;
    }
    // The cut holds between the pieces of one run too: a late segment that makes a long stretch contiguous
    // at once must not carry the search past it.
    if (s.searched > flowcut) break;
    // A step that neither read nor changed state waits for more bytes.
    if (f->Stream(dir).seekpos == before && s.http == stateBefore) {
      if (!(f->flags & kFinished) && f->GetBufferedBytes(dir) > kMaxHeld) {
        MarkFinished(f);
        VELTLOG(INFO) << "FSTREAMER Held bytes above " << kMaxHeld << " skipping " << f->key;
      }
      break;
    }
  }
  if (!(f->flags & kFinished) && s.searched > flowcut) {
    MarkFinished(f);
    Count(kFlowCutoff);
  }
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::RawStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                          uint64_t available) {
  if (m_md5mode && !s.digesting) OpenDigest(s);
  const auto n = static_cast<size_t>(std::min(available, kMaxPiece));
  unsigned char* buf = Room(m_copy, n, f, s, "RW");
  if (buf == nullptr) return kNoFind;
  const auto copied = static_cast<size_t>(f->CopyContiguous(dir, buf, n));
  const bool found = Feed(s, buf, copied);
  f->Consume(dir, copied);
  return found ? kFind : kNoFind;
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::HttpStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                           uint64_t available) {
  switch (s.http) {
    case StreamSearchState::kHeaderWait: return HeaderStep(f, s, dir, available);
    case StreamSearchState::kBodyWait: return BodyStep(f, s, dir, available);
    case StreamSearchState::kChunkLineWait: return ChunkLineStep(f, s, dir, available);
    case StreamSearchState::kChunkDataWait: return ChunkDataStep(f, s, dir, available);
    default: return UntilCloseStep(f, s, dir, available);
  }
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::HeaderStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                             uint64_t available) {
  // A header longer than kMaxHeader is refused, so no more than that and its blank line is ever looked at.
  const auto len = static_cast<size_t>(std::min(available, kMaxHeader + 4));
  unsigned char* buf = Room(m_copy, len, f, s, "HW");
  if (buf == nullptr) return kNoFind;
  f->CopyContiguous(dir, buf, len);
  const void* blank = memmem(buf, len, "\r\n\r\n", 4);
  if (blank == nullptr) {
    if (available > kMaxHeader) {
      VELTLOG(WARN) << "FSTRM HWAIT margin=" << available << ",fl=" << f->key;
      EndBody(s);
      MarkFinished(f);
    }
    s.need = available + 1;
    return kNoFind;
  }
  const size_t headerLength = static_cast<size_t>(static_cast<const unsigned char*>(blank) - buf) + 4;
  FinishDigest(s);
  if (Search(s, buf, headerLength)) return kFind;
  if (m_md5mode) OpenDigest(s);
  const HeaderFacts facts = ReadHeader(std::string_view(reinterpret_cast<const char*>(buf), headerLength));
  s.gzip = facts.gzip;
  s.remaining = 0;
  if (facts.noBody) {
    s.http = StreamSearchState::kHeaderWait;
  } else if (facts.chunked) {
    s.http = StreamSearchState::kChunkLineWait;
  } else if (facts.hasLength) {
    s.http = StreamSearchState::kBodyWait;
    s.remaining = facts.length;
  } else if (facts.response) {
    // Neither a length nor chunked coding: a response's body runs to the end of the connection.
    s.http = StreamSearchState::kUntilClose;
  } else {
    // A request without either has no body: what follows is the next request.
    s.http = StreamSearchState::kHeaderWait;
  }
  f->Consume(dir, headerLength);
  return kNoFind;
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::BodyStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                           uint64_t available) {
  if (s.remaining == 0) {
    s.http = StreamSearchState::kHeaderWait;
    s.gzip = false;
    EndBody(s);
    return kNoFind;
  }
  const auto n = static_cast<size_t>(std::min(s.remaining, kMaxPiece));
  if (available < n) {
    s.need = n;
    return kNoFind;
  }
  unsigned char* buf = Room(m_copy, n, f, s, "CLW");
  if (buf == nullptr) return kNoFind;
  f->CopyContiguous(dir, buf, n);
  bool found = false;
  if (!FeedBody(f, s, buf, n, "CONTENT_LEN_WAIT: Compressor error ", "CLINF", found)) return kNoFind;
  if (found) return kFind;
  f->Consume(dir, n);
  s.remaining -= n;
  if (s.remaining == 0) {
    s.http = StreamSearchState::kHeaderWait;
    s.gzip = false;
    EndBody(s);
  }
  return kNoFind;
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::ChunkLineStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                                uint64_t available) {
  char line[kMaxChunkLine];
  const auto len = static_cast<size_t>(std::min(available, kMaxChunkLine));
  f->CopyContiguous(dir, line, len);
  const std::string_view text(line, len);
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    // The line may end in a segment still to come, as a header may.
    if (available >= kMaxChunkLine) {
      VELTLOG(ERROR) << "CHUNK_HEADER_WAIT: Cant locate chunk header end " << f->key;
      MarkFinished(f);
    }
    s.need = available + 1;
    return kNoFind;
  }
  s.remaining = ParseChunkSize(text.substr(0, end));
  s.http = StreamSearchState::kChunkDataWait;
  f->Consume(dir, end + 2);
  return kNoFind;
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::ChunkDataStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                                uint64_t available) {
  if (s.remaining == 0) {
    // The last chunk: its line end follows; trailers are not read.
    if (available < 2) {
      s.need = 2;
      return kNoFind;
    }
    EndBody(s);
    s.http = StreamSearchState::kHeaderWait;
    s.gzip = false;
    f->Consume(dir, 2);
    return kNoFind;
  }
  // A chunk is read in pieces as a body of known length is, so its size from the traffic bounds nothing.
  const auto n = static_cast<size_t>(std::min(s.remaining, kMaxPiece));
  const bool last = s.remaining == n;
  const uint64_t need = n + (last ? 2 : 0);
  if (available < need) {
    s.need = need;
    return kNoFind;
  }
  unsigned char* buf = Room(m_copy, n, f, s, "CBW");
  if (buf == nullptr) return kNoFind;
  f->CopyContiguous(dir, buf, n);
  bool found = false;
  if (!FeedBody(f, s, buf, n, "CHUNK_BODY_WAIT: Compressor error ", "CBWZ", found)) return kNoFind;
  if (found) return kFind;
  f->Consume(dir, need);
  s.remaining -= n;
  if (last) s.http = StreamSearchState::kChunkLineWait;
  return kNoFind;
}

CFilterTCPStreamer::StepResult CFilterTCPStreamer::UntilCloseStep(CXTCPFlow* f, StreamSearchState& s, int dir,
                                                                 uint64_t available) {
  const auto n = static_cast<size_t>(std::min(available, kMaxPiece));
  unsigned char* buf = Room(m_copy, n, f, s, "UCW");
  if (buf == nullptr) return kNoFind;
  f->CopyContiguous(dir, buf, n);
  bool found = false;
  if (!FeedBody(f, s, buf, n, "UNTIL_CLOSE_WAIT: Compressor error ", "UCINF", found)) return kNoFind;
  if (found) return kFind;
  f->Consume(dir, n);
  return kNoFind;
}

bool CFilterTCPStreamer::FeedBody(CXTCPFlow* f, StreamSearchState& s, const unsigned char* bytes, size_t n,
                                  const char* errorTag, const char* inflateTag, bool& found) {
  if (!s.gzip) {
    found = Feed(s, bytes, n);
    return true;
  }
  unsigned char* out = Room(m_inflated, kMaxPiece, f, s, inflateTag);
  if (out == nullptr) return false;
  if (s.inflater == nullptr) {
    void* memory = scalable_malloc(sizeof(z_stream));
    if (memory == nullptr) {
      VELTLOG(ERROR) << "FSTREAMER Out of memory sz[ " << sizeof(z_stream) << "] msg[" << inflateTag
                     << "] skipping flow " << f->key;
      EndBody(s);
      MarkFinished(f);
      return false;
    }
    auto* z = new (memory) z_stream();
    if (inflateInit2(z, 31) != Z_OK) {
      scalable_free(memory);
      VELTLOG(ERROR) << errorTag << f->key;
      EndBody(s);
      MarkFinished(f);
      return false;
    }
    s.inflater = z;
  }
  z_stream* z = s.inflater;
  z->next_in = const_cast<unsigned char*>(bytes);
  z->avail_in = static_cast<uInt>(n);
  // Rounds until the piece is used up: however far a body inflates, every byte of it is searched.
  int rc = Z_OK;
  do {
    z->next_out = out;
    z->avail_out = static_cast<uInt>(kMaxPiece);
    rc = inflate(z, Z_SYNC_FLUSH);
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      VELTLOG(ERROR) << errorTag << f->key;
      EndBody(s);
      MarkFinished(f);
      return false;
    }
    const size_t produced = kMaxPiece - z->avail_out;
    if (produced > 0 && Feed(s, out, produced)) {
      found = true;
      return true;
    }
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && produced == 0)) break;
  } while (z->avail_in > 0 || z->avail_out == 0);
  return true;
}

bool CFilterTCPStreamer::Feed(StreamSearchState& s, const unsigned char* bytes, size_t n) {
  if (n == 0) return false;
  if (Search(s, bytes, n)) return true;
  if (s.digesting) EVP_DigestUpdate(s.digest, bytes, n);
  return false;
}

size_t CFilterTCPStreamer::Advance(size_t j, unsigned char c) const {
  const auto* p = reinterpret_cast<const unsigned char*>(m_pattern.data());
  while (j > 0 && p[j] != c) j = m_failure[j - 1];
  return p[j] == c ? j + 1 : j;
}

bool CFilterTCPStreamer::Search(StreamSearchState& s, const unsigned char* piece, size_t len) {
  const size_t n = m_pattern.size();
  s.searched += len;
  if (n == 0) {
    CaptureContext(piece, len, 0);
    return true;
  }
  const auto* pat = reinterpret_cast<const unsigned char*>(m_pattern.data());
  if (const size_t k = s.carried; k > 0) {
    const size_t m = std::min(n - k, len);
    if (std::memcmp(piece, pat + k, m) == 0) {
      if (k + m == n) {
        s.carried = 0;
        CaptureSpanningContext(k, piece, len, m);
        return true;
      }
      s.carried = k + m;  // the whole piece goes on with the carried prefix
      return false;
    }
    s.searched += len;
    // A shorter prefix of the pattern may also end the earlier bytes (the pattern overlaps itself): follow
    // the prefix function while the partial find still starts before this piece.
    size_t j = k, i = 0;
    for (; i < len && j > i; ++i) {
      j = Advance(j, piece[i]);
      if (j == n) {
        s.carried = 0;
        CaptureSpanningContext(n - (i + 1), piece, len, i + 1);
        return true;
      }
    }
    if (i == len && j > len) {
      s.carried = j;
      return false;
    }
  }
  if (len >= n) {
    if (const void* at = memmem(piece, len, pat, n)) {
      s.carried = 0;
      CaptureContext(piece, len, static_cast<size_t>(static_cast<const unsigned char*>(at) - piece));
      return true;
    }
    s.searched += n - 1;
  }
  // The longest prefix of the pattern that ends the piece; it holds only bytes of the pattern's first n - 1,
  // so it starts within the run of such bytes that ends the piece.
  const size_t floor = len > n - 1 ? len - (n - 1) : 0;
  size_t from = len;
  while (from > floor && m_inPrefix[piece[from - 1]]) --from;
  size_t j = 0;
  for (size_t i = from; i < len; ++i) j = Advance(j, piece[i]);
  s.carried = j;
  return false;
}

void CFilterTCPStreamer::CaptureContext(const unsigned char* piece, size_t len, size_t pos) {
  const size_t start = pos > kContextSide ? pos - kContextSide : 0;
  const size_t end = std::min({len, pos + m_pattern.size() + kContextSide, start + kContextMax});
  if (end <= start) {
    VELTLOG(ERROR) << "Malformed match context, will not output matching bytes for this flow";
    return;
  }
  m_context.assign(reinterpret_cast<const char*>(piece) + start, end - start);
}

void CFilterTCPStreamer::CaptureSpanningContext(size_t before, const unsigned char* piece, size_t len,
                                                size_t inPiece) {
  // The earlier piece's bytes are gone, but those of the find are the pattern's first `before`.
  m_context.assign(m_pattern, 0, std::min(before, kContextMax));
  const size_t end = std::min({len, inPiece + kContextSide, kContextMax - m_context.size()});
  m_context.append(reinterpret_cast<const char*>(piece), end);
}

unsigned char* CFilterTCPStreamer::Room(Scratch& scratch, size_t n, CXTCPFlow* f, StreamSearchState& s,
                                        const char* tag) {
  if (scratch.size >= n && scratch.bytes != nullptr) return scratch.bytes;
  size_t size = std::max(scratch.size, kMinScratch);
  while (size < n) size *= 2;
  auto* bytes = static_cast<unsigned char*>(scalable_malloc(size));
  if (bytes == nullptr) {
    VELTLOG(ERROR) << "FSTREAMER Out of memory sz[ " << n << "] msg[" << tag << "] skipping flow " << f->key;
    EndBody(s);
    MarkFinished(f);
    return nullptr;
  }
  scalable_free(scratch.bytes);
  scratch.bytes = bytes;
  scratch.size = size;
  return bytes;
}

void CFilterTCPStreamer::OpenDigest(StreamSearchState& s) {
  if (s.digest == nullptr) s.digest = EVP_MD_CTX_new();
  s.digesting = s.digest != nullptr && EVP_DigestInit_ex(s.digest, EVP_md5(), nullptr) == 1;
  if (!s.digesting) VELTLOG(ERROR) << "FSTREAMER MD5 digest could not be started";
}

void CFilterTCPStreamer::FinishDigest(StreamSearchState& s) {
  if (!s.digesting) return;
  s.digesting = false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_DigestFinal_ex(s.digest, md, &mdlen) != 1 || mdlen != 16) return;
  std::array<char, 32> hex;
  for (size_t i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[md[i] >> 4];
    hex[2 * i + 1] = kHexDigits[md[i] & 0x0F];
  }
  if (m_md5list.find(std::string_view(hex.data(), hex.size())) != m_md5list.end()) s.digests.push_back(hex);
}

void CFilterTCPStreamer::EndBody(StreamSearchState& s) {
  EndInflate(s);
  FinishDigest(s);
}

void CFilterTCPStreamer::EndInflate(StreamSearchState& s) {
  if (s.inflater == nullptr) return;
  inflateEnd(s.inflater);
  s.inflater->~z_stream();
  scalable_free(s.inflater);
  s.inflater = nullptr;
}

void CFilterTCPStreamer::MarkFinished(CXTCPFlow* f) {
  f->flags |= kFinished;
  f->DropBuffers();  // a finished flow takes no more content
}

bool CFilterTCPStreamer::BothClosed(const CXTCPFlow* f) {
  return (f->flags & (kFinResponder | kFinInitiator)) == (kFinResponder | kFinInitiator) ||
         (f->flags & (kRstResponder | kRstInitiator)) == (kRstResponder | kRstInitiator);
}

void CFilterTCPStreamer::TailExamination(uint64_t k, int64_t now) {
  CXTCPFlow* g = m_mru.oldest;
  for (uint64_t i = 0; i < k && g != nullptr; ++i) {
    CXTCPFlow* newer = g->mrunewer;
    if (BothClosed(g)) {
      Count(kTailClosed);
      CloseFlow(g, m_matches);
    } else if (now - static_cast<int64_t>(g->tvlast.tv_sec) > kIdleSeconds) {
      Count(kTailExpire);
      CloseFlow(g, m_matches);
    } else {
      Count(kTailActive);
    }
    g = newer;
  }
}

void CFilterTCPStreamer::LowWaterPrune() {
  VELTLOG(DEBUG) << "FSTREAMER Pruning flows hiwater=" << kHiWater << ", lowater=" << m_lowater;
  while (m_mru.count > m_lowater && m_mru.oldest != nullptr) CloseFlow(m_mru.oldest, m_matches);
}

void CFilterTCPStreamer::CloseFlow(CXTCPFlow* f, CGrepMatchList* matches) {
  for (int dir : {0, 1}) FinishDigest(State(f, dir));
  if (matches != nullptr) {
    for (int dir : {0, 1})
      for (const std::array<char, 32>& digest : State(f, dir).digests) {
        m_context.assign("MD5:");
        m_context.append(digest.data(), digest.size());
        matches->Add(std::string_view(f->key), f->tvfirst, m_context);
      }
  }
  m_mru.Unlink(f);
  m_flows.Erase(f);
  DestroyFlow(f);
}

void CFilterTCPStreamer::DestroyFlow(CXTCPFlow* f) {
  for (int dir : {0, 1}) {
    auto* s = static_cast<StreamSearchState*>(f->GetUserBuffer(dir));
    if (s == nullptr) continue;
    EndInflate(*s);
    EVP_MD_CTX_free(s->digest);
    s->~StreamSearchState();
    f->SetUserBuffer(dir, nullptr);  // frees the record's memory
  }
  f->~CXTCPFlow();
  scalable_free(f);
}

}  // namespace veltor::packetpipe
