/*
 * Turns an input path into a list of capture files and feeds their packets to the caller one
 * reader at a time. The constructor fills m_files, and for a directory may also sort it, which
 * opens each file once to probe its first time. ReadPacket then drives the rest: when the current
 * reader gives no more, OpenNextFile takes names from NextFileName until OpenFile succeeds, and
 * RetireReader banks the old reader's figures first. In append mode ShiftForAppend rewrites each
 * packet's seconds on the way out. Files that cannot be opened go through Refuse, in the sort as
 * in the import itself.
 */
#include "engine/capture/CaptureFileList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

namespace {

constexpr const char* kTag = "[FFPCAP] ";

// localtime_r counts months from 0 and years from 1900, hence the two corrections: tm_mon 0 and
// tm_year 124 print as 01 and 2024.
std::string LocalTimeText(int64_t seconds, int64_t microseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d-%06ld", local.tm_mon + 1, local.tm_mday,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(microseconds));
  return text;
}

}  // namespace

OfflineImportSettings OfflineImportSettings::Load(const std::string& configPath) {
  OfflineImportSettings s;
  s.maxJumpForwardSecs = cfg::GetInt(configPath, "ZYDASurgeConfig/TimerJump/MaxJumpForwardSecs", 10);
  s.grainSize = cfg::GetInt(configPath, "ZYDASurgeConfig/Tuning/GrainSize", 64);
  VELTLOG(DEBUG) << kTag << "Fpcap : Grain size = " << s.grainSize;
  // Without a setting, a slab and a worker per hardware thread: an import is meant to use the machine.
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is not known; falling back to 1 keeps the
  // default from failing the check below.
  s.inflightTokens = cfg::GetInt(configPath, "ZYDASurgeConfig/Tuning/InflightTokens", hardware > 0 ? hardware : 1);
  VELTLOG(DEBUG) << kTag << "Fpcap : Inflight size = " << s.inflightTokens;
  s.loopCount = cfg::GetInt(configPath, "ZYDASurgeConfig/OfflineImport/LoopCount", 1);
  s.appendMode = cfg::GetBool(configPath, "ZYDASurgeConfig/OfflineImport/AppendMode", false);
  s.interfileGapSecs = cfg::GetInt(configPath, "ZYDASurgeConfig/OfflineImport/IntefileGapSecs", 0);
  s.autoSortByCaptime = cfg::GetBool(configPath, "ZYDASurgeConfig/OfflineImport/AutoSortByCaptime", true);
  s.addEthernetFCS = cfg::GetBool(configPath, "ZYDASurgeConfig/OfflineImport/AddEthernetFCS", false);
  s.skipFirst = cfg::GetInt(configPath, "ZYDASurgeConfig/OfflineImport/SkipFirst", 0);
  if (s.grainSize < 1 || s.inflightTokens < 1) {
    VELTLOG(FATAL) << kTag << "Offline : GrainSize " << s.grainSize << " and InflightTokens " << s.inflightTokens
                   << " must both be at least 1";
    throw std::domain_error("Offline import needs a GrainSize and InflightTokens of at least 1");
  }
  return s;
}

// A single file is not opened here, so an unreadable format shows only when its turn comes. The
// emptiness check stands after the sort because the sort can refuse every file of a directory.
CCaptureFileList::CCaptureFileList(const std::string& inputPath, const OfflineImportSettings& settings)
    : m_settings(settings), m_roundsLeft(settings.loopCount) {
  struct stat st {};
  if (stat(inputPath.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      m_files.push_back(inputPath);
    } else if (S_ISDIR(st.st_mode)) {
      EnumerateDirectory(inputPath);
      if (m_settings.autoSortByCaptime) SortByCaptureTime();
    }
  }
  if (m_files.empty()) {
    VELTLOG(FATAL) << kTag << "No inputs, check if SetUid user in config file can read the PCAPS";
    throw std::domain_error("No files to proceess. Dont exist or cannot read");
  }
}

CCaptureFileList::~CCaptureFileList() = default;

void CCaptureFileList::EnumerateDirectory(const std::string& top) {
  // A directory reached twice (a link back up the tree) is enumerated once, so the walk always ends.
  std::set<std::pair<dev_t, ino_t>> seen;
  auto walk = [&](auto& self, const std::string& directory) -> void {
    struct stat dirStat {};
    // stat follows links, so device and inode name the real directory whatever path led to it.
    // When stat itself fails, opendir below decides.
    if (stat(directory.c_str(), &dirStat) == 0 && !seen.emplace(dirStat.st_dev, dirStat.st_ino).second) {
      VELTLOG(WARN) << kTag << "Offline : directory " << directory << " was enumerated already, passed over";
      return;
    }
    VELTLOG(INFO) << kTag << "Offline : Enumerating  directory contents " << directory;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
      VELTLOG(ERROR) << kTag << "Unable to open capture directory, cannot continue " << directory;
      return;
    }
    // The names are gathered and the handle closed before going deeper, so only one directory is
    // open at a time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string path = directory + "/" + name;
      struct stat st {};
      // An entry that cannot be examined, such as a link to nothing, is skipped without ending the
      // walk.
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        m_files.push_back(path);
      } else if (S_ISDIR(st.st_mode)) {
        self(self, path);
      }
    }
  };
  walk(walk, top);
}

void CCaptureFileList::SortByCaptureTime() {
  VELTLOG(INFO) << kTag << "Offline : Sorting target capfiles. Files to sort : " << m_files.size();
  struct Keyed {
    int64_t seconds;  // unsigned seconds; -1 for a file without records, which comes first
    int32_t microseconds;
    std::string path;
  };
  std::vector<Keyed> accepted;
  size_t rejected = 0;
  for (const std::string& path : m_files) {
    CImpex_Libpcap reader;
    // A file the sort refuses is left out and the import goes on: a warning, the refusal's own line with the
    // reader's reason, not the reader's error line.
    reader.SayFailures(false);
    if (!reader.Open(path.c_str())) {
      ++rejected;
      Refuse(path, reader.FailureText());
      continue;
    }
    // This takes the first record from the stream. The reader lives only for this pass, and the
    // import opens the file afresh.
    const uint64_t first = reader.GetFirstPacketTime();
    if (first == ~uint64_t{0}) {
      accepted.push_back({-1, -1, path});
    } else {
      // The low half holds the seconds and the high half the microseconds: 0x0007A12065000000
      // splits into 1694498816 s and 500000 µs.
      accepted.push_back({static_cast<int64_t>(first & 0xFFFFFFFF), static_cast<int32_t>(first >> 32), path});
    }
  }
  std::sort(accepted.begin(), accepted.end(), [](const Keyed& a, const Keyed& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.microseconds < b.microseconds;
  });
  VELTLOG(INFO) << kTag << "Offline : Sorting Complete. Rejected malformed/ non pcap/ corrupt files :  " << rejected;
  m_files.clear();
  for (Keyed& k : accepted) m_files.push_back(std::move(k.path));
}

// m_position starts at -1, so the first call lands on index 0. The end of the list is also the end
// of a round.
bool CCaptureFileList::NextFileName(std::string& name) {
  ++m_position;
  if (m_position >= static_cast<long>(m_files.size())) {
    if (!m_openedThisRound) {
      // With rounds that never end, a list of files that no longer open would be tried for ever.
      VELTLOG(ERROR) << kTag << "Offline : no capture file opened in a whole round, ending the input";
      if (m_failure.empty()) m_failure = "no capture file opened in a whole round";
      return false;
    }
    // With LoopCount 2 and files A and B the names come out as A, B, A, B, and the count then
    // reaches 0. A LoopCount of 0 or less steps past 0 and repeats for as long as each round opens
    // a file.
    --m_roundsLeft;
    if (m_roundsLeft == 0) return false;
    m_position = 0;
    m_openedThisRound = false;
  }
  name = m_files[static_cast<size_t>(m_position)];
  return true;
}

bool CCaptureFileList::OpenFile(const std::string& path) {
  char text[64];
  snprintf(text, sizeof text, " : Rounds to go : %lld", static_cast<long long>(m_roundsLeft));
  VELTLOG(INFO) << kTag << "Offline : Processing file " << path << text;
  RetireReader();
  m_reader = std::make_unique<CImpex_Libpcap>();
  if (!m_reader->Open(path.c_str())) {
    Refuse(path, m_reader->FailureText());
    RetireReader();
    return false;
  }
  m_linkType = m_reader->GetLinkType();
  m_currentFile = path;
  ++m_filesOpened;
  // Forgetting the offset makes the next dated packet work out a new one for this file.
  m_offsetKnown = false;
  m_openedThisRound = true;
  return true;
}

// The public counters add the live reader's figures to these totals, so the reader must go as soon
// as it is added or it would count twice.
void CCaptureFileList::RetireReader() {
  if (!m_reader) return;
  m_cutRecords += m_reader->CutRecords();
  m_outOfRangeStamps += m_reader->OutOfRangeStamps();
  m_cutShortFiles += m_reader->CutShort() ? 1 : 0;
  if (m_reader->Failed() && m_failure.empty()) m_failure = m_reader->FailureText();
  m_reader.reset();
}

// Looping brings a bad file round again, so the path is looked up first; that also saves counting
// its records anew.
void CCaptureFileList::Refuse(const std::string& path, const std::string& reason) {
  for (const RefusedFile& r : m_refused)
    if (r.path == path) return;
  RefusedFile refused{path, reason};
  refused.counted = CImpex_Libpcap::CountRecords(path.c_str(), refused.packets);
  VELTLOG(WARN) << kTag << "Offline : refused " << path << ", "
                << (refused.counted ? "holding " + std::to_string(refused.packets) + " packets"
                                    : std::string("its packets unknown"))
                << ": " << reason;
  m_refused.push_back(std::move(refused));
}

uint64_t CCaptureFileList::RefusedPackets() const {
  uint64_t packets = 0;
  // No test of `counted` is needed, since CountRecords leaves 0 when it fails.
  for (const RefusedFile& r : m_refused) packets += r.packets;
  return packets;
}

bool CCaptureFileList::OpenNextFile() {
  std::string name;
  while (NextFileName(name)) {
    if (OpenFile(name)) return true;
  }
  return false;
}

// With the time line at 1000 s, a gap of 5 and a first packet at 5000 s, the offset is 3995 and
// the packet moves to 1005 s. Later packets of the file use the same offset, which keeps their
// spacing; microseconds are untouched.
void CCaptureFileList::ShiftForAppend(pcap_pkthdr& header, bool dated) {
  if (!dated) {
    if (m_offsetKnown) header.ts.tv_sec -= m_offset;
    return;
  }
  // This runs before the line is read below, because the callback may advance it.
  if (!m_offsetKnown && m_beforeMove) m_beforeMove();
  const int64_t lastSeconds = m_line == nullptr ? m_lastSeconds : m_line->started ? m_line->seconds : 0;
  if (!m_offsetKnown) {
    // The first file of the import keeps its own times: there is no earlier time line to follow.
    m_offset = lastSeconds > 0 ? header.ts.tv_sec - lastSeconds - m_settings.interfileGapSecs : 0;
    m_offsetKnown = true;
  }
  header.ts.tv_sec -= m_offset;
  // Only whole seconds are compared. Returning early keeps an older packet from pulling the time
  // line back.
  if (lastSeconds > 0 && header.ts.tv_sec < lastSeconds) {
    ++m_olderPackets;
    if (m_olderPackets == 1 || m_olderPackets % 1000 == 0) {
      VELTLOG(ERROR) << kTag << "Ignoring packet with older timestamp "
                     << LocalTimeText(header.ts.tv_sec, header.ts.tv_usec);
    }
    return;
  }
  m_lastSeconds = header.ts.tv_sec;
  m_lastMicroseconds = header.ts.tv_usec;
}

bool CCaptureFileList::ReadPacket(pcap_pkthdr** header, unsigned char** data, CPacketArena* room) {
  *header = nullptr;
  *data = nullptr;
  while (!m_ended) {
    // False covers a reader's end and its failure alike: the import moves on to the next file, and
    // RetireReader picks up the failure.
    if (m_reader && m_reader->ReadPacket(header, data, room)) {
      m_dated = m_reader->RecordDated();
      if (m_settings.appendMode) ShiftForAppend(**header, m_dated);
      return true;
    }
    if (!OpenNextFile()) {
      RetireReader();
      m_ended = true;
    }
  }
  return false;
}

}  // namespace veltor::packetpipe
