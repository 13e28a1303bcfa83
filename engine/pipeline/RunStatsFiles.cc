/*
 * Counts captured frames, samples the process and the machine, and keeps both sets of figures as
 * text, one labelled item per line. Frames enter through AddFrame into running totals and three
 * rate windows; Save prints the totals with each window's last completed interval as a rate. Both
 * Load methods skip the labels and go by the order of the lines alone, so a change to what Save
 * prints must be matched there. They convert into locals first, so a failed load leaves the object
 * as it was.
 */
#include "engine/pipeline/RunStatsFiles.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/FileUtils.h"
#include "common/PartialOutput.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace {

// Closes the stream on every way out of a save or load, including the early returns after a failed
// conversion.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

timeval Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

}  // namespace

// ---- CRateWindow ----------------------------------------------------------------------------------------

void CRateWindow::Add(int64_t sec, int64_t usec, double v) {
  // An end of zero marks a window that has seen no value yet. The end is read without the lock
  // because only the adding thread changes it; Rate and SetRate touch m_previous alone.
  const bool started = m_endSec != 0 || m_endUsec != 0;
  // Per packet: the common case first, before the divisions the others need.
  if (started && (sec < m_endSec || (sec == m_endSec && usec < m_endUsec))) {
    m_accumulated += v;
    return;
  }
  const int64_t intervalSec = m_intervalMs / 1000;
  const int64_t intervalUsec = static_cast<int64_t>(m_intervalMs % 1000) * 1000;
  if (!started) {
    // Aligns the first window down to a multiple of the interval's whole seconds: at 5000 ms a
    // first value at second 103 gives a window from 100 to 105. An interval below one second must
    // not reach the division.
    m_startSec = intervalSec > 0 ? intervalSec * (sec / intervalSec) : sec;
    m_startUsec = 0;
    m_accumulated = v;
    m_endSec = m_startSec + intervalSec;
    m_endUsec = intervalUsec;
    return;
  }
  // Guards m_previous, which Rate may read from another thread. The value that closes an interval
  // lies at or past its end, so it starts the new sum and does not join the old one.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_prevStartSec = m_startSec;
  m_prevStartUsec = m_startUsec;
  m_previous = m_accumulated;
  m_startSec = m_endSec;
  m_startUsec = m_endUsec;
  m_accumulated = v;
  m_endUsec += intervalUsec;
  int64_t carry = 0;
  // Both parts are below 1000000, so a single carry is enough. At 1500 ms a window ending at 101 s
  // 500000 us is followed by one ending at 103 s 0 us.
  if (m_endUsec >= 1000000) {
    m_endUsec -= 1000000;
    carry = 1;
  }
  m_endSec += intervalSec + carry;
}

double CRateWindow::Rate() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Scales the sum to one second: 5000 bytes in a 500 ms interval give 10000 per second.
  return m_previous * 1000.0 / m_intervalMs;
}

void CRateWindow::SetRate(double rate) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The inverse of Rate, so a loaded figure reads back until the next roll-over replaces it.
  m_previous = rate * m_intervalMs / 1000.0;
}

// ---- CInputFilterStats ----------------------------------------------------------------------------------

std::string CInputFilterStats::PathFor(const std::string& runDir, int instance) {
  return runDir + "/ifilter.stats." + std::to_string(instance);
}

CInputFilterStats::CInputFilterStats(const std::string& path) : m_path(path) {}

std::string CaptureFaultsPath(const std::string& runDir, int instance) {
  return runDir + "/ifilter.faults." + std::to_string(instance);
}

bool WriteCaptureFaults(const std::string& path, const std::string& line) {
  if (line.empty()) {
    // A file that is already absent is the wanted state, so ENOENT counts as success.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    VELTLOG(ERROR) << "Unable to remove " << path << " : " << CPrintErrno(errno).text();
    return false;
  }
  MiscUtils::PartialOutput out(path);
  std::string why;
  const std::string text = line + "\n";
  // Each step runs only after the one before it succeeded, so a failed write is never published.
  if (out.Open(0644, why) && MiscUtils::WriteAll(out.Fd(), text.data(), text.size()) && out.Publish(true)) return true;
  // Only Open is given why to fill; while it is empty the message falls back to errno.
  VELTLOG(ERROR) << "Unable to write " << path << " : " << (why.empty() ? CPrintErrno(errno).text() : why);
  return false;
}

void CInputFilterStats::AddFrame(int64_t sec, int64_t usec, uint64_t wireBytes, uint64_t capBytes) {
  m_sec = sec;
  m_usec = usec;
  ++m_packets;
  ++m_packetGauge;
  m_bytesWire += wireBytes;
  m_bytesCap += capBytes;
  // The windows get the same time stamps and share the default interval, so they roll over
  // together.
  m_wireRate.Add(sec, usec, static_cast<double>(wireBytes));
  m_packetRate.Add(sec, usec, 1.0);
  m_capRate.Add(sec, usec, static_cast<double>(capBytes));
}

bool CInputFilterStats::Save() {
  // Counted before the open, so the flushes line includes attempts that failed.
  ++m_saves;
  File f(fopen(m_path.c_str(), "w"));
  // Leaves before the resets below, so the drops and the gauge carry over to the next save and
  // SaveDue stays true.
  if (!f) {
    VELTLOG(DEBUG) << "Input filter stats unable to save to = " << m_path << " Err = " << CPrintErrno(errno).text();
    return false;
  }
  // Read once so that the byte and bit lines agree: 125000 bytes per second are printed as 1000000
  // bits.
  const double wire = m_wireRate.Rate();
  fprintf(f.get(), "version %ld\n", static_cast<long>(m_version));
  fprintf(f.get(), "lasttimestamp %ld %06ld\n", static_cast<long>(m_sec), static_cast<long>(m_usec));
  fprintf(f.get(), "packets %ld\n", static_cast<long>(m_packets));
  fprintf(f.get(), "byteswire %ld\n", static_cast<long>(m_bytesWire));
  fprintf(f.get(), "bytescap %ld\n", static_cast<long>(m_bytesCap));
  fprintf(f.get(), "droppedpcap %ld\n", static_cast<long>(m_droppedPcap));
  fprintf(f.get(), "droppedveltor %ld\n", static_cast<long>(m_droppedVeltor));
  fprintf(f.get(), "jumpaheads %ld\n", static_cast<long>(m_jumpAheads));
  fprintf(f.get(), "rewindtime %ld\n", static_cast<long>(m_rewindTime));
  fprintf(f.get(), "bytespersec_wire %lf\n", wire);
  fprintf(f.get(), "bitspersewire %lf\n", wire * 8);
  fprintf(f.get(), "packetspersec %lf\n", m_packetRate.Rate());
  fprintf(f.get(), "bytespersec_cap %lf\n", m_capRate.Rate());
  fprintf(f.get(), "droppedpcaptotal %ld\n", static_cast<long>(m_droppedPcapTotal));
  fprintf(f.get(), "packetsgauge %ld\n", static_cast<long>(m_packetGauge));
  fprintf(f.get(), "capfile %s\n", m_capFile.c_str());
  fprintf(f.get(), "flushes %ld\n", static_cast<long>(m_saves));
  m_droppedPcap = 0;
  m_packetGauge = 0;
  // Packet time, as SaveDue compares it: the wall clock would save at every frame stamped ahead of it, and
  // never again once the stamps fall behind it.
  m_lastSaveSec = m_sec;
  m_lastSaveUsec = m_usec;
  // The lines may still sit in the stream's buffer, so a full disk can show up only at the flush;
  // ferror catches a write that failed earlier.
  if (fflush(f.get()) != 0 || ferror(f.get())) {
    VELTLOG(DEBUG) << "Input filter stats unable to save to = " << m_path << " Err = " << CPrintErrno(errno).text();
    return false;
  }
  return true;
}

bool CInputFilterStats::Load() {
  File f(fopen(m_path.c_str(), "r"));
  if (!f) {
    VELTLOG(DEBUG) << "Input filter stats unable to load from = " << m_path << " Err = " << CPrintErrno(errno).text();
    return false;
  }
  long version = 0;
  // A suppressed label does not count in fscanf's result, so 1 means that the number converted.
  if (fscanf(f.get(), "%*s %ld\n", &version) != 1) return false;
  if (version != kVersion) {
    VELTLOG(ERROR) << "Input filter stats unable to load from (BAD VERSION) " << m_path;
    return false;
  }
  long sec = 0, usec = 0;
  // The microseconds are zero-padded; %ld reads them as decimal, so 000500 comes back as 500.
  if (fscanf(f.get(), "%*s %ld %ld\n", &sec, &usec) != 2) return false;
  // In Save's order: packets, wire bytes, captured bytes, the two drop counts, jump-aheads, rewind
  // time.
  long v[7];
  for (long& x : v)
    if (fscanf(f.get(), "%*s %ld\n", &x) != 1) return false;
  // The bit rate is read only to get past its line; it follows from the byte rate.
  double wire = 0, bits = 0, packets = 0, cap = 0;
  if (fscanf(f.get(), "%*s %lf\n", &wire) != 1 || fscanf(f.get(), "%*s %lf\n", &bits) != 1 ||
      fscanf(f.get(), "%*s %lf\n", &packets) != 1 || fscanf(f.get(), "%*s %lf\n", &cap) != 1)
    return false;
  long total = 0, gauge = 0;
  if (fscanf(f.get(), "%*s %ld\n", &total) != 1 || fscanf(f.get(), "%*s %ld\n", &gauge) != 1) return false;
  // The file name is the rest of its line: a live head writes none, and a conversion that skips blanks
  // would take the next line's label for it.
  char name[1024];
  // The label conversion assigns nothing and so returns 0, stopping at the blank that fgetc then
  // takes. An empty name leaves just the newline for fgets, which the next line cuts to an empty
  // string.
  if (fscanf(f.get(), "%*s") != 0 || fgetc(f.get()) != ' ' || !fgets(name, sizeof name, f.get())) return false;
  name[strcspn(name, "\n")] = '\0';
  m_version = version;
  m_sec = sec;
  m_usec = usec;
  m_packets = static_cast<uint64_t>(v[0]);
  m_bytesWire = static_cast<uint64_t>(v[1]);
  m_bytesCap = static_cast<uint64_t>(v[2]);
  m_droppedPcap = static_cast<uint64_t>(v[3]);
  m_droppedVeltor = static_cast<uint64_t>(v[4]);
  m_jumpAheads = v[5];
  m_rewindTime = v[6];
  m_wireRate.SetRate(wire);
  m_packetRate.SetRate(packets);
  m_capRate.SetRate(cap);
  m_droppedPcapTotal = static_cast<uint64_t>(total);
  m_packetGauge = static_cast<uint64_t>(gauge);
  m_capFile = name;
  return true;
}

// ---- CSystemStats ---------------------------------------------------------------------------------------

CSystemStats::CSystemStats(const std::string& path, const std::string& configFile, pid_t pid)
    : m_path(path),
      m_process(pid ? pid : getpid()),
      m_diskIO(configFile.empty() ? CDiskIOStats() : CDiskIOStats::ForCaptureDisk(configFile)) {
  // Wall-clock start of this object; a successful Load replaces it with the saved one.
  const timeval now = Now();
  m_startSec = now.tv_sec;
  m_startUsec = now.tv_usec;
}

bool CSystemStats::Save() {
  const CProcStatReader::Ticks ticks = m_procStat.ReadCPUTicks();
  uint64_t installed = 0, free = 0;
  const bool mem = m_procStat.ReadMemInfo(installed, free);
  const bool proc = m_process.Refresh();
  File f(fopen(m_path.c_str(), "w"));
  if (!f) {
    VELTLOG(ERROR) << "Input filter stats unable to save to " << m_path;
    return false;
  }
  // The machine's busy share over the last sampling period: what the total line is meant to show.
  m_cpuTotal = ticks.user + ticks.system + ticks.nice;
  // A reading that failed keeps the previous figures, so the file repeats them.
  if (mem) {
    m_memInstalled = static_cast<double>(installed);
    m_memUsed = static_cast<double>(installed - free);
  }
  if (proc) {
    m_memVeltor = static_cast<double>(m_process.ResidentBytes());
    m_cpuVeltor = m_process.UserPercent() + m_process.SystemPercent();
  }
  fprintf(f.get(), "version %ld\n", static_cast<long>(m_version));
  fprintf(f.get(), "starttime %ld %ld\n", static_cast<long>(m_startSec), static_cast<long>(m_startUsec));
  fprintf(f.get(), "cpuutil_total %lf\n", m_cpuTotal);
  fprintf(f.get(), "cpuutil_veltor %lf\n", m_cpuVeltor);
  fprintf(f.get(), "meminstalled %lf\n", m_memInstalled);
  fprintf(f.get(), "memused %lf\n", m_memUsed);
  fprintf(f.get(), "memveltor %lf\n", m_memVeltor);
  if (fflush(f.get()) != 0 || ferror(f.get())) {
    VELTLOG(ERROR) << "Input filter stats unable to save to " << m_path;
    return false;
  }
  return true;
}

bool CSystemStats::Load() {
  File f(fopen(m_path.c_str(), "r"));
  if (!f) {
    VELTLOG(DEBUG) << "Sys stats unable to load from  " << m_path;
    return false;
  }
  long version = 0;
  // A first line that does not convert ends here too, with the same message as another version.
  if (fscanf(f.get(), "%*s %ld\n", &version) != 1 || version != kVersion) {
    VELTLOG(DEBUG) << "Sys stats unable to load (BAD VERSION) " << m_path << ", will create new ";
    return false;
  }
  long sec = 0, usec = 0;
  double d[5];
  if (fscanf(f.get(), "%*s %ld %ld\n", &sec, &usec) != 2) return false;
  for (double& x : d)
    if (fscanf(f.get(), "%*s %lf\n", &x) != 1) return false;
  m_startSec = sec;
  m_startUsec = usec;
  // The five figures follow the order in which Save prints them.
  m_cpuTotal = d[0];
  m_cpuVeltor = d[1];
  m_memInstalled = d[2];
  m_memUsed = d[3];
  m_memVeltor = d[4];
  return true;
}
