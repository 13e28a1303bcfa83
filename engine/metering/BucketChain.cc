#include "engine/metering/BucketChain.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/VeltLogger.h"
#include "engine/messaging/ScalableMemory.h"
#include "engine/metering/BucketChainFlusher.h"
#include "idl/vrp.pb.h"

static_assert(VT_COUNTER == VRP::MeterInfo::VT_COUNTER && VT_RATE_COUNTER == VRP::MeterInfo::VT_RATE_COUNTER &&
              VT_GAUGE == VRP::MeterInfo::VT_GAUGE && VT_RUNNING_COUNTER == VRP::MeterInfo::VT_RUNNING_COUNTER &&
              VT_AVERAGE == VRP::MeterInfo::VT_AVERAGE &&
              VT_DELTA_RATE_COUNTER == VRP::MeterInfo::VT_DELTA_RATE_COUNTER && VT_MAX == VRP::MeterInfo::VT_MAX &&
              VT_MIN == VRP::MeterInfo::VT_MIN,
              "meter type codes are the request protocol's");

namespace {

// Sums stop at the ends of the 64-bit range: a wrapped sum would reach the hub as a count of the other sign.
inline int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) [[unlikely]]
    return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}
// Differences of two sums wrap, so that a close after a wrapped snapshot still gives the growth.
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// (v - s) / L in double precision, rounded half away from zero. Below 2^52 the integers give the same
// result without the division in doubles and the call of round: the double of the difference is exact, and
// a quotient that is not a half differs from the nearest half by at least 1 / 2L, more than the double
// division's error.
inline int64_t RoundedRate(int64_t v, int64_t s, int seconds) {
  const int64_t d = WrapSub(v, s);
  constexpr int64_t kExact = int64_t{1} << 52;
  if (d > -kExact && d < kExact) [[likely]] {
    const int64_t q = d / seconds, r = d % seconds;
    return 2 * (r < 0 ? -r : r) >= seconds ? q + (d < 0 ? -1 : 1) : q;
  }
  return static_cast<int64_t>(std::round(static_cast<double>(d) / seconds));
}

// The update rule, applied to each of `arrays` (a key's item and its group's totals take the same update,
// and the rule is decided once for both). Each array holds `slots` entries: meter values, then (with
// averages) the sample counts. Without count slots (a policy changed after the array was made) an average
// only sums.
template <size_t N>
inline void ApplyUpdate(const CBucketChainPolicy& policy, int64_t* const (&arrays)[N], int meterCount, bool hasCounts,
                        const int* meters, const long* xs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int m = meters[i];
    if (m < 0 || m >= meterCount) continue;
    const int64_t x = xs[i];
    switch (policy.types[m]) {
      case VT_GAUGE:
      case VT_DELTA_RATE_COUNTER:
        for (int64_t* values : arrays) values[m] = x;
        break;
      case VT_MAX:
        for (int64_t* values : arrays) values[m] = std::max(values[m], x);
        break;
      case VT_MIN:
        for (int64_t* values : arrays) values[m] = values[m] == 0 ? x : std::min(values[m], x);
        break;
      case VT_AVERAGE:
        // The sum takes the sample's low 32 bits, as the packed form did; the count has its own slot.
        for (int64_t* values : arrays) {
          values[m] = SaturatedAdd(values[m], static_cast<int64_t>(static_cast<uint32_t>(x)));
          if (hasCounts) values[meterCount + m] += 1;
        }
        break;
      default:
        for (int64_t* values : arrays) values[m] = SaturatedAdd(values[m], x);
    }
  }
}

inline void ApplyUpdate(const CBucketChainPolicy& policy, int64_t* values, int meterCount, bool hasCounts,
                        const int* meters, const long* xs, size_t n) {
  int64_t* const one[] = {values};
  ApplyUpdate(policy, one, meterCount, hasCounts, meters, xs, n);
}

// The close rule: the closed value from the live value v (with its sample count for an average) and the
// snapshot s.
inline int64_t ClosedValue(uint32_t type, int64_t v, int64_t samples, int64_t s, int seconds) {
  switch (type) {
    case VT_COUNTER:
      return WrapSub(v, s);
    case VT_GAUGE:
    case VT_RUNNING_COUNTER:
    case VT_MAX:
    case VT_MIN:
      return v;
    case VT_AVERAGE:
      return samples == 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(v) / static_cast<uint64_t>(samples));
    case VT_DELTA_RATE_COUNTER:
      return s > 0 ? RoundedRate(v, s, seconds) : s;
    default:
      return RoundedRate(v, s, seconds);
  }
}

// A closed bucket is one block: the bucket, then its meterCount values. `spares`, when not null, is a list
// of such blocks of the same chain (linked by next) to take one from instead of a new one.
CBucket* NewClosedBucket(int meterCount, const int64_t* values, int32_t time, CBucket** spares = nullptr) {
  void* mem;
  if (spares != nullptr && *spares != nullptr) {
    mem = *spares;
    *spares = (*spares)->next;
  } else {
    mem = veltor::ScalableMalloc(sizeof(CBucket) + sizeof(int64_t) * meterCount);
    if (mem == nullptr) throw std::bad_alloc();
  }
  auto* b = static_cast<CBucket*>(mem);
  b->values = reinterpret_cast<int64_t*>(b + 1);
  memcpy(b->values, values, sizeof(int64_t) * meterCount);
  b->time = time;
  b->next = nullptr;
  return b;
}

void FreeClosed(CBucket* b) {
  while (b != nullptr) {
    CBucket* next = b->next;
    veltor::ScalableFree(b);
    b = next;
  }
}

// The shared close of a head bucket over `meterCount` meters: its closed values go into a new bucket behind
// `tail`, the last of the `count` closed buckets (the head itself when there are none); returns the new last.
// A list at its `keep` limit first loses its newest buckets down to keep - 1. When every closed bucket holds
// `meterCount` values (`sameSize`), a list exactly at its limit writes over its newest bucket instead.
CBucket* CloseHead(const CBucketChainPolicy& policy, CBucket& head, int meterCount, int seconds, int keep,
                   const int64_t* live, bool hasCounts, CBucket* tail, int32_t& count, bool sameSize,
                   CBucket** spares = nullptr) {
  int64_t* const closed = head.values;
  // ClosedValue, one run of meters of the same rule at a time.
  for (int r = 0; r < policy.closeRunCount; ++r) {
    const CBucketChainPolicy::SCloseRun& run = policy.closeRuns[r];
    const int end = std::min<int>(run.end, meterCount);
    switch (run.rule) {
      case CBucketChainPolicy::kCloseDifference:
        for (int m = run.begin; m < end; ++m) closed[m] = WrapSub(live[m], closed[m]);
        break;
      case CBucketChainPolicy::kCloseLive:
        for (int m = run.begin; m < end; ++m) closed[m] = live[m];
        break;
      case CBucketChainPolicy::kCloseRate:
        for (int m = run.begin; m < end; ++m) closed[m] = RoundedRate(live[m], closed[m], seconds);
        break;
      default:
        for (int m = run.begin; m < end; ++m)
          closed[m] = ClosedValue(policy.types[m], live[m], hasCounts ? live[meterCount + m] : 0, closed[m], seconds);
    }
  }
  // Meters past the policy's (a chain made before its policy lost meters) by their types, as they stand.
  for (int m = policy.meterCount; m < meterCount; ++m)
    closed[m] = ClosedValue(policy.types[m], live[m], hasCounts ? live[meterCount + m] : 0, closed[m], seconds);
  if (keep > 0 && count == keep && sameSize && tail != &head) {
    memcpy(tail->values, head.values, sizeof(int64_t) * meterCount);
    tail->time = head.time;
  } else {
    if (keep > 0 && count >= keep) {
      tail = &head;
      for (int i = 1; i < keep; ++i) tail = tail->next;
      FreeClosed(tail->next);
      count = keep - 1;
    }
    tail = tail->next = NewClosedBucket(meterCount, head.values, head.time, spares);
    ++count;
  }
  memcpy(head.values, live, sizeof(int64_t) * meterCount);
  head.time = 0;
  return tail;
}

}  // namespace

// ---- Policy ---------------------------------------------------------------------------------------------

void CBucketChainPolicy::Clear() { memset(static_cast<void*>(this), 0, sizeof *this); }

void CBucketChainPolicy::SetType(int meter, int type) {
  types[meter] = static_cast<uint32_t>(type);
  if (meter >= meterCount) meterCount = meter + 1;
  if (static_cast<uint32_t>(type) == VT_AVERAGE)
    averageMask |= 1u << meter;
  else
    averageMask &= ~(1u << meter);
  if (static_cast<uint32_t>(type) == VT_RUNNING_COUNTER || static_cast<uint32_t>(type) == VT_DELTA_RATE_COUNTER)
    liveMask |= 1u << meter;
  else
    liveMask &= ~(1u << meter);
  // ClosedValue's rule of each type.
  auto rule = [](uint32_t t) {
    switch (t) {
      case VT_COUNTER:
        return kCloseDifference;
      case VT_GAUGE:
      case VT_RUNNING_COUNTER:
      case VT_MAX:
      case VT_MIN:
        return kCloseLive;
      case VT_AVERAGE:
        return kCloseAverage;
      case VT_DELTA_RATE_COUNTER:
        return kCloseDeltaRate;
      default:
        return kCloseRate;
    }
  };
  closeRunCount = 0;
  for (int m = 0; m < meterCount; ++m) {
    const uint8_t r = rule(types[m]);
    if (closeRunCount > 0 && closeRuns[closeRunCount - 1].rule == r) {
      closeRuns[closeRunCount - 1].end = static_cast<uint8_t>(m + 1);
    } else {
      closeRuns[closeRunCount++] = SCloseRun{r, static_cast<uint8_t>(m), static_cast<uint8_t>(m + 1)};
    }
  }
}

void CBucketChainPolicy::AddLevel(int seconds, int keep, const char* name) {
  SBucketLevel& level = levels[levelCount++];
  level.seconds = seconds;
  level.keep = keep;
  memset(level.name, 0, sizeof level.name);
  if (name != nullptr) strncpy(level.name, name, sizeof level.name);
}

int CBucketChainPolicy::FirstInvalidLevel() const {
  for (int i = 0; i < levelCount; ++i)
    if (levels[i].seconds < 1) return i;
  return -1;
}

bool CBucketChainPolicy::CheckLevels(const std::string& groupName) const {
  const int bad = FirstInvalidLevel();
  if (bad < 0) return true;
  const SBucketLevel& level = levels[bad];
  VELTLOG(ERROR) << "[CGLOAD] counter group " << groupName << ": level " << bad << " \""
                 << std::string(level.name, strnlen(level.name, sizeof level.name)) << "\" has a bucket length of "
                 << level.seconds << " s (at least 1 s needed); group not loaded";
  return false;
}

// ---- Buckets --------------------------------------------------------------------------------------------

void CBucket::Init(const CBucketChainPolicy& policy) {
  time = 0;
  next = nullptr;
  const size_t bytes = sizeof(int64_t) * std::max(policy.ValueSlots(), 1);
  values = static_cast<int64_t*>(veltor::ScalableMalloc(bytes));
  if (values == nullptr) throw std::bad_alloc();
  memset(values, 0, bytes);
}

void CBucket::Accumulate(const CBucketChainPolicy& policy, const int* meters, const long* xs, size_t n,
                         const timeval& t) {
  time = static_cast<uint32_t>(t.tv_sec);
  ApplyUpdate(policy, values, policy.meterCount, policy.averageMask != 0, meters, xs, n);
}

void CBucket::Close(const CBucketChainPolicy& policy, int seconds, int keep, const int64_t* live) {
  CBucket* tail = this;
  int32_t count = 0;
  for (; tail->next != nullptr; tail = tail->next) ++count;
  CloseHead(policy, *this, policy.meterCount, seconds, keep, live, policy.averageMask != 0, tail, count, false);
}

// ---- Chain ----------------------------------------------------------------------------------------------

namespace {

size_t ChainBlockBytes(int levels, int slots, int meters, size_t endBytes) {
  return (sizeof(CBucket) + endBytes) * levels + sizeof(int64_t) * (slots + static_cast<size_t>(levels) * meters);
}

}  // namespace

CBucketChain::CBucketChain(const CBucketChainPolicy& policy)
    : m_meterCount(static_cast<uint8_t>(policy.meterCount)),
      m_levelCount(static_cast<uint8_t>(policy.levelCount)),
      m_slots(static_cast<uint8_t>(policy.ValueSlots())) {
  const size_t bytes = ChainBlockBytes(m_levelCount, m_slots, m_meterCount, sizeof(ClosedEnd));
  void* mem = veltor::ScalableMalloc(std::max<size_t>(bytes, 1));
  if (mem == nullptr) throw std::bad_alloc();
  memset(mem, 0, bytes);
  m_heads = static_cast<CBucket*>(mem);
  int64_t* values = reinterpret_cast<int64_t*>(Ends() + m_levelCount);
  m_live.values = values;
  m_live.time = 0;
  m_live.next = nullptr;
  values += m_slots;
  for (int i = 0; i < m_levelCount; ++i, values += m_meterCount) m_heads[i].values = values;
}

CBucketChain::CBucketChain(const CBucketChain& other, int)
    : m_meterCount(other.m_meterCount),
      m_levelCount(other.m_levelCount),
      m_slots(other.m_slots),
      m_nextClose(other.m_nextClose) {
  const size_t bytes = ChainBlockBytes(m_levelCount, m_slots, m_meterCount, sizeof(ClosedEnd));
  void* mem = veltor::ScalableMalloc(std::max<size_t>(bytes, 1));
  if (mem == nullptr) throw std::bad_alloc();
  memcpy(mem, other.m_heads, bytes);
  m_heads = static_cast<CBucket*>(mem);
  int64_t* values = reinterpret_cast<int64_t*>(Ends() + m_levelCount);
  m_live.values = values;
  m_live.time = other.m_live.time;
  m_live.next = nullptr;
  values += m_slots;
  for (int i = 0; i < m_levelCount; ++i, values += m_meterCount) {
    m_heads[i].values = values;
    m_heads[i].next = nullptr;
    Ends()[i] = ClosedEnd{nullptr, 0};
  }
  try {
    for (int i = 0; i < m_levelCount; ++i) {
      CBucket* tail = &m_heads[i];
      for (const CBucket* b = other.m_heads[i].next; b != nullptr; b = b->next)
        tail = tail->next = NewClosedBucket(m_meterCount, b->values, b->time);
      Ends()[i].count = other.Ends()[i].count;
      Ends()[i].tail = tail == &m_heads[i] ? nullptr : tail;
    }
  } catch (...) {
    for (int i = 0; i < m_levelCount; ++i) FreeClosed(m_heads[i].next);
    veltor::ScalableFree(m_heads);
    throw;
  }
}

CBucketChain::~CBucketChain() {
  for (int i = 0; i < m_levelCount; ++i) FreeClosed(m_heads[i].next);
  FreeClosed(m_live.next);
  veltor::ScalableFree(m_heads);
}

void CBucketChain::FreeBuckets(CBucket* first) {
  if (first == nullptr) return;
  veltor::ScalableFree(first->values);
  FreeClosed(first->next);
  first->values = nullptr;
  first->next = nullptr;
}

void CBucketChain::CloseLevel(const CBucketChainPolicy& policy, int level) {
  const SBucketLevel& l = policy.levels[level];
  ClosedEnd& end = Ends()[level];
  CBucket& head = m_heads[level];
  end.tail = CloseHead(policy, head, m_meterCount, l.seconds, l.keep, m_live.values, m_slots > m_meterCount,
                       end.tail != nullptr ? end.tail : &head, end.count, true, &m_live.next);
  m_nextClose = 0;  // the level has no open period now
}

void CBucketChain::CloseDueLevels(const CBucketChainPolicy& policy, uint32_t now) {
  uint32_t next = UINT32_MAX;
  for (int i = 0; i < m_levelCount; ++i) {
    CBucket& head = m_heads[i];
    // The last period of the 32-bit seconds ends at their end (in 2106), not past it, and holds their last
    // second: closed there by an update, it would open another period of the same end, and the hub keeps one
    // bucket per key and flush.
    if (now >= head.time && head.time != UINT32_MAX) {
      if (head.time != 0) CloseLevel(policy, i);
      const uint64_t seconds = static_cast<uint64_t>(policy.levels[i].seconds);
      head.time = static_cast<uint32_t>(std::min<uint64_t>(seconds * (now / seconds + 1), UINT32_MAX));
    }
    next = std::min(next, head.time);
  }
  m_nextClose = next;
}

void CBucketChain::Update(const CBucketChainPolicy& policy, const int* meters, const long* xs, size_t n,
                          const timeval& t) {
  const auto now = static_cast<uint32_t>(t.tv_sec);
  if (now >= m_nextClose) CloseDueLevels(policy, now);
  m_live.time = now;
  ApplyUpdate(policy, m_live.values, m_meterCount, m_slots > m_meterCount, meters, xs, n);
}

void CBucketChain::UpdatePair(const CBucketChainPolicy& policy, CBucketChain& a, CBucketChain& b, const int* meters,
                              const long* xs, size_t n, const timeval& t) {
  const auto now = static_cast<uint32_t>(t.tv_sec);
  if (now >= a.m_nextClose) a.CloseDueLevels(policy, now);
  if (now >= b.m_nextClose) b.CloseDueLevels(policy, now);
  a.m_live.time = now;
  b.m_live.time = now;
  if (a.m_meterCount == b.m_meterCount && a.m_slots == b.m_slots) {
    int64_t* const both[] = {a.m_live.values, b.m_live.values};
    ApplyUpdate(policy, both, a.m_meterCount, a.m_slots > a.m_meterCount, meters, xs, n);
  } else {
    ApplyUpdate(policy, a.m_live.values, a.m_meterCount, a.m_slots > a.m_meterCount, meters, xs, n);
    ApplyUpdate(policy, b.m_live.values, b.m_meterCount, b.m_slots > b.m_meterCount, meters, xs, n);
  }
}

void CBucketChain::SetOrAddMeter(const CBucketChainPolicy& policy, int meter, long value) {
  if (meter < 0 || meter >= m_meterCount) return;
  const uint32_t type = policy.types[meter];
  int64_t& v = m_live.values[meter];
  v = type == VT_GAUGE || type == VT_DELTA_RATE_COUNTER ? value : SaturatedAdd(v, value);
}

int CBucketChain::FlushInterval(IBucketChainFlusher* flusher, const char* key) {
  const int level = flusher->Level();
  if (level < 0 || level >= m_levelCount) return 0;
  CBucket& head = m_heads[level];
  if (head.time != 0) CloseLevel(flusher->Policy(), level);
  return head.next != nullptr ? flusher->FlushChain(head.next, key) : 0;
}

void CBucketChain::ResetInterval(const CBucketChainPolicy&, int level) {
  if (level < 0 || level >= m_levelCount) return;
  CBucket& head = m_heads[level];
  ClosedEnd& end = Ends()[level];
  // The oldest bucket's block is kept for a later close, up to one per level: a key that is still metered
  // closes its levels again in their next periods, and would allocate what this frees.
  if (head.next != nullptr) {
    int spares = 0;
    for (const CBucket* b = m_live.next; b != nullptr; b = b->next) ++spares;
    if (spares < m_levelCount) {
      CBucket* kept = head.next;
      head.next = kept->next;
      kept->next = m_live.next;
      m_live.next = kept;
    }
  }
  FreeClosed(head.next);
  head.next = nullptr;
  end.tail = nullptr;
  end.count = 0;
  memcpy(head.values, m_live.values, sizeof(int64_t) * m_meterCount);
  head.time = 0;
  m_nextClose = 0;
}

const CBucket* CBucketChain::NewestClosed(int level) const {
  if (level < 0 || level >= m_levelCount) return nullptr;
  return Ends()[level].tail;
}

long CBucketChain::CopyMeterSeries(int level, int meter, long max, long* out, timeval* times) const {
  if (level < 0 || level >= m_levelCount || meter < 0 || meter >= m_meterCount) return 0;
  long n = 0;
  for (const CBucket* b = m_heads[level].next; b != nullptr && n < max; b = b->next, ++n) {
    out[n] = b->values[meter];
    if (times == nullptr) continue;
    times[n].tv_sec = b->time;
    times[n].tv_usec = 0;
  }
  return n;
}

bool CBucketChain::LastClosed(int level, int meter, long* value, uint32_t* time) const {
  const CBucket* b = NewestClosed(level);
  if (b == nullptr || meter < 0 || meter >= m_meterCount) {
    *value = 0;
    *time = 0;
    return false;
  }
  *value = b->values[meter];
  *time = b->time;
  return b->time != 0;
}

long CBucketChain::LastClosedValue(int level, int meter) const {
  const CBucket* b = NewestClosed(level);
  return b != nullptr && meter >= 0 && meter < m_meterCount ? b->values[meter] : 0;
}

uint32_t CBucketChain::LastClosedTime(int level) const {
  const CBucket* b = NewestClosed(level);
  return b != nullptr ? b->time : 0;
}

uint32_t CBucketChain::FirstPendingTime(int level) const {
  if (level < 0 || level >= m_levelCount) return 0;
  const CBucket& head = m_heads[level];
  return head.next != nullptr ? head.next->time : head.time;
}

bool CBucketChain::IsIntervalIdle(int level) const {
  if (level < 0 || level >= m_levelCount) return true;
  return m_heads[level].time == 0 && m_heads[level].next == nullptr;
}

int CBucketChain::ActivityState(const CBucketChainPolicy& policy) const {
  const uint32_t meters = m_meterCount >= 32 ? ~0u : (1u << m_meterCount) - 1;
  for (uint32_t bits = policy.liveMask & meters; bits != 0; bits &= bits - 1)
    if (m_live.values[__builtin_ctz(bits)] != 0) return 1;
  for (int i = 0; i < m_levelCount; ++i)
    if (!IsIntervalIdle(i)) return 2;
  return 0;
}

void CBucketChain::DumpBuckets() const {
  auto line = [this](const char* label, const CBucket& b) {
    printf("%s %11u : ", label, b.time);
    for (int m = 0; m < m_meterCount; ++m) printf("%10ld ", static_cast<long>(b.values[m]));
    printf("\n");
  };
  line("runn", m_live);
  for (int i = 0; i < m_levelCount; ++i) {
    char label[16];
    snprintf(label, sizeof label, "hea%d", i);
    line(label, m_heads[i]);
    for (const CBucket* b = m_heads[i].next; b != nullptr; b = b->next) line("chai", *b);
  }
}
