#include "tools/flowexport/ResultWriter.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/KeyTexts.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "tools/flowexport/ExportText.h"

namespace veltor::flowexport {

using dbz::bumpz::CYSessItem;

namespace {

std::string TagValue(const std::string& tags, const RE2& pattern) {
  std::string value;
  RE2::PartialMatch(tags, pattern, &value);
  return value;
}

const RE2& NatIPPattern() {
  static const RE2 re("\\[natip\\]([\\d\\.]+)");
  return re;
}
const RE2& DeviceIPPattern() {
  static const RE2 re("\\[deviceip\\]([\\d\\.]+)");
  return re;
}

std::vector<std::string> Tokens(const std::string& text) {
  StrTokenizer t(text.c_str(), "|");  // empty fields are no tokens
  std::vector<std::string> tokens;
  for (size_t k = 0; k < t.GetCount(); ++k) tokens.emplace_back(t.GetToken(k));
  return tokens;
}

class Writer {
 public:
  Writer(const WriterSettings& s, std::ostream& report, std::ostream& raw) : m_s(s), m_report(report), m_raw(raw) {}

  void Record(const CYSessItem& r) {
    std::string userid, subscriberid;
    if (m_s.rawCsv) {
      if (m_s.lookupUserid && m_s.lookups.userAt) {
        const std::string nat = TagValue(r.tags, NatIPPattern());
        std::string natKey;
        if (!nat.empty()) natKey = IPToKey(nat);
        const std::string device = TagValue(r.tags, DeviceIPPattern());
        for (const std::string* key : {static_cast<const std::string*>(&natKey), &r.ip_a, &r.ip_z}) {
          if (key->empty()) continue;
          std::tie(userid, subscriberid) = m_s.lookups.userAt(device, *key, static_cast<int32_t>(r.time_to_sec));
          if (!userid.empty()) break;
        }
      }
      const long pipes = std::count(userid.begin(), userid.end(), '|');
      CYSessItem::ReportOptions o;
      const std::string mac = m_s.macInDeviceId ? "true" : "false";
      if (pipes <= 5) {
        o = {{"userid", userid}, {"subscriberid", subscriberid}, {"mac-in-deviceid", mac}};
        r.PrintRawCSV(m_raw, o);
      } else {
        const std::vector<std::string> t = Tokens(userid);
        if (t.size() > 4) {
          o = {{"userid", CleanField(t[0].c_str())},
               {"mac-in-deviceid", mac},
               {"mac", t.size() > 6 ? CleanField(t[6].c_str()) : ""}};
          r.PrintRawCSV(m_raw, o);
        }
      }
      Trailing(r, userid, subscriberid, pipes);
      m_raw << "\n" << std::flush;
    }
    if (m_s.reportFormat == "full") {
      r.PrintFull(m_report);
    } else if (m_s.reportFormat == "trai") {
      r.PrintTrai(m_report, {{"userid", userid},
                             {"subscriberid", subscriberid},
                             {"mac-in-deviceid", m_s.macInDeviceId ? "true" : "false"}});
    } else {
      PrintFullCSV(m_report, r);
    }
  }

 private:
  void Trailing(const CYSessItem& r, std::string& userid, std::string& subscriberid, long pipes) {
    if (userid.empty()) {
      if (!m_s.lookups.ipMap) return;
      std::string customer = m_s.lookups.ipMap(r.ip_a, static_cast<int32_t>(r.time_from_sec));
      if (customer.empty()) customer = m_s.lookups.ipMap(r.ip_z, static_cast<int32_t>(r.time_from_sec));
      userid = customer;
      subscriberid.clear();
      m_raw << userid << "," << subscriberid;
    } else if (pipes <= 4) {
      const std::string customer = m_s.lookups.customer ? m_s.lookups.customer(userid) : "";
      if (customer.empty()) return;
      userid = customer;
      subscriberid.clear();
      m_raw << userid << "," << subscriberid;
    } else {
      const std::vector<std::string> t = Tokens(userid);
      if (t.size() <= 4) {
        VELTLOG(WARN) << "[QFS] Pipe symbol in userid field but insufficient tokens 5 pipe 6 Symbols expected  "
                      << userid;
        return;
      }
      auto token = [&](size_t k) { return k < t.size() ? CleanField(t[k].c_str()) : std::string(); };
      m_raw << '"' << token(1) << "\",\"" << token(5) << "\",\"" << token(2) << "\",\"" << token(3) << "\",\""
            << token(4) << '"';
    }
  }

  const WriterSettings& m_s;
  std::ostream& m_report;
  std::ostream& m_raw;
};

}  // namespace

void ErrorLine(const std::string& text) {
  // One write per line: log lines of other threads share the stream, and its reader takes it line by line.
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error gone: nothing left to tell
    done += static_cast<size_t>(n);
  }
}

void PrintFullCSV(std::ostream& out, const CYSessItem& item) {
  thread_local std::ostringstream line;
  line.str(std::string());
  line << item;
  std::string text = line.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  out << text << ",\n" << std::flush;
}

namespace {
void CancelLines(WriterState& state, std::ostream& report) {
  ErrorLine("Quitting due to user request after " + std::to_string(state.exported));
  report << "Exported " << state.exported << " flow records. Stopped due user cancel" << std::endl;
  state.stopped = true;
}
}  // namespace

void RunResultWriter(size_t workItems, ThreadSafeQueue<ResultItem>& results, ThreadSafeQueue<WorkItem>& work,
                     const WriterSettings& settings, WriterState& state, std::ostream& report, std::ostream& raw) {
  Writer writer(settings, report, raw);
  std::vector<int32_t> progress(workItems, 0);
  int64_t lastPercent = 0;
  ResultItem item;
  while (results.Pop(item)) {
    if (item.type == ResultItem::kEnd) break;
    if (item.type == ResultItem::kProgress) {
      if (item.index >= 0 && static_cast<size_t>(item.index) < progress.size()) progress[item.index] = item.value;
      int64_t sum = 0;
      for (int32_t p : progress) sum += p;
      const int64_t percent = workItems ? sum / static_cast<int64_t>(workItems) : 0;
      if (settings.showProgress && percent > lastPercent) {
        ErrorLine(std::to_string(percent) + "% completed. Flows exported " + std::to_string(state.exported));
        lastPercent = percent;
      }
      continue;
    }
    if (item.type != ResultItem::kRecord || !item.record) continue;
    try {
      writer.Record(*item.record);
      ++state.exported;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[QFS] Error processing result: " << e.what();
    }
    item.record.reset();
    if (fGotCancel.load()) {
      CancelLines(state, report);
      return;
    }
    if (settings.maxRecords > 0 && state.exported >= settings.maxRecords) {
      ErrorLine("Quitting after user max records reached at " + std::to_string(state.exported));
      report << "Exported " << state.exported << " flow records. Stopped due to IPDR>MaxRecords limit reached"
             << std::endl;
      state.stopped = true;
      state.limitReached = true;
      fGotCancel = true;
      work.Shutdown();
      results.Shutdown();
      return;
    }
  }
  // The queue was shut down, or stayed quiet, for a cancel: the run's count is told as for a cancel seen
  // after a record.
  if (fGotCancel.load() && !state.limitReached.load()) CancelLines(state, report);
}

}  // namespace veltor::flowexport
