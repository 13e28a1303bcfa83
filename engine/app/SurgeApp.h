#pragma once
// The probe engine's application object. main creates exactly one, after the command line has been checked;
// InitInstance then runs the engine's whole life on the main thread: configuration and log, PID lock,
// privileged set-up, hand-over of files to the run-as user and privilege drop, then the processing engine
// until its threads end. Construction only stores values.

#include <functional>
#include <memory>
#include <string>

#include "common/PidFile.h"
#include "common/Platform.h"
#include "engine/engines/ConfigDBPrimer.h"
#include "engine/engines/TPE.h"

// What the start-up takes from other parts of the engine; the defaults are the real ones.
struct CSurgeAppServices {
  // A primer of the configuration database for the configuration file.
  std::function<std::unique_ptr<IConfigDBPrimer>(const std::string& configFile)> makePrimer;
  // The processing engine for (run mode, configuration file, input, output, extra arguments, key pass):
  // null after logging why, or throws, as CTPEFactory::Create.
  std::function<std::unique_ptr<CTPE>(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&)>
      createEngine;

  static CSurgeAppServices Defaults();
};

class CSurgeApp {
 public:
  CSurgeApp(const std::string& configFile, const std::string& runMode, const std::string& inFile,
            const std::string& outFile, const std::string& extraArgs, const std::string& keyPass,
            const std::string& cmdline, CSurgeAppServices services = CSurgeAppServices::Defaults());
  virtual ~CSurgeApp();
  CSurgeApp(const CSurgeApp&) = delete;
  CSurgeApp& operator=(const CSurgeApp&) = delete;

  // True when the engine started and ran to its end; false when the start failed (the reason is logged).
  // Configuration errors and other standard exceptions reach the caller.
  bool InitInstance();
  // Once after InitInstance, on either outcome: closes the log.
  void ExitInstance();

  // Steps of InitInstance, each on the main thread.
  // Reads the context configuration into the fields and opens syslog. Throws the reader's errors.
  void LoadConfig();
  // Banner, PID lock, an earlier run's files (slab and back-end statistics, capture faults), privileged
  // priming, the processing engine, core-file limit.
  // `engine` is reset on entry and holds the engine only on true. The primer it makes is kept for
  // PostSetupEngine.
  bool SetupEngine(std::unique_ptr<CTPE>& engine);
  // Refuses the start while another engine holds the context; otherwise records this process.
  bool LockPidFile();
  // Removes the unbroken runs tokenpipe_00.. (up to 15) and meterpipe_00.. (up to 07) from `runDir`.
  bool DeleteOldFilterStats(const std::string& runDir);
  // Raises the soft core-file limit to unlimited; true when it reads back so.
  bool SetCoreFileRlimit();
  // As root, before the privilege drop: gives what the engine writes afterwards to the run-as user.
  bool TransferOwner();
  // Unprivileged priming (on SetupEngine's primer, a new one when there is none), identity lines, then runs
  // `engine` until its threads have ended.
  bool PostSetupEngine(CTPE& engine);

  // Settings of the configuration file, for the start-up and its tests.
  const std::string& User() const { return m_strUser; }
  const std::string& LogFile() const { return m_strLogFile; }
  const std::string& RunDir() const { return m_strRunDir; }
  const std::string& RunStateDir() const { return m_strRunStateDir; }
  const std::string& PidFile() const { return m_strPidFile; }
  const std::string& ProbeID() const { return m_strProbeID; }
  const std::string& ProbeDesc() const { return m_strProbeDesc; }

 private:
  void StartLog();
  void RemoveStalePipeFiles();

  std::string m_strUser;
  std::string m_strLogDir;
  std::string m_strRunStateDir;
  std::string m_strLogFile;
  std::string m_strTempFolder;
  std::string m_strLogLevel;
  std::string m_strConfigDB;
  std::string m_strPidFile;
  std::string m_strDataDirectory;
  std::string m_strRingBaseDir;
  int m_nLogRotateSize = 0;
  int m_nLogRotateCount = 0;
  std::string m_strRunDir;
  std::string m_strConfigFile;
  std::string m_strInFile;
  std::string m_strOutFile;
  std::string m_strExtraArgs;
  std::string m_strRunMode;
  std::string m_strKeyPass;
  std::string m_strCmdline;
  std::string m_strProbeID;
  std::string m_strProbeDesc;
  int m_nPid = 0;

  CSurgeAppServices m_services;
  std::unique_ptr<IConfigDBPrimer> m_primer;  // made by SetupEngine, used again by PostSetupEngine
  bool m_bStarted = false;  // InitInstance returned true
  veltor::utils::proc::CPidFile m_pidFile;  // locked for the life of the process
};
