/*
 * Parses the active tagger rules into markers at load, then tests each marker against a datagram's
 * meters and appends a record to the datagram for each tag that applies. The flow being tagged is
 * the first key of the default session group, so a datagram without one is left alone. A fixed
 * marker yields at most one record per datagram, an automatic one a record per key of the matched
 * group.
 */
#include "engine/generators/FlowMarkers.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/generators/RemoteOffices.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

namespace {
constexpr const char* kTag = "[FLOWMARKS] ";
}

void CFlowMarkers::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CFlowMarkers::Init(ConfigConnection& config) {
  m_markers.clear();
  try {
    sqlite3x::sqlite3_connection& db = config.Db(5000);
    sqlite3x::sqlite3_command cmd(db,
                                  " SELECT id, TaggerName, TaggerRule, TaggerTag, CheckContent, TaggerGroup "
                                  " FROM VELTOR_SESS_TAGGER_POLICIES WHERE LOWER(RowStatus) = 'active' ; ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      const std::string name = cur.getstring(1), text = cur.getstring(2), group = cur.getstring(5);
      CFlowMarker marker;
      try {
        marker.rule = CCmdKeyConstraintsGroup::Parse(text);
      } catch (const std::invalid_argument& e) {
        VELTLOG(WARN) << kTag << "Flow marker Error : Invalid rule for target : " << name << " bad rule : " << text
                      << " will ignore this rule : " << e.what();
        continue;
      }
      marker.tag = cur.getstring(3);
      // A tag shorter than five characters simply compares unequal.
      marker.autoTag = marker.tag.compare(0, 5, "AUTO:") == 0;
      if (marker.autoTag && !group.empty()) marker.label = "[" + group + "]";
      m_markers.push_back(std::move(marker));
      VELTLOG(DEBUG) << kTag << "Processed flow marker " << name;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error configuring FlowMarks (may have to quit) " << e.what();
    throw;
  }
  VELTLOG(INFO) << kTag << "FlowMarkProc   Init: " << "Created " << m_markers.size() << " flow markers ";
}

void CFlowMarkers::MarkDatagram(CXDatagram& datagram) const {
  CMeterAccumulator& view = datagram.Meters();
  // With slot -1 there is no load-time slot to confirm, so In looks the group up by GUID in the
  // datagram's table.
  const veltor::generators::GroupRef sessions{CRemoteOffices::kDefaultSessionGroup, -1};
  const uint16_t block = BlockIn(view, sessions.In(view));
  if (block == CMeterAccumulator::kNone || view.KeyCount(block) == 0) return;
  const std::string_view flow = KeyOf(view.KeyAt(block, 0));
  const timeval tv = veltor::generators::TimeOf(datagram);
  auto tag = [&](const char* text, size_t length) {
    PMS_BASE* rec = NewPMS_SAUXK_Len(&CRemoteOffices::kDefaultSessionGroup, &tv, flow.data(), flow.size(), 2, text,
                                     length);
    // A null record is dropped and marking goes on with the next tag.
    if (rec) datagram.Records().push_back(rec);
  };
  for (const CFlowMarker& marker : m_markers) {
    int32_t slot = -1, index = -1;
    if (!marker.rule->MatchKey(view, &slot, &index)) continue;
    if (!marker.autoTag) {
      tag(marker.tag.data(), marker.tag.size());
      continue;
    }
    // A rule that passes without naming a group (an empty rule) gives no keys to tag with.
    const uint16_t keys = slot < 0 ? CMeterAccumulator::kNone : view.BlockOfSlot(slot);
    if (keys == CMeterAccumulator::kNone) continue;
    for (int i = 0; i < view.KeyCount(keys); ++i) {
      char text[128];
      const std::string_view key = KeyOf(view.KeyAt(keys, i));
      // Label and key share 127 bytes, the last byte being kept for the terminator. The label goes
      // first: "[Web]" takes 5 bytes and leaves 122 for the key, and a longer key is cut.
      size_t n = marker.label.size() < 127 ? marker.label.size() : 127;
      std::memcpy(text, marker.label.data(), n);
      const size_t k = key.size() < 127 - n ? key.size() : 127 - n;
      std::memcpy(text + n, key.data(), k);
      n += k;
      text[n] = '\0';
      tag(text, n);
    }
  }
}
