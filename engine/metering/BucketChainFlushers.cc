/*
 * Passes the closed buckets of one key, a linked chain, either to the hub as binary records or to
 * a subscriber channel as one text. The hub flusher brackets its records: construction sends the
 * begin message, each FlushChain call adds records, and Finish sends the end, so it must be built
 * before the first chain and finished after the last. Monitors can veto or rewrite a bucket before
 * it is written.
 */
#include "engine/metering/BucketChainFlushers.h"

#include <exception>

#include "common/VeltLogger.h"
#include "engine/metering/Flushable.h"
#include "engine/metering/FlusherEnvelope.h"

using veltor::metering::SendEnvelope;
using veltor::metering::StartEnvelope;
using veltor::metering::Utf8Field;

// Remembers how many exceptions are in flight now, so that the destructor can tell a new one from
// one that was already unwinding when this flusher was built.
CBucketChainFlusherZMQ::CBucketChainFlusherZMQ(void* socket, const timeval& flushTime, const std::string& guid,
                                               const std::string& name, const CBucketChainPolicy& policy,
                                               int level, int cardinalityBits, const CGMonitorList& monitors)
    : IBucketChainFlusher(&policy, level),
      m_socket(socket),
      m_monitors(monitors),
      m_guid(guid),
      m_name(name),
      m_record(FLUSHER::Message::CG_FLUSH),
      m_uncaught(std::uncaught_exceptions()) {
  auto* begin = StartEnvelope(m_msg, FLUSHER::Message::BEGIN_CG_FLUSH).mutable_begin_cg_flush();
  begin->set_guid(m_guid);
  begin->set_timestamp(flushTime.tv_sec);
  begin->set_bucket_size(policy.levelCount > 0 ? policy.levels[0].seconds : 0);
  begin->set_cardinality_bits(cardinalityBits);
  begin->set_name(m_name);
  SendEnvelope(m_socket, m_msg);
  m_monitors.ForEach([&](ICGMonitor& m) { m.OnBeginFlush(flushTime.tv_sec); });
}

CBucketChainFlusherZMQ::~CBucketChainFlusherZMQ() {
  if (!m_finished && std::uncaught_exceptions() == m_uncaught)
    VELTLOG(ERROR) << "[CGFLUSH] bucket flush of " << m_name << " " << m_guid
                   << " ended without its END_CG_FLUSH (Finish not called)";
}

int CBucketChainFlusherZMQ::FlushChain(CBucket* first, const char* key) {
  // The key's text is the same in each of its records: its form is found once.
  const std::string_view text = Utf8Field(key, m_keyText);
  for (CBucket* b = first; b != nullptr; b = b->next) FlushBucket(b, key, text);
  return 1;
}

int CBucketChainFlusherZMQ::FlushGeneric(CBucket* bucket, const char* key) {
  return FlushBucket(bucket, key, Utf8Field(key, m_keyText));
}

int CBucketChainFlusherZMQ::FlushBucket(CBucket* bucket, const char* key, std::string_view keyText) {
  const int count = m_policy->meterCount;
  if (!m_monitors.empty()) {
    bool send = false;
    // The |= has no short circuit, so the filter of each monitor runs even after one has said yes,
    // and a later filter sees the values an earlier one rewrote.
    m_monitors.ForEach([&](ICGMonitor& m) { send |= m.FlushFilter(bucket->time, key, count, bucket->values); });
    if (!send) return 1;
  }
  // Follows the filters, so the record and OnFlush carry the rewritten values.
  m_record.SendCGFlush(m_socket, bucket->time, keyText, bucket->values, count);
  m_monitors.ForEach([&](ICGMonitor& m) { m.OnFlush(bucket->time, key, count, bucket->values); });
  return 1;
}

void CBucketChainFlusherZMQ::Finish() {
  if (m_finished) return;
  // Set before the send: if that throws, a second call does not try again and the destructor logs
  // nothing.
  m_finished = true;
  auto* end = StartEnvelope(m_msg, FLUSHER::Message::END_CG_FLUSH).mutable_end_cg_flush();
  end->set_guid(m_guid);
  end->set_name(m_name);
  SendEnvelope(m_socket, m_msg);
  m_monitors.ForEach([](ICGMonitor& m) { m.OnEndFlush(); });
}

CBucketChainFlusherZPubSub::CBucketChainFlusherZPubSub(const std::string& guid, const CBucketChainPolicy* policy,
                                                       int level, IFlushable* group)
    : IBucketChainFlusher(policy, level), m_topic("/stab/cg/" + guid + "/traffic/"), m_group(group) {}

int CBucketChainFlusherZPubSub::FlushChain(CBucket* first, const char* key) {
  // assign drops the previous key's text but keeps the buffer. A bucket at time 60 with values 5
  // and 7 adds "60,5,7,|".
  m_text.assign(" PUBLISH ");
  m_text.append(m_topic).append(key).append("/channel ");
  const int count = m_policy->meterCount;
  for (const CBucket* b = first; b != nullptr; b = b->next) {
    m_text.append(std::to_string(b->time)).push_back(',');
    for (int i = 0; i < count; ++i) m_text.append(std::to_string(b->values[i])).push_back(',');
    m_text.push_back('|');
  }
  return m_group->PublishStabber(m_text);
}
