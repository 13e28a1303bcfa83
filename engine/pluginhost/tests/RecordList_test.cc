#include "engine/pluginhost/RecordList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void* Item(size_t i) { return reinterpret_cast<void*>(0x1000 + 8 * i); }

CRecordList ListOf(size_t n, size_t from = 0) {
  CRecordList list;
  for (size_t i = 0; i < n; ++i) list.push_back(Item(from + i));
  return list;
}

std::vector<void*> Items(const CRecordList& list) { return {list.begin(), list.end()}; }
std::vector<void*> Expected(size_t n, size_t from = 0) {
  std::vector<void*> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Item(from + i));
  return out;
}

}  // namespace

// Lists inside their inline places and past them keep their items in order through growth, copies, moves
// and swaps in every pairing.
TEST(RecordList, KeepsItsItemsInsideAndPastItsInlinePlaces) {
  const size_t kInline = CRecordList::kInline;
  for (const size_t n : {size_t{0}, size_t{1}, kInline, kInline + 1, 5 * kInline}) {
    for (const size_t m : {size_t{0}, size_t{3}, kInline + 3}) {
      CRecordList a = ListOf(n), b = ListOf(m, 100);
      a.swap(b);
      EXPECT_EQ(Items(a), Expected(m, 100)) << n << " " << m;
      EXPECT_EQ(Items(b), Expected(n)) << n << " " << m;
      CRecordList copy(b);
      CRecordList moved(std::move(b));
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(Items(moved), Expected(n));
      EXPECT_EQ(Items(copy), Expected(n));
      a = std::move(moved);
      EXPECT_EQ(Items(a), Expected(n));
      a = copy;
      EXPECT_EQ(Items(a), Expected(n));
    }
  }
}

// Items inserted at the front, in the middle and at the end land there, also when the list must grow.
TEST(RecordList, InsertsAndErasesAnywhere) {
  const std::vector<void*> extra = Expected(CRecordList::kInline, 500);
  for (const size_t n : {size_t{0}, size_t{2}, CRecordList::kInline}) {
    for (const size_t at : {size_t{0}, n / 2, n}) {
      CRecordList list = ListOf(n);
      list.insert(list.begin() + at, extra.begin(), extra.end());
      std::vector<void*> want = Expected(n);
      want.insert(want.begin() + static_cast<long>(at), extra.begin(), extra.end());
      ASSERT_EQ(Items(list), want) << n << " " << at;
      list.erase(list.begin() + at, list.begin() + at + extra.size());
      EXPECT_EQ(Items(list), Expected(n)) << n << " " << at;
    }
  }
  CRecordList list = {Item(1), Item(2)};
  list = {Item(3)};
  EXPECT_EQ(Items(list), Expected(1, 3));
}
