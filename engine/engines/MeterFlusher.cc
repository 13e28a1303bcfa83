#include "engine/engines/MeterFlusher.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/VeltLogger.h"
#include "engine/engines/EndOfRun.h"
#include "engine/engines/SPipeContext.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pipeline/MsgOutputStages.h"

namespace veltor::meterpipe {

void* CFilterFlusher::operator()(void* item) {
  auto* ctx = static_cast<CSPipeContext*>(item);
  if (!ctx->flushRequired) return ctx;
  if (m_offline) veltor::packetpipe::GlobalFlushCounter().fetch_add(1);
  const timeval t{static_cast<time_t>(ctx->flushTime.sec), static_cast<suseconds_t>(ctx->flushTime.usec)};
  tm local{};
  const time_t secs = t.tv_sec;
  localtime_r(&secs, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d-%06ld", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(t.tv_usec));
  VELTLOG(DEBUG) << "[METERPIPE] FlushAndWait [" << ctx->id << "] "
                 << "Event signalled, will globflush prune now TS = " << stamp;
  ctx->Backend().SetFlushDue({static_cast<time_t>(ctx->dueTime.sec), static_cast<suseconds_t>(ctx->dueTime.usec)});
  if (ctx->shutdownFlush) ctx->Backend().SetFinalFlush();
  if (ctx->lastFlush) {
    ctx->Backend().SetInputEnded();
    // The end of run may then route the feedback of every back end's last flush as it comes.
    if (ctx->endOfRun != nullptr) ctx->endOfRun->LastFlushStarting(ctx->id, static_cast<int64_t>(ctx->flushTime.sec));
  }
  try {
    ctx->Backend().TrafDB().GlobalFlush(t);
  } catch (const std::exception& e) {
    // The slice is lost at the hub; the pipe goes on and the next slice flushes as usual.
    VELTLOG(ERROR) << "[METERPIPE] global flush of back end " << ctx->id << " at " << stamp << " failed: " << e.what();
  }
  ctx->flushRequired = false;
  if (ctx->lastFlush) {
    ctx->lastFlush = false;
    // The mark must follow everything the back end sent, also when its flush threw.
    ctx->Backend().TrafDB().SendPackedFeedback();
    if (ctx->endOfRun != nullptr) ctx->endOfRun->LastFlushDone(ctx->id, static_cast<int64_t>(ctx->flushTime.sec));
  }
  // Never left raised: the import waits while it is not zero, asleep on the counter until this wakes it.
  if (m_offline) {
    veltor::packetpipe::GlobalFlushCounter().fetch_sub(1);
    veltor::packetpipe::GlobalFlushCounter().notify_all();
  }
  return ctx;
}

CFilterJanitor::~CFilterJanitor() {
  SURGELOG.debug("[METERPIPE] TRACE SUCKER , sucked %d messages\n", static_cast<int>(m_sucked));
}

void* CFilterJanitor::operator()(void* item) {
  auto* ctx = static_cast<CSPipeContext*>(item);
  void* result = ctx;
  for (PMS_BASE* rec : ctx->records) {
    ++m_sucked;
    if (rec->msgtype == PM_PIPE_SHUTDOWN) {
      FreePMS(rec);
      result = nullptr;
      break;  // the input stage makes it the last record of its slab
    }
    if ((rec->flags & PMS_BATCH_EMBEDDED) == 0) FreePMS(rec);
  }
  ctx->records.clear();
  ctx->idle = true;
  return result;
}

}  // namespace veltor::meterpipe
