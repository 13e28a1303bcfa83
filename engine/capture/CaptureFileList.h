#pragma once
// What the offline import reads and in which order: the capture files of its input path (one file, or a
// directory tree sorted by the time of each file's first packet), gone over LoopCount rounds, one reader at a
// time, with each file's time line moved to follow the previous one in append mode. It hands out packets
// until no file is left; the import stage builds datagrams of them. Belongs to the import stage's thread.

#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/CaptureFileReader.h"

namespace veltor::packetpipe {

// The "OfflineImport", "Tuning" and "TimerJump" settings of the offline import.
struct OfflineImportSettings {
  int maxJumpForwardSecs = 10;
  int grainSize = 64;
  int inflightTokens = 8;  // slabs of the ring and workers of the pipe; Load defaults to the hardware threads
  int64_t loopCount = 1;
  bool appendMode = false;
  int64_t interfileGapSecs = 0;
  bool autoSortByCaptime = true;
  bool addEthernetFCS = false;
  int skipFirst = 0;

  // Reads the settings; throws std::domain_error for a GrainSize or InflightTokens below 1, which would leave
  // the import without slabs.
  static OfflineImportSettings Load(const std::string& configPath);
};

// The time line of an import: the time of the last packet it took, once it took one.
struct ImportTimeLine {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  bool started = false;
};

class CCaptureFileList {
 public:
  // Builds the list; throws std::domain_error when no file can be imported.
  CCaptureFileList(const std::string& inputPath, const OfflineImportSettings& settings);
  ~CCaptureFileList();
  CCaptureFileList(const CCaptureFileList&) = delete;
  CCaptureFileList& operator=(const CCaptureFileList&) = delete;

  // The next packet of the import, its time moved in append mode: true with the header (the reader's, valid
  // until the next call) and the bytes (the caller's, from scalable_malloc, or from `room` when given); false
  // once no file is left, and on every call after.
  bool ReadPacket(pcap_pkthdr** header, unsigned char** data, CPacketArena* room = nullptr);
  // Whether the last packet carries a time of its own (a pcapng simple packet block does not: it has its
  // predecessor's in the file, moved as that one was).
  bool Dated() const { return m_dated; }
  // In append mode each file follows `line` (lent; the import's, whose packets are judged after they are
  // read) instead of the last packet read. A record the import has not taken yet then moves no file.
  // `beforeMove`, when given, is called before a newly opened file is moved (at its first dated packet), so
  // that the import can first judge a stamp it still holds from the file before.
  void FollowTimeLine(const ImportTimeLine* line, std::function<void()> beforeMove = {}) {
    m_line = line;
    m_beforeMove = std::move(beforeMove);
  }

  // Link type of the last packet (a pcapng file's interfaces may differ), and path of its file.
  int LinkType() const { return m_reader ? m_reader->PacketLinkType() : m_linkType; }
  const std::string& CurrentFile() const { return m_currentFile; }
  // Counts the files opened so far: a change tells that CurrentFile() changed, without comparing it.
  uint64_t FilesOpened() const { return m_filesOpened; }
  const std::vector<std::string>& Files() const { return m_files; }
  // Packets that append mode found older than the time line (they are still handed out).
  uint64_t OlderPackets() const { return m_olderPackets; }
  // Records the readers cut to their snap length, over every file read so far.
  uint64_t CutRecords() const { return m_cutRecords + (m_reader ? m_reader->CutRecords() : 0); }
  // Files that ended inside their last record (cut short), which was dropped, over every file read so far.
  uint64_t CutShortFiles() const { return m_cutShortFiles + (m_reader && m_reader->CutShort() ? 1 : 0); }
  // Records the readers passed over for a time outside 1970 to 2106, over every file read so far.
  uint64_t OutOfRangeStamps() const {
    return m_outOfRangeStamps + (m_reader ? m_reader->OutOfRangeStamps() : 0);
  }
  // The files of the input its readers refused (in the sort, or when their turn came), each once, with the
  // reason the reader logged and the records it holds when they could be counted.
  struct RefusedFile {
    std::string path;
    std::string reason;
    bool counted = false;
    uint64_t packets = 0;
  };
  const std::vector<RefusedFile>& Refused() const { return m_refused; }
  // The records of the refused files that could be counted.
  uint64_t RefusedPackets() const;
  // True once a file was refused when its turn came or could not be read to its end (a file the sort refused
  // was never to be imported); FailureText() is the first such reason, as the reader logged it.
  bool Failed() const { return !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure; }

 private:
  void EnumerateDirectory(const std::string& directory);
  void SortByCaptureTime();
  // Opens files until one opens; false when no name is left (the input has ended).
  bool OpenNextFile();
  bool NextFileName(std::string& name);
  bool OpenFile(const std::string& path);
  // Takes the figures and any failure of the current reader before it goes.
  void RetireReader();
  // Counts a file a reader refused, once, and says so with its reason and its records.
  void Refuse(const std::string& path, const std::string& reason);
  // An undated record is moved as the record before it was, and moves nothing.
  void ShiftForAppend(pcap_pkthdr& header, bool dated);

  OfflineImportSettings m_settings;
  std::vector<std::string> m_files;
  long m_position = -1;
  int64_t m_roundsLeft;
  bool m_openedThisRound = false;
  bool m_ended = false;
  std::unique_ptr<CImpex_Libpcap> m_reader;
  int m_linkType = DLT_EN10MB;
  std::string m_currentFile;
  uint64_t m_filesOpened = 0;
  bool m_offsetKnown = false;
  int64_t m_offset = 0;
  int64_t m_lastSeconds = 0;
  int64_t m_lastMicroseconds = 0;
  uint64_t m_olderPackets = 0;
  uint64_t m_cutRecords = 0;
  uint64_t m_outOfRangeStamps = 0;
  uint64_t m_cutShortFiles = 0;
  bool m_dated = true;
  const ImportTimeLine* m_line = nullptr;
  std::function<void()> m_beforeMove;
  std::string m_failure;
  std::vector<RefusedFile> m_refused;
};

}  // namespace veltor::packetpipe
