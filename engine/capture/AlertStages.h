#pragma once
// The alert pipe's later stages: the update stage turns raw alerts into an alert record and its side records
// and polls the alert input filters; the flow-marker stage tags the flows of alerts that match the configured
// markers; the output stage hands the records to the back ends' analysis queues.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/AlertInput.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::alertpipe {

// An alert input filter (a script of the kind inputfilter/alert): polled on every token, it may hand an
// alert record of its own. The default has none.
class IAlertInputFilter {
 public:
  virtual ~IAlertInputFilter() = default;
  // A new record for the caller, or null.
  virtual PMS_ALERT_UPDATE* StepAlert() { return nullptr; }
};

// Makes the alert input filters of a configuration file; the default makes none.
using AlertFilterLoader = std::vector<std::unique_ptr<IAlertInputFilter>> (*)(const std::string& configFile);

// The flow key of an alert record's tags: the plug-ins' session key of its endpoints.
std::string AlertRecordFlowKey(const PMS_ALERT_UPDATE& rec);

class CFilterGAU : public newpipe::filter {
 public:
  // Passes of the filters per token; what is left waits for the next token.
  static constexpr int kMaxFilterPasses = 64;

  explicit CFilterGAU(const std::string& configFile, AlertFilterLoader loader = nullptr);
  ~CFilterGAU() override;
  const char* name() const override { return "AlertUpdate"; }
  void* operator()(void* item) override;

  // The alert record of a checked raw record.
  static PMS_ALERT_UPDATE* BuildAlert(const SnortAlertRecord& raw);
  // Appends the side records of an alert record, in their order.
  static void AppendSideRecords(const PMS_ALERT_UPDATE& rec, std::vector<PMS_BASE*>& out);

 private:
  std::string m_configFile;
  AlertFilterLoader m_loader;
  bool m_loaded = false;
  std::vector<std::unique_ptr<IAlertInputFilter>> m_filters;
};

struct CAlertFlowMarker {
  bool negate = false;
  IID target{};
  std::string keyList;
  std::vector<std::string> keys;  // the list's items
  bool automatic = false;
  std::string tag;

  // Throws std::invalid_argument for a malformed rule or target GUID.
  void ParseRule(const std::string& rule);
};

class CFilterAFM : public newpipe::filter {
 public:
  // Loads the active markers; an SQL error is logged and rethrown.
  explicit CFilterAFM(const std::string& configDb);
  const char* name() const override { return "AlertFlowMarks"; }
  void* operator()(void* item) override;
  const std::vector<CAlertFlowMarker>& Markers() const { return m_markers; }

 private:
  std::vector<CAlertFlowMarker> m_markers;
};

class CFilterMsgOutput : public newpipe::filter {
 public:
  // `sendShutdown`: the end of input sends "End of pipeline" to every queue (the pipe is the back ends' only
  // producer that ends).
  CFilterMsgOutput(int count, CPMSQueue* queues, bool sendShutdown);
  ~CFilterMsgOutput() override;
  const char* name() const override { return "AlertOutput"; }
  void* operator()(void* item) override;

  int64_t Records() const { return m_records; }
  int64_t Drops(int q) const { return m_drops[q]; }

 private:
  int64_t m_records = 0;
  uint64_t m_mask;
  int m_count;
  CPMSQueue* m_queues;
  bool m_sendShutdown;
  std::vector<int64_t> m_drops;
};

}  // namespace veltor::alertpipe
