#pragma once
// The time series of one key over a time window from a counter group's traffic-interval store, read from
// the raw interval files or, once the store is packed, from "combined.blki". Only records stamped inside the
// window reach the callback. Made per slice directory by the counter queries and used by one thread.

#include <cstdint>
#include <string>

#include "common/VeltTimeWindow.h"
#include "hub/stores/TrfIntervalFileR.h"

namespace veltor::trf {

class CTrfStreamerQ {
 public:
  // Opens dir/bfilters.tbl; its errors propagate.
  explicit CTrfStreamerQ(const std::string& dir);
  ~CTrfStreamerQ();
  CTrfStreamerQ(const CTrfStreamerQ&) = delete;
  CTrfStreamerQ& operator=(const CTrfStreamerQ&) = delete;

  // fn per record of the key stamped inside the window, interval by interval in ascending order. A raw
  // interval file that is missing or damaged is skipped; an unreadable packed file throws; a failing block
  // of it is logged ("QUERYPACK:") and skipped.
  void query_packed(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs, const RecordFn& fn);
  bool HasPackedFile() const;
  void QueryIntervalFiles(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs,
                          const RecordFn& fn);
  void QueryCombined(const CVeltTimeWindow& window, const char* key, size_t keylen, int bucketSecs, const RecordFn& fn);
  void DebugDump() const;

 private:
  std::string m_dir;
  TrfOffsetsR m_offsets;
};

}  // namespace veltor::trf
