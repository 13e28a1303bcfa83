/*
 * Runs one IPDR request from its control row to its result. The row's criteria become an argument
 * list, the row is moved from DISPATCH to STARTED, and the program then runs while its standard
 * error feeds the row's status. A clean exit gives the output a name made from its content, which
 * is stored in the row, and the result is copied with scp if settings exist. Both programs run as
 * tracked children in one process-wide registry, through which EndRunningPrograms signals them and
 * blocks further starts. Status writes log their errors, while a failure that throws in the run
 * ends as an ERROR row.
 */
#include "tools/ipdr/IpdrExec.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/AESCipher.h"
#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"
#include "tools/ipdr/ChildProcess.h"

namespace veltor::ipdr {
namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

// An absolute path, so the daemon's PATH has no say in which scp runs.
constexpr const char* kScp = "/usr/bin/scp";

// The exit code of a child's wait status; a child killed by a signal counts as 128 plus the signal, never 0.
int ExitCode(int status) {
  // A signalled child has no exit code, and the shift below would give 0 and pass it off as a
  // success. With SIGTERM (15) the result is 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // A normal exit keeps its code in the second byte: code 3 arrives as status 0x0300 and comes
  // back as 3.
  return (status >> 8) & 0xff;
}

// NULL and an empty text become the same empty string, which BuildCommand takes as "criterion not
// given" and UploadResult as "setting missing".
std::string Column(sqlite3x::sqlite3_cursor& c, int i) { return c.isnull(i) ? std::string() : c.getstring(i); }

// The programs the executors run, each known from its start until just before it is reaped, so that the
// stop's signal never reaches an id reused meanwhile. Never destroyed: an executor may still leave it while
// the process ends.
struct RunningPrograms {
  // Guards both members below. A start has to test the flag and add its id under one hold of this
  // lock.
  std::mutex lock;
  std::set<pid_t> pids;
  // Set by EndRunningPrograms and never cleared, so once the stop has begun no further program
  // starts in this process.
  bool stopping = false;
};

// The static's first initialisation is thread-safe by the language, so executors may race to make
// the first call.
RunningPrograms& Running() {
  static auto* running = new RunningPrograms;
  return *running;
}

// A program started unless the daemon stops, known to the stop until it is waited for.
class CTrackedChild {
 public:
  // The lock is held across the test, the start and the insert. A stop therefore comes either
  // before, and nothing starts, or after, and finds the id in the set. Without that, a child
  // started between the two would miss the signal.
  CTrackedChild(const std::string& program, const std::vector<std::string>& args, bool discardOutput = false) {
    RunningPrograms& running = Running();
    const std::lock_guard<std::mutex> hold(running.lock);
    if (running.stopping) return;
    m_child = std::make_unique<CChildProcess>(program, args, discardOutput);
    running.pids.insert(m_child->ProcessId());
  }
  // Covers the ways out that never reach Wait, such as an exception while the output is read. The
  // id leaves the set before m_child is destroyed.
  ~CTrackedChild() { Forget(); }
  CTrackedChild(const CTrackedChild&) = delete;
  CTrackedChild& operator=(const CTrackedChild&) = delete;

  // False when the daemon is stopping: nothing was started.
  bool started() const { return m_child != nullptr; }
  // Null when nothing was started, so callers must test started() first.
  CChildProcess* operator->() { return m_child.get(); }
  // The child's raw wait status (see CChildProcess::Wait); the stop no longer signals it from here.
  int Wait() {
    // Has to come before the wait. Once the child is reaped the system may give its id to another
    // process, and a stop at that moment would signal the stranger.
    Forget();
    return m_child->Wait();
  }

 private:
  void Forget() {
    // The flag makes a second call harmless to others: after Wait the destructor calls this again,
    // and by then the same id may belong to another executor's child in the set.
    if (!m_child || m_forgotten) return;
    RunningPrograms& running = Running();
    const std::lock_guard<std::mutex> hold(running.lock);
    running.pids.erase(m_child->ProcessId());
    m_forgotten = true;
  }

  // Stays null when the daemon was already stopping at construction.
  std::unique_ptr<CChildProcess> m_child;
  bool m_forgotten = false;
};

}  // namespace

// Flag and signals go out under one hold of the lock. No child can leave the set meanwhile, and
// since each leaves it before its wait, the ids signalled here are not yet reaped by Wait.
void EndRunningPrograms(int sig) {
  RunningPrograms& running = Running();
  const std::lock_guard<std::mutex> hold(running.lock);
  running.stopping = true;
  for (const pid_t pid : running.pids) kill(pid, sig);
}

std::string ErrorWords(const std::string& database, const std::exception& e) {
  // The pointer form of the cast yields null for other exception types, whose own text is used.
  // Database errors also get the database path in their wording.
  if (dynamic_cast<const sqlite3x::database_error*>(&e) == nullptr) return e.what();
  return DBUtils::DatabaseErrorText(database, e.what());
}

CIPDRExec::CIPDRExec(const std::string& configFile, int32_t requestId) : ConfigFile(configFile), RequestID(requestId) {
  LoadConfig(configFile);
}

void CIPDRExec::LoadConfig(const std::string& configFile) {
  OutputDirectory = config::GetString(configFile, "//IPDR/OutputDirectory");
  if (!MiscUtils::ValidDir(OutputDirectory)) {
    VELTLOG(ERROR) << kTagExec << "Error in config item IPDR>OutputDirectory value=" << OutputDirectory;
    throw std::invalid_argument(
        "Invalid config item IPDR>OutputDirectory or does not exist, see is-XXX.log file");
  }
  ControlDB = config::GetString(configFile, "//IPDR/ControlDB");
  if (!MiscUtils::ValidFile(ControlDB)) {
    VELTLOG(ERROR) << kTagExec << "Error in config item IPDR>IPDRControlDB value=" << ControlDB;
    throw std::invalid_argument("Invalid config item IPDR>IPDRControlDB or does not exist, see is-XXX.log file");
  }
  // Depends on ControlDB being read above. An empty CustomerInfoDB is how BuildCommand knows to
  // leave out --subscriber-db.
  if (config::GetBool(configFile, "//IPDR/AddCustomerInfo", true)) CustomerInfoDB = ControlDB;
  BinDirectory = config::GetString(configFile, "//App/BinDirectory");
  RunDirectory = config::GetString(configFile, "//App/DBRoot") + "/run";
  ReportFormat = config::GetString(configFile, "//IPDR/ReportFormat", "full");
  SubscriberOption = config::GetString(configFile, "//IPDR/SubscriberOption", "");
  // Handed to the export as its -m and --threads, which take 0 (no limit) or more and 1 to 8.
  MaxRecords = static_cast<int32_t>(config::GetWholeNumber(configFile, "//IPDR/MaxRecords", 250000, 0, INT32_MAX));
  QueryThreadCount = static_cast<int32_t>(config::GetWholeNumber(configFile, "//IPDR/QueryThreadCount", 1, 1, 8));
  MACInDeviceID = config::GetBool(configFile, "//IPDR/MACInDeviceID", false);
  BackupSlicesDBRoot = config::GetString(configFile, "//IPDR/BackupSlicesDBRoot", "");
}

// Binds the texts first, then the optional number, then the request's id, so the placeholders in
// the SQL must stand in that order. For UpdateOutputFile that gives name=1, size=2, ID=3. Errors
// are logged and not passed on: a locked database costs one update of the row, not the running
// query.
void CIPDRExec::Write(const std::string& sql, const std::vector<std::string>& texts, const int64_t* number,
                      const char* errorText) {
  try {
    sqlite3x::sqlite3_connection con(ControlDB);
    con.setbusytimeout(1000);
    sqlite3x::sqlite3_transaction tx(con, false);
    tx.begin();
    sqlite3x::sqlite3_command cmd(con, sql);
    int index = 1;
    for (const std::string& t : texts) cmd.bind(index++, t);
    if (number != nullptr) cmd.bind(index++, static_cast<long long>(*number));
    cmd.bind(index, RequestID);
    cmd.executenonquery();
    tx.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagExec << errorText << ErrorWords(ControlDB, e);
  }
}

// Unforced calls inside the interval are dropped, not queued, so a status that must reach the row
// has to be forced. CANCELLED also clears CancelRequest in the same statement, so the request no
// longer counts as waiting to be settled.
void CIPDRExec::UpdateStatus(const std::string& status, const std::string& message, bool forced) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (!forced) {
    long secs = now.tv_sec - LastStatusWrite.tv_sec;
    // Borrows a second so that only full ones count: from 10.9 to 12.1 the seconds differ by 2,
    // but the microseconds go negative and the result is 1.
    if (now.tv_usec - LastStatusWrite.tv_usec < 0) --secs;
    if (secs < StatusIntervalSecs) return;
  }
  LastStatusWrite = now;
  const char* sql = status == "CANCELLED"
                        ? "UPDATE IPDR_CONTROL SET CurrentStatus=?, StatusMessage=?, CancelRequest=0 WHERE ID=?"
                        : "UPDATE IPDR_CONTROL SET CurrentStatus=?, StatusMessage=? WHERE ID=?";
  Write(sql, {status, message}, nullptr, "SQL Error updating status message ");
}

void CIPDRExec::UpdateOutputFile(const std::string& name, int64_t size) {
  Write("UPDATE IPDR_CONTROL SET IPDRFilename=?, IPDRFileSize=?  WHERE ID=?", {name}, &size,
        "SQL Error updating output file details ");
}

void CIPDRExec::UpdateElapsed(int32_t seconds) {
  const int64_t value = seconds;
  Write("UPDATE IPDR_CONTROL SET ElapsedSeconds=?  WHERE ID=?", {}, &value, "SQL Error updating elapsed seconds");
}

// Claims the row; true means this executor may start the program. Unlike Write it lets database
// errors through, so a failed claim ends in the caller's catch and nothing runs.
bool CIPDRExec::MarkStarted() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Counts as a status write, so early progress lines are held back for the usual interval.
  LastStatusWrite = now;
  sqlite3x::sqlite3_connection con(ControlDB);
  con.setbusytimeout(5000);
  sqlite3x::sqlite3_transaction tx(con, false);
  // Takes the write lock at once, with up to five seconds of waiting. The UPDATE then tests and
  // changes the row in one step, so a cancel and a start cannot both win; a NULL CancelRequest
  // counts as no cancel.
  tx.begin_immediate();
  sqlite3x::sqlite3_command cmd(con,
                                "UPDATE IPDR_CONTROL SET CurrentStatus=?, StatusMessage=? WHERE ID=? AND "
                                "CurrentStatus='DISPATCH' AND IFNULL(CancelRequest,0)=0");
  cmd.bind(1, std::string("STARTED"));
  cmd.bind(2, std::string("Query prepared and started"));
  cmd.bind(3, RequestID);
  cmd.executenonquery();
  const bool moved = con.changed_rows() > 0;
  tx.commit();
  return moved;
}

void CIPDRExec::BuildCommand(const IPDRRequest& r, const std::string& tempOutputFile, std::string& program,
                             std::vector<std::string>& args) const {
  // The ends go to the export as dates of the unsigned seconds: one they cannot hold would wrap into
  // another year's window.
  for (const auto& [end, seconds] : {std::pair{"start", r.windowStart}, std::pair{"end", r.windowEnd}})
    if (!CVeltTime::Representable(seconds))
      throw std::invalid_argument(std::string("the request's window ") + end + " " + std::to_string(seconds) +
                                  " is not a time from 1970 to 2106");
  // Turns each "[name]...[[value]]" into "[name]value": "[app]=[[web]]" becomes "[app]web". Tags
  // without the double brackets pass unchanged. The expression is compiled once and shared by the
  // executor threads, which RE2 allows for matching.
  std::string tags = r.tags;
  static const RE2 kTagValue(R"((\[[^\]]+\])[^\[]*\[\[([^\]]+)\]\])");
  RE2::GlobalReplace(&tags, kTagValue, R"(\1\2)");
  // The casts lose nothing, because the range check above has already refused seconds that do not
  // fit.
  const std::string start = CVeltTime(static_cast<uint32_t>(r.windowStart), 0).to_s_vavezodflow();
  const std::string end = CVeltTime(static_cast<uint32_t>(r.windowEnd), 0).to_s_vavezodflow();
  const std::string pidFile = RunDirectory + "/vavezodflow." + std::to_string(r.id);
  std::vector<std::string> aaa{"-f", start, "-t", end, "-c", ConfigFile, "-o", tempOutputFile};
  // The export list starts as a copy of the shared options. Both lists are then built side by
  // side, and the choice falls at the end.
  std::vector<std::string> exp = aaa;
  for (const char* a : {"--pid-file", pidFile.c_str(), "--report-format", ReportFormat.c_str(), "--lookup-userid",
                        "--show-progress"})
    exp.emplace_back(a);
  auto add = [&exp](std::initializer_list<std::string> more) { exp.insert(exp.end(), more); };
  if (!r.ip.empty()) {
    if (r.ip.find(',') != std::string::npos)
      add({"--ip-list", r.ip});
    else
      add({"-i", r.ip});
  }
  if (!r.port.empty()) add({"-p", r.port});
  if (!r.protocol.empty()) add({"-l", r.protocol});
  if (!tags.empty()) add({"-g", tags});
  if (!r.net24.empty()) add({"-e", r.net24});
  if (!r.ipFile.empty()) add({"--ip-file", r.ipFile, "--full-scan"});
  if (!r.aaaUser.empty()) add({"--aaa-user", r.aaaUser});
  if (!CustomerInfoDB.empty()) add({"--subscriber-db", ControlDB});
  if (QueryThreadCount > 1) add({"--threads", std::to_string(QueryThreadCount)});
  if (MACInDeviceID) add({"--mac-in-deviceid"});
  // One AAA-without-flow criterion is enough to switch programs. The export list is then dropped
  // whole, and with it the address, port, protocol and tag filters of the row.
  bool aaaOnly = false;
  if (!r.aaaWithoutFlow.empty()) {
    aaa.insert(aaa.end(), {"-i", r.aaaWithoutFlow});
    aaaOnly = true;
  }
  if (!r.aaaWithoutFlowByUser.empty()) {
    aaa.insert(aaa.end(), {"-u", r.aaaWithoutFlowByUser});
    aaaOnly = true;
  }
  if (aaaOnly && !BackupSlicesDBRoot.empty()) aaa.emplace_back("-B");
  exp.push_back(SubscriberOption);
  // With no filter but the time window the result could be huge, so such a request gets the
  // MaxRecords cap, "-F -m 250000" by default. Filtered requests carry no cap.
  if (r.ip.empty() && r.port.empty() && r.protocol.empty() && tags.empty() && r.net24.empty() && r.ipFile.empty() &&
      r.aaaUser.empty())
    add({"-F", "-m", std::to_string(MaxRecords)});
  if (aaaOnly) {
    program = BinDirectory + "/veltor_aaaquery";
    args = std::move(aaa);
  } else {
    args = std::move(exp);
  }
}

void CIPDRExec::operator()() {
  CScopedTimeLog timer("IPDR Exec");
  VELTLOG(INFO) << kTagThread << "Thread executing for ID " << RequestID;
  try {
    const std::string tempOutputFile = OutputDirectory + "/tempoutput_" + std::to_string(RequestID) + ".txt";
    std::string program = BinDirectory + "/veltor_queryflowstream";
    std::vector<std::string> args;
    bool found = false;
    {
      // The block closes the cursor and connection before MarkStarted writes. In SQLite's
      // rollback-journal mode a reader still open would hold up that commit.
      sqlite3x::sqlite3_connection con(ControlDB);
      con.setbusytimeout(5000);
      sqlite3x::sqlite3_command cmd(con, std::string(" SELECT ID,QUERYIP,QUERYPORT,QUERYPROTOCOL,QUERYTAGS, ") +
                                             " QUERYNET24, QUERYIPFILEPATH, QUERYAAAUSER, " +
                                             " QUERYAAAWithoutFlow, QUERYAAAWithoutFlowByUser, " +
                                             " QUERYWINDOWSTART,QUERYWINDOWEND " + " FROM IPDR_CONTROL WHERE ID=" +
                                             std::to_string(RequestID));
      sqlite3x::sqlite3_cursor c = cmd.executecursor();
      if (c.step()) {
        IPDRRequest r;
        r.id = c.getint(0);
        // The indexes follow the column order of the SELECT above; a change in one needs the same
        // change in the other.
        r.ip = Column(c, 1);
        r.port = Column(c, 2);
        r.protocol = Column(c, 3);
        r.tags = Column(c, 4);
        r.net24 = Column(c, 5);
        r.ipFile = Column(c, 6);
        r.aaaUser = Column(c, 7);
        r.aaaWithoutFlow = Column(c, 8);
        r.aaaWithoutFlowByUser = Column(c, 9);
        r.windowStart = c.getint64(10);
        r.windowEnd = c.getint64(11);
        BuildCommand(r, tempOutputFile, program, args);
        found = true;
      }
    }
    std::string line = "Command Line : " + program + " ";
    for (const std::string& a : args) line += a + " ";
    VELTLOG(INFO) << kTagThread << line;
    // A cancel that settled the row while it waited in "DISPATCH" wins: the program is not started.
    if (!found || !MarkStarted()) {
      VELTLOG(INFO) << kTagThread << "Request ID " << RequestID
                    << (found ? " was cancelled before its start, not started" : " no longer exists, not started");
      return;
    }
    std::vector<std::string> progress;
    bool cancelSeen = false;
    int status = 0;
    {
      // Nobody reads the export's standard output; a pipe there would fill and stop it.
      CTrackedChild child(program, args, true);
      // The update asks for CurrentStatus='STARTED', so a row that something else has moved on in
      // the meantime is left alone.
      if (!child.started()) {
        // The daemon stops: the request waits for its next start.
        Write("UPDATE IPDR_CONTROL SET CurrentStatus='NEW', StatusMessage=? WHERE ID=? AND CurrentStatus='STARTED'",
              {"veltor_ipdrd stopped before the query started; it runs when the daemon starts again"}, nullptr,
              "SQL Error putting back a request not started ");
        VELTLOG(INFO) << kTagThread << "Request ID " << RequestID << " not started: the daemon stops";
        return;
      }
      for (std::string l; child->ErrStream().ReadLine(l);) {
        // The export logs on the same stream: its log lines go to our log, and only its own lines, progress
        // and errors, become the row's status.
        if (VeltLogger::IsLogLine(l)) {
          VELTLOG(DEBUG) << kTagThread << "Export of ID " << RequestID << " logged: " << l;
          continue;
        }
        // Kept because the last line explains a failure further down.
        progress.push_back(l);
        if (l.find("Quitting due to user request") != std::string::npos) {
          UpdateStatus("CANCELLED", l, false);
          cancelSeen = true;
        } else if (l.find("100% completed") != std::string::npos) {
          // Provisional: the exit code is not known yet, and a nonzero one replaces this with
          // ERROR.
          UpdateStatus("COMPLETED", l, false);
        } else {
          UpdateStatus("INPROGRESS", l, false);
        }
      }
      // Comes after the stream has been read. Waiting first could hang on a child blocked by a
      // full pipe, and would also take it out of the stop's reach while it still works.
      status = child.Wait();
      if (status < 0) throw std::runtime_error(std::string("waitpid failed: ") + strerror(errno));
    }
    const int code = ExitCode(status);
    if (code != 0) {
      // Exit code 3 after a last line "disk full" gives "Error 3. disk full". The write is forced,
      // since a progress line may have gone out a moment ago.
      std::string message = "Error " + std::to_string(code);
      if (!progress.empty()) message += ". " + progress.back();
      VELTLOG(ERROR) << kTagThread << " " << message;
      UpdateStatus("ERROR", message, true);
      return;
    }
    if (MiscUtils::ValidFile(tempOutputFile)) {
      // Measured before the rename, after which this path no longer exists.
      const int64_t size = MiscUtils::FileSize(tempOutputFile);
      // The name depends on the content alone, so two requests with identical results share one
      // file name, and the later rename replaces the earlier file.
      const std::string name = SHA1HexOfFile(tempOutputFile) + ".txt";
      const std::string resultFile = OutputDirectory + "/" + name;
      if (rename(tempOutputFile.c_str(), resultFile.c_str()) != 0)
        VELTLOG(ERROR) << kTagThread << "Unable to rename " << tempOutputFile << " to " << resultFile << ": "
                       << strerror(errno);
      UpdateOutputFile(name, size);
      VELTLOG(INFO) << kTagThread << "Results in output file " << resultFile << " file size " << size;
      // A cancelled export that exits with 0 still delivers what it wrote, under the status
      // CANCELLED. The flag is needed because the unforced write in the loop may have been
      // dropped.
      const std::string finalStatus = cancelSeen ? "CANCELLED" : "COMPLETED";
      UpdateStatus(finalStatus, "Completed " + name, true);
      // The upload puts its own FTP statuses in the row, so a success restores the final one.
      // After a failed copy the row keeps FTPERR, and if scp was not started it keeps "Completed".
      if (UploadResult(resultFile)) UpdateStatus(finalStatus, "Sent FTP " + name, true);
    }
    // Counted from the start of the call, so the upload's time is included.
    UpdateElapsed(static_cast<int32_t>(timer.Elapsed().tv_sec));
  } catch (const std::exception& e) {
    const std::string why = ErrorWords(ControlDB, e);
    VELTLOG(ERROR) << kTagThread << "ERROR in DB or Popen/Fork Control " << why;
    UpdateStatus("ERROR", "Error running query " + why, true);
  }
}

// True only if scp ran, wrote nothing on standard error and exited with 0. Missing settings or a
// failure to read them leave the row's status as the caller set it.
bool CIPDRExec::UploadResult(const std::string& resultFile) {
  const std::string base = proc::Basename(resultFile);
  std::vector<std::string> args;
  bool complete = false;
  try {
    sqlite3x::sqlite3_connection con(ControlDB);
    sqlite3x::sqlite3_command cmd(
        con, " SELECT FTPServer,FTPPort,FTPUsername,FTPDirectory,FTPPrivateKey FROM IPDR_SETTINGS LIMIT 1; ");
    sqlite3x::sqlite3_cursor c = cmd.executecursor();
    if (!c.step()) {
      VELTLOG(DEBUG) << kTagThread << "FTP parameters not found results kept in temp run directory";
      return false;
    }
    const std::string server = Column(c, 0), port = Column(c, 1), user = Column(c, 2), dir = Column(c, 3),
                      key = Column(c, 4);
    // The directory may be empty: the target then ends in ":", which scp takes as the remote
    // user's home directory.
    if (!server.empty() && !user.empty() && !key.empty() && !port.empty()) {
      const std::string target = user + "@" + server + ":" + dir;
      VELTLOG(INFO) << kTagThread << "FTP parameters found starting  [" << resultFile << " " << target << "]";
      // BatchMode: a daemon has nobody to answer a password or passphrase prompt.
      args = {"-q", "-P", port, "-i", key, "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes"};
      // Strict checking refuses hosts whose key is not on record. Without this setting ssh looks
      // in its default known-hosts files.
      const std::string knownHosts = config::GetString(ConfigFile, "//IPDR/KnownHostsFile", "");
      if (!knownHosts.empty()) args.insert(args.end(), {"-o", "UserKnownHostsFile=" + knownHosts});
      // The "--" ends the options, so a path that begins with a dash is not read as one.
      args.insert(args.end(), {"--", resultFile, target});
      complete = true;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagThread << "ERROR in DB reading FTP material " << ErrorWords(ControlDB, e);
    return false;
  }
  if (!complete) {
    VELTLOG(INFO) << "[Thr-IPDRD] FTP Settings not found. Wont try to upload ";
    return false;
  }
  CTrackedChild child(kScp, args);
  if (!child.started()) {
    VELTLOG(INFO) << kTagThread << "FTP of " << resultFile << " not started: the daemon stops";
    return false;
  }
  // Written only after the start succeeded, so a stopping daemon does not leave the row at
  // FTPINPROGRESS.
  UpdateStatus("FTPINPROGRESS", "Started FTP of results file", true);
  bool sent = true;
  for (std::string l; child->ErrStream().ReadLine(l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();  // scp ends its lines for a terminal
    if (l.empty()) continue;
    VELTLOG(ERROR) << "[Thr-IPDRD] FTP Error " << l;
    UpdateStatus("FTPERR", l + " file: " + base, true);
    // A single non-empty line marks the copy as failed, even if scp exits with 0 afterwards.
    sent = false;
  }
  for (std::string l; child->OutStream().ReadLine(l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty()) continue;
    UpdateStatus("FTPOK", l, false);
  }
  VELTLOG(INFO) << kTagThread << "FTP command streams stderr=" << child->ErrStream().Tail()
                << "stdout=" << child->OutStream().Tail();
  const int status = child.Wait();
  // A copy that failed without a word on its standard error is no success either.
  if (sent && (status < 0 || ExitCode(status) != 0)) {
    const std::string message = "scp ended with status " + std::to_string(status < 0 ? -1 : ExitCode(status));
    VELTLOG(ERROR) << "[Thr-IPDRD] FTP Error " << message;
    UpdateStatus("FTPERR", message + " file: " + base, true);
    sent = false;
  }
  return sent;
}

}  // namespace veltor::ipdr
