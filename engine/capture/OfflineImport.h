#pragma once
// The offline import head: the input stage of a packet pipe that analyses stored capture files. It reads the
// files of its input path through CCaptureFileList and fills slabs of its own ring with packets, as a live
// capture head does: up to GrainSize packets or half a second of packet time per slab. The worker that
// carries a slab builds its datagrams (complete_input), outside the serial call. At the end of the
// list it waits for the slabs in flight to pass, marks the last slab as the end of input, and ends the pipe.
//
// The import keeps one time line, in the serial call and in capture order, whatever the slabs and workers:
// a packet more than MaxJumpForwardSecs behind the last packet taken is dropped; a stamp more than
// MaxJumpForwardSecs after it (or the import's first packet) is held until the next dated packet says whether
// the time line went on there (a gap in the traffic, a clock set during a capture, the next file of a
// directory) or the stamp is a lone bad one, which is dropped alone; nothing after the last packet refutes
// it, so it is taken. A packet without a time of its own (a pcapng simple packet block) takes the time of the
// packet taken last. A file of a directory that its reader refuses is counted with its reason and packets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/CaptureFileList.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/RunStatsFiles.h"

class CXPlugInManager;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CFilterFilePcap : public newpipe::filter {
 public:
  static constexpr const char* kPage = "FFPCAP";
  static const FilterStatField kFields[];
  enum Field {
    kPackets, kTrafWireBps, kBytesWire, kBytesCap, kTokensGen, kFirstTs, kLastTs, kElapsed, kFilterBcast,
    kLen0To128, kLen129To512, kLen513To1024, kLen1025To1514, kLen1515Plus, kBadTimestamp, kSkipped,
  };
  // Slabs are handed on when their packets span more than this.
  static constexpr int64_t kSlabSpanMicroseconds = 499999;
  // The end of input waits for every slab in flight to come back from the janitor, however long that takes;
  // past the settle time (none by default) it says so.
  static constexpr int kSettleSeconds = 0;

  // Builds the file list and writes the input-filter statistics file ("ifilter.stats.0") once. Throws std::domain_error when no
  // file can be imported or the settings leave no slab, and the configuration reader's error when
  // "//App/RunStateDirectory" is missing. `frontEnd` is lent and must outlive the stage.
  CFilterFilePcap(const std::string& configPath, const std::string& inputPath, CPMSQueueArray* frontEnd);
  ~CFilterFilePcap() override;

  // Builds the plug-in manager and the ring of slabs, once (the first call does it when nobody did): for the
  // pipe's owner before the workers start, so that none of them waits on the serial call while it runs.
  void Prepare();
  // Null, or a slab to fill: a filled slab, the last one marked as the end of input, then null. The serial
  // call reads the packets into the slab and sets what follows capture order (time window, counters);
  // complete_input, on the worker that carries the slab, builds its datagrams.
  void* operator()(void* item) override;
  void* complete_input(void* item) override;
  // A call that threw ends the import as a failure: the slab it was filling (or a free one) becomes the end
  // of input, so that the stages behind and the back ends end in order. Null when no slab exists yet.
  void* recover_input(const char* what) override;
  const char* name() const override { return kPage; }

  const OfflineImportSettings& Settings() const { return m_settings; }
  // The ring, once Prepare or the first call has made it (for the stages and tests that look at slabs).
  CSlabRing* Ring() const { return m_ring.get(); }
  // Seconds after which the end of input warns that slabs are still in flight (0: no warning); never a pause.
  void SetSettleSeconds(int seconds) { m_settleSeconds = seconds; }
  // `opened` is set (once, by the serial call) when the first file of the input has opened; lent, null for none.
  void SignalOpened(std::atomic<bool>* opened) { m_opened = opened; }
  // Once the input has ended: whether a file of it was refused or could not be read to its end, and why.
  bool Failed() const { return m_files.Failed() || !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure.empty() ? m_files.FailureText() : m_failure; }

  // What the whole import took and dropped, over every slab.
  struct Totals {
    uint64_t packets = 0;      // handed on as datagrams
    uint64_t wireBytes = 0;
    uint64_t backInTime = 0;   // stamped more than MaxJumpForwardSecs behind the last packet taken
    uint64_t farAhead = 0;     // lone stamps far from the packets around them
    uint64_t emptyRecords = 0; // records of no byte, captured or on the wire: no frame
    uint64_t skippedFirst = 0; // discarded by SkipFirst
    int64_t firstSeconds = 0;
    int64_t lastSeconds = 0;
  };
  const Totals& ImportTotals() const { return m_totals; }
  // Packets dropped for a bad stamp: the lone ones far ahead, and the readers' times outside 1970 to 2106.
  uint64_t BadStamps() const { return m_totals.farAhead + m_files.OutOfRangeStamps(); }

 private:
  // A packet read but not handed on yet, in a copy of its own (kept from use to use).
  struct HeldPacket {
    pcap_pkthdr header;
    int linkType;
    bool dated;
    std::vector<unsigned char> bytes;
  };
  // The stamp held for the next dated packets to judge: the import's first, or one that jumps ahead of the
  // time line by more than MaxJumpForwardSecs.
  enum class Candidate { kNone, kFirst, kJump };
  // What judges it without a dated packet after it: the end of its file in append mode, which moves the next
  // file to follow it; nothing (the end of input, or too many undated packets behind it).
  enum class Evidence { kEndOfFile, kNone };
  enum class Placed { kTaken, kBackInTime, kCandidate };
  // Undated packets held behind a candidate, at most.
  static constexpr size_t kUndatedBehindCandidate = 64;

  // One packet, its bytes in the slab's arena, judged and handed on; false when its room goes back (dropped,
  // or held as a copy).
  bool Accept(CPipeContext& slab, uint64_t* page, pcap_pkthdr& header, unsigned char* data);
  // A dated packet against the time line with no stamp held: taken (the line moves to it), dropped as back in
  // time (counted on `page`), or the candidate (m_candidate set; the caller holds it).
  Placed Place(const timeval& ts, uint64_t* page);
  // Counts (on `page`) and says a packet dropped as stamped back in time.
  void DropBackInTime(const timeval& ts, uint64_t* page);
  // Judges the candidate by the dated packet after it (its seconds); false when that packet is to wait as the
  // candidate's doubt (it goes back from it, and the packet after it is to tell which of the two is wrong).
  bool Judge(int64_t next);
  // Judges the candidate with no dated packet after it, on `evidence`.
  void Decide(Evidence evidence);
  // Takes the candidate (the time line moves to it) or drops it as a bad stamp (`after`: the dated packet
  // that refuted it, -1 for none), then places the packets held behind it.
  void Settle(bool taken, int64_t after);
  // Drops the held packet at `index`, keeping its buffer for later use.
  void Release(size_t index);
  // Into the slab, with its counters; false when the slab has no block for it.
  bool Stage(CPipeContext& slab, uint64_t* page, pcap_pkthdr& header, unsigned char* data, int linkType);
  void Hold(const pcap_pkthdr& header, const unsigned char* data, int linkType, bool dated);
  // The oldest packet waiting for room, into the slab.
  void StageHeld(CPipeContext& slab, uint64_t* page);
  void SaveStats();
  // Sets the lent flag once a file of the input has opened.
  void SayOpened();
  CPipeContext* EndOfInput(CPipeContext& slab);

  std::string m_configPath;
  std::string m_inputPath;
  OfflineImportSettings m_settings;
  CCaptureFileList m_files;
  CInputFilterStats m_inputStats;
  int64_t m_lastSaveSeconds = 0;  // packet time of the last save
  uint64_t m_filesSeen = 0;       // the file list's FilesOpened() when the statistics took its file name
  std::unique_ptr<CXPlugInManager> m_plugins;
  std::unique_ptr<CSlabRing> m_ring;
  CPMSQueueArray* m_frontEnd;
  bool m_setupPending = true;
  bool m_ended = false;
  CPipeContext* m_inHand = nullptr;  // the slab the running call fills
  std::string m_failure;             // what a failed call threw
  int m_settleSeconds = kSettleSeconds;
  Totals m_totals;
  ImportTimeLine m_line;  // the last packet taken; the file list follows it in append mode
  // Held packets in capture order: [m_heldFirst, m_readyEnd) taken and waiting for room in a slab, then the
  // candidate and the packets read after it (undated ones, and at most one dated: its doubt), up to m_heldEnd.
  std::vector<HeldPacket> m_held;
  size_t m_heldFirst = 0, m_readyEnd = 0, m_heldEnd = 0;
  Candidate m_candidate = Candidate::kNone;
  bool m_doubt = false;
  int64_t m_doubtSeconds = 0;
  uint64_t* m_page = nullptr;  // the page of the slab the running call fills
  std::atomic<bool>* m_opened = nullptr;
};

}  // namespace veltor::packetpipe
