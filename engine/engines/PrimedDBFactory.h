#pragma once
// The engine's copy of its context configuration: fetched from the domain's configuration node as a gzip tar
// archive, unpacked into "<DBRoot>/config", primed by a plug-in context that registers the plug-ins' groups
// and protocols, adjusted by an optional preset ("configpreset" beside the configuration file) and sent back
// to the node. One factory serves both halves of a start: the unprivileged half downloads only when the
// privileged half did not get the configuration to disk (downloaded, unpacked and handed to the run-as user). Requests go to the node agent (//Domain/LocalReq of the domain file) over a REQ socket that
// waits at most kReplyTimeoutSecs for each reply. Log tag "[PrimedDBFactory]". Start-up thread only.
//
// A download that fails leaves the configuration on disk as it was (minus its "lua" directory when the
// archive came back but could not be unpacked) and says that the engine runs on it; an upload the node
// refuses is reported. Neither stops the start.

#include <string>

#include "engine/engines/ConfigDBPrimer.h"

class CPrimedDBFactory : public IConfigDBPrimer {
 public:
  static constexpr int kReplyTimeoutSecs = 60;
  static constexpr int kLingerMs = 10000;

  // Reads the hub, partner hub and configuration node names; the process globals give the probe id, the
  // context name and the profile. Never throws (the names have defaults).
  explicit CPrimedDBFactory(std::string configFile, int replyTimeoutSecs = kReplyTimeoutSecs);

  bool PrimePrivileged() override;
  bool PrimeUnprivileged() override;

  // Fetches the running configuration of `contextName` and unpacks it into `targetDir`. False, logged,
  // when the agent cannot be reached, no reply comes in time, the reply is not the configuration or the
  // archive is refused. A hand-over to the run-as user that fails is logged and leaves the result true,
  // but the next priming of this factory downloads again.
  bool DownloadConfig(const std::string& contextName, const std::string& targetDir);
  // Sends the primed database file; false, logged, when it cannot be read or sent or the node does not
  // answer with its configuration reply.
  bool UploadPrimedDB(const std::string& contextName, const std::string& dbFile);
  // "service_provider" or "enterprise_netflow" (exactly) rewrite which counter groups are active and their
  // tracking limits in the configuration database; any other text changes nothing.
  void ApplyPreset(const std::string& presetName);

  const std::string& Hub() const { return m_strHub; }
  const std::string& HAPairHub() const { return m_strHAPairHub; }
  const std::string& ConfigNode() const { return m_strConfigNode; }

 private:
  void ReadDomainSettings();
  bool ReachDomain();
  std::string DomainFile() const;
  std::string DBRoot() const;
  void MakeDirectories(const std::string& root) const;

  std::string m_strConfigFile;
  std::string m_strHub;
  std::string m_strHAPairHub;
  std::string m_strConfigNode;
  int m_replyTimeoutSecs;
  std::string m_strConfigOnDisk;  // where this factory's last download reached disk, owned by the run-as user
};
