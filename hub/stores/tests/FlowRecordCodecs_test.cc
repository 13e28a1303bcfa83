/*
 * Fills a block through CFlowBlockZW, encodes its buffer with one of five lz4 codecs and decodes
 * the blob into a fresh FlowBlockBuffer, mostly by way of RoundTrip. The result is compared column
 * by column through kLayout8, because the codecs are lossy: a code keeps only some columns and
 * some parts of the tags. The truncation and family tests call the functions directly, to see
 * their return values and exceptions.
 */
#include "hub/stores/FlowRecordCodecs.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using dbz::bumpz::CYSessItem;
using flowblock::kLayout8;
using veltor::test::SampleFlow;

namespace {

// Copies share the literal that code points to, so the tests can tell codecs apart by comparing
// pointers.
struct Codec {
  const char* code;
  size_t (*encode)(const FlowBlockBuffer&, uint8_t*, size_t);
  bool (*decode)(const uint8_t*, FlowBlockBuffer&, size_t);
};
const Codec kLog{"lz4-ipv4-call-log-with-nat", EncodeIPv4CallLog, DecodeIPv4CallLog};
const Codec kPro{"lz4-ipv4-call-log-with-nat-pro", EncodeIPv4CallLogPro, DecodeIPv4CallLogPro};
const Codec kProMax{"lz4-ip-call-log-with-nat-pro-max", EncodeIPCallLogProMax, DecodeIPCallLogProMax};
const Codec kProMaxMac{"lz4-ip-call-log-with-nat-pro-max-mac", EncodeIPCallLogProMaxMac, DecodeIPCallLogProMaxMac};
const Codec kUltraMac{"lz4-ip-call-log-with-nat-ultra-mac", EncodeIPCallLogUltraMac, DecodeIPCallLogUltraMac};
const Codec kAll[] = {kLog, kPro, kProMax, kProMaxMac, kUltraMac};

// The records put through the block writer's buffer, encoded and decoded.
std::unique_ptr<FlowBlockBuffer> RoundTrip(const Codec& codec, const std::vector<CYSessItem>& records) {
  CFlowBlockZW w;
  w.InitIndexes(1, 4096);
  for (const CYSessItem& r : records) w.Add(r);
  std::vector<uint8_t> blob(flowblock::kPlainSize);
  const size_t n = codec.encode(w.buffer(), blob.data(), blob.size());
  // The ASSERT macros of gtest need a function returning void, so a failure here is only recorded
  // and the caller still gets a buffer.
  EXPECT_GT(n, 0u);
  auto plain = std::make_unique<FlowBlockBuffer>();
  EXPECT_TRUE(codec.decode(blob.data(), *plain, n));
  return plain;
}

// Counts rows up to the first start time of zero, so it needs records with a nonzero time_from_sec
// and relies on zeros after the last one. The bound is tested first, so a full block ends the loop
// without a read past its last row.
uint32_t Records(const FlowBlockBuffer& b) {
  uint32_t n = 0;
  while (n < flowblock::kRecords && b.Get<uint32_t>(kLayout8.time_from_sec, n) != 0) ++n;
  return n;
}

CYSessItem Flow(std::string ipa, std::string ipz, std::string tags, std::string router = "") {
  CYSessItem f = SampleFlow(0);
  f.ip_a = std::move(ipa);
  f.ip_z = std::move(ipz);
  f.tags = std::move(tags);
  f.nf_routerid = std::move(router);
  return f;
}

}  // namespace

TEST(FlowRecordCodecs, WhatEachCodeKeepsOfTheTags) {
  const std::string v6a = "20010DB8000000000000000000000001", v6z = "FE80000000000000021B21FFFE000002";
  // Numbers are cut to their field width: port 70000 returns as 70000 - 65536 = 4464, and
  // 4294967297 as 1. The user name keeps 15 characters. kProMax returns absent parts as zeros or
  // empty, while the two mac codes leave them out. A deviceip tag wins over the router, which
  // otherwise supplies the address: 0A.00.00.FE gives 10.0.0.254.
  const struct {
    Codec codec;
    CYSessItem in;
    const char* ip_a;
    const char* tags;
  } cases[] = {
      {kPro, Flow("0A.00.00.01", "0A.00.00.02", "[username]bob|[natip]10.1.2.3"), "0A.00.00.01", "10.1.2.3"},
      {kPro, Flow("0A.00.00.01", "0A.00.00.02", "[natport]80"), "0A.00.00.01", "0.0.0.0"},
      {kLog, Flow(v6a, v6z, "x 192.168.7.9 [natip]1.1.1.1"), "00.00.00.00", "192.168.7.9"},
      {kProMax, Flow("0A.00.00.01", "0A.00.00.02", ""), "0A.00.00.01",
       "[natip]0.0.0.0|[natport]0|[username]|[addts]0|[delts]0|[deviceip]0.0.0.0"},
      {kProMax, Flow("0A.00.00.01", "0A.00.00.02", "", "0A.00.00.FE"), "0A.00.00.01",
       "[natip]0.0.0.0|[natport]0|[username]|[addts]0|[delts]0|[deviceip]10.0.0.254"},
      {kProMax,
       Flow("0A.00.00.01", "0A.00.00.02",
            "[natip]100.64.0.1|[natport]70000|[username]averyveryverylongname|[addts]4294967297|[delts]5|"
            "[deviceip]10.9.8.7",
            "0A.00.00.FE"),
       "0A.00.00.01",
       "[natip]100.64.0.1|[natport]4464|[username]averyveryverylo|[addts]1|[delts]5|[deviceip]10.9.8.7"},
      {kProMaxMac, Flow("0A.00.00.01", "0A.00.00.02", "[natip]1.2.3.4|[mac]aa:bb:cc:dd:ee:0f", "0A.00.00.FE"),
       "0A.00.00.01", "[natip]1.2.3.4|[deviceip]10.0.0.254|[mac]AA:BB:CC:DD:EE:0F"},
      {kProMaxMac, Flow("0A.00.00.01", "0A.00.00.02", "[natip]1.2.3.4|[mac]aa:bb:cc:dd:ee:0f"), "0A.00.00.01",
       "[natip]1.2.3.4|[mac]AA:BB:CC:DD:EE:0F"},
      {kProMaxMac, Flow("0A.00.00.01", "0A.00.00.02", "[mac]aa:bb:cc:dd:ee"), "0A.00.00.01", ""},
      {kUltraMac, Flow(v6a, v6z, "[username]alice|[natport]70000"), v6a.c_str(), "[natport]4464|[username]alice"},
      {kProMaxMac, Flow(v6a, v6z, "[username]alice|[natport]8"), v6a.c_str(), "[natport]8|[username]alice"},
      {kProMax, Flow(v6a, v6z, ""), v6a.c_str(),
       "[natip]0.0.0.0|[natport]0|[username]|[addts]0|[delts]0|[deviceip]0.0.0.0"},
  };
  for (const auto& c : cases) {
    const auto plain = RoundTrip(c.codec, {c.in});
    ASSERT_EQ(Records(*plain), 1u) << c.codec.code;
    EXPECT_EQ(plain->Text(kLayout8.ip_a, 0), c.ip_a) << c.codec.code;
    EXPECT_EQ(plain->Text(kLayout8.tags, 0), c.tags) << c.codec.code << " " << c.in.tags;
  }
}

TEST(FlowRecordCodecs, KeptColumnsComeBackAndTheOthersAreZero) {
  for (const Codec& codec : kAll) {
    const CYSessItem in = SampleFlow(3);
    const auto plain = RoundTrip(codec, {in});
    const FlowBlockBuffer& b = *plain;
    EXPECT_EQ(b.Text(kLayout8.ip_a, 0), in.ip_a) << codec.code;
    EXPECT_EQ(b.Text(kLayout8.ip_z, 0), in.ip_z) << codec.code;
    EXPECT_EQ(b.Text(kLayout8.port_a, 0), in.port_a) << codec.code;
    EXPECT_EQ(b.Text(kLayout8.port_z, 0), in.port_z) << codec.code;
    EXPECT_EQ(b.Text(kLayout8.protocol, 0), in.protocol) << codec.code;
    // kLog stores times only roughly; LogTimesAreBasePlusAPowerOfTwo covers them.
    if (codec.code != kLog.code) {
      EXPECT_EQ(b.Get<uint32_t>(kLayout8.time_from_sec, 0), in.time_from_sec) << codec.code;
      EXPECT_EQ(b.Get<uint32_t>(kLayout8.time_to_sec, 0), in.time_to_sec) << codec.code;
    }
    // None of the codes keeps these columns. nf_routerid is among them even though some codes
    // carry the router on as deviceip in the tags.
    for (auto col : {kLayout8.flow_id, kLayout8.az_bytes, kLayout8.za_packets, kLayout8.setup_rtt,
                     kLayout8.retransmissions, kLayout8.time_from_usec, kLayout8.time_to_usec, kLayout8.flow_flags,
                     kLayout8.nf_routerid, kLayout8.aux0, kLayout8.nf_ifindex_in})
      for (uint32_t k = 0; k < col.width; ++k) ASSERT_EQ(b.Slot(col, 0)[k], 0) << codec.code << " @" << col.start;
  }
}

TEST(FlowRecordCodecs, LogTimesAreBasePlusAPowerOfTwo) {
  std::vector<CYSessItem> in{SampleFlow(0), SampleFlow(1), SampleFlow(2)};
  // The base is the earliest start in the block, here that of the second record, and a time
  // returns as the base plus the largest power of two within its distance: 1000 gives 512, 5 gives
  // 4, 70000 gives 65536. A distance of 0 returns as 1, so even the base time moves by a second.
  const uint32_t base = 1700000000;
  in[0].time_from_sec = base + 1000;
  in[0].time_to_sec = base + 1000;
  in[1].time_from_sec = base;
  in[1].time_to_sec = base + 5;
  in[2].time_from_sec = base + 3;
  in[2].time_to_sec = base + 70000;
  const auto plain = RoundTrip(kLog, in);
  const uint32_t want[3][2] = {{base + 512, base + 512}, {base + 1, base + 4}, {base + 2, base + 65536}};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plain->Get<uint32_t>(kLayout8.time_from_sec, i), want[i][0]) << i;
    EXPECT_EQ(plain->Get<uint32_t>(kLayout8.time_to_sec, i), want[i][1]) << i;
  }
}

TEST(FlowRecordCodecs, BlocksEndWhereTheirRecordsEnd) {
  for (const Codec& codec : kAll) {
    // With 10 records, zero rows have to follow the last one; 4096 fill the block, so no zero row
    // marks the end.
    for (uint32_t count : {10u, 4096u}) {
      for (bool ipv6 : {false, true}) {
        if (ipv6 && (codec.code == kLog.code || codec.code == kPro.code)) continue;
        std::vector<CYSessItem> in;
        for (uint32_t i = 0; i < count; ++i) in.push_back(SampleFlow(i, ipv6));
        const auto plain = RoundTrip(codec, in);
        EXPECT_EQ(Records(*plain), count) << codec.code << (ipv6 ? " IPv6" : " IPv4");
        EXPECT_EQ(plain->Text(kLayout8.ip_z, count - 1), in.back().ip_z) << codec.code;
      }
    }
  }
}

TEST(FlowRecordCodecs, FamiliesOfABlock) {
  CFlowBlockZW w;
  w.InitIndexes(1, 4096);
  w.Add(SampleFlow(0));
  w.Add(SampleFlow(1));
  EXPECT_TRUE(CallLogSingleFamily(w.buffer()));
  w.Add(SampleFlow(2, true));
  EXPECT_FALSE(CallLogSingleFamily(w.buffer()));
}

TEST(FlowRecordCodecs, ATruncatedBlobKeepsWhatDecoded) {
  std::vector<CYSessItem> in;
  for (uint32_t i = 0; i < 100; ++i) in.push_back(SampleFlow(i));
  CFlowBlockZW w;
  w.InitIndexes(1, 4096);
  for (const auto& r : in) w.Add(r);
  std::vector<uint8_t> blob(flowblock::kPlainSize);
  const size_t n = EncodeIPCallLogUltraMac(w.buffer(), blob.data(), blob.size());
  FlowBlockBuffer plain;
  // A cut blob makes the decoder return false, yet rows decoded before the cut may stay in the
  // buffer, so a caller has to heed the result and not the contents. A plain buffer of another
  // layout's size throws instead, and an output too small for the encoder gives 0.
  EXPECT_FALSE(DecodeIPCallLogUltraMac(blob.data(), plain, n / 2));
  EXPECT_LE(Records(plain), 100u);
  FlowBlockBuffer small(flowblock::kLayout6.size);
  EXPECT_THROW(DecodeIPCallLogUltraMac(blob.data(), small, n), std::invalid_argument);
  EXPECT_EQ(EncodeIPCallLogUltraMac(w.buffer(), blob.data(), 16), 0u);  // does not fit
}

TEST(FlowRecordCodecs, RunOnASmallThreadStack) {
  // Their compact buffers (up to 352272 bytes) are on the heap: a thread with 256 KiB of stack codes a block.
  struct Work {
    static void* Run(void* arg) {
      auto* failures = static_cast<int*>(arg);
      for (const Codec& codec : kAll)
        if (Records(*RoundTrip(codec, {SampleFlow(0), SampleFlow(1)})) != 2) ++*failures;
      return nullptr;
    }
  };
  // A stack of 256 * 1024 = 262144 bytes cannot hold a 352272-byte local array, so a codec that
  // used one would crash the process rather than raise the count.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int failures = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Work::Run, &failures), 0);
  // The thread writes failures, a local of this function, without a lock, so the join has to come
  // before the read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(failures, 0);
}
