#pragma once
// One IPDR request's executor: its configuration, read afresh from the hub configuration for every request,
// and its run on a thread of its own (the export program, its progress lines as status writes, the result
// named after its content, the upload).

#include <sys/time.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace veltor::ipdr {

// Tags of the request-related log lines, written directly before the text.
inline constexpr const char* kTagExec = "[CIPDREXEC]";
inline constexpr const char* kTagThread = "[Thr-IPDRD]";

// An error's text for a log line or a request's status message: one of the database layer in words that
// name the database (DBUtils::DatabaseErrorText), never its statement; any other as it is.
std::string ErrorWords(const std::string& database, const std::exception& e);

// The daemon's stop: from here on no executor starts a program (a request not yet started goes back to "NEW",
// for the next start), and `sig` goes to every export and upload still running. Any thread.
void EndRunningPrograms(int sig);

// The query columns of one IPDR_CONTROL row (NULL read as empty).
struct IPDRRequest {
  int32_t id = 0;
  std::string ip, port, protocol, tags, net24, ipFile, aaaUser, aaaWithoutFlow, aaaWithoutFlowByUser;
  int64_t windowStart = 0, windowEnd = 0;
};

class CIPDRExec {
 public:
  // Throws std::invalid_argument for a missing output directory or control database, and the
  // configuration reader's errors for missing required keys.
  CIPDRExec(const std::string& configFile, int32_t requestId);

  void LoadConfig(const std::string& configFile);
  // The thread body: one request from start to end; lets no error out.
  void operator()();

  void UpdateStatus(const std::string& status, const std::string& message, bool forced);
  void UpdateOutputFile(const std::string& name, int64_t size);
  void UpdateElapsed(int32_t seconds);
  // True when the settings were complete and the copy program ended with status 0 without an error line.
  // An error starting the copy program passes through.
  bool UploadResult(const std::string& resultFile);

  // The program and its arguments for a request: the export's, or the AAA-only program's when one of its two
  // columns is set (`program` must hold the export's path on entry).
  void BuildCommand(const IPDRRequest& r, const std::string& tempOutputFile, std::string& program,
                    std::vector<std::string>& args) const;

  std::string ConfigFile;
  int32_t RequestID = 0;
  std::string ControlDB;
  std::string OutputDirectory;
  std::string BinDirectory;
  std::string RunDirectory;
  int32_t StatusIntervalSecs = 5;
  std::string ReportFormat;
  std::string CustomerInfoDB;
  std::string SubscriberOption;
  int32_t MaxRecords = 0;
  int32_t QueryThreadCount = 1;
  bool MACInDeviceID = false;
  std::string BackupSlicesDBRoot;
  struct timeval LastStatusWrite = {0, 0};

 private:
  void Run();
  // Moves the row from "DISPATCH" to "STARTED" unless it was cancelled meanwhile; false when no row moved.
  bool MarkStarted();
  // One statement on a connection of its own: the texts, then the number when given, then RequestID bound in
  // that order. A failure is logged with `errorText` and not retried.
  void Write(const std::string& sql, const std::vector<std::string>& texts, const int64_t* number,
             const char* errorText);
};

}  // namespace veltor::ipdr
