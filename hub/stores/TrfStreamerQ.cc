/*
 * Answers a key's time-series query by turning the window into a range of interval numbers and
 * running the key lookup in each interval's reader. A packed directory gets its readers from the
 * combined file, any other from one file per interval. Both paths share the offsets table, opened
 * by the constructor and closed by the destructor, and both put the same window filter around the
 * caller's callback.
 */
#include "hub/stores/TrfStreamerQ.h"

#include <cstdio>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/TrfCombinedDB.h"

namespace veltor::trf {

namespace {

// The interval files hold whole intervals; the caller asked for its window only.
RecordFn InWindow(const CVeltTimeWindow& window, const RecordFn& fn) {
  // Holds references, not copies: window and fn must outlive the returned function, so use it only
  // within the call that received them.
  return [&window, &fn](const timeval& t, int count, const uint64_t* values) {
    if (window.Contains(CVeltTime(t))) fn(t, count, values);
  };
}

}  // namespace

CTrfStreamerQ::CTrfStreamerQ(const std::string& dir) : m_dir(dir) { m_offsets.OpenBloomFilters(dir); }

CTrfStreamerQ::~CTrfStreamerQ() { m_offsets.Close(); }

bool CTrfStreamerQ::HasPackedFile() const {
  return MiscUtils::ValidFile(veltor::utils::proc::MkPath({m_dir, kCombinedFile}));
}

void CTrfStreamerQ::query_packed(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs,
                                 const RecordFn& fn) {
  // Checked on each query, so a store packed between two queries is read from the combined file
  // from the next one on.
  if (HasPackedFile())
    QueryCombined(window, key, keylen, bucketSecs, fn);
  else
    QueryIntervalFiles(window, key, keylen, bucketSecs, fn);
}

void CTrfStreamerQ::QueryIntervalFiles(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs,
                                       const RecordFn& fn) {
  const int first = m_offsets.IntervalOf(window.from.tv_sec), last = m_offsets.IntervalOf(window.to.tv_sec);
  if (first < 0) return;  // nothing closed yet
  const RecordFn inWindow = InWindow(window, fn);
  for (int i = first; i <= last; ++i) {
    try {
      // Opened inside the try, so a failure to open costs this interval only; records already
      // handed to fn before a throw stay delivered.
      CTrfIntervalFileR reader(m_dir, m_offsets, i);
      reader.QueryKey(key, keylen, bucketSecs, inWindow);
    } catch (const std::exception&) {
      // A missing or damaged interval is a gap in the series.
    }
  }
}

void CTrfStreamerQ::QueryCombined(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs,
                                  const RecordFn& fn) {
  const int first = m_offsets.IntervalOf(window.from.tv_sec), last = m_offsets.IntervalOf(window.to.tv_sec);
  if (first < 0) return;
  const CTrfCombinedDBR packed(m_dir);
  const RecordFn inWindow = InWindow(window, fn);
  // The catch sits inside the callback so that one failing block does not end the walk over the
  // others.
  packed.ForEachInterval(m_offsets, first, last, [&](int, CTrfIntervalFileR& reader) {
    try {
      reader.QueryKey(key, keylen, bucketSecs, inWindow);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[TRFSTREAM] QUERYPACK:" << e.what();
    }
  });
}

void CTrfStreamerQ::DebugDump() const {
  printf("Offset table ----\n");
  m_offsets.DumpOffsets();
  printf("Interval records  ----\n");
  const TrfHeader& h = m_offsets.Header();
  // The intervals form a ring, and interval_to just below interval_from counts as empty. With from
  // 5, to 1 and maxintervals 7 the loop visits 5, 6, 0, 1.
  if (h.interval_from >= 0 && h.interval_to + 1 != h.interval_from) {
    for (int i = h.interval_from;; i = (i + 1) % static_cast<int>(h.maxintervals)) {
      const std::string path = IntervalFilePath(m_dir, i);
      if (MiscUtils::ValidFile(path)) {
        try {
          printf("Interval %d ----\n", i);
          CTrfIntervalFileR(m_dir, m_offsets, i).DebugDump();
        } catch (const std::exception&) {
        }
      }
      // Tested after the body, so interval_to itself is dumped, also when it equals interval_from.
      if (i == h.interval_to) break;
    }
  }
  printf("From Combined DB\n");
  try {
    const CTrfCombinedDBR packed(m_dir);
    for (int i = h.interval_from; i >= 0 && i <= h.interval_to; ++i) {
      printf("--------------------------I+ %d\n", i);
      if (auto reader = packed.IntervalFile(m_offsets, i)) reader->DebugDump();
    }
  } catch (const std::exception& e) {
    printf("Combined DB : %s\n", e.what());
  }
}

}  // namespace veltor::trf
