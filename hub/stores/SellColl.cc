/*
 * Collects flow records as owned heap items and merges collections by walking the source from its
 * end, with a table made for each call that maps a flow hash to the item last kept for it. Merging
 * reads the source and changes only this collection's own clones. No method leaves a null pointer
 * in m_items, which SortByFlowID relies on when it dereferences every entry.
 */
#include "hub/stores/SellColl.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "common/VeltLogger.h"

using dbz::bumpz::CYSessItem;

namespace {
// The flags of a flow that may continue in a later record (the pieces of one long flow).
constexpr uint16_t kJoinableFlags = 0x100 | 0x800;
// In seconds, inclusive: a piece ending at 881 joins one starting at 1000, a piece ending at 880
// does not.
constexpr uint32_t kMaxJoinGap = 119;
}  // namespace

void YSellColl::Add(std::unique_ptr<CYSessItem> item) {
  if (!item) return;
  item->slice_id = static_cast<uint64_t>(m_sliceId);
  item->layer = static_cast<uint64_t>(m_layer);
  m_items.push_back(std::move(item));
}

void YSellColl::AppendCopies(const YSellColl& other) {
  m_items.reserve(m_items.size() + other.size());
  for (const auto& it : other.m_items) {
    if (!it) continue;
    auto copy = it->Clone();
    if (m_sliceId != 0) copy->slice_id = static_cast<uint64_t>(m_sliceId);
    if (m_layer != 0) copy->layer = static_cast<uint64_t>(m_layer);
    m_items.push_back(std::move(copy));
  }
}

void YSellColl::AssignCopies(const YSellColl& other) {
  m_items.reserve(m_items.size() + other.size());
  for (const auto& it : other.m_items)
    if (it) m_items.push_back(it->Clone());
  m_sliceId = 0;
  m_layer = 0;
}

YSellColl& YSellColl::operator<<(const YSellColl& other) {
  std::unordered_map<uint64_t, CYSessItem*> byHash;
  uint64_t total = 0, oowin = 0, duphash = 0, nooverlap = 0, merged = 0, pass = 0;
  for (auto r = other.m_items.rbegin(); r != other.m_items.rend(); ++r) {
    const CYSessItem* u = r->get();
    if (!u) continue;
    ++total;
    // A window of whole seconds holds a flow that shares one of them with it: a one-packet flow at its first
    // or last second included.
    if (m_windowed && !u->TimeWindow().SharesSecond(m_window)) {
      ++oowin;
      continue;
    }
    // Outside merge mode nothing is looked up, so every item that passed the window is copied,
    // repeats included.
    auto found = m_merge ? byHash.find(u->flow_hash) : byHash.end();
    if (found == byHash.end()) {
      m_items.push_back(u->Clone());
      // The table keeps the clone's heap address, which stays valid when m_items grows and moves
      // its unique pointers.
      byHash.emplace(u->flow_hash, m_items.back().get());
      ++pass;
      continue;
    }
    ++duphash;
    CYSessItem* w = found->second;
    if ((w->flow_flags & kJoinableFlags) && (u->flow_flags & kJoinableFlags)) {
      // Stays 0 when the spans overlap or touch; otherwise it becomes the seconds between them,
      // whichever comes first.
      uint32_t gap = 0;
      if (u->time_to_sec < w->time_from_sec)
        gap = w->time_from_sec - u->time_to_sec;
      else if (w->time_to_sec < u->time_from_sec)
        gap = u->time_from_sec - w->time_to_sec;
      if (gap <= kMaxJoinGap) {
        w->az_bytes += u->az_bytes;
        w->za_bytes += u->za_bytes;
        w->az_packets += u->az_packets;
        w->za_packets += u->za_packets;
        w->az_payload_bytes += u->az_payload_bytes;
        w->za_payload_bytes += u->za_payload_bytes;
        // Both windows are taken before w changes, and seconds move together with their
        // microseconds, so the joined span runs from the earlier start to the later end.
        const CVeltTimeWindow uw = u->TimeWindow(), ww = w->TimeWindow();
        if (uw.from < ww.from) {
          w->time_from_sec = u->time_from_sec;
          w->time_from_usec = u->time_from_usec;
        }
        if (uw.to > ww.to) {
          w->time_to_sec = u->time_to_sec;
          w->time_to_usec = u->time_to_usec;
        }
        ++merged;
        continue;
      }
    }
    // Reached when one record is not joinable or the gap is too wide. A record within the kept
    // one's seconds is dropped as a repeat, as 1010-1020 against 1000-1060. Any other is kept on
    // its own and becomes the one that further pieces are compared with.
    if (w->time_from_sec <= u->time_from_sec && u->time_to_sec <= w->time_to_sec) continue;
    m_items.push_back(u->Clone());
    found->second = m_items.back().get();
    ++nooverlap;
  }
  VELTLOG(DEBUG) << "YSellColl::<< total=" << total << " oowin=" << oowin << " duphash=" << duphash
                 << " laterst=" << 0 << " nooverlap=" << nooverlap << " mergedpieces=" << merged << " pass=" << pass
                 << " rej=" << 0;
  return *this;
}

void YSellColl::SortByFlowID() {
  std::sort(m_items.begin(), m_items.end(), [](const auto& a, const auto& b) {
    return static_cast<int64_t>(a->flow_id) < static_cast<int64_t>(b->flow_id);
  });
}

void YSellColl::KeepKeysInOrder(const std::vector<std::string>& keys) {
  std::map<std::string, size_t> position;
  // A repeated key is not inserted and takes no position: 0.0.7, 0.0.9, 0.0.7 give two slots, 0
  // and 1.
  for (const std::string& k : keys) position.emplace(k, position.size());
  std::vector<std::unique_ptr<CYSessItem>> slots(position.size());
  char text[72];
  for (auto& it : m_items) {
    if (!it) continue;
    snprintf(text, sizeof text, "%lu.%lu.%lu", static_cast<unsigned long>(it->slice_id),
             static_cast<unsigned long>(it->layer), static_cast<unsigned long>(it->flow_id));
    auto p = position.find(text);
    if (p != position.end()) slots[p->second] = std::move(it);
  }
  // The chosen items have been moved into slots by now, so this destroys only the rest.
  m_items.clear();
  for (auto& s : slots)
    if (s) m_items.push_back(std::move(s));
}
