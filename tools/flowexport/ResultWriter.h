#pragma once
// The result writer thread: records of the result queue into the report and the raw CSV file, the run's
// progress, and the stops at the record limit and on a cancel. Subscriber identity comes through the
// look-ups given (none set: no identity columns).

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "tools/flowexport/ExportQueues.h"

namespace veltor::flowexport {

struct SubscriberLookups {
  // User id and subscriber id of the lease that holds an address key at a time (AAA, unsigned seconds), given
  // the device prefix.
  std::function<std::pair<std::string, std::string>(const std::string& prefix, const std::string& key, uint32_t t)>
      userAt;
  // Customer text of an address key at a time (IP map, unsigned seconds); unset when no map is loaded.
  std::function<std::string(const std::string& key, uint32_t t)> ipMap;
  // Customer text of a user id.
  std::function<std::string(const std::string& userid)> customer;
};

struct WriterSettings {
  std::string reportFormat = "fullcsv";
  bool rawCsv = false;   // the raw CSV line is made (no "no-raw-csv"): it also finds the user of the trai line
  bool rawOpen = false;  // and kept: the raw CSV file is open
  bool lookupUserid = false;
  bool macInDeviceId = false;
  bool showProgress = false;
  long maxRecords = -1;
  // Lines go out in runs of whole lines (regular files); otherwise each at its end.
  bool reportRuns = false, rawRuns = false;
  SubscriberLookups lookups;
};

struct WriterState {
  std::atomic<bool> stopped{false};
  std::atomic<bool> limitReached{false};
  int64_t exported = 0;
  // Records that could not be written (a look-up of their subscriber failed): the export lacks them.
  int64_t dropped = 0;
};

void RunResultWriter(size_t workItems, ThreadSafeQueue<ResultItem>& results, ThreadSafeQueue<WorkItem>& work,
                     const WriterSettings& settings, WriterState& state, std::ostream& report, std::ostream& raw);

// One line on standard error in a single write, so that lines of other threads never cut into it.
void ErrorLine(const std::string& text);

// The "fullcsv" line: every field followed by a comma, and the line end; appended to `out` or written and
// flushed.
void AppendFullCSV(std::string& out, const dbz::bumpz::CYSessItem& item);
void PrintFullCSV(std::ostream& out, const dbz::bumpz::CYSessItem& item);

}  // namespace veltor::flowexport
