#pragma once
// Stand-ins for the peers of the hub link, written from what the engine expects of them: a hub's flush
// daemon (a PULL socket that keeps every frame), the node agent (a ROUTER socket that answers VRP requests
// by a rule of the test), and the context's configuration tree.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "idl/flusher.pb.h"
#include "idl/vrp.pb.h"

namespace veltor::test {

// A flush daemon's PULL socket (or, with ZMQ_SUB, the hub's subscriber of live publications, subscribed to
// everything), in a ZeroMQ context of its own, bound while it runs. Stop() ends it like a daemon that goes
// away: frames not yet read are gone, and the endpoint is free again once Stop returns.
class CStandInHub {
 public:
  explicit CStandInHub(std::string endpoint, int type = ZMQ_PULL);
  ~CStandInHub() { Stop(); }
  CStandInHub(const CStandInHub&) = delete;
  CStandInHub& operator=(const CStandInHub&) = delete;

  void Start();
  void Stop();
  const std::string& endpoint() const { return m_endpoint; }

  // Every frame received so far, in order, NOOP health checks left out.
  std::vector<std::string> Frames() const;
  size_t Noops() const;
  // Waits up to `limit` until at least `n` frames (NOOPs left out) have come; true when they have.
  bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits up to `limit` until the frame received last (NOOPs left out) is a message of `command`.
  bool WaitForLast(int command, std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  void Serve(void* context, void* socket);

  std::string m_endpoint;
  int m_type;
  void* m_context = nullptr;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_frames;
  size_t m_noops = 0;
  int m_lastCommand = -1;
};

// A hub that falls behind on purpose: a PULL socket bound in a context of its own with a receive queue of
// `hwm` messages, which takes one message every `pauseMs` (so that its queue stays full; paced from its
// first message, so that a loaded machine that holds it back slows it no further) and stops taking for good
// after `stopAfter` messages (-1: never). Over ipc such a reader drops what the kernel still held
// for a peer that closes while its queue is full, unless the peer's close waits for it. Keeps every frame.
class CSlowReader {
 public:
  CSlowReader(const std::string& endpoint, int pauseMs, int stopAfter, int hwm = 1000);
  ~CSlowReader();
  CSlowReader(const CSlowReader&) = delete;
  CSlowReader& operator=(const CSlowReader&) = delete;

  // Waits until `n` frames came, or none came for 10 s; returns how many came.
  int WaitFor(int n) const;
  int count() const { return m_count; }
  std::vector<std::string> Frames() const;
  // The longest time, in ms, in which it took fewer than `bytes` bytes of messages as they cross the
  // connection (ZeroMQ's framing included): what a peer sees of a reader whose socket reads the connection
  // that much at a time and reads again only once the reader has taken what it holds. Its own pauses and
  // its threads' on a loaded machine, whether or not messages were waiting meanwhile.
  long LongestPauseMs(size_t bytes) const;

 private:
  void* m_context;
  void* m_socket;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_frames;
  struct Take {
    std::chrono::steady_clock::time_point at;
    size_t bytes;  // of every frame taken so far
  };
  std::vector<Take> m_takes;
  std::atomic<int> m_count{0};
  std::atomic<bool> m_end{false};
};

// The node agent's local request socket (ROUTER). `answer` gets each request and returns the reply, or
// nothing to stay silent on it. Requests are kept in order.
class CStandInAgent {
 public:
  using Answer = std::function<std::optional<VRP::Message>(const VRP::Message&)>;
  CStandInAgent(std::string endpoint, Answer answer);
  ~CStandInAgent();
  CStandInAgent(const CStandInAgent&) = delete;
  CStandInAgent& operator=(const CStandInAgent&) = delete;

  std::vector<VRP::Message> Requests() const;
  const std::string& endpoint() const { return m_endpoint; }

 private:
  std::string m_endpoint;
  Answer m_answer;
  void* m_context;
  void* m_socket;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<VRP::Message> m_requests;
};

// A probe context's files: "<root>/veltor-probe/dom1/probe7/context_<name>/veltorProbeConfig.xml"
// (".../context0/..." for an empty name) with the elements of `probe`, and the domain file two levels up,
// "<root>/veltor-probe/dom1/domain.xml", with those of `domain`. Keys are element paths below the root
// element ZYDASurgeConfig ("Domain/Hub"), values their texts.
struct ContextFiles {
  std::string config;  // the context configuration file
  std::string domain;  // the domain file beside it ("../../domain.xml" from its directory)
};
ContextFiles WriteContextFiles(const std::string& root, const std::string& contextName,
                               const std::map<std::string, std::string>& probe,
                               const std::map<std::string, std::string>& domain);

// A complete FLUSHER envelope of `command` (BEGIN_ENGINE_FLUSH, END_ENGINE_FLUSH or CLOSE_ENGINE, the one
// that stands for any record here) whose probe id is `tag`, so that each message of a test is unique.
FLUSHER::Message Tagged(FLUSHER::Message::Command command, const std::string& tag);
std::string Serialized(const FLUSHER::Message& msg);

// How often `piece` occurs in `text` (in a log, how many lines hold it).
size_t Occurrences(const std::string& text, const std::string& piece);

}  // namespace veltor::test
