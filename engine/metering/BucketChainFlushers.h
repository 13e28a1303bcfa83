#pragma once
// Where the closed buckets of one level go when a counter group's flush route for it is due. The group
// builds one flusher per route flush, on its stack, and hands it each item it flushes through
// CBucketChain::FlushInterval, which closes the item's open bucket of the level and passes the item's
// closed buckets here (they stay in the chain; the group resets the level afterwards).
//
// All flushers run on the meter-pipeline thread and are never shared.

#include <sys/time.h>

#include <string>
#include <string_view>

#include "engine/metering/BucketChain.h"
#include "engine/metering/BucketChainFlusher.h"
#include "engine/metering/CGMonitors.h"
#include "engine/metering/FlusherEnvelope.h"
#include "idl/flusher.pb.h"

class IFlushable;

// Sends nothing: lets a caller close open buckets before reading the newest closed one.
class CBucketChainFlusherNULL final : public IBucketChainFlusher {
 public:
  CBucketChainFlusherNULL(const CBucketChainPolicy* policy, int level) : IBucketChainFlusher(policy, level) {}
  int FlushChain(CBucket*, const char*) override { return 1; }
};

// Sends a group's closed buckets to the hub on the engine's flush socket: BEGIN_CG_FLUSH when built, one
// CG_FLUSH per bucket and key, END_CG_FLUSH from Finish(), filtered and observed by the group's monitors.
// Sends throw what FLUSHER::Send throws; the group's flush step lets that reach the flush loop.
class CBucketChainFlusherZMQ final : public IBucketChainFlusher {
 public:
  // Sends BeginCGFlush (field 3: level 0's bucket length, whatever level this flusher serves), then calls
  // OnBeginFlush on every monitor.
  CBucketChainFlusherZMQ(void* socket, const timeval& flushTime, const std::string& guid, const std::string& name,
                         const CBucketChainPolicy& policy, int level, int cardinalityBits,
                         const CGMonitorList& monitors);
  // A flusher destroyed without Finish() sends nothing more; outside an exception it logs the missing end.
  ~CBucketChainFlusherZMQ() override;

  // Every bucket from `first` on through FlushGeneric; 1.
  int FlushChain(CBucket* first, const char* key) override;
  // One bucket: the monitors' flush filters decide (any of them answering true sends it; they may rewrite
  // the values), then CG_FLUSH and OnFlush on every monitor. 1.
  int FlushGeneric(CBucket* bucket, const char* key);
  // Sends EndCGFlush and calls OnEndFlush on every monitor; once. Throws what the send throws, after which
  // the flusher counts as finished.
  void Finish();

 private:
  int FlushBucket(CBucket* bucket, const char* key, std::string_view keyText);

  void* m_socket;
  const CGMonitorList& m_monitors;
  std::string m_guid;
  std::string m_name;
  FLUSHER::Message m_msg;  // the begin and the end
  veltor::metering::CRecordWriter m_record;  // the CG_FLUSH records, written as bytes
  std::string m_keyText;  // a key's UTF-8 form when it differs from the key
  bool m_finished = false;
  int m_uncaught;
};

// Publishes the closed buckets of one key as one text through the group's IFlushable::PublishStabber:
// " PUBLISH /stab/cg/<guid>/traffic/<key>/channel " then "<time>,<v0>,...,<vn-1>,|" per bucket.
class CBucketChainFlusherZPubSub final : public IBucketChainFlusher {
 public:
  CBucketChainFlusherZPubSub(const std::string& guid, const CBucketChainPolicy* policy, int level, IFlushable* group);
  // PublishStabber's result.
  int FlushChain(CBucket* first, const char* key) override;

 private:
  std::string m_topic;
  IFlushable* m_group;
  std::string m_text;
};
