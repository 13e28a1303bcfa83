/*
 * Runs the worker side of an export: each thread takes a slice directory with a query from the
 * work queue, streams the matching records into the result queue and reports progress for its
 * slot. The cancel flag is shared by all threads and checked between items and after each record.
 */
#include "tools/flowexport/ExportQueues.h"

#include "common/VeltLogger.h"

namespace veltor::flowexport {

std::atomic<bool> fGotCancel{false};

namespace {
constexpr size_t kRecordRun = 256;
}

void workerFunction(ThreadSafeQueue<WorkItem>& work, ThreadSafeQueue<ResultItem>& results,
                    const CFlowStreamerQ::Options& options, std::atomic<int>& failed) {
  WorkItem item;
  while (work.Pop(item)) {
    if (fGotCancel.load()) {
      VELTLOG(INFO) << "[QFS] Worker thread terminating due to cancel signal";
      break;
    }
    // The marker ends the worker that pops it, so each worker needs its own.
    if (item.dir.empty()) break;
    item.resultCount = 0;
    // Records go to the writer in runs under one lock; a progress message and the item's end send what is
    // held first, so that messages keep the query's order.
    std::vector<ResultItem> held;
    held.reserve(kRecordRun);
    try {
      CFlowStreamerQ q(item.dir, options);
      const int32_t index = item.index;
      q.VavezodFlowDB(
          item.query, item.window,
          [&](std::unique_ptr<dbz::bumpz::CYSessItem> record) {
            ResultItem r;
            r.type = ResultItem::kRecord;
            r.record = std::move(record);
            r.index = index;
            held.push_back(std::move(r));
            // PushBatch empties the vector, so it can be refilled: 600 records without a progress
            // message leave as 256, 256 and, after the query, 88.
            if (held.size() >= kRecordRun) results.PushBatch(held);
            ++item.resultCount;
            if (fGotCancel.load()) {
              q.Cancel();
              VELTLOG(WARN) << "[QFS] Worker thread terminating due to cancel signal";
            }
          },
          [&](int percent) {
            ResultItem r;
            r.type = ResultItem::kProgress;
            r.index = index;
            r.value = percent;
            held.push_back(std::move(r));
            results.PushBatch(held);
          });
      results.PushBatch(held);
      VELTLOG(DEBUG) << "[QFS] Worker thread processed slice: " << item.dir << " with " << item.resultCount
                     << " results";
      // A cancelled slice must not be reported as complete.
      if (!fGotCancel.load()) {
        ResultItem done;
        done.type = ResultItem::kProgress;
        done.index = index;
        done.value = 100;
        results.Push(std::move(done));
      }
    } catch (const std::exception& e) {
      results.PushBatch(held);  // what the query passed on before it failed stays in the run
      // The loop goes on, so one failing store does not cost the other slices.
      ++failed;
      VELTLOG(ERROR) << "[QFS] Worker thread error processing : " << item.dir << " ex: " << e.what();
    }
  }
  VELTLOG(INFO) << "[QFS] Worker thread exiting normally ";
}

}  // namespace veltor::flowexport
