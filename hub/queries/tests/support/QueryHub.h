#pragma once
// A hub for the query classes' tests: the built veltor_flushd and veltor_vrpd on one hub configuration in
// a scratch directory (three operator instances, each with its own flusher connection; probes probe0 on
// layer 0 and probe2 on layer 2), a configuration database made from the configuration agent's creation
// script, FLUSHER senders per instance, and the outside Python client.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/flushd/tests/support/HubTree.h"
#include "idl/flusher.pb.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/vrp.pb.h"

namespace veltor::test {

class QueryHub {
 public:
  // Lays out the tree; `configure` may still change it before Start.
  QueryHub();
  ~QueryHub();

  // Starts the flush daemon (unless told not to), then the query daemon, and waits until its workers have
  // checked in.
  void Start(bool withFlushd = true);
  // Stops both (SIGTERM) and returns true when both ended with status 0.
  bool Stop();
  // SQL run on the configuration database with the sqlite3 program.
  void ConfigSql(const std::string& sql) const;

  // Sends each request (protobuf text form of a VRP::Message) through the Python client, in order.
  std::vector<VRP::Message> Query(const std::vector<std::string>& requests) const;
  VRP::Message Query(const std::string& request) const { return Query(std::vector<std::string>{request}).at(0); }

  // The operator instance that owns a key, as the query base computes it.
  int InstanceOf(const std::string& key) const;

  // Alert, resource and document records with their group's GUID, by (instance, engine flush time).
  using EventFlushes = std::map<std::pair<int, int64_t>, std::vector<std::pair<std::string, FLUSHER::Message>>>;
  // One engine flush per entry holding, per group in order of first appearance, the group's begin message, its
  // records and its end message; true once the flush daemon has logged the end of every engine flush.
  bool Flush(const EventFlushes& flushes);
  // Files under the traffic root whose names match the find(1) pattern, sorted.
  std::vector<std::string> Stores(const std::string& name) const;
  // "<slice id>.<layer>." of a file in a layer directory of a slice (<slice>/<group>/layer.<n>/<file>), from the
  // catalogue: the front of the dotted ids of what the file holds.
  std::string IdPrefix(const std::string& file) const;

  HubTree tree;
  std::string configDB, vrpEndpoint;
  static constexpr int kInstances = 3;
  std::unique_ptr<FlusherSender> senders[kInstances];  // one per instance, probe "probe0"

 private:
  std::string Endpoint(int instance) const;

  std::unique_ptr<FlushdProcess> m_flushd;
  std::unique_ptr<CPeerProcess> m_vrpd;
};

// One flow flush of the session group on the sender: its begin, each record as an IP_FLOW_FLUSH, its end (a flow
// block).
void SendFlows(FlusherSender& sender, const std::string& group, const std::vector<FLUSHER::IPFlowFlush>& flows);

// A text-form time interval "from { tv_sec: a } to { tv_sec: b }".
std::string Interval(int64_t from, int64_t to);

// The error text of an error reply; empty for any other reply.
std::string ErrorOf(const VRP::Message& reply);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace veltor::test
