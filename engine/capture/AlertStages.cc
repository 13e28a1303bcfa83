/*
 * Turns the raw alerts that a token carries into message records, adds tag records for the flows
 * of matching alerts, and deals everything out to the queues by key hash. The stages hand data on
 * through the token: CFilterGAU empties its inputs and fills its outputs, CFilterAFM appends to
 * the outputs, and CFilterMsgOutput passes them on and clears them. Their order matters, because
 * the markers look for alert records that the update stage has put there. The counters and lists
 * in the stages have no locks and rely on each stage being serial.
 */
#include "engine/capture/AlertStages.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/alerts/AlertItem.h"
#include "engine/messaging/PMSBuilders.h"

namespace veltor::alertpipe {

namespace {

// The update stage files its side records under these GUIDs, and the marker stage compares rule
// targets with three of them: kSignatures, kClasses and kPriorities. A rule with another target
// loads but never tags a flow.
const IID kIdsGroup = MiscUtils::ParseGUIDString("{9AFD8C08-07EB-47E0-BF05-28B4A7AE8DC9}");
const IID kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const IID kApps = MiscUtils::ParseGUIDString("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
const IID kSignatures = MiscUtils::ParseGUIDString("{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}");
const IID kClasses = MiscUtils::ParseGUIDString("{20BC4345-37F0-44D0-ABFF-3BED97363CB1}");
const IID kPriorities = MiscUtils::ParseGUIDString("{9EFAFDD0-6CBB-4C04-8B13-2C8E0A9D3F85}");
const IID kMitreTactic = MiscUtils::ParseGUIDString("{70703134-26E7-4A41-7A29-46DFC85C3778}");
const IID kMitreTechnique = MiscUtils::ParseGUIDString("{DC0296AA-61F2-413D-C8F3-97538F9C5418}");
const IID kMitreSubTechnique = MiscUtils::ParseGUIDString("{A2B72E5D-9E80-4796-23A9-618ABCEE1D57}");
const IID kSessionGroup = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
constexpr int32_t kTagsSet = 2;

timeval TimeOf(const PMS_ALERT_UPDATE& rec) {
  return timeval{rec.head.tv.tv_sec, rec.head.tv.tv_usec};
}

// strnlen stops at the field's size, so a field filled to its last byte without a terminator is
// still read within bounds.
std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Priority 1 gives "sn-1". The priority side record and the marker stage both take the key from
// here, so rules can name the same text. The longest result, for the lowest int32_t, is 14
// characters and fits the buffer.
std::string PriorityKey(const PMS_ALERT_UPDATE& rec) {
  char key[16];
  snprintf(key, sizeof key, "sn-%d", rec.priority);
  return key;
}

}  // namespace

// The update stage's "IDS" tag and the markers' tags both use this key, which puts them on the
// same flow.
std::string AlertRecordFlowKey(const PMS_ALERT_UPDATE& rec) {
  return IdsAlertFlowKey(rec.ip_proto, Text(rec.src_addr, sizeof rec.src_addr),
                         Text(rec.src_port, sizeof rec.src_port), Text(rec.dst_addr, sizeof rec.dst_addr),
                         Text(rec.dst_port, sizeof rec.dst_port));
}

// ---- Update stage -------------------------------------------------------------------------------------

CFilterGAU::CFilterGAU(const std::string& configFile, AlertFilterLoader loader)
    : newpipe::filter(serial_in_order), m_configFile(configFile), m_loader(loader) {}

CFilterGAU::~CFilterGAU() = default;

// Fills the record from the raw alert alone. The caller owns the result, and null means that no
// record could be made. The MITRE fields are not written here.
PMS_ALERT_UPDATE* CFilterGAU::BuildAlert(const SnortAlertRecord& raw) {
  PMS_ALERT_UPDATE* rec = NewPMS_ALERT_UPDATE();
  if (rec == nullptr) return nullptr;
  CopyIID(rec->head.guid, kIdsGroup);
  CopyIID(rec->group, kIdsGroup);
  rec->head.tv = CVeltTime(static_cast<uint32_t>(raw.refSec), static_cast<int32_t>(raw.refUsec));
  rec->alert_time = rec->head.tv;
  // The message may lack a terminator, so its length is bounded first; at most 254 bytes of it go
  // into the label.
  const size_t len = strnlen(raw.message, sizeof raw.message);
  memcpy(rec->sig_label, raw.message, len < 254 ? len : 254);
  rec->sig_gen = raw.sigGenerator;
  rec->sig_rev = raw.sigRev;
  rec->priority = static_cast<int32_t>(raw.priority);
  rec->event_id = raw.eventId;
  snprintf(rec->sig_id, sizeof rec->sig_id, "sid-%u", raw.sigId);
  snprintf(rec->classification, sizeof rec->classification, "cid-%u", raw.classification);
  // The input stage has checked that the header and the ports lie inside the packet bytes.
  const uint8_t* ip = raw.pkt + raw.nethdr;
  // Bytes 12 to 15 of an IPv4 header are the source address and 16 to 19 the destination. Each
  // byte becomes two hex digits, so 10 is written as 0A.
  snprintf(rec->src_addr, sizeof rec->src_addr, "%02X.%02X.%02X.%02X", ip[12], ip[13], ip[14], ip[15]);
  snprintf(rec->dst_addr, sizeof rec->dst_addr, "%02X.%02X.%02X.%02X", ip[16], ip[17], ip[18], ip[19]);
  rec->ip_proto = ip[9];
  // Protocols 6 (TCP) and 17 (UDP) begin with the two port numbers. For others these bytes mean
  // something else, so the port fields are not written.
  if (ip[9] == 6 || ip[9] == 17) {
    // The low four bits of the first byte give the header length in 32-bit words: 5 means the
    // ports start at byte 20. Port 443 arrives as bytes 01 and BB and becomes "p-01BB".
    const uint8_t* t = ip + 4 * (ip[0] & 0x0F);
    snprintf(rec->src_port, sizeof rec->src_port, "p-%04X", (t[0] << 8) | t[1]);
    snprintf(rec->dst_port, sizeof rec->dst_port, "p-%04X", (t[2] << 8) | t[3]);
  }
  return rec;
}

// Reads the record without changing it and appends nine side records, or up to twelve with the
// MITRE ones. All carry the alert's own time. The alert record itself is left for the caller to
// append.
void CFilterGAU::AppendSideRecords(const PMS_ALERT_UPDATE& rec, std::vector<PMS_BASE*>& out) {
  const timeval tv = TimeOf(rec);
  // A builder that returns null costs only its own record; the rest still go out.
  auto add = [&out](PMS_BASE* r) {
    if (r != nullptr) out.push_back(r);
  };
  add(NewPMS_CGU(&kHosts, rec.src_addr, 5, &tv, 1));
  add(NewPMS_CGU(&kHosts, rec.dst_addr, 12, &tv, 1));
  add(NewPMS_CGU(&kApps, rec.src_port, 1, &tv, 1));
  add(NewPMS_CGU(&kApps, rec.dst_port, 1, &tv, 1));
  add(NewPMS_CGU(&kSignatures, rec.sig_id, 0, &tv, 1));
  add(NewPMS_CGU(&kClasses, rec.classification, 0, &tv, 1));
  add(NewPMS_CGUKY(&tv, &kSignatures, rec.sig_id, rec.sig_label, ""));
  // An empty MITRE field would count under an empty key, so it is skipped. BuildAlert writes none
  // of the three, but a record from an input filter can carry them.
  if (rec.mitre_tactic[0] != 0) add(NewPMS_CGU(&kMitreTactic, rec.mitre_tactic, 0, &tv, 1));
  if (rec.mitre_technique[0] != 0) add(NewPMS_CGU(&kMitreTechnique, rec.mitre_technique, 0, &tv, 1));
  if (rec.mitre_subtechnique[0] != 0) add(NewPMS_CGU(&kMitreSubTechnique, rec.mitre_subtechnique, 0, &tv, 1));
  add(NewPMS_CGU(&kPriorities, PriorityKey(rec).c_str(), 0, &tv, 1));
  add(NewPMS_SAUXK(&kSessionGroup, &tv, AlertRecordFlowKey(rec).c_str(), kTagsSet, "IDS"));
}

void* CFilterGAU::operator()(void* item) {
  auto* token = static_cast<CAlertToken*>(item);
  if (!m_loaded) {
    // Set before the attempt, so a loader that throws is not run again for the next token; the
    // stage then goes on without filters.
    m_loaded = true;
    try {
      if (m_loader != nullptr) m_filters = m_loader(m_configFile);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "Filter [SnortUnsock] Error Loading Lua for Alert Input Filters = " << e.what();
      m_filters.clear();
    }
    VELTLOG(INFO) << "[FILTERGAU]" << "Input Filter Alert Lua script size = " << m_filters.size();
  }
  for (SnortAlertRecord* raw : token->inputs) {
    PMS_ALERT_UPDATE* rec = BuildAlert(*raw);
    if (rec == nullptr) continue;
    token->outputs.push_back(&rec->head);
    AppendSideRecords(*rec, token->outputs);
  }
  // A filter that always has a record must not hold the alert thread: the passes of one token are bounded.
  bool produced = !m_filters.empty();
  int passes = 0;
  // A pass steps every filter once, and the loop ends after a pass that yields nothing. With two
  // filters, one token takes at most 128 filter alerts.
  while (produced && passes < kMaxFilterPasses) {
    produced = false;
    ++passes;
    for (auto& f : m_filters) {
      PMS_ALERT_UPDATE* rec = f->StepAlert();
      if (rec == nullptr) continue;
      produced = true;
      // Here the side records go ahead of their alert, the reverse of the loop above. The marker
      // stage finds alerts by msgtype, so it works with either order.
      AppendSideRecords(*rec, token->outputs);
      token->outputs.push_back(&rec->head);
    }
  }
  // Still true only when the pass limit ended the loop, that is, when the last permitted pass
  // yielded a record.
  if (produced)
    VELTLOG(WARN) << "[FILTERGAU]" << "alert input filters still have records after " << kMaxFilterPasses
                  << " passes; the rest waits for the next token";
  // The raw alerts can go now because BuildAlert copied what it needed. This also frees those for
  // which no record could be made, and the clear leaves no freed pointer in the token.
  for (SnortAlertRecord* raw : token->inputs) FreeRawAlert(raw);
  token->inputs.clear();
  return token;
}

// ---- Flow markers -------------------------------------------------------------------------------------

namespace {

// Every piece between the separators, empty ones included.
std::vector<std::string> SplitAll(const std::string& text, char sep) {
  // Text with n separators gives n + 1 pieces: "a,,b" gives "a", "" and "b", and empty text gives
  // one empty piece. ParseRule relies on this when it checks for exactly two.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

// Tries '=' first and '!' only if that does not give two pieces, so in "{guid}=a!b" the key is
// "a!b". Keys are not trimmed, and a blank after a comma becomes part of the key.
void CAlertFlowMarker::ParseRule(const std::string& rule) {
  negate = false;
  std::vector<std::string> parts = SplitAll(rule, '=');
  if (parts.size() != 2) {
    parts = SplitAll(rule, '!');
    if (parts.size() != 2)
      throw std::invalid_argument("Malformed DPI constraint string : Expect {guid}=k1,k2,k3 or {guid}!k1,k2");
    negate = true;
  }
  if (!MiscUtils::ParseGUIDString(parts[0], target)) throw std::invalid_argument("Incorrect GUID format. Expect {}");
  keyList = parts[1];
  keys = SplitAll(keyList, ',');
}

CFilterAFM::CFilterAFM(const std::string& configDb) : newpipe::filter(serial_in_order) {
  try {
    sqlite3x::sqlite3_connection db(configDb, SQLITE_OPEN_READONLY);
    // Waits up to 5000 ms for a database locked by another connection before the query fails.
    db.setbusytimeout(5000);
    sqlite3x::sqlite3_command cmd(db,
                                  "SELECT id, TaggerName, TaggerRule, TaggerTag, CheckContent FROM "
                                  "VELTOR_SESS_TAGGER_POLICIES WHERE RowStatus = 'Active'");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      const std::string name = cur.getstring(1);
      const std::string rule = cur.getstring(2);
      CAlertFlowMarker m;
      m.tag = cur.getstring(3);
      // A tag shorter than five characters just compares unequal. Automatic markers go through
      // ParseRule too, so they also need a well-formed rule.
      m.automatic = m.tag.compare(0, 5, "AUTO:") == 0;
      // A malformed rule costs only its own marker, and the half-filled object is dropped before
      // it reaches m_markers. Database errors go to the outer handler, which stops the set-up.
      try {
        m.ParseRule(rule);
      } catch (const std::invalid_argument& e) {
        VELTLOG(WARN) << "Flow marker Error : Invalid rule for target : " << name << " bad rule : " << rule
                      << " will ignore this rule : " << e.what();
        continue;
      }
      m_markers.push_back(std::move(m));
      VELTLOG(DEBUG) << "Processed alert flow marker " << name;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error configuring FlowMarks (may have to quit) " << e.what();
    throw;
  }
  VELTLOG(INFO) << "Created " << m_markers.size() << " flow markers ";
}

void* CFilterAFM::operator()(void* item) {
  auto* token = static_cast<CAlertToken*>(item);
  if (m_markers.empty()) return token;
  // The loop appends to the vector it walks. Fixing the count keeps it off the new tags, and
  // indexing stays valid when push_back moves the storage; rec refers to the record, not to a
  // vector slot.
  const size_t walked = token->outputs.size();
  for (size_t i = 0; i < walked; ++i) {
    const PMS_BASE* base = token->outputs[i];
    if (base->msgtype != PM_ALERT_UPDATE) continue;
    const auto& rec = *PMSCast<PMS_ALERT_UPDATE>(base);
    std::string flowKey;
    for (const CAlertFlowMarker& m : m_markers) {
      std::string key;
      if (IsEqualIID(m.target, kSignatures)) key = Text(rec.sig_id, sizeof rec.sig_id);
      else if (IsEqualIID(m.target, kClasses)) key = Text(rec.classification, sizeof rec.classification);
      else if (IsEqualIID(m.target, kPriorities)) key = PriorityKey(rec);
      else continue;
      const std::string* tag = &m.tag;
      // An automatic marker tags with the key itself, such as "sn-2" for priority 2, and consults
      // neither the key list nor the negation.
      if (m.automatic) {
        tag = &key;
      } else {
        bool listed = false;
        for (const std::string& k : m.keys) listed = listed || k == key;
        // For "{guid}!sn-3", priority 3 is listed and negated, so it is skipped; priority 1 is not
        // listed, so it is tagged. With '=' the outcome is the other way round.
        if (listed == m.negate) continue;
      }
      // Built at the first match and reused for the alert's other markers, so alerts without a
      // match do not pay for it.
      if (flowKey.empty()) flowKey = AlertRecordFlowKey(rec);
      const timeval tv = TimeOf(rec);
      if (PMS_BASE* r = NewPMS_SAUXK(&kSessionGroup, &tv, flowKey.c_str(), kTagsSet, tag->c_str()))
        token->outputs.push_back(r);
    }
  }
  return token;
}

// ---- Output stage -------------------------------------------------------------------------------------

CFilterMsgOutput::CFilterMsgOutput(int count, CPMSQueue* queues, bool sendShutdown)
    : newpipe::filter(serial_in_order),
      m_mask(static_cast<uint64_t>(count > 0 ? count - 1 : 0)),
      m_count(count > 0 ? count : 1),
      m_queues(queues),
      m_sendShutdown(sendShutdown),
      m_drops(static_cast<size_t>(m_count), 0) {}

CFilterMsgOutput::~CFilterMsgOutput() {
  int64_t drops = 0;
  for (int64_t d : m_drops) drops += d;
  VELTLOG(DEBUG) << "veltor:alertpipe:FilterMsg[Stats]  : " << m_records << " dropped : " << drops;
}

void* CFilterMsgOutput::operator()(void* item) {
  auto* token = static_cast<CAlertToken*>(item);
  // With 4 queues the mask is 3, so hash 14 goes to queue 2; with 6 queues hash 13 goes to queue
  // 1. Equal hashes share a queue. The constructor turned a count of zero or less into 1, which
  // sends everything to queue 0.
  const bool pow2 = (m_count & (m_count - 1)) == 0;
  for (PMS_BASE* rec : token->outputs) {
    // A count that is not a power of two routes by remainder, as the packet pipe does, so every queue is fed.
    const int q = static_cast<int>(pow2 ? (rec->keyhash & m_mask) : (rec->keyhash % m_count));
    // Counted before the push, so the total in the closing log line includes the dropped records.
    ++m_records;
    if (!PMSTryPush(m_queues[q], rec)) {
      const int64_t d = ++m_drops[q];
      // Logs a queue's first drop and then every thousandth, so a queue that stays full does not
      // flood the log.
      if (d == 1 || d % 1000 == 0)
        VELTLOG(WARN) << "FilterMsg [ALERTPIPE] : queue " << q << " full, " << d << " records dropped";
    }
  }
  token->outputs.clear();
  // Comes after the loop above, so each queue gets the shutdown message behind this token's
  // records.
  if (token->endOfInput && m_sendShutdown) {
    VELTLOG(DEBUG) << "FilterMsg [ALERTPIPE] : Pushing End of pipeline message to cq";
    for (int q = 0; q < m_count; ++q)
      if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN("End of pipeline")) m_queues[q].push(rec);
  }
  token->endOfInput = false;
  return nullptr;
}

}  // namespace veltor::alertpipe
