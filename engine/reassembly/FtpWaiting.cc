#include "engine/reassembly/FtpWaiting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/VeltLogger.h"
#include "engine/reassembly/FlowProcs.h"

namespace veltor::packetpipe {

CFtpWaiting::~CFtpWaiting() = default;

void CFtpWaiting::Announce(const std::string& endpoint, uint16_t dataPort, bool early) {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (early) {
    m_ahead.push_back(endpoint);
    if (m_ahead.size() > kMaxAhead) m_ahead.pop_front();
  } else if (auto ahead = std::find(m_ahead.begin(), m_ahead.end(), endpoint); ahead != m_ahead.end()) {
    // Done when it was read ahead: announcing it again would bring back an endpoint a data connection took.
    m_ahead.erase(ahead);
    return;
  }
  if (m_waiting.size() > kMaxWaiting && !m_keys.empty()) {
    const std::string oldest = m_keys.front();
    m_keys.pop_front();
    if (auto it = m_waiting.find(oldest); it == m_waiting.end())
      VELTLOG(ERROR) << "Discrepancy in FTP Flow Tables. k=" << oldest;
    else
      m_waiting.erase(it);
  }
  if (m_waiting.emplace(endpoint, std::make_unique<CXFlowProcFTP>(dataPort)).second) m_keys.push_back(endpoint);
  m_count.store(m_waiting.size(), std::memory_order_release);
}

CXFlowProc* CFtpWaiting::Take(const char* key) {
  if (m_count.load(std::memory_order_acquire) == 0 || std::strlen(key) < 41) return nullptr;
  const std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_waiting.find(std::string(key + 4, 18));
  if (it == m_waiting.end()) it = m_waiting.find(std::string(key + 23, 18));
  if (it == m_waiting.end()) return nullptr;
  // One data connection per announcement: a later flow to the endpoint is not FTP data.
  CXFlowProc* proc = it->second.release();
  m_keys.erase(std::find(m_keys.begin(), m_keys.end(), it->first));
  m_waiting.erase(it);
  m_count.store(m_waiting.size(), std::memory_order_relaxed);
  return proc;
}

size_t CFtpWaiting::Keys() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_keys.size();
}

size_t CFtpWaiting::Entries() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_waiting.size();
}

bool ParsePassiveReply(const char* b, size_t n, char (&endpoint)[64], uint16_t& dataPort, int (&address)[4]) {
  const std::string_view bytes(b, n);
  const size_t at = bytes.find("227 ");
  if (at == std::string_view::npos) return false;
  const size_t open = bytes.find('(', at);
  const size_t end = bytes.find("\r\n", at);
  if (open == std::string_view::npos || end == std::string_view::npos || open > end) return false;
  // The packet's bytes end nowhere in particular: the numbers are read from a terminated copy of the line.
  char line[64] = {};
  std::memcpy(line, b + open, std::min(end - open, sizeof line - 1));
  int p1, p2;
  if (std::sscanf(line, "(%d,%d,%d,%d,%d,%d)", &address[0], &address[1], &address[2], &address[3], &p1, &p2) != 6)
    return false;
  std::snprintf(endpoint, sizeof endpoint, "%02X.%02X.%02X.%02X:p-%02X%02X", address[0], address[1], address[2],
                address[3], p1, p2);
  dataPort = static_cast<uint16_t>(p1 * 256 + p2);
  return true;
}

}  // namespace veltor::packetpipe
