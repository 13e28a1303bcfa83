#include "hub/flushd/CounterGroupFlushes.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/VeltLogger.h"
#include "hub/flushd/LayerThread.h"
#include "hub/flushd/PrimedFlushDB.h"
#include "hub/flushd/SliceTables.h"
#include "hub/stores/TrfStreamerDB.h"

using FLUSHER::Message;

namespace {

constexpr const char* kMetricsGroupGuid = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

// A table writer held as the layer's group writer, so that a reset rolls it back.
template <class W>
struct CHeldWriter : IGroupWriter {
  template <class... A>
  explicit CHeldWriter(A&&... args) : w(std::forward<A>(args)...) {}
  W w;
  void Abandon() noexcept override { w.Abandon(); }
};

// The interval store of one flush; a reset discards the open interval with its records.
struct CTrafficWriter : IGroupWriter {
  std::unique_ptr<veltor::trf::TrfStreamerDB> db;
  void Abandon() noexcept override { db.reset(); }
};

template <class W>
W& Held(CLayerThread& layer) {
  return static_cast<CHeldWriter<W>*>(layer.Writer())->w;
}

// The Begin steps of a table writer's kind after its log line: check, hold the writer (so that a failing Open
// or Prepare is rolled back by the reset), open and prepare it, reset the counters.
template <class W, class Setup, class... A>
void BeginTable(CLayerThread& layer, const std::string& guid, const char* tag, int state, Setup setup, A&&... args) {
  GuidDirPart(guid);
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), tag);
  auto writer = std::make_unique<CHeldWriter<W>>(std::forward<A>(args)...);
  W& w = writer->w;
  layer.EnterGroup(state, std::move(writer));
  setup(w);
  layer.Flushed() = 0;
  layer.Dropped() = 0;
}

// The End steps after the log line: check, commit, back to Stm_INIT.
template <class W>
void EndTable(CLayerThread& layer, const char* tag, int state) {
  layer.CheckState(state, layer.State(), tag);
  Held<W>(layer).Close();
  layer.LeaveGroup();
}

// A row outside its flush.
void LogDropped(CLayerThread& layer, const char* what) {
  ++layer.Dropped();
  VELTLOG(DEBUG) << layer.Tag() << what << " outside its flush in state " << CLayerThread::StateName(layer.State())
                 << ": dropped=" << layer.Dropped();
}

// ---- Counter-group intervals ----

// A damaged offsets table would refuse every later flush of its store in the slice: it is set aside, as the
// start-up repair sets damaged SQLite files aside, with the interval files only it could read, and the store
// starts anew.
std::unique_ptr<veltor::trf::TrfStreamerDB> OpenTrafficStore(CLayerThread& layer, const std::string& dir,
                                                             uint32_t hashBits, uint32_t intervals, uint32_t secs) {
  try {
    return std::make_unique<veltor::trf::TrfStreamerDB>(dir, hashBits, intervals, secs);
  } catch (const veltor::trf::TrfDamagedTable& e) {
    const std::string aside = SetAsideMalformed(dir + "/" + veltor::trf::kOffsetsFile);
    std::vector<std::string> orphans;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().extension() == veltor::trf::kIntervalSuffix) orphans.push_back(entry.path().string());
    for (const std::string& path : orphans) SetAsideMalformed(path);
    VELTLOG(ERROR) << layer.Tag() << "BEGIN-CG-FLUSH " << e.what() << ", set aside as " << aside << " with "
                   << orphans.size() << " interval files; the store starts anew";
    return std::make_unique<veltor::trf::TrfStreamerDB>(dir, hashBits, intervals, secs);
  }
}

void BeginCG(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginCGFlush& b = msg.begin_cg_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-CG-FLUSH "
                 << b.guid() << " " << b.name() << " ts=" << b.timestamp() << ",card=" << b.cardinality_bits()
                 << ",bs=" << b.bucket_size();
  GuidDirPart(b.guid());
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "cgf");
  layer.Flushed() = 0;
  layer.Dropped() = 0;

  const std::string dir = layer.Layout()->CurrentLayerDir(b.guid(), "c-", ".SQT");
  const int64_t window = layer.Layout()->policy.LongestWindowSeconds();
  const int64_t intervals = b.bucket_size() > 0 ? window / b.bucket_size() : 0;
  // Only what the table cannot hold is refused; a hash-bit count too large for it gets fewer slots.
  const int64_t most = std::numeric_limits<uint32_t>::max();
  if (b.bucket_size() <= 0 || b.bucket_size() > most || b.cardinality_bits() < 0 || intervals < 1 ||
      intervals * 8 > most) {
    VELTLOG(ERROR) << layer.Tag() << "BEGIN-CG-FLUSH " << b.guid() << " refused: bucket size " << b.bucket_size()
                   << ", hash bits " << b.cardinality_bits() << ", intervals " << intervals
                   << "; its records are dropped";
    layer.EnterGroup(CLayerThread::Stm_Traffic, nullptr);
    return;
  }
  const uint32_t bits = static_cast<uint32_t>(std::min<int64_t>(b.cardinality_bits(), 31));

  auto writer = std::make_unique<CTrafficWriter>();
  CTrafficWriter* w = writer.get();
  try {
    writer->db = OpenTrafficStore(layer, dir, bits, static_cast<uint32_t>(intervals),
                                  static_cast<uint32_t>(b.bucket_size()));
    if (writer->db->Created() && writer->db->Header().nhashbits < bits)
      VELTLOG(WARN) << layer.Tag() << "BEGIN-CG-FLUSH " << b.guid() << " hash bits " << b.cardinality_bits()
                    << " reduced to " << writer->db->Header().nhashbits << ": the table of " << intervals
                    << " intervals holds no more slots";
    layer.EnterGroup(CLayerThread::Stm_Traffic, std::move(writer));
    // The store's intervals start with its slice, not with the first flush that brought this group, and
    // reach the slice's end.
    w->db->SetInterval(b.timestamp(), layer.Layout()->SliceFirstFlush(), layer.Layout()->SliceDue());
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << layer.Tag() << "Error creating TrfStreamerDB = " << e.what() << "path=" << dir;
  }
}

CTrafficWriter* TrafficWriter(CLayerThread& layer) { return static_cast<CTrafficWriter*>(layer.Writer()); }

// A bucket's record goes into the interval of its own time, the bucket's end (`stamp`), and a record without
// one (-1) into the flush's. A record that cannot be stored (no open interval, too many values, a key too
// long) counts as dropped.
void AddTraffic(CLayerThread& layer, int64_t stamp, std::string_view key, int count, const int64_t* values) {
  CTrafficWriter* w = TrafficWriter(layer);
  if (w != nullptr && w->db &&
      (stamp < 0 ? w->db->Add(key, count, values) : w->db->AddAt(stamp, key, count, values))) {
    ++layer.Flushed();
    return;
  }
  ++layer.Dropped();
  if (count > veltor::trf::kMaxValues)
    VELTLOG(WARN) << layer.Tag() << "CG-FLUSH record of key " << key << " refused: " << count << " values, at most "
                  << veltor::trf::kMaxValues;
}

void DataCG(CLayerThread& layer, const Message& msg) {
  if (layer.State() != CLayerThread::Stm_Traffic) return;
  const FLUSHER::CGFlush& r = msg.cg_flush();
  AddTraffic(layer, r.timestamp(), r.key(), r.values_size(), r.values().data());
}

void EndCG(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndCGFlush& e = msg.end_cg_flush();
  if (e.guid() == kMetricsGroupGuid && layer.State() == CLayerThread::Stm_Traffic) {
    const int64_t seconds = static_cast<int64_t>(layer.LastEngineFlushSeconds());
    const uint64_t flushed = layer.Flushed();
    AddTraffic(layer, -1, layer.MetricKey(), 1, &seconds);
    layer.Flushed() = flushed;  // the End line counts the engine's records only
  }
  layer.CheckState(CLayerThread::Stm_Traffic, layer.State(), "end-cgf");
  if (CTrafficWriter* w = TrafficWriter(layer); w != nullptr && w->db) w->db->CloseInterval();
  // Once the intervals are written: a reader that waits for the line finds them.
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-CG-FLUSH "
                 << e.guid() << " flushed=" << layer.Flushed() << " " << e.name()
                 << (layer.Dropped() != 0 ? " dropped=" + std::to_string(layer.Dropped()) : std::string());
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

// ---- Toppers ----

void BeginTop(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginCGTopFlush& b = msg.begin_cgtop_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-CGTOP-FLUSH "
                 << b.guid() << " meter=" << b.meter() << " " << b.name();
  BeginTable<CTopperDBW>(
      layer, b.guid(), "cgtop", CLayerThread::Stm_Topper,
      [&](CTopperDBW& w) {
        w.Open(layer.Layout()->CurrentLayerDir(b.guid(), "c-", ".SQT").c_str());
        w.Prepare(static_cast<int32_t>(b.meter()));
      },
      &layer.TableWorkers());
}

void DataTop(CLayerThread& layer, const Message& msg) {
  if (layer.State() != CLayerThread::Stm_Topper) {
    LogDropped(layer, "CGTOP-FLUSH");
    return;
  }
  const FLUSHER::CGTopFlush& r = msg.cgtop_flush();
  Held<CTopperDBW>(layer).Insert(static_cast<uint32_t>(r.timestamp()), r.key(), r.value());
  ++layer.Flushed();
}

void EndTop(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndCGTopFlush& e = msg.end_cgtop_flush();
  EndTable<CTopperDBW>(layer, "end-cgtop", CLayerThread::Stm_Topper);
  // The group is taken: its rows are committed with the engine flush, before its END-ENGINE-FLUSH line.
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-CGTOP-FLUSH" << e.guid()
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped() << " " << e.name();
  layer.Flushed() = 0;
}

// ---- Keys seen ----

void BeginInkey(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginCGInkeyFlush& b = msg.begin_cginkey_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-CGINKEY-FLUSH "
                 << b.guid() << ", ";
  // The keys go in beside the flush's next groups, on the layer's table workers.
  BeginTable<CInKeyDBW>(
      layer, b.guid(), "cginkey", CLayerThread::Stm_Inkeys,
      [&](CInKeyDBW& w) {
        w.Open(layer.Layout()->CurrentLayerDir(b.guid(), "c-", ".SQT").c_str());
        w.Prepare();
      },
      &layer.TableWorkers());
}

void DataInkey(CLayerThread& layer, const Message& msg) {
  if (layer.State() != CLayerThread::Stm_Inkeys) return;
  Held<CInKeyDBW>(layer).Insert(msg.cginkey_flush().key());
  ++layer.Flushed();
}

// The frame-read forms of DataCG and DataInkey: the layer thread calls them only in their group's state.
void TrafficRecord(CLayerThread& layer, int64_t stamp, std::string_view key, int count, const int64_t* values) {
  AddTraffic(layer, stamp, key, count, values);
}

void SeenKey(CLayerThread& layer, std::string_view key) {
  Held<CInKeyDBW>(layer).Insert(key);
  ++layer.Flushed();
}

void EndInkey(CLayerThread& layer, const Message& msg) {
  EndTable<CInKeyDBW>(layer, "endinkey", CLayerThread::Stm_Inkeys);
  // As for the toppers: the keys are committed with the engine flush.
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-CGINKEY-FLUSH "
                 << "flushed=" << layer.Flushed() << " " << msg.end_cginkey_flush().name();
  layer.Flushed() = 0;
}

// ---- Key labels (the layer thread holds the key-update lock from Begin to End) ----

void BeginKeys(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginKeyUpdate& b = msg.begin_key_update();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-KEY-UPDATE "
                 << b.guid();
  BeginTable<CKeyLabelDBW>(layer, b.guid(), "keyu", CLayerThread::Stm_KeyUpdate, [&](CKeyLabelDBW& w) {
    w.Open(layer.Layout()->PersistKeyTablePath(b.guid()));
    w.Prepare();
  });
}

// True in Stm_KeyUpdate; throws when another layer took the lock over after this one held it too long.
bool InKeyUpdate(CLayerThread& layer) {
  if (layer.State() != CLayerThread::Stm_KeyUpdate) return false;
  if (!layer.HoldsKeyLock())
    throw std::runtime_error("key-update lock lost after its hold time: key update rolled back");
  return true;
}

void DataKey(CLayerThread& layer, const Message& msg) {
  if (!InKeyUpdate(layer)) {
    LogDropped(layer, msg.command() == Message::KEY_UPDATE ? "KEY-UPDATE" : "SET-KEY-ATTRIBUTE");
    return;
  }
  if (msg.command() == Message::KEY_UPDATE)
    Held<CKeyLabelDBW>(layer).UpdateKey(msg.key_update());
  else
    Held<CKeyLabelDBW>(layer).SetAttribute(msg.set_key_attribute());
  ++layer.Flushed();
}

void EndKeys(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndKeyUpdate& e = msg.end_key_update();
  if (layer.State() == CLayerThread::Stm_KeyUpdate) InKeyUpdate(layer);
  EndTable<CKeyLabelDBW>(layer, "endkeyu", CLayerThread::Stm_KeyUpdate);
  // Once committed: a reader of the persist table that waits for the line finds the update.
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-KEY-UPDATE "
                 << e.guid() << " " << e.status() << " flushed=" << layer.Flushed()
                 << " dropped=" << layer.Dropped();
}

}  // namespace

void AddCounterGroupHandlers(CFlushHandlers& table) {
  auto& t = table.byCommand;
  t[Message::BEGIN_CG_FLUSH] = BeginCG;
  t[Message::CG_FLUSH] = DataCG;
  t[Message::END_CG_FLUSH] = EndCG;
  t[Message::BEGIN_CGTOP_FLUSH] = BeginTop;
  t[Message::CGTOP_FLUSH] = DataTop;
  t[Message::END_CGTOP_FLUSH] = EndTop;
  t[Message::BEGIN_CGINKEY_FLUSH] = BeginInkey;
  t[Message::CGINKEY_FLUSH] = DataInkey;
  t[Message::END_CGINKEY_FLUSH] = EndInkey;
  t[Message::BEGIN_KEY_UPDATE] = BeginKeys;
  t[Message::KEY_UPDATE] = DataKey;
  t[Message::SET_KEY_ATTRIBUTE] = DataKey;
  t[Message::END_KEY_UPDATE] = EndKeys;
  table.trafficRecord = TrafficRecord;
  table.seenKey = SeenKey;
}
