/*
 * Turns the keys a datagram has collected into records that pair a host key with a counted key.
 * Init resolves each configured pair of groups against the table of active groups and keeps those
 * with both active; Process then looks up both groups' key blocks in the datagram's accumulator
 * and appends a record per pair to the datagram. Init must come first, since Process reads only
 * what it loaded.
 */
#include "engine/generators/CardinalityMatrix.h"

#include <exception>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

void CCardinalityMatrix::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CCardinalityMatrix::Init(ConfigConnection& config) {
  // Cleared first, so a repeated Init replaces the generators instead of adding to them.
  m_generators.clear();
  try {
    // Both groups of every row are resolved against this table, so it must be filled before the
    // rows are read.
    m_guids = config.Guids();
    sqlite3x::sqlite3_connection& db = config.Db(5000);
    sqlite3x::sqlite3_command cmd(
        db, " SELECT id, HostCounterGUID, CardinalCounterGUID, CardID   FROM   VELTOR_CTL_CARDINALITYVARS   ; ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      CardinalityGenerator g;
      if (!veltor::generators::ParseGuid(cur.getstring(1), g.host.guid) ||
          !veltor::generators::ParseGuid(cur.getstring(2), g.counted.guid))
        continue;  // an unreadable GUID names no active group
      g.cardId = cur.getint(3);
      g.host.Resolve(m_guids);
      g.counted.Resolve(m_guids);
      if (!g.host.Active() || !g.counted.Active()) continue;
      m_generators.push_back(g);
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[CARDINALITY] SQL Error configuring Cardinality Matrix " << e.what();
    throw;
  }
  VELTLOG(INFO) << "[CARDINALITY] Created " << m_generators.size() << " cardinality matrix generators ";
}

int CCardinalityMatrix::Process(CXDatagram& datagram, uint64_t* longKeys) const {
  CMeterAccumulator& view = datagram.Meters();
  const timeval tv = veltor::generators::TimeOf(datagram);
  int made = 0;
  auto emit = [&](const CardinalityGenerator& g, const CMeterAccumulator::Record& host,
                  const CMeterAccumulator::Record& counted) {
    const std::string_view key = KeyOf(host);
    // Only the host key travels as text and is limited in length. The counted key goes in as its
    // hash word without the low 8 bits, so its length does not matter.
    if (key.size() > PMS_CARD_KEY_MAX) {
      ++*longKeys;
      return;
    }
    PMS_BASE* rec = NewPMS_CARDINALITY_UPDATE(&tv, &g.host.guid, &g.counted.guid, g.cardId, counted.hashWord >> 8,
                                              key.data(), key.size());
    // A record that could not be made is neither appended nor counted in the return value.
    if (rec == nullptr) return;
    datagram.Records().push_back(rec);
    ++made;
  };
  for (const CardinalityGenerator& g : m_generators) {
    const int hs = g.host.In(view), cs = g.counted.In(view);
    const uint16_t h = BlockIn(view, hs), c = BlockIn(view, cs);
    if (h == CMeterAccumulator::kNone || c == CMeterAccumulator::kNone) continue;
    const int nh = view.KeyCount(h), nc = view.KeyCount(c);
    if (nh == 0) continue;
    // Keys A, B and C of one group give A with B and A with C; a single key gives no record.
    if (hs == cs) {
      for (int j = 1; j < nh; ++j) emit(g, view.KeyAt(h, 0), view.KeyAt(h, j));
      continue;
    }
    // Different groups give the full product: 2 host keys and 3 counted keys make up to 6 records.
    for (int i = 0; i < nh; ++i)
      for (int j = 0; j < nc; ++j) emit(g, view.KeyAt(h, i), view.KeyAt(c, j));
  }
  return made;
}
