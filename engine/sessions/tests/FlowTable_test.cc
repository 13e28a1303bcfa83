// The session group's flow table against a std::map fed the same inserts and erases: colliding hash words,
// runs that wrap past the table's end, erases inside runs, growth.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/sessions/FlowTable.h"
#include "sdk/VeltorHash.h"

namespace {

std::string FlowKey(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "06A:0A.%02X.%02X.%02X:p-C350_0A.00.00.01:p-0050", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
           i & 0xFF);
  return buf;
}

struct Flows {
  Flows() { defs.Clear(); }
  ~Flows() {
    for (CXSessItem* f : items) CXSessItem::Destroy(f);
  }
  CXSessItem* Make(const std::string& key) {
    items.push_back(CXSessItem::Create(defs, key.c_str()));
    return items.back();
  }
  CMeterDefs defs{};
  std::vector<CXSessItem*> items;
};

// Words of few values, so that different keys share a word and a home; 0xFFFFFF homes on the last slot at
// every size, so its runs wrap to the first.
void RunAgainstMap(uint32_t (*wordOf)(int), int universe, int steps, unsigned seed) {
  Flows flows;
  CFlowTable table;
  std::map<int, CXSessItem*> model;
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < universe; ++i) keys.push_back(FlowKey(i));
  for (int step = 0; step < steps; ++step) {
    const int i = static_cast<int>(rng() % static_cast<unsigned>(universe));
    // Mostly inserts at first, then mostly erases, so that the table grows and empties again.
    const bool insert = rng() % 100 < (step < steps / 2 ? 70u : 30u);
    auto it = model.find(i);
    if (insert && it == model.end()) {
      CXSessItem* f = flows.Make(keys[i]);
      table.Insert(wordOf(i), f);
      model[i] = f;
    } else if (!insert && it != model.end()) {
      ASSERT_TRUE(table.Erase(wordOf(i), it->second)) << step;
      model.erase(it);
    } else if (!insert) {
      CXSessItem* stranger = flows.Make(keys[i]);
      EXPECT_FALSE(table.Erase(wordOf(i), stranger)) << "a flow the table never held, step " << step;
    }
    ASSERT_EQ(table.size(), model.size());
    for (int k = 0; k < universe; ++k) {
      auto m = model.find(k);
      ASSERT_EQ(table.Find(wordOf(k), keys[k]), m == model.end() ? nullptr : m->second)
          << "key " << k << " after step " << step;
    }
  }
}

TEST(FlowTable, AgreesWithAMapThroughCollisionsWrapsAndErases) {
  struct Case {
    const char* name;
    uint32_t (*wordOf)(int);
  };
  const Case cases[] = {
      {"one word for all", [](int) { return 0xFFFFFF00u | 41u; }},
      {"five words, one homing last",
       [](int i) { return (i % 5 == 0 ? 0xFFFFFF00u : static_cast<uint32_t>(i % 5) << 8) | 41u; }},
      {"the real words", [](int i) { return veltor::KeyHashWord(FlowKey(i).data(), 41); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAgainstMap(c.wordOf, 200, 3000, 7);
  }
}

TEST(FlowTable, KeepsItsSlotsAcrossAClearAndFindsNothingThen) {
  Flows flows;
  CFlowTable table;
  EXPECT_EQ(table.Find(41, FlowKey(0)), nullptr);
  EXPECT_FALSE(table.Erase(41, nullptr));
  for (int i = 0; i < 1000; ++i) {
    const std::string k = FlowKey(i);
    table.Insert(veltor::KeyHashWord(k.data(), k.size()), flows.Make(k));
  }
  EXPECT_GE(table.Capacity() * 3, table.size() * 4);
  const size_t capacity = table.Capacity();
  // A key of another length with the same leading text is another key.
  const std::string k0 = FlowKey(0);
  EXPECT_EQ(table.Find(veltor::KeyHashWord(k0.data(), 40), std::string_view(k0).substr(0, 40)), nullptr);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Capacity(), capacity);
  EXPECT_EQ(table.Find(veltor::KeyHashWord(k0.data(), k0.size()), k0), nullptr);
}

}  // namespace
