#pragma once
// One alert while an alert group holds it, from its arrival until the group's next global flush: built from
// one of the three alert records, shown to the group's alert monitors, copied to syslog and real-time
// subscribers as its one-line text, and sent to the hub as one ALERT_FLUSH message. The item owns its texts;
// it is used on the thread of its group's operation only.

#include <cstdint>
#include <memory>
#include <string>

#include "common/FlowKeys.h"
#include "engine/messaging/PMSRecords.h"

namespace FLUSHER {
class Message;
}

class CXAlertItem {
 public:
  // A new item from its record; the record stays the caller's.
  static std::unique_ptr<CXAlertItem> FromAlertUpdate(const PMS_ALERT_UPDATE* rec);
  static std::unique_ptr<CXAlertItem> FromAlertUpdateBL(const PMS_ALERT_UPDATE_BL* rec);
  static std::unique_ptr<CXAlertItem> FromAlertUpdateTCA(const PMS_ALERT_UPDATE_TCA* rec);

  // "sec,usec,srcip,srcport,dstip,dstport,sigid,classification,priority,message".
  std::string ToText() const;
  // Fills `msg` with the item's ALERT_FLUSH envelope and sends it; throws what FLUSHER::Send throws.
  void SendAlertFlush(void* socket, FLUSHER::Message& msg) const;
  // Whether the item names a flow (the null flow key counts as one).
  bool HasFlow() const { return flowKey.key[0] != 0; }

  // What alert monitor scripts read; readable forms render through the item's flow-key parser.
  std::string SourceIP() const;
  std::string SourcePort() const;
  std::string DestinationIP() const;
  std::string DestinationPort() const;
  const CSessKeyParser& Flow() const { return flowKey; }

  uint32_t seconds = 0;
  uint32_t micros = 0;
  CSessKeyParser flowKey;
  std::string sourceIP;
  std::string sourcePort;
  std::string destIP;
  std::string destPort;
  std::string sigid;
  std::string message;
  std::string classification;
  uint32_t protocol = 0;
  uint32_t generator = 0;
  uint32_t sigRevision = 0;
  int32_t priority = 0;
  uint32_t eventId = 0;
  std::string extraMessage;
  std::string status;
  int32_t ackFlag = 0;
  std::string mitreTactic;
  std::string mitreTechnique;
  std::string mitreSubTechnique;
};

// The flow key of an IDS alert between the two endpoints (key-form texts; an empty port text is port 0), by
// the plug-ins' session-key rule, so that it names the flow the session groups hold. Endpoints that are no
// IPv4 key texts give the source-first form. Cut to the flow-key parser's 127 characters.
std::string IdsAlertFlowKey(uint32_t protocol, const std::string& srcIP, const std::string& srcPort,
                            const std::string& dstIP, const std::string& dstPort);
