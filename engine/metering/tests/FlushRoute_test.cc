/*
 * Checks when a flush route falls due and how a set of routes guards its flags and top counts. Due
 * times are aligned to multiples of the bucket length, and a bad route or counter index throws.
 */
#include "engine/metering/FlushRoute.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/tests/support/TestSupport.h"

TEST(SFlushRoute, DueAndNextDue) {
  SFlushRoute r;
  r.flags = 0x1011;
  EXPECT_FALSE(r.IsScheduled());
  // The next due time is the next multiple of the length: 119 s with a length of 60 gives 120 s,
  // without microseconds.
  ASSERT_TRUE(r.SetNextDue(timeval{119, 500}, 60));
  EXPECT_EQ(r.dueSecs, 120);
  EXPECT_EQ(r.dueUsecs, 0);
  EXPECT_TRUE(r.IsScheduled());
  EXPECT_TRUE(r.IsDue(timeval{120, 1}));
  EXPECT_TRUE(r.IsDue(timeval{120, 0}));
  EXPECT_FALSE(r.IsDue(timeval{119, 999999}));
  r.dueUsecs = 5;
  EXPECT_FALSE(r.IsDue(timeval{120, 4}));
  EXPECT_TRUE(r.IsDue(timeval{121, 0}));
  // A time exactly on a boundary moves a full bucket on, to 180, so the same flush is not due
  // twice.
  r.SetNextDue(timeval{120, 0}, 60);
  EXPECT_EQ(r.dueSecs, 180);
  EXPECT_TRUE(r.Has(0x11));
  EXPECT_TRUE(r.Has(kRouteGlobalFlush));
  EXPECT_FALSE(r.Has(kRouteHubToppers));
}

TEST(SFlushRoute, ALengthBelowOneSecondIsNotScheduled) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  SFlushRoute r;
  r.level = 2;
  EXPECT_FALSE(r.SetNextDue(timeval{100, 0}, 0));
  EXPECT_FALSE(r.IsScheduled());
  EXPECT_TRUE(log.Has("[CGFLUSH] a route of level 2 has a bucket length of 0 s"));
}

TEST(CFlushRoutes, RoutesAndTheirBounds) {
  CFlushRoutes routes;
  routes.Add(0, 0x1011);
  routes.Add(2, 0x6022);
  EXPECT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].level, 2);
  EXPECT_EQ(routes[1].topCounts[0], 0);
  routes.SetTopBottom(1, 31, 10, 5);
  EXPECT_EQ(routes[1].topCounts[31], 10);
  EXPECT_EQ(routes[1].bottomCounts[31], 5);
  routes.ClearFlags(1, kRouteSuspended);
  EXPECT_EQ(routes[1].flags, 0x2022u);
  routes.SetFlags(1, kRouteSuspended);
  EXPECT_EQ(routes[1].flags, 0x6022u);
  // With two routes, index 2 is the first one out of range.
  EXPECT_THROW(routes.SetFlags(2, 1), std::out_of_range);
  EXPECT_THROW(routes.ClearFlags(5, 1), std::out_of_range);
  EXPECT_THROW(routes.SetTopBottom(2, 0, 1, 1), std::out_of_range);
  // Counter indexes run from 0 to 31.
  EXPECT_THROW(routes.SetTopBottom(0, 32, 1, 1), std::out_of_range);
  EXPECT_THROW(routes.SetTopBottom(0, -1, 1, 1), std::out_of_range);
}
