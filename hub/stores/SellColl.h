#pragma once
// YSellColl: an owning list of flow record items, the unit in which flow queries collect and merge flows.
// Items entering through Add or AppendCopies are stamped with the collection's slice id and layer. The merge
// operator takes copies of another collection's items, drops those outside the collection's window and, in
// merge mode, joins the pieces of one flow (same flow hash, close in time) into one item. One thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "hub/stores/SessItem.h"

class YSellColl {
 public:
  YSellColl() = default;
  YSellColl(long sliceId, long layer) : m_sliceId(sliceId), m_layer(layer) {}
  YSellColl(const YSellColl&) = delete;
  YSellColl& operator=(const YSellColl&) = delete;
  YSellColl(YSellColl&&) = default;
  YSellColl& operator=(YSellColl&&) = default;

  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  // Null past the end.
  dbz::bumpz::CYSessItem* at(size_t i) const { return i < m_items.size() ? m_items[i].get() : nullptr; }

  void SetMergeMode(bool on) { m_merge = on; }
  // From then on the merge drops items that share no second with the window. Any window counts, [0, 0]
  // (1970's first second) included; a collection never given one keeps items of every time.
  void SetTimeWindow(const CVeltTimeWindow& window) {
    m_window = window;
    m_windowed = true;
  }
  int64_t slice_id() const { return m_sliceId; }
  int64_t layer() const { return m_layer; }

  // Takes the item and stamps it with the collection's slice id and layer (also when they are 0); null is ignored.
  void Add(std::unique_ptr<dbz::bumpz::CYSessItem> item);
  // Copies of the other's items; a non-zero slice id or layer of this collection is stamped into the copies.
  void AppendCopies(const YSellColl& other);
  // Copies of the other's items as they are; this collection's slice id and layer become 0.
  void AssignCopies(const YSellColl& other);
  // The merge (see the file comment). Visits the other's items from the last to the first, so that the
  // newest piece of a flow is the one older pieces join into. The de-duplication spans this call only.
  YSellColl& operator<<(const YSellColl& other);
  // By flow_id ascending (signed); equal ids in no particular order.
  void SortByFlowID();
  // Keeps the items whose "slice.layer.flow" id is in `keys`, in the keys' order (one item per distinct key,
  // the last one met), and destroys the others.
  void KeepKeysInOrder(const std::vector<std::string>& keys);

  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<std::unique_ptr<dbz::bumpz::CYSessItem>> m_items;
  int64_t m_sliceId = 0;
  int64_t m_layer = 0;
  bool m_merge = false;
  bool m_windowed = false;
  CVeltTimeWindow m_window;
};
