/*
 * Plays the far ends of the hub link inside a test process: each class binds a ZeroMQ socket in a
 * context of its own and lets one thread receive on it. The thread appends what it takes to
 * vectors under m_mutex, and the test reads copies of them or waits for counts. All three end
 * alike: the context is shut down so that a blocked receive fails, the thread is joined, and the
 * context is terminated. The free functions at the end write configuration files and make test
 * messages.
 */
#include "engine/hublink/tests/support/StandIns.h"

#include <zmq.h>

#include <algorithm>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/FrameBlocks.h"
#include "idl/VrpFraming.h"

namespace veltor::test {

// ---- CSlowReader ----

CSlowReader::CSlowReader(const std::string& endpoint, int pauseMs, int stopAfter, int hwm)
    : m_context(zmq_ctx_new()), m_socket(zmq_socket(m_context, ZMQ_PULL)) {
  const int linger = 0;
  zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(m_socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
  if (zmq_bind(m_socket, endpoint.c_str()) != 0)
    throw std::runtime_error("slow reader cannot bind " + endpoint + ": " + zmq_strerror(zmq_errno()));
  m_thread = std::thread([this, pauseMs, stopAfter] {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    std::chrono::steady_clock::time_point first;
    for (;;) {
      // With stopAfter 3 the thread takes three messages and then only polls m_end: the socket
      // stays open but unread, so its queue can fill. The count starts at 0, so -1 never matches.
      if (m_count == stopAfter) {
        while (!m_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      }
      if (zmq_msg_recv(&frame, m_socket, 0) < 0) {
        if (zmq_errno() == EINTR) continue;
        break;  // the context ended
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        // ZeroMQ's framing of a frame: a flags byte and a length of one byte, or of eight past 255 bytes.
        const size_t wire = zmq_msg_size(&frame) + (zmq_msg_size(&frame) > 255 ? 9 : 2);
        // Running totals rather than sizes, so that LongestPauseMs gets the bytes between two
        // takes by one subtraction: frames of 100 and 300 bytes give 102 and then 411.
        m_takes.push_back({std::chrono::steady_clock::now(), (m_takes.empty() ? 0 : m_takes.back().bytes) + wire});
      }
      // Counted after the frame is stored, so whoever sees a count of n finds at least n frames.
      // With pauseMs 20 the third message sleeps until 60 ms after the first, or not at all if
      // that has passed.
      if (m_count++ == 0) first = std::chrono::steady_clock::now();
      // Paced from the first message, so that a loaded machine that held it back costs no pace: it takes what
      // waits until it is back on time.
      if (pauseMs > 0) std::this_thread::sleep_until(first + std::chrono::milliseconds(pauseMs) * m_count.load());
    }
    zmq_msg_close(&frame);
  });
}

CSlowReader::~CSlowReader() {
  // m_end frees a thread parked after stopAfter, the shutdown one blocked in a receive. The thread
  // leaves the socket open, so it is closed here; zmq_ctx_term would otherwise wait for it
  // forever.
  m_end = true;
  zmq_ctx_shutdown(m_context);
  m_thread.join();
  zmq_close(m_socket);
  zmq_ctx_term(m_context);
}

// The ten seconds start anew with every arrival, so a slow but steady reader may be waited on far
// longer in total.
int CSlowReader::WaitFor(int n) const {
  int seen = m_count;
  for (auto since = std::chrono::steady_clock::now();
       m_count < n && std::chrono::steady_clock::now() - since < std::chrono::seconds(10);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_count != seen) since = std::chrono::steady_clock::now(), seen = m_count;
  }
  return m_count;
}

std::vector<std::string> CSlowReader::Frames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames;
}

long CSlowReader::LongestPauseMs(size_t bytes) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  long longest = 0;
  // From each take, the time until the take that brings `bytes` more (or until the last take).
  size_t to = 0;
  // `to` only moves forward, as the totals grow. Takes at 0, 10 and 50 ms with totals 102, 204 and
  // 306 and `bytes` 200: from the first, `to` reaches the third, 50 ms; from the second it stays
  // there, 40 ms; the result is 50.
  for (size_t from = 0; from < m_takes.size(); ++from) {
    while (to + 1 < m_takes.size() && m_takes[to].bytes - m_takes[from].bytes < bytes) ++to;
    longest = std::max<long>(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(m_takes[to].at - m_takes[from].at).count());
  }
  return longest;
}

// ---- CStandInHub ----

CStandInHub::CStandInHub(std::string endpoint, int type) : m_endpoint(std::move(endpoint)), m_type(type) { Start(); }

// A non-null m_context marks a running hub, so a second Start does nothing. Frames, the NOOP count
// and the last command are kept across Stop and Start.
void CStandInHub::Start() {
  if (m_context != nullptr) return;
  m_context = zmq_ctx_new();
  void* socket = zmq_socket(m_context, m_type);
  const int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  if (m_type == ZMQ_SUB) zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
  if (zmq_bind(socket, m_endpoint.c_str()) != 0)
    throw std::runtime_error("stand-in hub cannot bind " + m_endpoint + ": " + zmq_strerror(zmq_errno()));
  m_thread = std::thread(&CStandInHub::Serve, this, m_context, socket);
}

// The join must precede a later Start, since assigning over a joinable thread terminates the
// process. On a stopped hub this returns at once, so the destructor may follow an explicit Stop.
void CStandInHub::Stop() {
  if (m_context == nullptr) return;
  zmq_ctx_shutdown(m_context);  // the blocked receive returns ETERM
  m_thread.join();
  zmq_ctx_term(m_context);  // returns once the socket and its endpoint are gone
  m_context = nullptr;
}

void CStandInHub::Serve(void*, void* socket) {
  // As quick as a daemon's dispatcher: a frame is kept as it came, with no parse; a hub that reads slowly
  // would fill its receive queue and hold the engine's close back.
  std::vector<char> buf(1 << 16);
  for (;;) {
    const int rc = zmq_recv(socket, buf.data(), buf.size(), 0);
    if (rc < 0) {
      if (zmq_errno() == EINTR) continue;
      break;
    }
    // zmq_recv returns the message's full size even where it cut it to the buffer: for a
    // 70000-byte frame it gives 70000, and 65536 bytes are kept.
    const size_t size = std::min(static_cast<size_t>(rc), buf.size());
    FrameHead head;
    const int command = ReadFrameHead(std::string_view(buf.data(), size), head) ? head.command : -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A NOOP leaves m_lastCommand alone, so WaitForLast looks past health checks. A frame whose
      // head cannot be read is kept and sets it to -1.
      if (command == FLUSHER::Message::NOOP) {
        ++m_noops;
      } else {
        m_frames.emplace_back(buf.data(), size);
        m_lastCommand = command;
      }
    }
    m_changed.notify_all();
  }
  zmq_close(socket);
}

std::vector<std::string> CStandInHub::Frames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames;
}

size_t CStandInHub::Noops() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_noops;
}

bool CStandInHub::WaitFor(size_t n, std::chrono::seconds limit) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_frames.size() >= n; });
}

// Checks the newest state, not the history: a frame of `command` followed by another before the
// waiter looks goes unseen.
bool CStandInHub::WaitForLast(int command, std::chrono::seconds limit) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_lastCommand == command; });
}

// ---- CStandInAgent ----

CStandInAgent::CStandInAgent(std::string endpoint, Answer answer)
    : m_endpoint(std::move(endpoint)), m_answer(std::move(answer)), m_context(zmq_ctx_new()) {
  m_socket = zmq_socket(m_context, ZMQ_ROUTER);
  const int linger = 0;
  zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
  if (zmq_bind(m_socket, m_endpoint.c_str()) != 0)
    throw std::runtime_error("stand-in agent cannot bind " + m_endpoint + ": " + zmq_strerror(zmq_errno()));
  m_thread = std::thread([this] {
    for (;;) {
      VRP::Message request;
      std::vector<std::string> labels;
      try {
        VRP::RecvWithLabel(m_socket, request, labels);
      } catch (const std::exception&) {
        if (zmq_errno() == ETERM) break;
        continue;
      }
      {
        // Stored before the answer is asked for, so a request left unanswered is on record too.
        // m_answer runs on this thread, outside the lock; what it shares with the test needs a
        // guard of its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
      }
      if (std::optional<VRP::Message> reply = m_answer(request)) {
        try {
          VRP::SendWithLabel(m_socket, *reply, labels);
        } catch (const std::exception&) {
          if (zmq_errno() == ETERM) break;
        }
      }
    }
    zmq_close(m_socket);
  });
}

CStandInAgent::~CStandInAgent() {
  zmq_ctx_shutdown(m_context);
  m_thread.join();
  zmq_ctx_term(m_context);
}

std::vector<VRP::Message> CStandInAgent::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

// ---- Files and messages ----

namespace {

std::string Xml(const std::map<std::string, std::string>& elements) {
  // One element chain per key; keys sharing a first part still get their own chain, which the XPath
  // reader finds as well as a merged one.
  std::string out = "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n";
  for (const auto& [path, text] : elements) {
    std::vector<std::string> parts;
    // "Domain/Hub" gives "Domain" from 0 to 6, then "Hub" from 7 to 10; start becomes 11, past the
    // size, and the loop ends.
    for (size_t start = 0, slash; start <= path.size(); start = slash + 1) {
      slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(start, slash - start));
    }
    for (const std::string& p : parts) out += "<" + p + ">";
    out += text;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "</" + *it + ">";
    out += "\n";
  }
  return out + "</ZYDASurgeConfig>\n";
}

}  // namespace

ContextFiles WriteContextFiles(const std::string& root, const std::string& contextName,
                               const std::map<std::string, std::string>& probe,
                               const std::map<std::string, std::string>& domain) {
  const std::string domainDir = root + "/veltor-probe/dom1";
  const std::string contextDir =
      domainDir + "/probe7/" + (contextName.empty() ? std::string("context0") : "context_" + contextName);
  if (!MiscUtils::EnsureDirExists_P(contextDir)) throw std::runtime_error("cannot make " + contextDir);
  ContextFiles files{contextDir + "/veltorProbeConfig.xml", domainDir + "/domain.xml"};
  WriteFile(files.config, Xml(probe));
  WriteFile(files.domain, Xml(domain));
  return files;
}

FLUSHER::Message Tagged(FLUSHER::Message::Command command, const std::string& tag) {
  FLUSHER::Message m;
  m.set_command(command);
  m.set_probe_id(tag);
  switch (command) {
    case FLUSHER::Message::BEGIN_ENGINE_FLUSH:
      m.mutable_begin_engine_flush()->set_engine_id(0);
      m.mutable_begin_engine_flush()->set_timestamp(1700000000);
      break;
    case FLUSHER::Message::END_ENGINE_FLUSH: m.mutable_end_engine_flush()->set_engine_id(0); break;
    default: m.mutable_close_engine()->set_text("record " + tag); break;
  }
  return m;
}

std::string Serialized(const FLUSHER::Message& msg) {
  std::string out;
  msg.SerializePartialToString(&out);
  return out;
}

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

}  // namespace veltor::test
