/*
 * Checks the two pieces that lead a parser from one protocol to the next: a table that maps a
 * protocol and a value to the following protocol, and a context that holds what was found in the
 * current header. Both have to tell "not set" apart from a real value, by a null pointer in the
 * table and a failure code in the context.
 */
#include "engine/pipeline/ProtocolTables.h"

#include <gtest/gtest.h>

namespace {
constexpr IID UPID_ETHERNET2 = {1, 0, 0, {0}};
constexpr IID UPID_IP = {2, 0, 0, {0}};
constexpr IID UPID_IPV6 = {3, 0, 0, {0}};
constexpr IID UPID_TCP = {4, 0, 0, {0}};
constexpr IID UPID_UDP = {5, 0, 0, {0}};
}  // namespace

TEST(AccessPointTable, BindsReplacesAndRefusesTheNoValueMark) {
  CAccessPointTable table;
  table.Bind(UPID_ETHERNET2, 0x0800, UPID_IP);
  table.Bind(UPID_ETHERNET2, 0x86DD, UPID_IPV6);
  table.Bind(UPID_TCP, 80, UPID_UDP);
  table.Bind(UPID_TCP, 80, UPID_IP);  // a later binding wins
  table.Bind(UPID_TCP, 0xFFFFFFFFu, UPID_IP);
  // Binding to an all-zero id stores nothing that Lookup would return.
  table.Bind(UPID_TCP, 81, IID{});
  ASSERT_NE(table.Lookup(UPID_ETHERNET2, 0x0800), nullptr);
  EXPECT_TRUE(IsEqualIID(*table.Lookup(UPID_ETHERNET2, 0x0800), UPID_IP));
  EXPECT_TRUE(IsEqualIID(*table.Lookup(UPID_ETHERNET2, 0x86DD), UPID_IPV6));
  EXPECT_TRUE(IsEqualIID(*table.Lookup(UPID_TCP, 80), UPID_IP));
  EXPECT_EQ(table.Lookup(UPID_TCP, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(table.Lookup(UPID_TCP, 81), nullptr);
  // Port 80 is bound under TCP only; the parent protocol is part of the key.
  EXPECT_EQ(table.Lookup(UPID_UDP, 80), nullptr);
  EXPECT_EQ(table.Lookup(UPID_ETHERNET2, 0x0806), nullptr);
}

TEST(ParseContext, GettersFailUntilSetAndResetForgets) {
  CVeltorParseContextImpl context;
  context.Reset(nullptr);
  int v = 0, w = 0;
  IID next{};
  EXPECT_EQ(context.GetAPValue(&v), KOVA_E_FAIL);
  EXPECT_EQ(context.GetNextProtocol(&next), KOVA_E_FAIL);
  EXPECT_EQ(context.GetHeaderLength(&v), KOVA_E_FAIL);
  context.SetAPValuePair(53, 40000);
  context.SetHeaderLength(8);
  EXPECT_EQ(context.GetAPValuePair(&v, &w), KOVA_S_OK);
  EXPECT_EQ(v, 53);
  EXPECT_EQ(w, 40000);
  EXPECT_EQ(context.HeaderLength(), 8);
  context.Reset(nullptr);
  EXPECT_EQ(context.GetAPValuePair(&v, &w), KOVA_E_FAIL);
  // The plain accessor gives 0 when nothing is set, where GetHeaderLength reports failure.
  EXPECT_EQ(context.HeaderLength(), 0);
}
