#pragma once
// What a bucket chain hands its closed buckets to at a route flush; apart from the flushers
// (BucketChainFlushers.h), so that the chain and its flushers do not include each other.

struct CBucket;
struct CBucketChainPolicy;

class IBucketChainFlusher {
 public:
  // `policy` is the group's and outlives the flusher.
  IBucketChainFlusher(const CBucketChainPolicy* policy, int level) : m_policy(policy), m_level(level) {}
  virtual ~IBucketChainFlusher() = default;
  IBucketChainFlusher(const IBucketChainFlusher&) = delete;
  IBucketChainFlusher& operator=(const IBucketChainFlusher&) = delete;

  // Takes the closed buckets of one key from `first` on, oldest first.
  virtual int FlushChain(CBucket* first, const char* key) = 0;

  const CBucketChainPolicy& Policy() const { return *m_policy; }
  int Level() const { return m_level; }

 protected:
  const CBucketChainPolicy* m_policy;
  int m_level;
};
