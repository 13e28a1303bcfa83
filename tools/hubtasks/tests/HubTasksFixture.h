#pragma once
// The hub tasks' test fixture: the built programs run on hub trees that the built veltor_flushd wrote (one
// group on two layers, three hourly slices), read by independent readers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";

struct TaskRun {
  int status;
  std::string output;
};

inline TaskRun Task(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(VELTOR_BIN_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  CPeerProcess p(argv);
  const int status = p.WaitFor(120000);
  return {status, p.output()};
}

class HubTasks : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    tree.Set("DBTasks/CatTrf/Enable", "true");
    tree.Set("DBTasks/CatTrf/VerboseLogging", "true");
    tree.Set("DBTasks/SummSlice/Enable", "true");
  }
  // One engine flush of the group: 20 keys whose values end in `n`, and the toppers of meters 0, 1 and 0x80,
  // the largest keys shifted down by `shift`.
  static void SendFlush(FlusherSender& s, int64_t ts, int n, int shift) {
    s.BeginEngineFlush(0, ts);
    FLUSHER::Message b;
    b.set_command(FLUSHER::Message::BEGIN_CG_FLUSH);
    b.mutable_begin_cg_flush()->set_guid(kGroup);
    b.mutable_begin_cg_flush()->set_timestamp(ts);
    b.mutable_begin_cg_flush()->set_bucket_size(60);
    b.mutable_begin_cg_flush()->set_cardinality_bits(10);
    s.Send(b);
    for (int k = 0; k < 20; ++k) {
      FLUSHER::Message r;
      r.set_command(FLUSHER::Message::CG_FLUSH);
      r.mutable_cg_flush()->set_timestamp(ts);
      r.mutable_cg_flush()->set_key("10.0.0." + std::to_string(k));
      for (int v = 1; v <= 3; ++v) r.mutable_cg_flush()->add_values(int64_t{k} * 1000 * v + n);
      s.Send(r);
    }
    s.EndCG(kGroup);
    // The five largest keys of meters 0 and 1, and the smallest of meter 0.
    for (int meter : {0, 1, 0x80}) {
      FLUSHER::Message b;
      b.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
      b.mutable_begin_cgtop_flush()->set_guid(kGroup);
      b.mutable_begin_cgtop_flush()->set_meter(meter);
      s.Send(b);
      for (int rank = 0; rank < 5; ++rank) {
        const int k = meter == 0x80 ? rank : 19 - rank - shift;
        FLUSHER::Message r;
        r.set_command(FLUSHER::Message::CGTOP_FLUSH);
        r.mutable_cgtop_flush()->set_timestamp(ts);
        r.mutable_cgtop_flush()->set_key("10.0.0." + std::to_string(k));
        r.mutable_cgtop_flush()->set_value(int64_t{k} * 1000 * ((meter & 1) + 1) + n);
        s.Send(r);
      }
      FLUSHER::Message e;
      e.set_command(FLUSHER::Message::END_CGTOP_FLUSH);
      e.mutable_end_cgtop_flush()->set_guid(kGroup);
      s.Send(e);
    }
    s.EndEngineFlush(0, ts);
  }
  // One group on layers 0 and 2, one flush a minute, `perHour` flushes in each of three hourly slices; the
  // first two slices are left (marked) by the slides, the third is still being written.
  void Fill(int perHour = 3) {
    Start();
    FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
    for (FlusherSender* s : {&probe0, &probe2}) s->OpenEngine(0);
    int flushes = 0;
    for (int hour = 0; hour < 3; ++hour)
      for (int m = 0; m < perHour; ++m, ++flushes) {
        const int64_t ts = t0 + hour * 3600 + m * 60;
        for (FlusherSender* s : {&probe0, &probe2}) SendFlush(*s, ts, flushes, (m + hour) % 3);
      }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2 * flushes, 60000)) << tree.Log();
    Stop();
    ListSlices();
    // The daemon may flag the slice it was in when it stops: the third stands for one still being written.
    unlink((slices[2] + "/s.archivable").c_str());
  }
  // The catalogue's three slices of instance 0, oldest first.
  void ListSlices() {
    slices.clear();
    for (const std::string& row : Lines(tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID")))
      slices.push_back(tree.trafficRoot + "/oper/0/" + row);
    ASSERT_EQ(slices.size(), 3u) << tree.Catalog("SELECT * FROM SLICES");
  }
  std::string Store(int slice, int layer) const {
    const std::string g(kGroup);
    return slices[slice] + "/c-" + g.substr(1, g.size() - 2) + ".SQT/layer." + std::to_string(layer);
  }
  static std::string Read(const std::string& store, const std::string& extra = "") {
    return CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/read_store.py '" + store + "' " +
                         extra + " 2>&1 || echo reader failed");
  }
  static bool HasIntervalFiles(const std::string& store) {
    return !CommandOutput("ls '" + store + "' | grep '^[0-9]*\\.blki$'; true").empty();
  }
  // sha1sum of every file of the traffic tree, so that a run that changes nothing can be told.
  std::string TreeDigest() const {
    return CommandOutput("cd '" + tree.trafficRoot + "' && find . -type f | sort | xargs sha1sum");
  }
  std::string TaskLog(const std::string& name) const { return ReadFile(tree.logDir + "/" + name); }

  std::vector<std::string> slices;
};

}  // namespace veltor::test
