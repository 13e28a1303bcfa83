/*
 * Fills the tuning object in one pass through the constructor, which reads configuration values,
 * then corrects or checks some of them through the static helpers. The queue capacity is checked
 * only after the grain size and physical memory are known, and the CPU lists only after the online
 * processor count is known. Memory, CPU list and database problems are logged and replaced by a
 * fallback, so they do not stop construction. The read time is stamped last.
 */
#include "engine/pipeline/PipeTunables.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "common/ConfigUtils.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/metering/RunStats.h"

namespace cfg = veltor::utils::config;

std::vector<int> CPipeTunables::ParseCpuList(const std::string& text, long processors, const char* what) {
  std::vector<int> cpus;
  size_t at = 0;
  // The last piece sets at to size + 1, which ends the loop. "1,,3" yields "1", an empty piece
  // that is skipped, and "3"; an empty text yields one empty piece and so an empty list.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(at, comma - at);
    at = comma + 1;
    if (piece.empty()) continue;
    char* end = nullptr;
    const long cpu = strtol(piece.c_str(), &end, 10);
    // The whole piece must be a number, so "2x" fails on the leftover character. With 8 processors
    // 7 passes and 8 fails, and one bad piece discards the CPUs already parsed.
    if (end == piece.c_str() || *end != 0 || cpu < 0 || cpu >= processors) {
      VELTLOG(ERROR) << what << text << " You've only got " << processors << " Cores";
      return {};
    }
    cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

int CPipeTunables::CheckPacketQueue(int capacity, int grainSize, uint64_t memTotal) {
  if (memTotal == 0) {
    VELTLOG(ERROR) << "Unable to get total physical memory " << ", setting PcapQueueCapacity=5000";
    return 5000;
  }
  // Multiplying as double keeps a large capacity times grain from overflowing int. The defaults
  // need 10000 * 64 * 1500 = 960,000,000 bytes, which passes with 2,000,000,000 bytes of memory
  // (limit 1,400,000,000).
  const double need = static_cast<double>(capacity) * grainSize * 1500.0;
  if (need > 0.7 * static_cast<double>(memTotal)) {
    VELTLOG(WARN) << "RAID Packet Queue <PcapQueueCapacity * GrainSize> configured > 70% of physical RAM "
                  << "RAID Queue needs = " << static_cast<uint64_t>(need) << " bytes " << " physical RAM = " << memTotal
                  << "RAID <PcapQueueCapacity> parameter reset to 5000  ";
    return 5000;
  }
  return capacity;
}

int32_t CPipeTunables::ReadSliceLength(const std::string& configFile) {
  // Integer division drops the part below a second: 2500 ms gives 2.
  return cfg::GetInt(configFile, "ZYDASurgeConfig/StatsEngine/SQLInsertThresholdMSecs",
                     static_cast<int>(veltor::slicetime::kDefaultSliceSecs * 1000)) /
         1000;
}

CPipeTunables::CPipeTunables(const std::string& configFile) : m_configFile(configFile) {
  auto readInt = [&](const char* key, int def) { return cfg::GetInt(configFile, key, def); };
  m_spongeWindow = readInt("ZYDASurgeConfig/Tuning/SpongeWindow", 1);
  m_inflightTokens = readInt("ZYDASurgeConfig/Tuning/InflightTokens", 2);
  m_pcapQueueCapacity = readInt("ZYDASurgeConfig/Tuning/PcapQueueCapacity", 10000);
  m_feedbackQueueCapacity = readInt("ZYDASurgeConfig/Tuning/FeedbackQueueCapacity", 150000);
  m_tcpReassFilters = readInt("ZYDASurgeConfig/Tuning/TCPReassFilters", 2);
  // Kept local because only the queue check below uses it.
  const int grainSize = readInt("ZYDASurgeConfig/Tuning/GrainSize", 64);
  m_fbqDrainChunk = readInt("ZYDASurgeConfig/Tuning/FBQDrainChunkSize", -1);
  m_batchBufferBytes = readInt("ZYDASurgeConfig/Tuning/BatchBufferBytes", 65536);

  // A missing key also arrives here, since -1 is the default; other values pass unchanged.
  if (m_fbqDrainChunk == -1) {
    VELTLOG(WARN) << "DEPRECATED: **FBQ Chunksize -1 notice:  not supported in this version ";
    VELTLOG(WARN) << "DEPRECATED: **FBQ Chunksize -1 notice:  due to use of groupset/scroll";
    VELTLOG(WARN) << "DEPRECATED: **FBQ Chunksize -1 notice:  overriding with value 500 (50MB/cycle)";
    m_fbqDrainChunk = 500;
  }

  uint64_t memTotal = 0, memFree = 0;
  // A failed read is turned into 0, which CheckPacketQueue takes as unknown memory.
  if (!CProcStatReader().ReadMemInfo(memTotal, memFree)) memTotal = 0;
  m_pcapQueueCapacity = CheckPacketQueue(m_pcapQueueCapacity, grainSize, memTotal);

  m_configDB = cfg::GetString(configFile, "ZYDASurgeConfig/App/ConfigDB", "");

  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // The raw text is kept for the log below, where a rejected list would otherwise look like an
  // unset one.
  m_cpuNetText = cfg::GetString(configFile, "ZYDASurgeConfig/Tuning/CoreAffinityNet", "");
  m_cpuRaidText = cfg::GetString(configFile, "ZYDASurgeConfig/Tuning/CoreAffinityRAID", "");
  m_cpuNet = ParseCpuList(m_cpuNetText, processors, "Invalid CPU Core in [NET]:");
  m_cpuRaid = ParseCpuList(m_cpuRaidText, processors, "Invalid CPU in [RAID]:");

  try {
    sqlite3x::sqlite3_connection db;
    db.open_readonly(m_configDB);
    m_inputFilters =
        db.executeint(" SELECT COUNT(*) FROM VELTOR_CAPTURE_PROFILES  WHERE LOWER(ROWSTATUS) = \"active\";");
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "Unable to get number of adapters from DB " << m_configDB << " Using 1 Input filter err="
                  << e.what();
    m_inputFilters = 1;
  }

  VELTLOG(DEBUG) << "Tunables " << " sponge_age=" << m_spongeWindow << ",inflight=" << m_inflightTokens
                 << ",pcq_cap=" << m_pcapQueueCapacity << ",fbq_cap=" << m_feedbackQueueCapacity
                 << ",reass_filters=" << m_tcpReassFilters << ",fbq_drain_sz=" << m_fbqDrainChunk;
  VELTLOG(DEBUG) << "CPU Affinities " << ",affinity_net=" << m_cpuNetText << ",affinity_raid=" << m_cpuRaidText;
  VELTLOG(DEBUG) << "Input Filters  " << ",nfilters=" << m_inputFilters;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Widened to 64 bits before the multiplication, so the nanosecond count does not depend on the
  // width of time_t.
  m_readTime = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
