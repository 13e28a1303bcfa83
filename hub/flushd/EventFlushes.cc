/*
 * Stores alerts, resources and documents in per-group tables, with a begin, data and end handler
 * for each kind. Begin hands a new writer to the layer and opens its table, data inserts into it,
 * and end closes it and leaves the group. The layer's state tells which writer type is current, so
 * each state must stay paired with the type its begin handler creates. Data outside its own group
 * is counted as dropped. Document flushes also have a time budget, after which further documents
 * are skipped while the group stays open.
 */
#include "hub/flushd/EventFlushes.h"

#include <iomanip>
#include <memory>

#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "hub/flushd/EventTables.h"
#include "hub/flushd/LayerThread.h"

using FLUSHER::Message;

namespace {

// The alert group whose flushes carry the disk guard's checks.
constexpr const char* kDiskAlertGroupGuid = "{B5F1DECB-51D5-4395-B71B-6FA730B772D9}";

// The second base, IAlertRows, lets a caller add rows to the open alert table without knowing this
// type.
struct CAlertWriter : IGroupWriter, IAlertRows {
  CAlertDBW w;
  void Abandon() noexcept override { w.Abandon(); }
  void InsertAlert(const FLUSHER::AlertFlush& row) override { w.Insert(row); }
};

struct CResourceWriter : IGroupWriter {
  CResourceDBW w;
  void Abandon() noexcept override { w.Abandon(); }
};

// A document flush with its time budget.
struct CFtsWriter : IGroupWriter {
  CFtsDBW w;
  // The clock starts when BeginFts creates the writer, so the time spent opening and preparing the
  // table counts against the budget.
  long start = CVeltTime::now_tv_sec();
  bool overBudget = false;
  // Raised only at the moment overBudget turns true, so it is 0 or 1 per flush; pastBudget holds
  // the number of skipped documents.
  uint64_t overBudgetCount = 0;
  uint64_t pastBudget = 0;  // documents that came after the budget was spent: not stored
  void Abandon() noexcept override { w.Abandon(); }
};

template <class W>
W* Open(CLayerThread& layer, int state) {
  // The state is compared before the unchecked cast, because Writer() may hold another kind's
  // writer.
  return layer.State() == state ? static_cast<W*>(layer.Writer()) : nullptr;
}

std::string Dir(CLayerThread& layer, const std::string& guid, const char* prefix) {
  return layer.Layout()->CurrentLayerDir(guid, prefix, ".SQT");
}

// ---- Alerts ----

void BeginAlert(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginAlertFlush& b = msg.begin_alert_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-ALERT-FLUSH " << b.guid() << " " << b.name();
  // The result is unused. The call stands before the group is entered, so if it throws, no writer
  // has been created and the state is unchanged.
  GuidDirPart(b.guid());
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "alert");
  auto writer = std::make_unique<CAlertWriter>();
  // The reference stays valid after the move below, which hands over the pointer but leaves the
  // object where it is.
  CAlertDBW& w = writer->w;
  // The layer owns the writer before the table is opened, so an exception from Open or Prepare
  // does not destroy it here and leaves it with the layer.
  layer.EnterGroup(CLayerThread::Stm_Alert, std::move(writer));
  w.Open(Dir(layer, b.guid(), "a-"));
  w.Prepare();
  layer.Flushed() = 0;
  layer.Dropped() = 0;
  // Comes after Open and Prepare, so the alert table is ready for rows. The two numbers limit the
  // check to a single layer thread.
  if (b.guid() == kDiskAlertGroupGuid && layer.InstanceNumber() == 0 && layer.LayerNumber() == 0)
    layer.CheckDiskUsage();
}

void DataAlert(CLayerThread& layer, const Message& msg) {
  CAlertWriter* w = Open<CAlertWriter>(layer, CLayerThread::Stm_Alert);
  if (w == nullptr) {
    ++layer.Dropped();
    return;
  }
  w->w.Insert(msg.alert_flush());
  ++layer.Flushed();
}

void EndAlert(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndAlertFlush& e = msg.end_alert_flush();
  layer.CheckState(CLayerThread::Stm_Alert, layer.State(), "endalt");
  // This cast holds only in the alert state, so the state check must stay in front of it. Close
  // must come before LeaveGroup, while the layer still has the writer.
  static_cast<CAlertWriter*>(layer.Writer())->w.Close();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-ALERT-FLUSH " << e.guid()
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped() << " " << e.name();
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

// ---- Resources ----

void BeginResource(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginResourceFlush& b = msg.begin_resource_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-RES-FLUSH " << b.guid() << " " << b.name();
  GuidDirPart(b.guid());
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "res");
  auto writer = std::make_unique<CResourceWriter>();
  CResourceDBW& w = writer->w;
  layer.EnterGroup(CLayerThread::Stm_Resource, std::move(writer));
  // Unlike the alert table, this one is opened with the begin message's timestamp too, as the
  // document table is.
  w.Open(Dir(layer, b.guid(), "r-"), b.timestamp());
  w.Prepare();
  layer.Flushed() = 0;
  layer.Dropped() = 0;
}

void DataResource(CLayerThread& layer, const Message& msg) {
  CResourceWriter* w = Open<CResourceWriter>(layer, CLayerThread::Stm_Resource);
  if (w == nullptr) {
    ++layer.Dropped();
    return;
  }
  w->w.Insert(msg.resource_flush());
  ++layer.Flushed();
}

void EndResource(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndResourceFlush& e = msg.end_resource_flush();
  layer.CheckState(CLayerThread::Stm_Resource, layer.State(), "endres");
  static_cast<CResourceWriter*>(layer.Writer())->w.Close();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-RES-FLUSH " << e.guid() << " " << e.name()
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped();
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

// ---- Documents ----

void BeginFts(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginFTSFlush& b = msg.begin_fts_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-FTS-FLUSH " << b.guid() << " " << b.name();
  GuidDirPart(b.guid());
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "fts");
  auto writer = std::make_unique<CFtsWriter>();
  CFtsDBW& w = writer->w;
  layer.EnterGroup(CLayerThread::Stm_Fts, std::move(writer));
  w.Open(Dir(layer, b.guid(), "f-"), b.timestamp());
  w.Prepare();
  layer.Flushed() = 0;
  layer.Dropped() = 0;
}

void DataFts(CLayerThread& layer, const Message& msg) {
  CFtsWriter* w = Open<CFtsWriter>(layer, CLayerThread::Stm_Fts);
  if (w == nullptr) {
    ++layer.Dropped();
    return;
  }
  // The limit itself is still within budget. With a budget of 30 and a start at 100, a document at
  // 130 is stored; one at 131 sets overBudget and is itself skipped.
  if (!w->overBudget && CVeltTime::now_tv_sec() - w->start > layer.FtsBudgetSeconds()) {
    ++w->overBudgetCount;
    w->overBudget = true;
    VELTLOG(WARN) << layer.Tag() << std::left << std::setw(20) << "FTS-FLUSH "
                  << " operation exceeded Time Budget of " << layer.FtsBudgetSeconds() << " seconds ";
  }
  if (w->overBudget) {
    // Skipped documents go into neither Flushed nor Dropped, so EndFts reports them in a warning
    // of their own.
    ++w->pastBudget;
    return;
  }
  w->w.Insert(msg.fts_flush());
  ++layer.Flushed();
}

void EndFts(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndFTSFlush& e = msg.end_fts_flush();
  // Null outside a document group, so nothing may be read through it until the state check below
  // has run.
  CFtsWriter* w = Open<CFtsWriter>(layer, CLayerThread::Stm_Fts);
  layer.CheckState(CLayerThread::Stm_Fts, layer.State(), "endfts");
  // Taken before Close, so the logged time leaves out the closing of the table.
  const int64_t elapsed = CVeltTime::now_tv_sec() - w->start;
  w->w.Close();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-FTS-FLUSH " << e.guid() << " " << e.name()
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped() << " over budget"
                 << w->overBudgetCount << " elapsed=" << elapsed << " s";
  // Reads the writer's counters, so it has to stay ahead of LeaveGroup.
  if (w->pastBudget > 0)
    VELTLOG(WARN) << layer.Tag() << std::left << std::setw(20) << "END-FTS-FLUSH " << e.guid() << " "
                  << w->pastBudget << " documents past the time budget were not stored";
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

}  // namespace

// A data or end handler relies on the state and writer its begin handler sets, so the three
// commands of a kind belong together in the table.
void AddEventHandlers(CFlushHandlers& table) {
  table.byCommand[Message::BEGIN_ALERT_FLUSH] = BeginAlert;
  table.byCommand[Message::ALERT_FLUSH] = DataAlert;
  table.byCommand[Message::END_ALERT_FLUSH] = EndAlert;
  table.byCommand[Message::BEGIN_RESOURCE_FLUSH] = BeginResource;
  table.byCommand[Message::RESOURCE_FLUSH] = DataResource;
  table.byCommand[Message::END_RESOURCE_FLUSH] = EndResource;
  table.byCommand[Message::BEGIN_FTS_FLUSH] = BeginFts;
  table.byCommand[Message::FTS_FLUSH] = DataFts;
  table.byCommand[Message::END_FTS_FLUSH] = EndFts;
}
