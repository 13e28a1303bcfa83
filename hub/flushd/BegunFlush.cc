/*
 * Keeps one small file per probe in step with its open engine flush. Begin fixes the numbers that
 * Write puts into the record line, and m_open lets either Stored or NotEnded close the flush,
 * once. NotEnded and the start-up scan, which parses the line Write made, both end in LostText and
 * KeepLost, so a change to the line's format must be made in Write and in the scan together.
 */
#include "hub/flushd/BegunFlush.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/FileUtils.h"
#include "common/PartialOutput.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"

namespace proc = veltor::utils::proc;

namespace {

constexpr const char* kBegun = ".begun";
constexpr const char* kLost = ".lost";
// A record holds one short line; anything longer at its name is not one.
constexpr long kRecordMax = 4096;

// The name cannot be turned back into the id ("a:b" gives "flush-a_b"), which is why the record
// line carries the id unchanged.
std::string RecordName(const std::string& probe) {
  std::string name = probe;
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!kept) c = '_';
  }
  return "flush-" + name;
}

std::string TimeText(int64_t t) { return CVeltTime(static_cast<uint32_t>(t), 0).to_s_zone(); }

// Whole or not at all, replacing what stands at the name; false after the ERROR line.
bool WriteRecord(const std::string& path, const std::string& line, const std::string& tag) {
  MiscUtils::PartialOutput out(path);
  std::string why;
  if (out.Open(0644, why) && MiscUtils::WriteAll(out.Fd(), line.data(), line.size()) && out.Publish(true))
    return true;
  // Without a reason from Open, errno is the only account of the failure; it is read before
  // logging can change it.
  if (why.empty()) why = CPrintErrno(errno).text();
  VELTLOG(ERROR) << tag << "unable to write the engine flush record " << path << ": " << why;
  return false;
}

std::string LostText(const std::string& probe, int64_t engine, int64_t timestamp, int64_t begunAt,
                     const std::string& messages, const std::string& why) {
  return "probe " + MiscUtils::PrintableText(probe) + ", engine " + std::to_string(engine) + ": the engine flush stamped " +
         std::to_string(timestamp) + " (" + TimeText(timestamp) + "), begun " + TimeText(begunAt) +
         ", was not stored whole: " + why + "; " + messages + " of its messages taken";
}

// Makes the lost flush the probe's lost record, the begun record going once that is written, and then logs
// it: a reader that waits for the line finds the record.
void KeepLost(const std::string& begun, const std::string& lost, const std::string& text, const std::string& tag) {
  // If the lost record cannot be written, the begun one stays for the next start's scan to find.
  // ENOENT is no error: the begun record may never have been written.
  if (WriteRecord(lost, text + "\n", tag) && unlink(begun.c_str()) != 0 && errno != ENOENT)
    VELTLOG(ERROR) << tag << "unable to remove the engine flush record " << begun << ": " << CPrintErrno(errno).text();
  VELTLOG(ERROR) << tag << "ENGINE FLUSH NOT STORED: " << text;
}

}  // namespace

CBegunFlush::CBegunFlush(std::string dir, const std::string& probe, std::string tag)
    : m_dir(std::move(dir)), m_probe(probe), m_tag(std::move(tag)) {
  m_begun = m_dir + "/" + RecordName(probe) + kBegun;
  m_lost = m_dir + "/" + RecordName(probe) + kLost;
}

void CBegunFlush::Begin(int64_t engine, int64_t timestamp) {
  m_engine = engine;
  m_timestamp = timestamp;
  m_begunAt = CVeltTime::now_tv_sec();
  m_open = true;
  MiscUtils::EnsureDirExists_P(m_dir);
  Write(1);
}

void CBegunFlush::Write(uint64_t messages) {
  // The fixed text takes 42 characters and the four numbers at most 20 each, 122 in all, so the
  // head fits. The probe id, of any length, is appended outside the buffer.
  char head[160];
  snprintf(head, sizeof head, "engine=%" PRId64 " timestamp=%" PRId64 " begun=%" PRId64 " messages=%" PRIu64 " probe=",
           m_engine, m_timestamp, m_begunAt, messages);
  WriteRecord(m_begun, head + m_probe + "\n", m_tag);
  // Tried again a second later when it failed, as when it was written.
  m_nextWrite = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

void CBegunFlush::Stored() {
  if (!m_open) return;
  m_open = false;
  if (unlink(m_begun.c_str()) != 0 && errno != ENOENT)
    VELTLOG(ERROR) << m_tag << "unable to remove the engine flush record " << m_begun << ": " << CPrintErrno(errno).text();
}

void CBegunFlush::NotEnded(const std::string& why, uint64_t messages) {
  if (!m_open) return;
  m_open = false;
  KeepLost(m_begun, m_lost, LostText(m_probe, m_engine, m_timestamp, m_begunAt, std::to_string(messages), why),
           m_tag);
}

int ReportFlushesNotStored(const std::string& backendStateRoot) {
  int reported = 0;
  const std::string tag = "[FLUSHD] ";
  // <root>/<instance>/flush-<probe>.begun
  proc::L_files_in_directory(backendStateRoot, "^flush-.*\\.begun$", 1, [&](const std::string& begun) {
    const long size = MiscUtils::FileSize(begun);
    // A size that is negative or above kRecordMax leaves the line empty, which then fails the
    // pattern check below.
    std::string line;
    try {
      if (size >= 0 && size <= kRecordMax) line = MiscUtils::File2String(begun.c_str());
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << tag << "unable to read the engine flush record " << begun << ": " << e.what();
      return true;
    }
    long long engine = 0, timestamp = 0, begunAt = 0;
    unsigned long long messages = 0;
    // sscanf does not count %n among its 4 conversions, so only probeAt shows that " probe="
    // matched too; a line cut after the message count leaves it at -1. For "engine=1 timestamp=2
    // begun=3 messages=4 probe=ab" it is 46, where "ab" starts.
    int probeAt = -1;
    if (sscanf(line.c_str(), "engine=%lld timestamp=%lld begun=%lld messages=%llu probe=%n", &engine, &timestamp,
               &begunAt, &messages, &probeAt) != 4 ||
        probeAt < 0) {
      VELTLOG(ERROR) << tag << "an engine flush record that is not one, left as it is: " << begun;
      return true;
    }
    std::string probe = line.substr(static_cast<size_t>(probeAt));
    while (!probe.empty() && (probe.back() == '\n' || probe.back() == '\r')) probe.pop_back();
    // The file pattern guarantees the suffix, so the subtraction cannot wrap: "flush-p1.begun"
    // gives "flush-p1.lost", the name the constructor builds for the same probe.
    const std::string lost = begun.substr(0, begun.size() - std::string(kBegun).size()) + kLost;
    // The count is the one last written to the record, and more messages may have come since,
    // hence "at least".
    KeepLost(begun, lost,
             LostText(probe, engine, timestamp, begunAt,
                      "at least " + std::to_string(messages), "the flush daemon ended before its end (killed)"),
             tag);
    // Counts the flush even when its lost record could not be written, as KeepLost only logs that.
    ++reported;
    return true;
  });
  return reported;
}
