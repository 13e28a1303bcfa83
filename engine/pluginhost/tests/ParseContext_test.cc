/*
 * Takes one parse context through reset, set and reset again, so that the second reset has stored
 * values to forget.
 */
#include "engine/pluginhost/ParseContext.h"

#include <gtest/gtest.h>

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
  // Two different values, so a swapped pair would show.
  EXPECT_EQ(context.GetAPValuePair(&v, &w), KOVA_S_OK);
  EXPECT_EQ(v, 53);
  EXPECT_EQ(w, 40000);
  EXPECT_EQ(context.HeaderLength(), 8);
  context.Reset(nullptr);
  EXPECT_EQ(context.GetAPValuePair(&v, &w), KOVA_E_FAIL);
  // This accessor returns no status, so a forgotten length reads as 0.
  EXPECT_EQ(context.HeaderLength(), 0);
}
