#include "tools/flowexport/FlowExport.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/OptionNumbers.h"
#include "common/PidFile.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "hub/stores/KeyRangeSet.h"
#include "tools/flowexport/AAALeases.h"
#include "tools/flowexport/ExportQueues.h"
#include "tools/flowexport/ExportText.h"
#include "tools/flowexport/ResultWriter.h"
#include "tools/flowexport/SliceCatalogue.h"
#include "tools/flowexport/SubscriberMap.h"

namespace veltor::flowexport {

namespace {

enum LongOnly : int {
  kShowProgress = 256,
  kPidFile,
  kNoRawCsv,
  kSubscriberDb,
  kSubidBB,
  kIpList,
  kIpFile,
  kFullScan,
  kAaaUser,
  kTestMapping,
  kMacInDeviceId,
};

const option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"config-file", required_argument, nullptr, 'c'},
    {"from-date", required_argument, nullptr, 'f'},
    {"to-date", required_argument, nullptr, 't'},
    {"ipaddress", required_argument, nullptr, 'i'},
    {"ip-address", required_argument, nullptr, 'i'},
    {"port", required_argument, nullptr, 'p'},
    {"net24", required_argument, nullptr, 'e'},
    {"tags", required_argument, nullptr, 'g'},
    {"protocol", required_argument, nullptr, 'l'},
    {"report-format", required_argument, nullptr, 'r'},
    {"show-progress", no_argument, nullptr, kShowProgress},
    {"output", required_argument, nullptr, 'o'},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"no-raw-csv", no_argument, nullptr, kNoRawCsv},
    {"subscriber-db", required_argument, nullptr, kSubscriberDb},
    {"lookup-userid", no_argument, nullptr, 'u'},
    {"subid-vorn-bb", no_argument, nullptr, kSubidBB},
    {"subid-voru-bb", no_argument, nullptr, kSubidBB},
    {"full-dump", no_argument, nullptr, 'F'},
    {"max-records", required_argument, nullptr, 'm'},
    {"threads", required_argument, nullptr, 'j'},
    {"ip-list", required_argument, nullptr, kIpList},
    {"ip-file", required_argument, nullptr, kIpFile},
    {"full-scan", no_argument, nullptr, kFullScan},
    {"aaa-user", required_argument, nullptr, kAaaUser},
    {"test-ip-mapping-file", required_argument, nullptr, kTestMapping},
    {"mac-in-deviceid", no_argument, nullptr, kMacInDeviceId},
    {nullptr, 0, nullptr, 0},
};

void Usage() {
  std::cerr << "Usage : veltor_queryflowstream [--config-file|-c] [--from-date|-f fromdate] [--to-date|-t todate]  "
               "[--ip-address|-i ipaddress] [--ip-list ip1,ip2,ip3] [--ip-file filename] [--full-scan] "
               "[--port|-p portnumber] [--threads|-j numthreads] [--aaa-user userid] [--test-ip-mapping-file "
               "filename] [-r]\n"
            << "  --threads|-j : Number of worker threads for parallel processing (" << kMinThreads << "-"
            << kMaxThreads << ", default: " << ExportOptions().threads << ")\n"
            << "  --ip-list : Comma-separated list of IP addresses to search for\n"
            << "  --ip-file : File containing IP addresses (one per line, # for comments)\n"
            << "  --full-scan : Use with --ip-list/--ip-file for comprehensive scan (slower but complete)\n"
            << "  --aaa-user : Filter flows by AAA user ID\n"
            << "  --test-ip-mapping-file : Test IP to customer mapping without querying flows (format: IP "
               "DD-MM-YYYY[-HH:MM])\n";
}

// A refusal: its message on standard error, status 255.
struct Refusal {
  std::string message;
};

[[noreturn]] void Refuse(const std::string& message) { throw Refusal{message}; }

// A whole decimal number of any size the type holds; the caller says which range it takes.
bool WholeNumber(const std::string& text, long long& value) {
  return veltor::utils::options::ParseWholeNumber(text, value).empty();
}

// An option's value as a message echoes it.
std::string Shown(const std::string& text) { return MiscUtils::PrintableText(text); }

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// An address of the command line as its key: a 32-character text without colons is already a key.
bool AddressKey(const std::string& text, std::string& key) {
  if (text.size() == 32 && text.find(':') == std::string::npos) {
    key = text;
    return true;
  }
  try {
    key = IPToKey(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;  // the caller refuses the address with its own message
  }
}

// One file of -o, written through the descriptor that was checked when it was opened.
struct OutputFile {
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf;
  std::ostream stream{nullptr};
  bool is_open() const { return buf != nullptr; }
  // False when a write or the close failed (a full disk, a file-size limit): the file is cut short.
  bool close() {
    const bool flushed = static_cast<bool>(stream.flush());
    stream.rdbuf(nullptr);
    const bool closed = buf->close() != nullptr;  // flushes what is left and closes the descriptor
    buf.reset();
    return flushed && closed;
  }
};

struct Streams {
  OutputFile out, rawCsv;
  std::ostream* report = &std::cout;
};

void OpenOutput(const std::string& path, const char* what, OutputFile& file) {
  std::string why;
  const int fd = MiscUtils::OpenOutputFile(path, true, 0666, why);  // the umask decides, as for any new file
  if (fd < 0) Refuse(std::string("Unable to open the ") + what + " " + path + ": " + why);
  file.buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
  file.stream.rdbuf(file.buf.get());
}

// The report file of -o and its raw CSV beside it, opened only when the run is going to write them: a
// refused run empties neither. Each must be a regular or new file: anything else (a FIFO would hold the run
// until a reader came, or for as long as one reads slowly) and a file that cannot be opened are refused,
// naming it. The report to a pipe is standard output.
void OpenOutputs(const ExportOptions& o, Streams& streams) {
  if (o.output.empty()) return;
  // Both are judged before either is emptied.
  if (const std::string why = MiscUtils::OutputFileError(o.output); !why.empty())
    Refuse("Unable to open the output file " + o.output + ": " + why);
  if (const std::string why = MiscUtils::OutputFileError(o.rawCsvPath); !o.rawCsvPath.empty() && !why.empty())
    Refuse("Unable to open the output raw csv file " + o.rawCsvPath + ": " + why);
  OpenOutput(o.output, "output file", streams.out);
  streams.report = &streams.out.stream;
  if (!o.rawCsvPath.empty()) OpenOutput(o.rawCsvPath, "output raw csv file", streams.rawCsv);
}

// Options in the order given, each checked as it is read. Returns true to run, false after -v and -h.
bool ParseArguments(int argc, char** argv, ExportOptions& o) {
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "r:vuhFc:f:t:i:p:e:g:l:o:m:j:", kOptions, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'v':
        printf("%d.%d.%d\n", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
        return false;
      case 'c':
        o.config = arg;
        if (!IsRegularFile(arg)) Refuse("Invalid veltor hub XML configuration  file  " + Shown(arg));
        break;
      case 'f':
        o.fromDate = arg;
        break;
      case 't':
        o.toDate = arg;
        break;
      case 'i':
        if (!AddressKey(arg, o.ipKey)) Refuse("Invalid IP Address:  " + Shown(arg));
        break;
      case 'p':
        try {
          o.portKey = PortToKey(arg, PortWords::kRefuse);
        } catch (const std::invalid_argument&) {
          Refuse("Invalid Port Number (0-65535):  " + Shown(arg));
        }
        break;
      case 'e':
        o.net24Key = IP3ToKeyPrefix(arg);
        if (o.net24Key.empty()) Refuse("Invalid Net24 should be 10.20.2.3/24 or just 10.20.2  " + Shown(arg));
        break;
      case 'g':
        o.tags = arg;
        break;
      case 'l':
        o.protocol = arg;
        break;
      case 'r':
        if (arg != "trai" && arg != "full" && arg != "fullcsv")
          Refuse("Invalid --report-format|-r option :" + Shown(arg) + "expecting (trai|full|fullcsv) ");
        o.reportFormat = arg;
        break;
      case kShowProgress:
        o.showProgress = true;
        break;
      case 'o':
        // Opened once every option and the configuration are checked; no-raw-csv acts on an -o after it.
        o.output = arg;
        o.rawCsvPath = o.noRawCsv ? "" : arg + ".csv";
        break;
      case kPidFile:
        o.pidFile = arg;
        break;
      case kNoRawCsv:
        o.noRawCsv = true;
        break;
      case kSubscriberDb:
        o.subscriberDb = arg;
        // Its tables are read once the run goes ahead; a file that is no such database is refused now.
        if (const std::string why = DBUtils::DatabaseFileError(arg, {"IPDR_CUSTOMERS", "IPDR_CUSTOMER_MAPPINGS"});
            !why.empty())
          Refuse("Invalid subscriber database file " + Shown(why));
        break;
      case 'u':
        o.lookupUserid = true;
        break;
      case kSubidBB:
        o.subidBB = true;
        break;
      case 'F':
        o.fullDump = true;
        break;
      case 'm': {
        // 0 is no limit; a negative count is no count at all.
        long long n = 0;
        if (!WholeNumber(arg, n)) Refuse("Invalid parameter for -m|--max-records expecting a number : " + Shown(arg));
        if (n < 0)
          Refuse("Invalid parameter for -m|--max-records expecting a number of 0 (no limit) or more : " + Shown(arg));
        o.maxRecords = static_cast<long>(n);
        break;
      }
      case 'j': {
        long long n = 0;
        if (!WholeNumber(arg, n)) Refuse("Invalid parameter for -j|--threads expecting a number : " + Shown(arg));
        if (n < kMinThreads || n > kMaxThreads)
          Refuse("Invalid parameter for -j|--threads expecting a number between " + std::to_string(kMinThreads) + "-" +
                 std::to_string(kMaxThreads) + " : " + Shown(arg));
        o.threads = static_cast<int>(n);
        break;
      }
      case kIpList: {
        o.ipListGiven = true;
        StrTokenizer items(optarg, ',');
        for (size_t k = 0; k < items.GetCount(); ++k) {
          const std::string item = CleanField(items.GetToken(k));
          if (item.empty()) continue;
          std::string key;
          if (!AddressKey(item, key)) Refuse("Invalid IP Address in list: " + Shown(item));
          o.ipList.insert(key);
        }
        break;
      }
      case kIpFile:
        o.ipFile = arg;
        if (!IsRegularFile(arg)) Refuse("Invalid IP file: " + Shown(arg));
        break;
      case kFullScan:
        o.fullScan = true;
        break;
      case kAaaUser:
        o.aaaUser = arg;
        break;
      case kTestMapping:
        o.testMappingFile = arg;
        if (!IsRegularFile(arg)) Refuse("Invalid test IP mapping file: " + Shown(arg));
        break;
      case kMacInDeviceId:
        o.macInDeviceId = true;
        break;
      case 'h':  // asked for: an answer, not a refusal
        Usage();
        return false;
      default:  // every option not in the table
        Usage();
        throw Refusal{};
    }
  }
  return true;
}

void LogCommandLine(int argc, char** argv) {
  std::string line;
  for (int k = 0; k < argc; ++k) line += std::string(argv[k]) + " ";
  openlog("veltor_queryflowstream", LOG_PID, LOG_USER);
  syslog(LOG_INFO, "veltor:QUERYFLOWSTREAM %s", line.c_str());
  closelog();
}

// The window of the two dates; one date given twice selects that whole day.
CVeltTimeWindow ReadWindow(const ExportOptions& o) {
  if (o.fromDate.empty()) Refuse("Missing from time [ -f option ] ");
  if (o.toDate.empty()) Refuse("Missing to time [ -t option ] ");
  CVeltTimeWindow window;
  try {
    window.FromDDMMYYYY(o.fromDate.c_str(), o.toDate.c_str());
  } catch (const std::invalid_argument& e) {
    Refuse(std::string("Invalid date range for query   ") + e.what());
  }
  window.SpanDayOfInstant();
  return window;
}

void CheckModes(const ExportOptions& o, const std::set<std::string>& ipFileEntries, size_t testEntries) {
  if (o.fullScan && o.ipList.empty() && ipFileEntries.empty())
    Refuse("--full-scan option can only be used with --ip-list or --ip-file option");
  const bool filter = !o.ipKey.empty() || !o.portKey.empty() || !o.tags.empty() || !o.protocol.empty() ||
                      !o.net24Key.empty() || o.ipListGiven || !o.aaaUser.empty();
  if (o.fullDump) {
    if (filter || !o.ipFile.empty())
      Refuse("Cannot supply -i -p -g -l -e --ip-list --ip-file --aaa-user query strings with -F full dump option");
  } else if (!filter && testEntries == 0 && ipFileEntries.empty()) {
    Refuse("Must supply atleast one of IP Address [-i|--ip-address], IP List [--ip-list], IP File [--ip-file], AAA "
           "User [--aaa-user], Port Number [-p|--port], Tags [-g|--tags], Protocol [-l], or Net24 [-e] options ");
  }
}

// The flow store directories of the window: every layer of every slice that has the group's store.
std::vector<SliceEntry> FlowDirsForInterval(const CSliceCatalogue& catalogue, const CVeltTimeWindow& window,
                                            const TextMap& layers, const std::string& group) {
  const std::string groupDir = "s-" + group.substr(1, group.size() - 2) + ".SQT";
  std::vector<SliceEntry> dirs;
  for (const SliceEntry& slice : catalogue.SlicesForInterval(window))
    for (const auto& [probe, layer] : layers) {
      const std::string dir = slice.dir + "/" + groupDir + "/" + layer;
      if (MiscUtils::ValidDir(dir)) dirs.push_back({slice.id, dir});
    }
  return dirs;
}

constexpr const char* kFullHeader =
    "#Prot Source IP                               SPort   Dest-IP                                 DPort   "
    "Flow-Start-Time               Flow-End-Time                 Dur     In-Bytes    Out-Bytes   Tags";
constexpr const char* kTraiHeader =
    "#Prot Source IP         SPort   Dest-IP           DPort   Flow-Start-Time               Flow-End-Time       "
    "          Dur     UserID                      SubscriberID  NAT-IP          NAT-Port    Device-IP";
constexpr const char* kTraiHeader6 =
    "#Prot Source IP                               SPort   Dest-IP                                 DPort   "
    "Flow-Start-Time               Flow-End-Time                 Dur     UserID                      SubscriberID  "
    "NAT-IP          NAT-Port    Device-IP";

// Why the query refuses an entry of the address file, in words.
std::string SubnetRefusal(const std::exception& e) {
  const std::string what = e.what();
  if (what == "stoi") return dynamic_cast<const std::out_of_range*>(&e) ? "its prefix length is out of range"
                                                                        : "its prefix length is not a number";
  return what;
}

// The entries of the address file that the query takes; each other one is logged and skipped. A file with
// none would leave the query without the filter it was meant to add, so that flows of every address matched.
std::set<std::string> UsableSubnets(const std::string& path, const std::set<std::string>& entries) {
  std::set<std::string> usable;
  for (const std::string& entry : entries) {
    try {
      CKeyRangeSet probe;
      probe.AddSubnet(entry);
      usable.insert(entry);
    } catch (const std::exception& e) {
      VELTLOG(WARN) << "[QFS] Error adding subnet to queryf: " << Shown(entry) << " ex: " << Shown(SubnetRefusal(e));
    }
  }
  if (usable.empty())
    throw std::runtime_error(Shown(path) + (entries.empty() ? " holds no address or subnet"
                                                            : " holds no address or subnet the query takes (" +
                                                                  std::to_string(entries.size()) + " refused)"));
  return usable;
}

// The query template of the filters.
dbz::bumpz::CYSessItem BaseQuery(const ExportOptions& o, const std::set<std::string>& ipFileEntries) {
  dbz::bumpz::CYSessItem q;
  if (o.fullDump) return q;
  q.any_host = o.ipKey;
  q.any_app = o.portKey;
  q.tags = o.tags;
  if (!q.tags.empty()) q.SplitTags();
  q.protocol = o.protocol;
  q.host_prefix24 = o.net24Key;
  q.host_list = o.ipList;
  for (const std::string& entry : ipFileEntries) q.key_ranges.AddSubnet(entry);  // each taken by UsableSubnets
  return q;
}

struct SpanningQuery {
  dbz::bumpz::CYSessItem query;
  CVeltTimeWindow window;
};

// Waits for SIGINT and SIGTERM (blocked in every thread) until told to stop; a signal raises the cancel
// flag and releases every thread blocked on a queue.
void SignalThread(const sigset_t& set, const std::atomic<bool>& stop, ThreadSafeQueue<WorkItem>& work,
                  ThreadSafeQueue<ResultItem>& results) {
  pthread_setname_np(pthread_self(), "qfs-signal");
  const timespec slice{0, 100 * 1000 * 1000};
  while (!stop.load()) {
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      VELTLOG(ERROR) << "[QFS] sigtimedwait error: " << strerror(errno);
      return;
    }
    VELTLOG(FATAL) << "[QFS] Received signal " << sig << " tool_vavezod setting fGotCancel flag = " << getpid()
                   << " tid=" << gettid();
    fGotCancel = true;
    work.Shutdown();
    results.Shutdown();
    return;
  }
}

int Export(const ExportOptions& o, const CVeltTimeWindow& window, CSliceCatalogue& catalogue, const TextMap& layers,
           const std::set<std::string>& ipFileEntries, CSubscriberMap* subscribers, Streams& streams) {
  std::ostream& report = *streams.report;
  std::vector<SpanningQuery> spanning;
  int unreadLeaseLogs = 0;
  const dbz::bumpz::CYSessItem base = BaseQuery(o, ipFileEntries);
  if (o.aaaUser.empty()) {
    spanning.push_back({base, window});
  } else {
    // One query per address the user held, over its lease clipped to the window.
    std::vector<UserLease> leases;
    for (const std::string& log : AAALogsForInterval(catalogue, window)) {
      try {
        CollectUserLeases(log, o.aaaUser, window, leases);
      } catch (const std::exception& e) {
        // The flows of the leases this log holds are missed: the run goes on, but is no complete export.
        ++unreadLeaseLogs;
        VELTLOG(WARN) << "[QFS] Error merging leases from AAA DB : " << DBUtils::DatabaseErrorText(log, e.what());
      }
    }
    for (const UserLease& lease : leases) {
      SpanningQuery q{base, lease.window};
      q.query.any_host = lease.address;
      if (q.window.from < window.from) q.window.from = window.from;
      if (window.to < q.window.to) q.window.to = window.to;
      spanning.push_back(std::move(q));
    }
  }
  for (const SpanningQuery& q : spanning)
    VELTLOG(INFO) << "[QFS] Spanning query: " << q.query.any_host << " " << q.window.from.to_s() << " "
                  << q.window.to.to_s();

  if (o.reportFormat == "full") report << kFullHeader << "\n";
  // The address is held as its key: an IPv6 one (given as text or as its key) has 32 digits.
  if (o.reportFormat == "trai") report << (o.ipKey.size() == 32 ? kTraiHeader6 : kTraiHeader) << "\n";

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  VELTLOG(DEBUG) << "[QFS] Signal handling set up using sigwait (pid=" << getpid() << ")";
  if (o.showProgress) ErrorLine("1% Query started");

  WriterState state;
  std::atomic<int> failed{0};
  bool queryError = false;
  try {
    std::vector<WorkItem> items;
    for (const SliceEntry& dir : FlowDirsForInterval(catalogue, window, layers, kDefaultSessionGroup)) {
      if (!IsRegularFile(dir.dir + "/0.flw")) continue;
      for (const SpanningQuery& q : spanning) {
        WorkItem w;
        w.dir = dir.dir;
        w.index = static_cast<int32_t>(items.size());
        w.query = q.query;
        w.window = q.window;
        items.push_back(std::move(w));
      }
    }
    VELTLOG(INFO) << "[QFS] Initialized with " << o.threads << " worker threads " << " WorkItems = " << items.size();
    if (items.empty()) {
      VELTLOG(INFO) << "[QFS] No work items found for query , check if the time window is valid";
      if (unreadLeaseLogs == 0) return 0;
      ErrorLine(std::to_string(unreadLeaseLogs) + " AAA lease logs could not be read; the export is incomplete");
      return 1;
    }
    const CFlowStreamerQ::Options storeOptions = CFlowStreamerQ::ReadStreamOptions(o.config);
    ThreadSafeQueue<WorkItem> work;
    ThreadSafeQueue<ResultItem> results;
    std::atomic<bool> stopSignals{false};
    std::thread signalThread(SignalThread, std::cref(signals), std::cref(stopSignals), std::ref(work),
                             std::ref(results));
    WriterSettings ws;
    ws.reportFormat = o.reportFormat;
    ws.rawCsv = !o.noRawCsv;
    ws.rawOpen = ws.rawCsv && streams.rawCsv.is_open();
    ws.lookupUserid = o.lookupUserid;
    ws.macInDeviceId = o.macInDeviceId;
    ws.showProgress = o.showProgress;
    ws.maxRecords = o.maxRecords;
    ws.reportRuns = o.output.empty() ? IsRegularFd(STDOUT_FILENO) : IsRegularFile(o.output);
    ws.rawRuns = IsRegularFile(o.rawCsvPath);
    std::unique_ptr<CAAALookup> aaa;
    if (o.lookupUserid) {
      aaa = std::make_unique<CAAALookup>(catalogue, o.subidBB);
      ws.lookups.userAt = [&aaa](const std::string& prefix, const std::string& key, uint32_t t) {
        return aaa->LookupUserIPAtTime_AAA(prefix, key, CVeltTime(t, 0));
      };
    }
    if (subscribers) {
      if (subscribers->loaded())
        ws.lookups.ipMap = [subscribers](const std::string& key, uint32_t t) {
          return subscribers->IPMapLookup(key, t);
        };
      ws.lookups.customer = [subscribers](const std::string& user) { return subscribers->CustomerByUseridLookup(user); };
    }
    // The workers run before the work list is queued, so a list longer than the queue never waits on a queue
    // that nothing drains; the end markers still come behind every item.
    std::vector<std::thread> workers;
    for (int k = 0; k < o.threads; ++k)
      workers.emplace_back([&] {
        pthread_setname_np(pthread_self(), "qfs-worker");
        workerFunction(work, results, storeOptions, failed);
      });
    std::thread writer([&, count = items.size()] {
      pthread_setname_np(pthread_self(), "qfs-writer");
      RunResultWriter(count, results, work, ws, state, report, streams.rawCsv.stream);
    });
    for (WorkItem& w : items) work.Push(std::move(w));
    for (int k = 0; k < o.threads; ++k) work.Push(WorkItem{});
    for (std::thread& t : workers) t.join();
    ResultItem end;
    end.type = ResultItem::kEnd;
    results.Push(std::move(end));
    if (state.stopped) {
      work.Shutdown();
      results.Shutdown();
    }
    writer.join();
    stopSignals = true;
    signalThread.join();
  } catch (const std::exception& e) {
    ErrorLine(std::string("FlowDBStreamer query error :  ") + e.what());
    queryError = true;
  }
  if (fGotCancel && !state.limitReached) ErrorLine("Program terminated due to signal");
  if (fGotCancel && !state.limitReached) ErrorLine("Quitting due to user request");
  report << "Exported " << state.exported << " flow records" << std::endl;
  if (o.showProgress) ErrorLine("100% completed. Flows exported " + std::to_string(state.exported));
  if (state.dropped > 0)
    ErrorLine(std::to_string(state.dropped) + " flow records could not be written; the export is incomplete");
  if (unreadLeaseLogs > 0)
    ErrorLine(std::to_string(unreadLeaseLogs) + " AAA lease logs could not be read; the export is incomplete");
  if (queryError || failed > 0 || state.dropped > 0 || unreadLeaseLogs > 0) {
    if (failed > 0) ErrorLine(std::to_string(failed.load()) + " work items failed; the export is incomplete");
    return 1;
  }
  return 0;
}

int Run(int argc, char** argv, veltor::utils::proc::CPidFile& pidFile) {
  ExportOptions o;
  Streams streams;
  if (!ParseArguments(argc, argv, o)) return 0;

  if (!IsRegularFile(o.config)) {
    std::cerr << "Invalid veltor hub XML configuration  file  " << Shown(o.config) << "\n"
              << "Use -c <config-file> to specify a config file\n";
    return kRefused;
  }
  if (const std::string why = veltor::utils::config::FileError(o.config); !why.empty())
    Refuse("Invalid veltor hub XML configuration  file  " + Shown(o.config) + ": " + why);
  const TextMap layers = ReadConfiguration(o.config);
  if (!o.pidFile.empty()) {
    try {
      veltor::utils::proc::CPidFile::Options options;
      options.mode = 0644;
      options.removeAtEnd = true;
      pidFile = veltor::utils::proc::CPidFile(o.pidFile, options);
      pidFile.Fill();
    } catch (const veltor::utils::proc::PidFileError& e) {
      Refuse(e.what());
    }
  }
  std::set<std::string> ipFileEntries;
  if (!o.ipFile.empty()) {
    try {
      ipFileEntries = UsableSubnets(o.ipFile, LoadIPFile(o.ipFile));
    } catch (const std::exception& e) {
      Refuse(std::string("Error loading IP file: ") + e.what());
    }
  }
  std::vector<TestMappingEntry> testEntries;
  if (!o.testMappingFile.empty()) {
    if (!LoadTestIPMapping(o.testMappingFile, testEntries)) return kRefused;
    if (testEntries.empty()) Refuse("Invalid test IP mapping file: " + Shown(o.testMappingFile) + ": it holds no entry");
    std::cout << "Loaded " << testEntries.size() << " IP mapping test entries" << std::endl;
  }
  CheckModes(o, ipFileEntries, testEntries.size());
  const CVeltTimeWindow window = testEntries.empty() ? ReadWindow(o) : CVeltTimeWindow();

  CSliceCatalogue catalogue;
  std::string root;
  try {
    root = veltor::utils::config::GetString(o.config, "//App/TrafficDBRoot");
  } catch (const std::exception&) {
    Refuse("Invalid veltor hub XML configuration  file  " + Shown(o.config) + ": it has no //App/TrafficDBRoot");
  }
  try {
    catalogue.Load(root);
  } catch (const std::exception& e) {
    Refuse(std::string("Error loading METASLICE into memory DB ") + e.what());
  }

  std::unique_ptr<CSubscriberMap> subscribers;
  if (!o.subscriberDb.empty()) {
    // A map read in part would name the wrong subscriber, or none, beside flows it should name.
    subscribers = std::make_unique<CSubscriberMap>();
    std::string why;
    const auto badSubnet = testEntries.empty() ? CSubscriberMap::BadSubnet::EndBuild : CSubscriberMap::BadSubnet::Skip;
    if (!subscribers->BuildIPMapFlat(o.subscriberDb, why, badSubnet) ||
        !subscribers->LoadCustomersByUserid(o.subscriberDb, why))
      Refuse("Unable to load the subscriber database: " + Shown(why));
  }
  if (!testEntries.empty()) {
    RunMappingTest(testEntries, subscribers.get());
    return 0;
  }
  OpenOutputs(o, streams);
  int status = Export(o, window, catalogue, layers, ipFileEntries, subscribers.get(), streams);
  // A report cut short by a full disk or a file-size limit is an incomplete export, never a success: the
  // IPDR daemon would upload it as complete.
  const auto cutShort = [&status](const std::string& what) {
    ErrorLine("Writing the " + what + " failed; the export is incomplete");
    status = 1;
  };
  if (streams.out.is_open() ? !streams.out.close() : !std::cout.flush())
    cutShort(o.output.empty() ? "report on standard output" : "report " + o.output);
  if (streams.rawCsv.is_open() && !streams.rawCsv.close()) cutShort("raw csv file " + o.rawCsvPath);
  return status;
}

}  // namespace

int RunQueryFlowStream(int argc, char** argv) {
  // Log lines go beside the tool's own on its standard error, through the same stream, so that neither
  // overwrites the other in a file; debug lines stay out. The IPDR daemon tells the two apart.
  // A file-size limit would end the run by its signal, unsaid; ignored, the write fails and the export says
  // which file is incomplete.
  signal(SIGXFSZ, SIG_IGN);
  SURGELOG.OpenStandardError();
  SURGELOG.SetPriorityLevel(VeltLogger::INFO);
  LogCommandLine(argc, argv);
  veltor::utils::proc::CPidFile pidFile;  // lives for the whole run, so that its file goes at every end
  try {
    return Run(argc, argv, pidFile);
  } catch (const Refusal& r) {
    if (!r.message.empty()) std::cerr << r.message << "\n";
    return kRefused;
  } catch (const std::exception& e) {  // the configuration file does not read, for one
    std::cerr << "veltor_queryflowstream: " << e.what() << "\n";
    return kRefused;
  }
}

}  // namespace veltor::flowexport
