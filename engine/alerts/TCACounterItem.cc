/*
 * Watches one meter for many keys and makes ALARM and CLEAR records as readings cross two water
 * marks. Configure sets the marks, sustains and key filter; EvaluateValues feeds readings into the
 * per-key states in m_states; CollectAlerts turns due states into records and drops finished keys.
 * A key enters the map only on a reading above the high mark. CollectAlerts must run before a due
 * key's next high reading, which would move it to kInAlarm with no record made.
 */
#include "engine/alerts/TCACounterItem.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/StaticTables.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

// Empty parts are kept: "a,,b" gives three parts, the middle one empty, and a text without the
// separator gives one part. Configure skips the empty tokens itself.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The strncmp of CCmdKeyConstraints::Less over the shorter length, eight bytes a step and inline: the filter
// is tested for every key of the group at each flush. Key texts hold no NUL, where strncmp would stop.
int PrefixCompare(std::string_view x, std::string_view y) {
  const size_t n = std::min(x.size(), y.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x.data() + i, 8);
    std::memcpy(&b, y.data() + i, 8);
    if (a == b) continue;
    // On a little-endian machine the first character is the lowest byte of the word; swapping
    // makes it the highest, so the integer comparison orders the words as the texts are ordered.
    if constexpr (std::endian::native == std::endian::little) {
      a = __builtin_bswap64(a);
      b = __builtin_bswap64(b);
    }
    return a < b ? -1 : 1;
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]) ? -1 : 1;
  return 0;
}

}  // namespace

bool CXTCACounterItem::Configure(sqlite3x::sqlite3_connection&, sqlite3x::sqlite3_cursor& row) {
  try {
    id = row.getint(0);
    meter = row.getint(5);
    hiWater = row.getint64(6);
    loWater = row.getint64(8);
    hiSustain = row.getint(7);
    loSustain = row.getint(9);
    name = row.getstring(1);
    configString = row.getstring(10);
    disposalString = row.getstring(11);
    targetGuid = row.getstring(3);
    alertPriority = row.getint(12);
    // A low water of 0 selects a single threshold, and the low mark then takes the high one's
    // value. With a high water of 100, a reading of 101 is high, 100 is in band and 99 is low, and
    // one low reading ends the alarm.
    singleThreshold = loWater == 0;
    if (singleThreshold) {
      loWater = hiWater;
      loSustain = 1;
    }
    if (hiWater == 0) hiWater = 1;
    targetKey = row.getstring(4);
    m_filter.clear();
    // The set sorts the entries, which the binary search in HoldsKey depends on, and drops those
    // its Less finds equivalent. m_filter is filled only after all tokens parse, so a malformed
    // range leaves it empty.
    std::set<CKeyRange, CCmdKeyConstraints::Less> filter;
    if (!targetKey.empty())
      for (const std::string& token : SplitText(targetKey, ',')) {
        if (token.empty()) continue;
        if (token.find('~') == std::string::npos) {
          filter.insert(CKeyRange{token, token, false});
          continue;
        }
        const std::vector<std::string> ends = SplitText(token, '~');
        if (ends.size() != 2) {
          VELTLOG(ERROR) << "TCA Key Filter Range not in correct format (expecting 0A.01.01.01~0A.01.01.02"
                         << targetKey;
          return false;
        }
        filter.insert(CKeyRange{ends[0], ends[1], false});
      }
    m_filter.assign(filter.begin(), filter.end());
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error initing TCA Counter item " << name << " err " << e.what();
    return false;
  }
}

// Comparison covers the shorter length only, so the entry "0A.01" holds every key that begins with
// it. A range's high end is exclusive: 0A.01.01.01~0A.01.01.05 holds 0A.01.01.04 but not
// 0A.01.01.05. An exact entry has equal ends and holds its own key. An empty filter holds none.
bool CXTCACounterItem::HoldsKey(std::string_view key) const {
  // The set's find: the first entry not wholly below the key holds it unless the key is below its low end.
  const auto it = std::partition_point(m_filter.begin(), m_filter.end(), [key](const CKeyRange& r) {
    return PrefixCompare(r.low, key) < 0 && PrefixCompare(r.high, key) <= 0;
  });
  return it != m_filter.end() && PrefixCompare(key, it->low) >= 0;
}

// Refills a shared member on each call, so the returned reference shows the keys of the latest
// call only.
const std::vector<std::string>& CXTCACounterItem::ExplicitKeys() const {
  m_tracked.clear();
  for (const auto& [key, state] : m_states) m_tracked.push_back(key);
  return m_tracked;
}

bool CXTCACounterItem::Evaluate(const CBucketChain& chain) {
  (void)chain;  // the chain carries no key: the group feeds the key's values through Evaluate
  return true;
}

// With highSustain 3, the first two high readings leave the key in kRising and the third makes it
// kAlarmDue. A high reading during kFalling returns to kInAlarm without a second ALARM.
void CXTCACounterItem::HighReading(KeyState& s, int64_t v) {
  switch (s.state) {
    case kCreated:
      s.hits = 1;
      s.state = s.hits == s.highSustain ? kAlarmDue : kRising;
      break;
    case kRising:
      ++s.hits;
      if (s.hits == s.highSustain) s.state = kAlarmDue;
      break;
    case kAlarmDue:
    case kInAlarm:
      ++s.hits;
      s.state = kInAlarm;
      break;
    case kFalling: s.state = kInAlarm; break;
    default: break;
  }
  s.lastValue = v;
}

// A key still rising is finished without a record, as no alarm was raised. With lowSustain 2, the
// first low reading in alarm gives kFalling and the second kClearDue. A single-threshold key goes
// straight to kFinished, so it gets no CLEAR.
void CXTCACounterItem::LowReading(KeyState& s, int64_t v) {
  const uint32_t done = s.single ? kFinished : kClearDue;
  switch (s.state) {
    case kCreated:
    case kRising: s.state = kFinished; break;
    case kAlarmDue:
    case kInAlarm:
      s.hits = 1;
      s.state = s.hits == s.lowSustain ? done : kFalling;
      break;
    case kFalling:
      ++s.hits;
      if (s.hits == s.lowSustain) s.state = done;
      break;
    default: break;
  }
  s.lastValue = v;
}

// An in-band reading breaks a run without leaving the state: with highSustain 2, high, in band,
// high gives hits 1, 0, 1, and one more high reading is needed for the alarm.
void CXTCACounterItem::InBandReading(KeyState& s, int64_t v) {
  switch (s.state) {
    case kCreated: s.state = kFinished; break;
    case kRising:
    case kFalling: s.hits = 0; break;
    default: break;
  }
  s.lastValue = v;
}

// The key is looked up once for all values. With marks 100 and 50 and values 40, 120, 30, a
// tracked key takes 40 as low and 120 as high, and 30 is ignored; an untracked key skips 40 and
// starts at 120.
bool CXTCACounterItem::EvaluateValues(const char* key, const long* values, int count) {
  auto it = count > 0 && !m_states.empty() ? m_states.find(std::string_view(key)) : m_states.end();
  for (int i = 0; i < count; ++i) {
    const int64_t v = values[i];
    if (v <= hiWater) {
      if (it == m_states.end()) continue;
      if (v < loWater) LowReading(it->second, v);
      else InBandReading(it->second, v);
      continue;
    }
    // Only the values up to the first one above the high water count.
    if (it == m_states.end()) {
      // Limits how many keys are tracked at once. A refused key's reading is dropped, tracked keys
      // carry on, and room returns when CollectAlerts erases finished ones.
      if (m_states.size() > static_cast<size_t>(subclassInt)) {
        VELTLOG(WARN) << "TCA Counter Item: Range based alerts -- max range hit at " << subclassInt
                      << " will not track new items until alerts clear out";
        return true;
      }
      // The sustains and the single flag are copied, so a key keeps those it started with even if
      // Configure runs again.
      KeyState s;
      s.highSustain = hiSustain;
      s.lowSustain = loSustain;
      s.single = singleThreshold;
      it = m_states.emplace(key, s).first;
    }
    HighReading(it->second, v);
    return true;
  }
  return true;
}

void CXTCACounterItem::Report(const std::string& key, const KeyState& s, const char* status, const timeval& now,
                              std::vector<PMS_ALERT_UPDATE_TCA*>& out) const {
  // Configure replaced a low water of 0 with the high mark, so the text shows the configured 0
  // instead.
  const long lo = singleThreshold ? 0 : static_cast<int32_t>(loWater);
  const std::string text = "Item [" + targetGuid + "," + key + "," + std::to_string(meter) + "] is now " +
                           std::to_string(s.lastValue) + "  Hi=" + std::to_string(hiWater) + ", Lo=" +
                           std::to_string(lo) + "[" + name + "|" + disposalString + " " +
                           g_keyFormatRegex.ToReadable(targetGuid, key) + "]";
  // The record carries the threshold group's GUID, by which the traffic database picks the alert
  // group that receives it.
  const GUID group = MiscUtils::ParseGUIDString(CXAlertGroup::kThresholdGroup);
  out.push_back(reinterpret_cast<PMS_ALERT_UPDATE_TCA*>(
      NewPMS_AL_TCA(&now, &group, id, alertPriority, status, text.c_str())));
  VELTLOG(DEBUG) << text;
}

// Moving each reported key to its next state keeps the next call from reporting the same crossing
// again.
void CXTCACounterItem::CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) {
  for (auto& [key, s] : m_states) {
    if (s.state == kAlarmDue) {
      Report(key, s, "ALARM", now, out);
      s.state = kInAlarm;
    } else if (s.state == kClearDue) {
      Report(key, s, "CLEAR", now, out);
      s.state = kFinished;
    }
  }
  // Erasing waits until the loop is over, so no entry is removed while the map is being walked.
  std::erase_if(m_states, [](const auto& entry) { return entry.second.state == kFinished; });
}

// Writes to standard output, not the log, with each state as its enum number.
void CXTCACounterItem::DumpStates(const timeval& now) const {
  printf("timeval %ld\n", static_cast<long>(now.tv_sec));
  for (const auto& [key, s] : m_states)
    printf("%s   state=%d  hits=%d    meterval=%lu\n", key.c_str(), static_cast<int>(s.state), s.hits,
           static_cast<unsigned long>(s.lastValue));
}
