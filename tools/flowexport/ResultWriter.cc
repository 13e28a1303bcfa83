#include "tools/flowexport/ResultWriter.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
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

// Whole lines for one output stream, written in runs: a run goes out when it is large, when the writer is
// about to wait and when it stops, so the file only ever holds complete lines.
class LineSink {
 public:
  // `runs` false: every line goes out at its end (a pipe or a terminal has a reader waiting for it).
  LineSink(std::ostream& out, bool runs) : m_out(out), m_run(runs ? kRun : 0) { m_buf.reserve(runs ? 2 * kRun : 512); }
  std::string& buf() { return m_buf; }
  void LineDone() {
    if (m_buf.size() >= m_run) Flush();
  }
  void Flush() {
    if (m_buf.empty()) return;
    m_out.write(m_buf.data(), static_cast<std::streamsize>(m_buf.size()));
    m_out.flush();
    m_buf.clear();
  }

 private:
  static constexpr size_t kRun = 64 * 1024;
  std::ostream& m_out;
  size_t m_run;
  std::string m_buf;
};

class Writer {
 public:
  Writer(const WriterSettings& s, LineSink& report, LineSink& raw) : m_s(s), m_reportSink(report), m_rawSink(raw) {}

  void Record(const CYSessItem& r) {
    m_rawLine.str(std::string());
    m_rawLine.clear();
    try {
      Lines(r);
    } catch (const std::exception&) {
      if (m_s.rawOpen) m_rawSink.buf() += m_rawLine.str();  // what was written of the raw line stays
      throw;
    }
  }

 private:
  void Lines(const CYSessItem& r) {
    std::string userid, subscriberid;
    std::ostream& raw = m_rawLine;
    if (m_s.rawCsv) {
      if (m_s.lookupUserid && m_s.lookups.userAt) {
        const std::string nat = TagValue(r.tags, NatIPPattern());
        std::string natKey;
        if (!nat.empty()) natKey = IPToKey(nat);
        const std::string device = TagValue(r.tags, DeviceIPPattern());
        for (const std::string* key : {static_cast<const std::string*>(&natKey), &r.ip_a, &r.ip_z}) {
          if (key->empty()) continue;
          std::tie(userid, subscriberid) = m_s.lookups.userAt(device, *key, r.time_to_sec);
          if (!userid.empty()) break;
        }
      }
      const long pipes = std::count(userid.begin(), userid.end(), '|');
      CYSessItem::ReportOptions o;
      const std::string mac = m_s.macInDeviceId ? "true" : "false";
      if (pipes <= 5) {
        o = {{"userid", userid}, {"subscriberid", subscriberid}, {"mac-in-deviceid", mac}};
        r.PrintRawCSV(raw, o);
      } else {
        const std::vector<std::string> t = Tokens(userid);
        if (t.size() > 4) {
          o = {{"userid", CleanField(t[0].c_str())},
               {"mac-in-deviceid", mac},
               {"mac", t.size() > 6 ? CleanField(t[6].c_str()) : ""}};
          r.PrintRawCSV(raw, o);
        }
      }
      Trailing(r, userid, subscriberid, pipes);
      raw << "\n";
      if (m_s.rawOpen) {
        m_rawSink.buf() += m_rawLine.str();
        m_rawSink.LineDone();
      }
    }
    if (m_s.reportFormat == "full" || m_s.reportFormat == "trai") {
      m_reportLine.str(std::string());
      m_reportLine.clear();
      if (m_s.reportFormat == "full")
        r.PrintFull(m_reportLine);
      else
        r.PrintTrai(m_reportLine, {{"userid", userid},
                                   {"subscriberid", subscriberid},
                                   {"mac-in-deviceid", m_s.macInDeviceId ? "true" : "false"}});
      m_reportSink.buf() += m_reportLine.str();
    } else {
      AppendFullCSV(m_reportSink.buf(), r);
    }
    m_reportSink.LineDone();
  }

  void Trailing(const CYSessItem& r, std::string& userid, std::string& subscriberid, long pipes) {
    std::ostream& raw = m_rawLine;
    if (userid.empty()) {
      if (!m_s.lookups.ipMap) return;
      std::string customer = m_s.lookups.ipMap(r.ip_a, r.time_from_sec);
      if (customer.empty()) customer = m_s.lookups.ipMap(r.ip_z, r.time_from_sec);
      userid = customer;
      subscriberid.clear();
      raw << userid << "," << subscriberid;
    } else if (pipes <= 4) {
      const std::string customer = m_s.lookups.customer ? m_s.lookups.customer(userid) : "";
      if (customer.empty()) return;
      userid = customer;
      subscriberid.clear();
      raw << userid << "," << subscriberid;
    } else {
      const std::vector<std::string> t = Tokens(userid);
      if (t.size() <= 4) {
        VELTLOG(WARN) << "[QFS] Pipe symbol in userid field but insufficient tokens 5 pipe 6 Symbols expected  "
                      << userid;
        return;
      }
      auto token = [&](size_t k) { return k < t.size() ? CleanField(t[k].c_str()) : std::string(); };
      raw << '"' << token(1) << "\",\"" << token(5) << "\",\"" << token(2) << "\",\"" << token(3) << "\",\""
            << token(4) << '"';
    }
  }

  const WriterSettings& m_s;
  LineSink& m_reportSink;
  LineSink& m_rawSink;
  std::ostringstream m_rawLine, m_reportLine;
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

namespace {
void Number(std::string& out, uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
  out += ',';
}
void Text(std::string& out, const std::string& v) {
  out += v;
  out += ',';
}
}  // namespace

void AppendFullCSV(std::string& out, const CYSessItem& i) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, i.slice_id).ptr);
  out += ':';
  Number(out, i.flow_id);
  for (const std::string* t : {&i.ip_a, &i.port_a, &i.ip_z, &i.port_z, &i.protocol}) Text(out, *t);
  for (uint64_t v : {uint64_t{i.time_from_sec}, uint64_t{i.time_to_sec}, i.az_bytes, i.za_bytes, i.az_packets,
                     i.za_packets, uint64_t{i.flow_flags}})
    Number(out, v);
  for (const std::string* t : {&i.nf_routerid, &i.nf_ifindex_in, &i.nf_ifindex_out, &i.aux0, &i.aux1, &i.tags})
    Text(out, *t);
  for (uint64_t v : {i.az_payload_bytes, i.za_payload_bytes, i.setup_rtt, i.retransmissions, i.layer,
                     uint64_t{i.time_from_usec}, uint64_t{i.time_to_usec}})
    Number(out, v);
  out += '\n';
}

void PrintFullCSV(std::ostream& out, const CYSessItem& item) {
  std::string line;
  AppendFullCSV(line, item);
  out << line << std::flush;
}

namespace {
void CancelLines(WriterState& state, LineSink& report) {
  ErrorLine("Quitting due to user request after " + std::to_string(state.exported));
  report.buf() += "Exported " + std::to_string(state.exported) + " flow records. Stopped due user cancel\n";
  report.Flush();
  state.stopped = true;
}

// The loop of RunResultWriter; returns when the run ends for the writer, with its lines still in the sinks.
void WriterLoop(size_t workItems, ThreadSafeQueue<ResultItem>& results, ThreadSafeQueue<WorkItem>& work,
                const WriterSettings& settings, WriterState& state, LineSink& report, LineSink& raw) {
  Writer writer(settings, report, raw);
  std::vector<int32_t> progress(workItems, 0);
  int64_t lastPercent = 0;
  // Messages are taken in runs; what is left of a run when the writer stops is dropped with it.
  std::deque<ResultItem> run;
  for (;;) {
    if (run.empty()) {
      if (!results.PopBatch(run, false)) break;
      if (run.empty()) {
        // Nothing queued: the lines so far go out before the wait.
        report.Flush();
        raw.Flush();
        if (!results.PopBatch(run, true)) break;
      }
    }
    ResultItem item = std::move(run.front());
    run.pop_front();
    if (item.type == ResultItem::kEnd) return;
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
      ++state.dropped;
      VELTLOG(ERROR) << "[QFS] Error processing result: " << e.what();
    }
    item.record.reset();
    if (fGotCancel.load()) {
      raw.Flush();
      CancelLines(state, report);
      return;
    }
    if (settings.maxRecords > 0 && state.exported >= settings.maxRecords) {
      raw.Flush();
      report.Flush();
      ErrorLine("Quitting after user max records reached at " + std::to_string(state.exported));
      report.buf() += "Exported " + std::to_string(state.exported) +
                      " flow records. Stopped due to IPDR>MaxRecords limit reached\n";
      report.Flush();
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
  if (fGotCancel.load() && !state.limitReached.load()) {
    raw.Flush();
    CancelLines(state, report);
  }
}
}  // namespace

void RunResultWriter(size_t workItems, ThreadSafeQueue<ResultItem>& results, ThreadSafeQueue<WorkItem>& work,
                     const WriterSettings& settings, WriterState& state, std::ostream& report, std::ostream& raw) {
  LineSink reportSink(report, settings.reportRuns), rawSink(raw, settings.rawRuns);
  WriterLoop(workItems, results, work, settings, state, reportSink, rawSink);
  reportSink.Flush();
  rawSink.Flush();
}

}  // namespace veltor::flowexport
