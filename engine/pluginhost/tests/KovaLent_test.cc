// Lent engine objects: counting never frees them, and a query answers the object itself, or nothing at all
// for the stats-engine kind.
#include "engine/pluginhost/KovaLent.h"

#include <gtest/gtest.h>

#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "sdk/VeltorIds.h"

namespace {

using veltor::test::LentLayer;
using veltor::test::LentTestSite;

TEST(KovaLent, CountingChangesNothing) {
  LentLayer layer({1, 2, 3}, UPID_UDP);  // on the stack: a delete through Release would show under ASan
  LentTestSite site;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(layer.AddRef(), 0u);
    EXPECT_EQ(layer.Release(), 0u);
    // Release comes before AddRef here, so a real counter starting at 1 would reach zero and the
    // fixed answer would not hold.
    EXPECT_EQ(site.Release(), 1u);
    EXPECT_EQ(site.AddRef(), 1u);
  }
  int length = 0;
  unsigned char* data = nullptr;
  // The layer still answers with its three bytes after all the counting.
  EXPECT_EQ(layer.GetBuffer(&data, &length), KOVA_S_OK);
  EXPECT_EQ(length, 3);
}

TEST(KovaLent, AnyQueryAnswersTheObjectItself) {
  LentLayer layer({}, UPID_IP);
  LentTestSite site;
  // A null ID, two interfaces and a protocol ID that names no interface: the answer does not
  // depend on what is asked for.
  for (const IID* asked : {&IID_NULL, &IID_IVeltorProtData, &IID_IVeltorDatagram, &UPID_TCP}) {
    void* out = nullptr;
    EXPECT_EQ(layer.QueryInterface(*asked, &out), KOVA_S_OK);
    // The cast gives the address of the interface part, which is what a caller will use the
    // pointer as.
    EXPECT_EQ(out, static_cast<IVeltorProtData*>(&layer));
    EXPECT_EQ(site.QueryInterface(*asked, &out), KOVA_S_OK);
    EXPECT_EQ(out, static_cast<IVeltorContainer*>(&site));
  }
  EXPECT_EQ(layer.QueryInterface(IID_IKovaUnknown, nullptr), KOVA_E_POINTER);
}

// The 0 is the count that Release answers, and false turns queries off. The methods are there only
// because the interface declares them pure.
class UnqueryableLayer : public veltor::sdk::CKovaLent<IVeltorProtData, 0, false> {
 public:
  long GetBuffer(unsigned char**, int*) override { return KOVA_E_NOTIMPL; }
  long GetParentBuffer(unsigned char**, int*) override { return KOVA_E_NOTIMPL; }
  long GetDatagram(IVeltorDatagram**) override { return KOVA_E_NOTIMPL; }
  long GetOffset(int*) override { return KOVA_E_NOTIMPL; }
  long GetWireLength(int*) override { return KOVA_E_NOTIMPL; }
  long GetProtocolID(IID*) override { return KOVA_E_NOTIMPL; }
  long GetTrailingBytes(int*) override { return KOVA_E_NOTIMPL; }
};

TEST(KovaLent, TheStatsEngineKindAnswersNoQuery) {
  UnqueryableLayer object;
  // Starts as a known address rather than null, so that a query that cleared the pointer would be
  // noticed.
  void* out = &object;
  EXPECT_EQ(object.QueryInterface(IID_IKovaUnknown, &out), KOVA_E_NOTIMPL);
  EXPECT_EQ(out, &object);  // untouched
  EXPECT_EQ(object.Release(), 0u);
}

}  // namespace
