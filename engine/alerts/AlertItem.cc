/*
 * Turns the three alert records into one kind of item and renders that item as a text line, a
 * protobuf message or readable endpoints. The factories copy the texts they keep, so the item does
 * not depend on the record afterwards. PMS_ALERT_UPDATE gives endpoints, from which the flow key
 * is computed; PMS_ALERT_UPDATE_BL gives the key, from which the endpoints are taken;
 * PMS_ALERT_UPDATE_TCA gives neither, so those fields keep their defaults.
 */
#include "engine/alerts/AlertItem.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/Utf8Text.h"
#include "engine/metering/FlusherEnvelope.h"
#include "idl/flusher.pb.h"
#include "sdk/VeltorAPI.h"

namespace {

// A fixed-size text field of a record, up to its first NUL.
template <size_t N>
std::string Field(const char (&text)[N]) {
  // strnlen stops at N, so a field filled to its last byte with no NUL is still read within its
  // bounds.
  return std::string(text, strnlen(text, N));
}

bool IsHexDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// "0A.00.00.01" to the host-order address.
bool ParseIP4Key(const std::string& text, uint32_t& out) {
  if (text.size() != 11 || text[2] != '.' || text[5] != '.' || text[8] != '.') return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char* p = text.c_str() + 3 * i;
    if (!IsHexDigits(p, 2)) return false;
    // Each pair moves the earlier ones up a byte: 0A, 00, 00, 01 makes out 10, 2560, 655360 and
    // then 167772161.
    out = (out << 8) | static_cast<uint32_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16));
  }
  return true;
}

// "p-0050" to the host-order port; an empty text is port 0.
bool ParsePortKey(const std::string& text, uint16_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  // Exactly four hex digits are accepted, so the value is at most FFFF and the cast loses nothing;
  // "p-0050" gives 80.
  if (text.size() != 6 || text.compare(0, 2, "p-") != 0 || !IsHexDigits(text.c_str() + 2, 4)) return false;
  out = static_cast<uint16_t>(strtoul(text.c_str() + 2, nullptr, 16));
  return true;
}

std::string Readable(const CSessKeyParser& parser, const std::string& part, bool address) {
  char buf[128];
  if (address) {
    // An item without a flow key has no addresses to render and answers with an empty text.
    if (parser.key[0] == 0) return {};
    return parser.IPReadable(part.c_str(), buf, sizeof buf);
  }
  return parser.PortReadable(part.c_str(), buf, sizeof buf);
}

}  // namespace

std::string IdsAlertFlowKey(uint32_t protocol, const std::string& srcIP, const std::string& srcPort,
                            const std::string& dstIP, const std::string& dstPort) {
  uint32_t a = 0, b = 0;
  uint16_t pa = 0, pb = 0;
  // The session-key form needs a protocol that fits one byte and endpoint texts that all parse; a
  // single failure falls through to the source-first form below.
  if (protocol <= 0xFF && ParseIP4Key(srcIP, a) && ParseIP4Key(dstIP, b) && ParsePortKey(srcPort, pa) &&
      ParsePortKey(dstPort, pb)) {
    char key[48];
    return VeltorAPI::MakeSessionKey(key, static_cast<uint8_t>(protocol), a, pa, b, pb);
  }
  // Protocol 17 from S port p-0035 to D port p-0050 gives "11A:S:p-0035_D:p-0050". An empty source
  // port writes p-0000 on both sides. snprintf bounds the text to this buffer before the final cut
  // to 127 characters.
  char key[256];
  if (!srcPort.empty())
    snprintf(key, sizeof key, "%02X%s:%s:%s_%s:%s", protocol, "A", srcIP.c_str(), srcPort.c_str(), dstIP.c_str(),
             dstPort.c_str());
  else
    snprintf(key, sizeof key, "%02X%s:%s:p-0000_%s:p-0000", protocol, "A", srcIP.c_str(), dstIP.c_str());
  return std::string(key).substr(0, 127);
}

std::unique_ptr<CXAlertItem> CXAlertItem::FromAlertUpdate(const PMS_ALERT_UPDATE* rec) {
  auto item = std::make_unique<CXAlertItem>();
  item->seconds = static_cast<uint32_t>(rec->alert_time.tv_sec);
  item->micros = static_cast<uint32_t>(rec->alert_time.tv_usec);
  item->sourceIP = Field(rec->src_addr);
  item->sourcePort = Field(rec->src_port);
  item->destIP = Field(rec->dst_addr);
  item->destPort = Field(rec->dst_port);
  item->protocol = rec->ip_proto;
  // Computed from the endpoint texts set just above, so it has to come after them.
  item->flowKey.Assign(
      IdsAlertFlowKey(rec->ip_proto, item->sourceIP, item->sourcePort, item->destIP, item->destPort).c_str());
  item->sigid = Field(rec->sig_id);
  item->message = Field(rec->details);
  item->classification = Field(rec->classification);
  item->generator = rec->sig_gen;
  item->sigRevision = rec->sig_rev;
  item->priority = rec->priority;
  item->eventId = rec->event_id;
  item->extraMessage = Field(rec->sig_label);
  item->status = Field(rec->status);
  item->ackFlag = static_cast<int32_t>(rec->acknowledged);
  item->mitreTactic = Field(rec->mitre_tactic);
  item->mitreTechnique = Field(rec->mitre_technique);
  item->mitreSubTechnique = Field(rec->mitre_subtechnique);
  return item;
}

std::unique_ptr<CXAlertItem> CXAlertItem::FromAlertUpdateBL(const PMS_ALERT_UPDATE_BL* rec) {
  auto item = std::make_unique<CXAlertItem>();
  item->seconds = static_cast<uint32_t>(rec->head.tv.tv_sec);
  item->micros = static_cast<uint32_t>(rec->head.tv.tv_usec);
  const std::string key = Field(rec->key).substr(0, 127);
  item->flowKey.Assign(key.c_str());
  // k refers to the item's own parser, so the key must be assigned before the endpoints are read
  // from its parts.
  const CSessKeyParser& k = item->flowKey;
  item->sourceIP = k.ipa;
  item->sourcePort = k.porta;
  item->destIP = k.ipz;
  item->destPort = k.portz;
  item->sigid = Field(rec->signature).substr(0, 127);
  item->message = rec->message;
  item->priority = rec->priority;
  return item;
}

std::unique_ptr<CXAlertItem> CXAlertItem::FromAlertUpdateTCA(const PMS_ALERT_UPDATE_TCA* rec) {
  auto item = std::make_unique<CXAlertItem>();
  item->seconds = static_cast<uint32_t>(rec->head.tv.tv_sec);
  item->micros = static_cast<uint32_t>(rec->head.tv.tv_usec);
  item->sigid = std::to_string(rec->alert_id);
  item->message = rec->message;
  // Takes at most 15 characters, or fewer if a NUL comes first.
  item->classification = std::string(rec->classification, strnlen(rec->classification, 15));
  item->priority = rec->priority;
  return item;
}

std::string CXAlertItem::ToText() const {
  std::string s;
  s.reserve(96 + message.size());
  s += std::to_string(seconds);
  s += ',';
  // The signed cast affects only values above 2147483647: 4294967295 is written as -1.
  s += std::to_string(static_cast<int32_t>(micros));
  for (const std::string* f : {&sourceIP, &sourcePort, &destIP, &destPort, &sigid, &classification}) {
    s += ',';
    s += *f;
  }
  s += ',';
  s += std::to_string(priority);
  s += ',';
  // The message goes last so that commas inside it cannot shift the fields before it.
  s += message;
  return s;
}

// Only whole seconds go into the message; micros are left out. The texts pass through
// AssignUtf8Text because protobuf string fields must hold UTF-8, while the numeric fallback text
// is plain ASCII and is set directly.
void CXAlertItem::SendAlertFlush(void* socket, FLUSHER::Message& msg) const {
  auto* a = veltor::metering::StartEnvelope(msg, FLUSHER::Message::ALERT_FLUSH).mutable_alert_flush();
  a->set_timestamp(seconds);
  veltor::text::AssignUtf8Text(*a->mutable_source_ip(), sourceIP);
  veltor::text::AssignUtf8Text(*a->mutable_source_port(), sourcePort);
  veltor::text::AssignUtf8Text(*a->mutable_dest_ip(), destIP);
  veltor::text::AssignUtf8Text(*a->mutable_dest_port(), destPort);
  veltor::text::AssignUtf8Text(*a->mutable_sig_id(), sigid);
  // An alert without a message still tells the hub its numbers, for example "snort params :
  // ,protocol=6,sigrevision=3,generator=1,eventid=42".
  if (message.empty())
    a->set_dispatch_message_1("snort params : ,protocol=" + std::to_string(protocol) +
                              ",sigrevision=" + std::to_string(sigRevision) + ",generator=" +
                              std::to_string(generator) + ",eventid=" + std::to_string(eventId));
  else
    veltor::text::AssignUtf8Text(*a->mutable_dispatch_message_1(), message);
  veltor::text::AssignUtf8Text(*a->mutable_classification(), classification);
  a->set_priority(priority);
  veltor::text::AssignUtf8Text(*a->mutable_dispatch_message_2(), extraMessage);
  veltor::text::AssignUtf8Text(*a->mutable_alert_status(), status);
  a->set_acknowledge_flag(ackFlag);
  veltor::text::AssignUtf8Text(*a->mutable_tactic_id(), mitreTactic);
  veltor::text::AssignUtf8Text(*a->mutable_technique_id(), mitreTechnique);
  veltor::text::AssignUtf8Text(*a->mutable_subtechnique_id(), mitreSubTechnique);
  veltor::metering::SendEnvelope(socket, msg);
}

// The members keep the key-form texts, which ToText and the hub message use; these four accessors
// convert on each call and store nothing.
std::string CXAlertItem::SourceIP() const { return Readable(flowKey, sourceIP, true); }
std::string CXAlertItem::SourcePort() const { return Readable(flowKey, sourcePort, false); }
std::string CXAlertItem::DestinationIP() const { return Readable(flowKey, destIP, true); }
std::string CXAlertItem::DestinationPort() const { return Readable(flowKey, destPort, false); }
