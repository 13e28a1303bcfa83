#pragma once
// The search stage of veltor_greptool: follows the TCP flows of a replayed window in a table of its own,
// reassembles each direction with CXTCPFlow, decodes HTTP bodies on port 80 (length-delimited or chunked,
// optionally gzip) and searches every byte of each direction once, as it arrives in order, for one byte
// pattern, or digests every body (MD5) and reports those in a list when the flow closes. Finds go onto the
// slab's match list (CGrepMatchList in CPipeContext::Matches()), which the output stage behind writes and
// clears. Serial in order: the tables need no lock.

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/pipeline/GenericStages.h"
#include "engine/reassembly/FlowIndex.h"
#include "engine/reassembly/MruList.h"
#include "engine/reassembly/TCPFlow.h"

struct z_stream_s;
struct evp_md_ctx_st;

namespace veltor::packetpipe {

// One find: the flow's start time (the packet that opened it in the search stage), its key text and the
// context: the bytes around the find in pattern mode, "MD5:" and 32 upper-case hex digits in MD5 mode.
struct GrepMatch {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  std::string key;
  std::string context;  // raw bytes, NULs included
};

// The finds of one slab, in the order the search stage made them. Owned by the slab once attached; the
// output stage clears it after writing. Clear keeps the records' storage, so a slab's next finds reuse it.
class CGrepMatchList final : public CPipeContext::MatchList {
 public:
  size_t Count() const { return m_count; }
  // Copies record i out; false (outputs unchanged) when i is past the end.
  bool Get(size_t i, timeval& start, std::string& key, std::string& context) const;
  const GrepMatch& At(size_t i) const { return m_records[i]; }
  void Add(std::string_view key, const timeval& start, std::string_view context);
  void Clear() { m_count = 0; }

  // The slab's list, or null when no search stage attached one.
  static CGrepMatchList* Of(CPipeContext& slab) { return dynamic_cast<CGrepMatchList*>(slab.Matches().get()); }

 private:
  std::vector<GrepMatch> m_records;
  size_t m_count = 0;
};

// The per-direction record of a searched flow, attached with CXTCPFlow::SetUserBuffer (scalable memory).
struct StreamSearchState {
  // kUntilClose: a response with neither a length nor chunked coding, whose body ends with the connection.
  enum HttpState : uint32_t { kHeaderWait = 0, kBodyWait = 1, kChunkLineWait = 2, kChunkDataWait = 3, kUntilClose = 4 };
  uint32_t http = kHeaderWait;
  uint64_t remaining = 0;  // bytes still expected of the current body or chunk
  uint64_t need = 0;       // in-order bytes the waiting step needs before it can go on (0: none known)
  bool gzip = false;
  bool digesting = false;  // `digest` holds an open body digest
  z_stream_s* inflater = nullptr;  // made at a gzip body's first piece, ended with the body
  uint64_t carried = 0;            // length of the pattern prefix that ends the bytes searched so far
  evp_md_ctx_st* digest = nullptr;  // made at the first body of an MD5-mode flow, reused
  uint64_t searched = 0;            // the flow cut's measure
  // Finished digests of this direction that are in the MD5 list (the others can never be reported).
  std::vector<std::array<char, 32>, tbb::scalable_allocator<std::array<char, 32>>> digests;
};

class CFilterTCPStreamer final : public CPacketFilter {
 public:
  static constexpr const char* kPage = "TCPStmr";
  enum Counter { kTotal, kReassembled, kExpired, kPrunes, kFlowCutoff, kTailClosed, kTailExpire, kTailActive,
                 kCounters };
  static const FilterStatField kFields[];
  // Flow flags of the stage.
  static constexpr uint32_t kFinished = 12;
  static constexpr uint32_t kFinResponder = 0x1000000, kFinInitiator = 0x2000000;
  static constexpr uint32_t kRstResponder = 0x4000000, kRstInitiator = 0x8000000;
  static constexpr uint64_t kHiWater = 32000, kLoWater = 28000;
  static constexpr uint64_t kMaxPiece = 524288;  // bytes of a body or chunk read in one step
  static constexpr uint64_t kMaxHeader = 16384;
  static constexpr uint64_t kMaxChunkLine = 32;
  static constexpr uint64_t kMaxFragments = 300;
  static constexpr int64_t kIdleSeconds = 120;
  static constexpr uint64_t kNoCut = std::numeric_limits<uint64_t>::max();

  // Pattern mode: the first find of `pattern` (any bytes; empty finds at a flow's first data) ends the
  // search of a flow. `partition`: high byte a mask, low byte a value; only flows whose key hash AND mask is
  // the value are followed (0: every flow).
  CFilterTCPStreamer(const std::string& pattern, uint16_t partition);
  // MD5 mode: every HTTP body and every non-HTTP direction is digested; when a flow closes each digest in
  // `md5list` (32 hex digits, either case) is a find with context "MD5:" and the upper-case digest.
  CFilterTCPStreamer(const std::set<std::string>& md5list, uint16_t partition);
  // Closes every flow left without reporting it.
  ~CFilterTCPStreamer() override;
  CFilterTCPStreamer(const CFilterTCPStreamer&) = delete;
  CFilterTCPStreamer& operator=(const CFilterTCPStreamer&) = delete;

  const char* name() const override { return kPage; }
  // Attaches a CGrepMatchList to the slab when it has none and adds the slab's finds to it; on the slab
  // marked as the end of input every flow left is closed (its digests reported there).
  CPipeContext* Process(CPipeContext& slab) override;

  // A direction whose searched measure exceeds this stops being searched (kNoCut: never). The measure
  // grows by each piece's length, once more when a piece breaks a carried prefix, and by pattern length - 1
  // for a piece that does not hold the pattern.
  uint64_t flowcut = kNoCut;

  size_t FlowCount() const { return m_flows.size(); }
  bool Md5Mode() const { return m_md5mode; }

 private:
  struct Scratch {
    unsigned char* bytes = nullptr;
    size_t size = 0;
  };
  enum StepResult { kNoFind, kFind };

  void PreparePattern();
  void ProcessDatagram(CXDatagram* d);
  CXTCPFlow* NewFlow(const char* key, uint32_t hash, const timeval& ts);
  void DirectionLoop(CXTCPFlow* f, int dir, bool http);
  StepResult RawStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult HttpStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult HeaderStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult BodyStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult ChunkLineStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult ChunkDataStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  StepResult UntilCloseStep(CXTCPFlow* f, StreamSearchState& s, int dir, uint64_t available);
  // Searches and digests body bytes, inflating them first when the body is gzip; false after an error
  // (logged with `errorTag` or as out of memory with `inflateTag`; flow finished).
  bool FeedBody(CXTCPFlow* f, StreamSearchState& s, const unsigned char* bytes, size_t n, const char* errorTag,
                const char* inflateTag, bool& found);
  // Searches one piece, then digests it unless it completed a find; true on a find.
  bool Feed(StreamSearchState& s, const unsigned char* bytes, size_t n);
  // True when the piece completes a find (m_context then holds its context); keeps the carried prefix.
  bool Search(StreamSearchState& s, const unsigned char* piece, size_t len);
  void CaptureContext(const unsigned char* piece, size_t len, size_t pos);
  void CaptureSpanningContext(size_t before, const unsigned char* piece, size_t len, size_t inPiece);
  // The pattern automaton: the prefix length matched after byte `c`, from `state` (below the length).
  size_t Advance(size_t state, unsigned char c) const;

  // The scratch buffer with room for n bytes, grown when needed; null (logged, flow finished) without memory.
  unsigned char* Room(Scratch& scratch, size_t n, CXTCPFlow* f, StreamSearchState& s, const char* tag);
  void OpenDigest(StreamSearchState& s);
  void FinishDigest(StreamSearchState& s);
  void EndBody(StreamSearchState& s);
  static void EndInflate(StreamSearchState& s);
  static void MarkFinished(CXTCPFlow* f);
  static bool BothClosed(const CXTCPFlow* f);

  void TailExamination(uint64_t k, int64_t now);
  void LowWaterPrune();
  // Reports the flow's listed digests to `matches` (when given) and destroys it.
  void CloseFlow(CXTCPFlow* f, CGrepMatchList* matches);
  static void DestroyFlow(CXTCPFlow* f);
  static StreamSearchState& State(CXTCPFlow* f, int dir) {
    return *static_cast<StreamSearchState*>(f->GetUserBuffer(dir));
  }
  void Count(Counter c) { ++m_page[c]; }

  FlowIndex<CXTCPFlow> m_flows;
  MruList<CXTCPFlow> m_mru;
  uint64_t m_lowater = kLoWater;
  std::string m_pattern;
  std::vector<uint32_t> m_failure;    // prefix function of the pattern
  std::array<bool, 256> m_inPrefix{};  // bytes of the pattern but its last
  bool m_md5mode = false;
  std::set<std::string, std::less<>> m_md5list;  // upper case
  std::string m_context;
  uint8_t m_mask = 0;
  uint8_t m_value = 0;
  uint64_t m_scratchPage[kCounters] = {};
  uint64_t* m_page = m_scratchPage;
  Scratch m_copy;
  Scratch m_inflated;
  CGrepMatchList* m_matches = nullptr;  // the current slab's
};

}  // namespace veltor::packetpipe
