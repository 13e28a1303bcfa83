#pragma once
// The offline import head: the input stage of a packet pipe that analyses stored capture files. It reads the
// files of its input path through CCaptureFileList and fills slabs of its own ring with packets, as a live
// capture head does: up to GrainSize packets or half a second of packet time per slab. The worker that
// carries a slab builds its datagrams (complete_input), outside the serial call. At the end of the
// list it waits for the slabs in flight to pass, marks the last slab as the end of input, and ends the pipe.

#include <cstdint>
#include <memory>
#include <string>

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
  // Once the input has ended: whether a file of it was refused or could not be read to its end, and why.
  bool Failed() const { return m_files.Failed() || !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure.empty() ? m_files.FailureText() : m_failure; }

  // What the whole import took and dropped, over every slab.
  struct Totals {
    uint64_t packets = 0;      // handed on as datagrams
    uint64_t wireBytes = 0;
    uint64_t backInTime = 0;   // stamped more than MaxJumpForwardSecs behind their slab's last packet
    uint64_t skippedFirst = 0; // discarded by SkipFirst
    int64_t firstSeconds = 0;
    int64_t lastSeconds = 0;
  };
  const Totals& ImportTotals() const { return m_totals; }

 private:
  // One packet, its bytes in the slab's arena, into the slab; false when it was dropped.
  bool Accept(CPipeContext& slab, uint64_t* page, pcap_pkthdr& header, unsigned char* data);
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
};

}  // namespace veltor::packetpipe
