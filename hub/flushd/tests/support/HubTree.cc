/*
 * Builds the scratch hub configuration, runs the flush daemon on it and feeds it messages.
 * Settings gather in the key map and in the probe and flusher lists, and Write turns both into one
 * XML file. Starting a FlushdProcess writes that file first, so changes made to the tree before
 * then reach the daemon. Results are read back from outside, through the log directory and the
 * sqlite3 program, with polling because the daemon works at its own pace. On the sending side
 * every typed message passes through FlusherSender::Send, which puts in the probe id; only SendRaw
 * goes around it.
 */
#include "hub/flushd/tests/support/HubTree.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <stdexcept>
#include <thread>

#include "idl/FlusherFraming.h"

namespace veltor::test {

namespace {

// Gives "name.group" for the real user and group ids. An id without an entry, as can happen in a
// container, yields "root" for its part instead of a null dereference.
std::string OwnUser() {
  const passwd* pw = getpwuid(getuid());
  const group* gr = getgrgid(getgid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

// Keys "A/B/C" become nested elements; the map's order groups siblings.
void WriteKeys(std::string& out, const std::map<std::string, std::string>& keys) {
  // The ancestors whose start tags are written but not yet closed, outermost first.
  std::vector<std::string> open;
  for (const auto& [key, value] : keys) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
      parts.push_back(key.substr(start, slash - start));
    parts.push_back(key.substr(start));
    // Counts the leading elements shared with the previous key. The last part is left out, as it
    // is the leaf and never stays open. From StatsEngine/SlicePolicy/Operational/SliceCount to
    // StatsEngine/SlicePolicy/SliceWindow this gives 2, so only Operational is closed.
    size_t common = 0;
    while (common < open.size() && common + 1 < parts.size() && open[common] == parts[common]) ++common;
    while (open.size() > common) {
      out += "</" + open.back() + ">\n";
      open.pop_back();
    }
    for (size_t i = common; i + 1 < parts.size(); ++i) {
      out += "<" + parts[i] + ">\n";
      open.push_back(parts[i]);
    }
    // The value is not escaped. Write and the tests rely on this to pass whole child elements, so
    // a plain text with < or & must be escaped by the caller.
    out += "<" + parts.back() + ">" + value + "</" + parts.back() + ">\n";
  }
  while (!open.empty()) {
    out += "</" + open.back() + ">\n";
    open.pop_back();
  }
}

}  // namespace

HubTree::HubTree() {
  // The paths are set in the body because m_dir is declared after these strings and is constructed
  // after them; an initialiser list would use it too early.
  root = m_dir.path();
  config = m_dir / "veltorHubConfig.xml";
  trafficRoot = m_dir / "traffic";
  dbRoot = m_dir / "db";
  logDir = m_dir / "log";
  pidFile = m_dir / "flushd.pid";
  endpoint = Ipc("flusher0");
  extPub = Ipc("extpub");
  intPub = Ipc("intpub");
  for (const std::string& dir : {trafficRoot, dbRoot, dbRoot + "/run", logDir}) CommandOutput("mkdir -p " + dir);
  probes = {{"probe0", 0}, {"probe2", 2}};
  flushers = {{0, {{endpoint, ""}}}};
  // The paths and endpoints are copied into the keys here, so changing such a field later does not
  // change the file; Set does. The probes, flushers and writeFlushers are read at each Write
  // instead.
  m_keys = {
      {"App/User", OwnUser()},
      {"App/DebugMode", "false"},
      {"App/TrafficDBRoot", trafficRoot},
      {"App/DBRoot", dbRoot},
      {"App/BinDirectory", m_dir / "bin"},
      {"Logging/Logdir", logDir},
      {"Logging/FlusherLogfile", "flushd-???.log"},
      {"Logging/FlusherLoglevel", "DBG"},
      {"StatsEngine/PidFile", pidFile},
      {"StatsEngine/ExtPublisherConnection", extPub},
      {"StatsEngine/IntPublisherConnection", intPub},
      {"StatsEngine/ScanMalformedDBOnStart", "false"},
      {"StatsEngine/SlicePolicy/SliceWindow", "hourly"},
      {"StatsEngine/SlicePolicy/Operational/SliceCount", "24"},
  };
}

void HubTree::Set(const std::string& key, const std::string& value) {
  // An empty value cannot be written as an empty element: it takes the key out, which also removes
  // a default of the constructor.
  if (value.empty()) {
    m_keys.erase(key);
  } else {
    m_keys[key] = value;
  }
}

void HubTree::Write() const {
  // Works on a copy, so the generated elements do not stay in the tree's keys and a later Write
  // can leave out the flushers again.
  std::map<std::string, std::string> keys = m_keys;
  std::string probeXml = "\n";
  for (const HubProbe& p : probes)
    probeXml += "<Probe><ProbeID>" + p.id + "</ProbeID><Layer>" + std::to_string(p.layer) + "</Layer></Probe>\n";
  keys["Probes"] = probeXml;
  if (writeFlushers) {
    std::string flusherXml = "\n";
    for (const HubFlusher& f : flushers) {
      flusherXml += "<Flusher><DBInstance>" + std::to_string(f.instance) + "</DBInstance>\n";
      for (const HubConnection& c : f.connections)
        flusherXml += c.dedicated.empty()
                          ? "<Connection>" + c.endpoint + "</Connection>\n"
                          : "<Connection dedicated=\"" + c.dedicated + "\">" + c.endpoint + "</Connection>\n";
      flusherXml += "</Flusher>\n";
    }
    keys["StatsEngine/Flushers"] = flusherXml;
  }
  std::string xml = "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n";
  WriteKeys(xml, keys);
  xml += "</ZYDASurgeConfig>\n";
  // Whole or not at all: a running daemon reads the file again (the traffic store's bounds at every group),
  // and a truncated file in between would fail its read.
  WriteFile(config + ".new", xml);
  // The new file lies in the same directory as the old one, and so on the same file system, which
  // rename needs to replace it in one step.
  if (rename((config + ".new").c_str(), config.c_str()) != 0) throw std::runtime_error("cannot replace " + config);
}

std::string HubTree::Log() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(logDir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order; sorting by name makes the joined text the same on every read of
  // the same files.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += ReadFile(logDir + "/" + n);
  return text;
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0,
// and once more after the last sleep. The wait can overrun by one pause and the time the condition
// itself takes.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Counts from the start of the log, not from the call: a piece already logged once is met at once
// with count 1, so waiting for its next appearance takes count 2.
bool HubTree::WaitForLog(const std::string& piece, int count, int timeoutMs) const {
  return WaitFor(
      [&] {
        const std::string text = Log();
        int found = 0;
        // The search resumes one character further on, so overlapping matches count separately:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
        return found >= count;
      },
      timeoutMs);
}

std::string HubTree::Catalog(const std::string& sql) const {
  // The flush daemon writes the catalog meanwhile: its commits are waited for, as its readers wait.
  CPeerProcess sqlite({"/usr/bin/sqlite3", "-batch", "-cmd", ".timeout 10000", trafficRoot + "/METASLICE.SQDB", sql});
  if (sqlite.Wait() != 0) throw std::runtime_error("sqlite3 failed: " + sqlite.output());
  return sqlite.output();
}

std::string FlushdPath() { return VELTOR_BIN_DIR "/veltor_flushd"; }

namespace {

// Runs while the process member is being initialised, so the file and TZ are in place before the
// child starts. setenv changes the test process as well, and TZ stays that way after the daemon
// has ended.
std::vector<std::string> FlushdArgs(const HubTree& tree, const std::string& mode, const std::string& tz) {
  tree.Write();
  setenv("TZ", tz.c_str(), 1);
  return {FlushdPath(), mode, tree.config};
}

}  // namespace

FlushdProcess::FlushdProcess(const HubTree& tree, const std::string& mode, const std::string& tz)
    : m_process(FlushdArgs(tree, mode, tz)) {}

// The context is declared before the socket, so it is built first and destroyed last, as ZeroMQ
// needs: ending a context waits for its sockets to be closed.
FlusherSender::FlusherSender(const std::string& endpoint, std::string probe)
    : m_socket(m_context.get(), ZMQ_PUSH), m_probe(std::move(probe)) {
  m_socket.SetOption(ZMQ_LINGER, 5000);
  // A PUSH socket with a full queue blocks in send. After 20 seconds the send fails instead, so a
  // daemon that stopped reading cannot hang a test for good.
  m_socket.SetOption(ZMQ_SNDTIMEO, 20000);
  m_socket.Connect(endpoint.c_str());
}

void FlusherSender::SetLinger(int ms) { m_socket.SetOption(ZMQ_LINGER, ms); }

// Takes the message by value, so putting in the probe id, which replaces one already set, leaves
// the caller's message as it was.
void FlusherSender::Send(FLUSHER::Message msg) {
  msg.set_probe_id(m_probe);
  FLUSHER::Send(m_socket.get(), msg);
}

// Sends the bytes as they are, without a probe id or the framing of FLUSHER::Send, so a test can
// push a frame that is no proper message.
void FlusherSender::SendRaw(const std::string& frame) {
  if (zmq_send(m_socket.get(), frame.data(), frame.size(), 0) < 0) throw std::runtime_error("zmq_send failed");
}

// Neither this nor the methods below keep any state about the engine or check their order; the
// sequence is up to the test, which may also send a wrong one.
void FlusherSender::OpenEngine(int64_t engine, const std::string& mode) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::OPEN_ENGINE);
  m.mutable_open_engine()->set_engine_id(engine);
  m.mutable_open_engine()->set_run_mode(mode);
  Send(m);
}

void FlusherSender::BeginEngineFlush(int64_t engine, int64_t ts) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::BEGIN_ENGINE_FLUSH);
  m.mutable_begin_engine_flush()->set_engine_id(engine);
  m.mutable_begin_engine_flush()->set_timestamp(ts);
  Send(m);
}

void FlusherSender::EndEngineFlush(int64_t engine, int64_t ts) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::END_ENGINE_FLUSH);
  m.mutable_end_engine_flush()->set_engine_id(engine);
  m.mutable_end_engine_flush()->set_timestamp(ts);
  Send(m);
}

void FlusherSender::CloseEngine() {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::CLOSE_ENGINE);
  m.mutable_close_engine()->set_text("close");
  Send(m);
}

void FlusherSender::Terminate(const std::string& text) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::TERMINATE_ENGINE);
  m.mutable_terminate_engine()->set_text(text);
  Send(m);
}

void FlusherSender::Command(FLUSHER::Message::Command command) {
  FLUSHER::Message m;
  m.set_command(command);
  Send(m);
}

void FlusherSender::BeginCG(const std::string& guid, int64_t ts) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::BEGIN_CG_FLUSH);
  auto* b = m.mutable_begin_cg_flush();
  b->set_guid(guid);
  b->set_timestamp(ts);
  // The bucket size and cardinality bits are fixed here; a test that needs others builds its own
  // message and passes it to Send.
  b->set_bucket_size(60);
  b->set_cardinality_bits(10);
  Send(m);
}

void FlusherSender::EndCG(const std::string& guid) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::END_CG_FLUSH);
  m.mutable_end_cg_flush()->set_guid(guid);
  Send(m);
}

// A text that names its own zone, such as one ending in UTC, overrides tz. GNU date refuses a
// local time that the zone skips, such as 02:30 on 2026-03-29 in Europe/Berlin, and this then
// throws.
int64_t DateSeconds(const std::string& text, const std::string& tz) {
  CPeerProcess date({"/usr/bin/env", "TZ=" + tz, "date", "-d", text, "+%s"});
  if (date.Wait() != 0) throw std::runtime_error("date -d failed: " + date.output());
  return std::stoll(date.output());
}

}  // namespace veltor::test
