/*
 * Runs the flush and query daemons as child processes on a scratch configuration and talks to them
 * from outside: events go in through one FlusherSender per instance, and queries go through a
 * Python client whose printed replies are parsed back. The constructor prepares settings and the
 * configuration database; Start writes the configuration file and launches the processes, and
 * Flush needs the senders that Start makes. Start and Flush wait by counting lines in the log.
 */
#include "hub/queries/tests/support/QueryHub.h"

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/QueryBase.h"
#include "idl/tests/support/PythonSchemas.h"

namespace veltor::test {

namespace {

// Supplies the two file name overrides so that InstanceOf can build a query object and call its
// KeyHash.
class CKeyOwner : public CQueryBase {
 public:
  using CQueryBase::CQueryBase;
  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }
};

// Takes two hex digits at a time, so "0a1" gives the single byte 0x0A and the odd last digit is
// dropped.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

QueryHub::QueryHub() {
  configDB = tree.Path("VELTORCONFIG.SQDB");
  vrpEndpoint = tree.Ipc("vrp");
  // The list is rebuilt to hold exactly instances 0 to 2, each at the address that Endpoint also
  // gives to its sender.
  tree.flushers.clear();
  for (int i = 0; i < kInstances; ++i) tree.flushers.push_back({i, {{Endpoint(i), ""}}});
  tree.Set("App/ConfigDB", configDB);
  tree.Set("Server/ZmqConnection", vrpEndpoint);
  tree.Set("Server/PidFile", tree.Path("vrpd.pid"));
  tree.Set("Server/NumServers", "2");
  tree.Set("Logging/VrpLogfile", "vrpd-???.log");
  tree.Set("Logging/VrpLoglevel", "DBG");
  // With -bail the shell stops at the first failing statement, and the status check then turns a
  // partly run script into an exception.
  CPeerProcess create({"/usr/bin/sqlite3", "-bail", configDB, ".read " VELTOR_SOURCE_DIR "/cplane/config/sql/crdb.sql3"});
  if (create.Wait() != 0) throw std::runtime_error("the configuration database was not made: " + create.output());
}

QueryHub::~QueryHub() { Stop(); }

void QueryHub::ConfigSql(const std::string& sql) const {
  CPeerProcess shell({"/usr/bin/sqlite3", "-bail", configDB, sql});
  if (shell.Wait() != 0) throw std::runtime_error("sqlite3 failed: " + shell.output());
}

std::string QueryHub::Endpoint(int instance) const {
  return instance == 0 ? tree.endpoint : tree.Ipc("flusher" + std::to_string(instance));
}

void QueryHub::Start(bool withFlushd) {
  tree.Write();
  if (withFlushd) {
    m_flushd = std::make_unique<FlushdProcess>(tree);
    // Without the flush daemon the senders stay null. Flush dereferences them, so it may be called
    // only after a start with the daemon.
    for (int i = 0; i < kInstances; ++i) senders[i] = std::make_unique<FlusherSender>(Endpoint(i), "probe0");
  }
  m_vrpd = std::make_unique<CPeerProcess>(
      std::vector<std::string>{VELTOR_BIN_DIR "/veltor_vrpd", "-nodemon", tree.config});
  // The count of 2 has to match Server/NumServers from the constructor.
  if (!tree.WaitForLog("Backend VRP : DOMAIN_REQUEST", 2))
    throw std::runtime_error("the query daemon did not check its workers in:\n" + tree.Log());
}

// May be called again: with nothing left running it returns true, so the destructor can call it
// after a test already has.
bool QueryHub::Stop() {
  bool clean = true;
  for (auto& s : senders) s.reset();
  if (m_vrpd) {
    m_vrpd->Signal(SIGTERM);
    clean = m_vrpd->WaitFor(20000) == 0 && clean;
    m_vrpd.reset();
  }
  if (m_flushd) {
    m_flushd->Signal(SIGTERM);
    // The wait stands left of && so that it runs whatever clean holds; swapped, a failure of the
    // query daemon would skip it.
    clean = m_flushd->Wait() == 0 && clean;
    m_flushd.reset();
  }
  return clean;
}

std::vector<VRP::Message> QueryHub::Query(const std::vector<std::string>& requests) const {
  std::vector<std::string> argv{"/usr/bin/python3", VELTOR_TEST_DATA "/vrp_query.py", PythonSchemaDir(), vrpEndpoint};
  argv.insert(argv.end(), requests.begin(), requests.end());
  CPeerProcess client(argv);
  const int status = client.Wait();
  std::vector<VRP::Message> replies;
  std::istringstream in(client.output());
  for (std::string line; std::getline(in, line);) {
    // A reply is printed as "REPLY " and the hex of the serialized message; the client's other
    // output is skipped.
    if (line.rfind("REPLY ", 0) != 0) continue;
    VRP::Message reply;
    if (!reply.ParsePartialFromString(Unhex(line.substr(6)))) throw std::runtime_error("unreadable reply " + line);
    replies.push_back(std::move(reply));
  }
  // One reply per request is required, so the single-request overload can rely on at(0).
  if (status != 0 || replies.size() != requests.size())
    throw std::runtime_error("the client failed (" + std::to_string(status) + "): " + client.output());
  return replies;
}

int QueryHub::InstanceOf(const std::string& key) const {
  // The query object gets the path of the configuration file, so the current settings have to be
  // written there first.
  tree.Write();
  const VRP::Message none;
  return CKeyOwner(none, tree.config, 0, kInstances).KeyHash(key);
}

std::string ErrorOf(const VRP::Message& reply) {
  return reply.command() == VRP::Message::ERROR_RESPONSE ? reply.error_response().error_message() : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool QueryHub::Flush(const EventFlushes& flushes) {
  using C = FLUSHER::Message;
  for (const auto& [where, records] : flushes) {
    const auto& [instance, ts] = where;
    FlusherSender& s = *senders[instance];
    s.OpenEngine(instance);
    s.BeginEngineFlush(instance, ts);
    std::vector<std::pair<std::string, C::Command>> groups;  // guid, record command
    // The linear search keeps the order of first appearance. Records A, B, A of one command give
    // the groups A and B, and both records of A are then sent together. The same guid under two
    // commands makes two groups.
    for (const auto& [guid, record] : records)
      if (std::find(groups.begin(), groups.end(), std::make_pair(guid, record.command())) == groups.end())
        groups.emplace_back(guid, record.command());
    for (const auto& [guid, command] : groups) {
      C begin, end;
      if (command == C::ALERT_FLUSH) {
        begin.set_command(C::BEGIN_ALERT_FLUSH);
        begin.mutable_begin_alert_flush()->set_guid(guid);
        begin.mutable_begin_alert_flush()->set_timestamp(ts);
        end.set_command(C::END_ALERT_FLUSH);
        end.mutable_end_alert_flush()->set_guid(guid);
        end.mutable_end_alert_flush()->set_name("alerts");
      } else if (command == C::RESOURCE_FLUSH) {
        begin.set_command(C::BEGIN_RESOURCE_FLUSH);
        begin.mutable_begin_resource_flush()->set_guid(guid);
        begin.mutable_begin_resource_flush()->set_timestamp(ts);
        end.set_command(C::END_RESOURCE_FLUSH);
        end.mutable_end_resource_flush()->set_guid(guid);
        end.mutable_end_resource_flush()->set_name("resources");
      } else {
        // Any command other than the two above is wrapped as a document group.
        begin.set_command(C::BEGIN_FTS_FLUSH);
        begin.mutable_begin_fts_flush()->set_guid(guid);
        begin.mutable_begin_fts_flush()->set_timestamp(ts);
        end.set_command(C::END_FTS_FLUSH);
        end.mutable_end_fts_flush()->set_guid(guid);
        end.mutable_end_fts_flush()->set_name("documents");
      }
      s.Send(begin);
      for (const auto& [g, record] : records)
        if (g == guid && record.command() == command) s.Send(record);
      s.Send(end);
    }
    s.EndEngineFlush(instance, ts);
  }
  return tree.WaitForLog("END-ENGINE-FLUSH", static_cast<int>(flushes.size()));
}

std::vector<std::string> QueryHub::Stores(const std::string& name) const {
  // The single quotes make the shell leave the pattern's wildcards to find.
  return Lines(CommandOutput("find '" + tree.trafficRoot + "' -name '" + name + "' | sort"));
}

// For ".../S/G/layer.2/F" the searches walk back from "/layer." to the slashes before G and S,
// which gives the name S. If the catalogue has id 5 for it, the result is "5.2."; without a row
// the id is empty and the result is ".2.".
std::string QueryHub::IdPrefix(const std::string& file) const {
  const size_t layer = file.rfind("/layer.");
  const size_t group = file.rfind('/', layer - 1);
  const size_t slice = file.rfind('/', group - 1);
  const std::string name = file.substr(slice + 1, group - slice - 1);
  const std::string id = CommandOutput("sqlite3 '" + tree.trafficRoot +
                                       "/METASLICE.SQDB' \"SELECT id FROM SLICES WHERE NAME='" + name + "'\"");
  return id.substr(0, id.find('\n')) + "." + file.substr(layer + 7, file.find('/', layer + 1) - layer - 7) + ".";
}


// Sends only the group's own messages; unlike Flush it neither opens an engine nor waits for the
// log.
void SendFlows(FlusherSender& sender, const std::string& group, const std::vector<FLUSHER::IPFlowFlush>& flows) {
  FLUSHER::Message begin;
  begin.set_command(FLUSHER::Message::BEGIN_IP_FLOW_FLUSH);
  begin.mutable_begin_ip_flow_flush()->set_guid(group);
  sender.Send(begin);
  for (const FLUSHER::IPFlowFlush& f : flows) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::IP_FLOW_FLUSH);
    *m.mutable_ip_flow_flush() = f;
    sender.Send(m);
  }
  FLUSHER::Message end;
  end.set_command(FLUSHER::Message::END_IP_FLOW_FLUSH);
  end.mutable_end_ip_flow_flush()->set_flush_type(FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK);
  sender.Send(end);
}

std::string Interval(int64_t from, int64_t to) {
  return "from { tv_sec: " + std::to_string(from) + " } to { tv_sec: " + std::to_string(to) + " }";
}

}  // namespace veltor::test
