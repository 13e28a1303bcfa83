#include "tools/flowexport/ExportQueues.h"

#include "common/VeltLogger.h"

namespace veltor::flowexport {

std::atomic<bool> fGotCancel{false};

void workerFunction(ThreadSafeQueue<WorkItem>& work, ThreadSafeQueue<ResultItem>& results,
                    const CFlowStreamerQ::Options& options, std::atomic<int>& failed) {
  WorkItem item;
  while (work.Pop(item)) {
    if (fGotCancel.load()) {
      VELTLOG(INFO) << "[QFS] Worker thread terminating due to cancel signal";
      break;
    }
    if (item.dir.empty()) break;
    item.resultCount = 0;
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
            results.Push(std::move(r));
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
            results.Push(std::move(r));
          });
      VELTLOG(DEBUG) << "[QFS] Worker thread processed slice: " << item.dir << " with " << item.resultCount
                     << " results";
      if (!fGotCancel.load()) {
        ResultItem done;
        done.type = ResultItem::kProgress;
        done.index = index;
        done.value = 100;
        results.Push(std::move(done));
      }
    } catch (const std::exception& e) {
      ++failed;
      VELTLOG(ERROR) << "[QFS] Worker thread error processing : " << item.dir << " ex: " << e.what();
    }
  }
  VELTLOG(INFO) << "[QFS] Worker thread exiting normally ";
}

}  // namespace veltor::flowexport
