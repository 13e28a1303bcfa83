#pragma once
// The fixture of the tests that run the built daemon on a hub tree and read what it stored: start and orderly
// stop (which writes what the held stores keep), the layer directories of a slice, and the sqlite3 program.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {

class FlushdFixture : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:50", "UTC"); }
  void TearDown() override { Stop(); }
  void Start() {
    tree.Write();
    daemon = std::make_unique<FlushdProcess>(tree);
  }
  void Stop() {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
    daemon.reset();
  }
  // Layer 0 of the group directory (prefix and GUID) in the slice-th slice of the catalogue of `instance`.
  std::string LayerDir(const std::string& prefix, const std::string& guid, int instance = 0, int slice = 0) {
    const std::string name =
        tree.Catalog("SELECT NAME FROM SLICES ORDER BY id LIMIT 1 OFFSET " + std::to_string(slice)).substr(0, 12);
    return tree.trafficRoot + "/oper/" + std::to_string(instance) + "/" + name + "/" + prefix +
           guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
  }
  // The sqlite3 program's output (with its errors) for statements on a file.
  static std::string Sql(const std::string& file, const std::string& sql) {
    return CommandOutput("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines;
  }

  static void BeginFlows(FlusherSender& s, const std::string& guid) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_IP_FLOW_FLUSH);
    m.mutable_begin_ip_flow_flush()->set_guid(guid);
    s.Send(m);
  }
  static void EndFlows(FlusherSender& s,
                       FLUSHER::EndIPFlowFlush::FlushType kind = FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::END_IP_FLOW_FLUSH);
    m.mutable_end_ip_flow_flush()->set_flush_type(kind);
    s.Send(m);
  }
  // One flow of `key` from `start` to `last`: `azBytes` bytes from its A side, each other counter 1.
  static void SendFlowRecord(FlusherSender& s, const std::string& key, int64_t start, int64_t last, int64_t azBytes) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::IP_FLOW_FLUSH);
    FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
    f->set_key(key);
    f->set_start_time(start);
    f->set_last_time(last);
    f->set_az_bytes(azBytes);
    for (auto set : {&FLUSHER::IPFlowFlush::set_za_bytes, &FLUSHER::IPFlowFlush::set_az_packets,
                     &FLUSHER::IPFlowFlush::set_za_packets, &FLUSHER::IPFlowFlush::set_az_payload_bytes,
                     &FLUSHER::IPFlowFlush::set_za_payload_bytes, &FLUSHER::IPFlowFlush::set_setup_rtt,
                     &FLUSHER::IPFlowFlush::set_retransmissions})
      (f->*set)(1);
    s.Send(m);
  }
  static void BeginTracker(FlusherSender& s, const std::string& guid, int64_t tracker) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_IPF_TRACK_FLUSH);
    m.mutable_begin_ipf_track_flush()->set_guid(guid);
    m.mutable_begin_ipf_track_flush()->set_tracker_id(tracker);
    s.Send(m);
  }
  static void EndTracker(FlusherSender& s, const std::string& guid, int64_t tracker) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::END_IPF_TRACK_FLUSH);
    m.mutable_end_ipf_track_flush()->set_guid(guid);
    m.mutable_end_ipf_track_flush()->set_tracker_id(tracker);
    s.Send(m);
  }

  HubTree tree;
  std::unique_ptr<FlushdProcess> daemon;
  int64_t t0 = 0;
};

}  // namespace veltor::test
