#pragma once
// The file-extraction stage: follows TCP flows on port 80 by itself (a flow table of its own, apart from
// the TCP reassembly stage's), runs an HTTP state machine over both byte streams and hands headers, raw
// and decoded bytes and extracted files to the file-extraction scripts. Bodies go to files in a tmpfs
// directory (cut into chunk files when large), are hashed with MD5, reported as extracted-file resource
// records and deleted afterwards; without a script that wants whole files nothing is written (hash-only).
// A pipeline holds N instances; instance i takes the flows whose key hash AND (N - 1) is i. Serial.
//
// The stage does nothing unless TCPFlowTrack and FileExtraction are enabled, the directory is a tmpfs and a
// script is found on the first slab.

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/reassembly/FlowScripts.h"
#include "engine/reassembly/HTTPUserObject.h"
#include "engine/reassembly/MruList.h"
#include "engine/reassembly/TCPFlow.h"

namespace veltor::packetpipe {

// The HTTP parse state of one direction of a flow and its messages not yet dispatched (oldest first; the
// stream owns them).
class CXHTTPStream {
 public:
  enum STATE_T {
    HEADER_WAIT = 0,
    CONTENT_LENGTH_WAIT = 1,
    CHUNK_HEADER_WAIT = 2,
    CHUNK_BODY_WAIT = 3,
    END_OF_FLOW_WAIT = 4,
    CHUNK_DATA_END_WAIT = 5,  // the line end after a chunk's data
    TRAILER_WAIT = 6,         // the trailer section after the last chunk, up to its blank line
  };

  CXHTTPStream() { Init(); }
  ~CXHTTPStream() { Clear(); }
  CXHTTPStream(const CXHTTPStream&) = delete;
  CXHTTPStream& operator=(const CXHTTPStream&) = delete;

  void Init() {
    state = HEADER_WAIT;
    nWaitSize = 0;
  }
  void Clear();
  CXHTTPUserObject* Oldest() const { return objects.empty() ? nullptr : objects.front(); }
  CXHTTPUserObject* Newest() const { return objects.empty() ? nullptr : objects.back(); }
  // Removes and finishes the oldest object; null when empty.
  CXHTTPUserObject* PopOldest();
  // Removes and finishes the newest object, first linking `partner` (finished) to it; throws
  // std::runtime_error "pop_newest : empty stack" when empty.
  CXHTTPUserObject* pop_newest(CXHTTPUserObject* partner);
  size_t Size() const { return objects.size(); }
  // True when the oldest object is also the one whose body this direction is still receiving.
  bool BodyArriving() const { return objects.size() == 1 && state != HEADER_WAIT; }
  // Parses the header into a new object (throws "unable to parse HTTP header", adding nothing), chooses the
  // body state from it and appends the object.
  CXHTTPUserObject* PushHeader(const char* bytes, size_t length, const std::string& filePath);
  void Dump() const;

  int state = HEADER_WAIT;
  uint32_t nWaitSize = 0;
  std::deque<CXHTTPUserObject*, tbb::scalable_allocator<CXHTTPUserObject*>> objects;
};

// Whether `dir` lies on a tmpfs: 1 yes, 0 no, -1 when it cannot be examined (errno set).
int IsTmpfsDirectory(const std::string& dir);

class CFilterTCPInline : public CPacketFilter {
 public:
  enum Counter {
    kTotal, kPrunes, kMasterSize, kTailClosed, kTailHalfClosed, kTailExpire, kTailActive, kTailDisable,
    kLuaSkipFlow, kLuaSkipObject, kUoPops, kPassHdrFilter, kPassFlowFilter, kExpireTailSize, kOverBuffered,
    kInflateBound, kWriteFailed, kCounters
  };
  static const FilterStatField kFields[];
  static constexpr uint32_t FLOWF_SKIPFX = 0x200000;
  static constexpr uint64_t kMaxPiece = 524288;
  static constexpr uint64_t kMaxHeader = 16384;
  static constexpr uint64_t kMaxFragments = 300;
  // Below this a body piece and a header could not both wait in a direction.
  static constexpr uint64_t kMinBuffered = kMaxPiece + kMaxHeader + 4;
  static const GUID kFileResourceGroup;  // {9781DB2C-F78A-4F7F-A7E8-2B1A9A7BE71A}

  // `stageid`: N - 1 in the high byte, the instance index in the low byte. Throws std::domain_error for a
  // FileExtraction setting it cannot run with, and what the configuration reader throws.
  CFilterTCPInline(const std::string& configfile, uint16_t stageid);
  ~CFilterTCPInline() override;
  const char* name() const override { return stagename; }
  CPipeContext* Process(CPipeContext& slab) override;

  // For tests and the benchmark.
  bool Enabled() const { return extractenabled; }
  bool HashOnly() const { return hashonly; }
  size_t FlowCount() const { return flowindex.size(); }
  const std::string& RamfsDir() const { return ramfsdir; }
  uint64_t DroppedRecords() const { return droppedrecords; }

 private:
  struct ByHashThenKey {
    bool operator()(const std::pair<uint32_t, std::string_view>& a,
                    const std::pair<uint32_t, std::string_view>& b) const {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
  };
  using FlowIndex =
      std::map<std::pair<uint32_t, std::string_view>, CXTCPFlow*, ByHashThenKey,
               tbb::scalable_allocator<std::pair<const std::pair<uint32_t, std::string_view>, CXTCPFlow*>>>;

  void LoadConfig();
  void LoadLuaScripts(IVeltorContainer* container);
  void ProcessDatagram(CXDatagram* d, size_t index);
  void FinishFlow(CXTCPFlow* f);
  void Prune();
  void PruneAll();
  void ExpireTail(uint64_t now);
  void Count(Counter c, uint64_t n = 1) { statspage[c] += n; }

  // The HTTP half (TCPInlineHTTP.cc).
  int MatchHTTP(CXTCPFlow* flow, unsigned long n, CXTCPFlow::STREAM_DIR_T dir);
  void Dispatch_Delete_UO(CXTCPFlow* flow, CXHTTPUserObject* object, int dir);
  void PairAndDispatch(CXTCPFlow* flow, CXHTTPStream& mine, CXHTTPStream& other, CXTCPFlow::STREAM_DIR_T dir);
  std::string NextFileName();
  bool CheckAlloc(const void* buffer, CXTCPFlow* flow, const char* tag, uint64_t size);
  void AddFileResource(CXTCPFlow* flow, CXHTTPUserObject& object);
  // Hands a body piece to the object with the scripts' sink; false (flow skipped) when the object refuses.
  bool FeedObject(CXTCPFlow* flow, CXHTTPUserObject& object, int dir, const unsigned char* bytes, uint64_t count);
  void RawToScripts(CXTCPFlow* flow, int dir, const unsigned char* bytes, uint64_t count);
  void RollChunkIfDue(CXTCPFlow* flow, CXHTTPUserObject& object);
  void RemoveFile(const std::string& path);

  FlowIndex flowindex;
  MruList<CXTCPFlow> mru;
  uint64_t hiwater = 1000;
  uint64_t lowater = 500;
  std::string logprefix;
  std::string configfile;
  uint64_t idletimeout = 120;
  uint16_t stageid = 0;
  uint8_t shardmask = 0;
  uint8_t shardindex = 0;
  CLocalStatsEngine statsengine;
  int expiretailsize = 1;
  uint64_t filecounter = 0;
  std::string ramfsdir;
  char stagename[64] = {};
  const char* pagename = nullptr;
  uint64_t* statspage = nullptr;
  std::vector<std::unique_ptr<IFileXScript>> scripts;
  bool extractenabled = false;
  bool autodelete = true;
  bool hashonly = true;
  uint64_t chunksize = 5ull << 20;
  uint64_t maxbuffered = 1ull << 20;  // bytes one direction of a flow may hold
  bool scriptsloaded = false;
  uint64_t droppedrecords = 0;
  std::string contextname;
  uint64_t scratchpage[kCounters] = {};
};

}  // namespace veltor::packetpipe
