#pragma once
// What a layer thread runs for the group kinds of an engine flush, in one table: one handler per FLUSHER
// command of a group (its Begin, data and End messages), plus the openers of the stores that live beside the
// group writers (the edge list of an engine flush) and of the post-flush task scheduler. A kind is added by
// setting its commands' entries in MakeFlushHandlers (FlushHandlers.cc); CLayerThread::Dispatch needs no change.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "idl/flusher.pb.h"

struct FlowFrame;

class CLayerThread;

// The writer of the open group: made by the kind's Begin handler and handed to CLayerThread::EnterGroup, fed
// by its data handlers, committed and released by its End handler (CLayerThread::LeaveGroup). A reset calls
// Abandon, which rolls back what the group wrote and closes its files, and then destroys the writer.
class IGroupWriter {
 public:
  virtual ~IGroupWriter() = default;
  virtual void Abandon() noexcept = 0;
};

// A group writer that takes alert rows (the alert kind's), so that the disk guard can add its own rows to the
// alert flush it rides on.
class IAlertRows {
 public:
  virtual ~IAlertRows() = default;
  virtual void InsertAlert(const FLUSHER::AlertFlush& row) = 0;
};

// A store that a layer thread holds across groups (the flow store writer, the flow id counter, the edge list
// of an engine flush). Releasing it (destruction) writes what it holds.
class IHeldStore {
 public:
  virtual ~IHeldStore() = default;
};

// The post-flush events a layer thread signals at END_ENGINE_FLUSH of engine 0. Called on the layer thread.
class IPostFlushEvents {
 public:
  virtual ~IPostFlushEvents() = default;
  virtual void OnEndOfFlush() = 0;
  // The flush moved to another slice; `ready`: the slice it left is flagged (or it left none). Only the
  // occurrence's first slide starts the slice programs, and only when ready: true when it started them.
  virtual bool OnSliceSlide(bool ready) = 0;
  // The flush flagged slices that layers lagging behind had held back: the slice programs start for them.
  virtual void OnSlicesFlagged() = 0;
};

// Runs one group message on the layer thread. Errors are thrown: the thread logs them, resets its state
// machine (rolling the open group back) and takes the next message.
using GroupHandler = std::function<void(CLayerThread&, const FLUSHER::Message&)>;

struct CFlushHandlers {
  static constexpr int kCommandSlots = 128;
  // By command value; an empty entry makes the command unknown.
  std::array<GroupHandler, kCommandSlots> byCommand;
  // Opens the edge list of an engine flush in `dir` for the flush stamp; empty: no edge store.
  std::function<std::unique_ptr<IHeldStore>(const std::string& dir, int64_t timestamp)> openEdgeList;
  // The hot records taken straight off their frames (ReadRecordFrame) while their group is open, in place of
  // the CG_FLUSH and CGINKEY_FLUSH data handlers; null: those frames are parsed and dispatched as any other.
  void (*trafficRecord)(CLayerThread&, int64_t stamp, std::string_view key, int count,
                        const int64_t* values) = nullptr;
  void (*seenKey)(CLayerThread&, std::string_view key) = nullptr;
  // The same for flows (ReadFlowFrame) while a flow flush is open, in place of the IP_FLOW_FLUSH handler.
  void (*flowRecord)(CLayerThread&, const FlowFrame& flow) = nullptr;
  // Makes a layer thread's scheduler from the configuration file; empty: no post-flush tasks.
  std::function<std::unique_ptr<IPostFlushEvents>(const std::string& configFile)> makeScheduler;

  const GroupHandler* Find(int command) const {
    if (command < 0 || command >= kCommandSlots || !byCommand[command]) return nullptr;
    return &byCommand[command];
  }
};

// The process's table, built on first use.
const CFlushHandlers& FlushHandlers();
