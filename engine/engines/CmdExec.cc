/*
 * Runs a slab's records one by one against the traffic database, counting them by message type in
 * the statistics page of the slab's context. The stage operator passes the context's records to
 * the slab loop, which looks up each record's place in the database twelve records early and hands
 * the result to the per-record step. That step counts, then either executes the record or drops
 * out.
 */
#include "engine/engines/CmdExec.h"

#include <cstddef>

#include "engine/engines/SPipeContext.h"
#include "engine/metering/TrafficDB.h"

namespace veltor::meterpipe {

// Rows stand in the order of the Stat enum, whose values index the counters, so a new counter goes
// at the same position in both; the null name ends the table.
const FilterStatField CFilterCmdExec::kFields[] = {
    {"TOTAL", 8},    {"OTHERS", 8},    {"CGUSTAT ", 8},    {"CGUK ", 8},      {"SGUSTAT", 8},   {"SGT", 8},
    {"AU", 8},       {"AUK", 8},       {"METRONOME", 8},   {"CUSTEUPD", 8},   {"SGDURU", 8},    {"SGUSTADUR", 8},
    {"RGU", 8},      {"AUTCA", 8},     {"AUBL", 8},        {"SGSAUXKEY", 8},  {"REDISRELOAD", 8}, {"CGUMX", 8},
    {"SGUMX", 8},    {"FTSU", 8},      {"CARDU", 8},       {"FLOWSTATE", 8},  {nullptr, 0}};

void* CFilterCmdExec::operator()(void* item) {
  auto* ctx = static_cast<CSPipeContext*>(item);
  uint64_t* stats = ctx->GetFilterStats(kPage, kFields);
  ExecuteAll(ctx->records, stats, ctx->Backend().TrafDB());
  return ctx;
}

namespace {

constexpr size_t kKeyAt = offsetof(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, key);

}  // namespace

void CFilterCmdExec::ExecuteAll(const std::vector<PMS_BASE*>& records, uint64_t* stats, CXTrafDB& trafdb) {
  // A slab's counter updates meet keys spread over tables far larger than the caches: each update's key,
  // slot, item, chain and the buckets it closes are loaded a few records ahead, one step after another, while
  // earlier records run. The key's hash and group, found for that, are what the update itself takes.
  constexpr size_t kRing = 16, kKeyAhead = 16, kSlotAhead = 12, kItemAhead = 8, kChainAhead = 4,
                   kCloseAhead = 2;
  // Record i uses entry i % 16. Entries i to i + 12 are live at once, so kRing must stay above
  // kSlotAhead: at i = 5, record 17 overwrites entry 1, whose record has already run.
  CXTrafDB::SLookAhead ahead[kRing];
  const size_t n = records.size();
  // Fills the entries of the first twelve records, since the main loop starts looking up at record
  // 12; a shorter slab is covered here entirely.
  for (size_t i = 0; i < n && i < kSlotAhead; ++i) {
    ahead[i % kRing] = trafdb.LookAhead(records[i]);
    CXTrafDB::Prefetch(ahead[i % kRing], 0);
  }
  for (size_t i = 0; i < n; ++i) {
    // The key, which the look-ahead reads first, lies lines past the record's head.
    if (i + kKeyAhead < n) __builtin_prefetch(reinterpret_cast<const char*>(records[i + kKeyAhead]) + kKeyAt);
    if (i + kSlotAhead < n) {
      ahead[(i + kSlotAhead) % kRing] = trafdb.LookAhead(records[i + kSlotAhead]);
      CXTrafDB::Prefetch(ahead[(i + kSlotAhead) % kRing], 0);
    }
    // Record 20, for example, has its key fetched at i = 4, its look-up and step 0 at i = 8, steps
    // 1 to 3 at i = 12, 16 and 18, and runs at i = 20.
    if (i + kItemAhead < n) CXTrafDB::Prefetch(ahead[(i + kItemAhead) % kRing], 1);
    if (i + kChainAhead < n) CXTrafDB::Prefetch(ahead[(i + kChainAhead) % kRing], 2);
    if (i + kCloseAhead < n) CXTrafDB::Prefetch(ahead[(i + kCloseAhead) % kRing], 3);
    Execute(records[i], stats, trafdb, ahead[i % kRing]);
  }
}

void CFilterCmdExec::Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb) {
  // Without a look-up made earlier, an empty one is passed.
  Execute(rec, stats, trafdb, CXTrafDB::SLookAhead{});
}

void CFilterCmdExec::Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb,
                             const CXTrafDB::SLookAhead& ahead) {
  ++stats[TOTAL];
  int counter = -1;
  switch (rec->msgtype) {
    case PM_COUNTER_GROUP_UPDATE_STAT: counter = CGUSTAT; break;
    case PM_COUNTER_GROUP_UPDATE_KEY: counter = CGUK; break;
    case PM_SESSION_GROUP_UPDATE_STAT: counter = SGUSTAT; break;
    case PM_SESSION_GROUP_TERMINATE: counter = SGT; break;
    case PM_SESSION_GROUP_SET_STATE: counter = FLOWSTATE; break;
    case PM_ALERT_UPDATE: counter = AU; break;
    case PM_METRONOME: counter = METRONOME; break;
    case PM_SESSION_DURATION_UPDATE: counter = SGDURU; break;
    case PM_RESOURCE_GROUP_UPDATE: counter = RGU; break;
    case PM_ALERT_UPDATE_TCA: counter = AUTCA; break;
    case PM_ALERT_UPDATE_BL: counter = AUBL; break;
    case PM_SESSION_GROUP_SET_AUXKEY: counter = SGSAUXKEY; break;
    case PM_FTS_UPDATE: counter = FTSU; break;
    case PM_CARDINALITY_UPDATE: counter = CARDU; break;
    case PM_CUSTOM_STATE_UPDATE: counter = FLOWSTATE; break;
    case PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION: counter = SGUSTADUR; break;
    case PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX: counter = CGUMX; break;
    case PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX: counter = SGUMX; break;
    // These are executed too, but counter stays -1, so they show in TOTAL alone.
    case PM_STABBER_COUNTER_ITEM_ADD:
    case PM_STABBER_COUNTER_ITEM_DEL:
    case PM_STABBER_ALERT_ADD:
    case PM_STABBER_ALERT_DEL:
    case PM_STABBER_FLOW_ADD:
    case PM_STABBER_FLOW_DEL:
    case PM_STABBER_TOPPER_ADD:
    case PM_STABBER_TOPPER_DEL:
    case PM_STABBER_CLEAR_ALL:
    case PM_EDGE1:
    case PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE:
    case PM_SESSION_GROUP_UPDATE_STAT_AUXKEY:
      break;
    default:
      return;  // records of earlier stages, batches, no-ops: counted in TOTAL only
  }
  if (counter >= 0) ++stats[counter];
  // Reached only by types listed above: a new record type needs its own case to be executed.
  trafdb.Execute(rec, ahead);
}

}  // namespace veltor::meterpipe
