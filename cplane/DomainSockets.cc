/*
 * Holds the process-wide message bound and the helpers that sockets share for limits, monitor
 * events and identities. The bound is applied to a socket as it stands at that moment, so reading
 * it later does not alter sockets already set up.
 */
#include "cplane/DomainSockets.h"

#include <zmq.h>

#include <atomic>
#include <cstring>
#include <random>

#include "common/ConfigUtils.h"

namespace veltor::cplane {
namespace {

// Kept in bytes: the default of 256 MiB is 268435456.
std::atomic<int64_t> g_maxMessageBytes{int64_t{kDefaultMaxMessageMiB} << 20};

}  // namespace

void ReadMessageLimit(const std::string& configFile) {
  const int mib = veltor::utils::config::GetInt(configFile, "//Node/MaxMessageMiB", kDefaultMaxMessageMiB);
  // Zero or a negative setting means the default, not "no limit".
  g_maxMessageBytes = int64_t{mib > 0 ? mib : kDefaultMaxMessageMiB} << 20;
}

void ApplyMessageLimit(void* socket) {
  const int64_t bytes = g_maxMessageBytes.load();
  zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &bytes, sizeof bytes);
}

MonitorEvent ReadMonitorEvent(void* monitor, int flags) {
  MonitorEvent out;
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  bool first = true;
  // Reads on to the last frame even though only the first is used; otherwise the next call would
  // take the endpoint for an event.
  do {
    if (zmq_msg_recv(&frame, monitor, flags) < 0) break;
    if (first && zmq_msg_size(&frame) >= 6) {
      const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&frame));
      // The value starts at byte 2, which is not aligned for 32 bits, hence memcpy.
      std::memcpy(&out.event, data, sizeof out.event);
      std::memcpy(&out.value, data + 2, sizeof out.value);
    }
    first = false;
  } while (zmq_msg_more(&frame) != 0);
  zmq_msg_close(&frame);
  return out;
}

MiscUtils::UntarLimits ReadArchiveLimits(const std::string& configFile) {
  namespace config = veltor::utils::config;
  MiscUtils::UntarLimits limits;
  const int mib = config::GetInt(configFile, "//Node/ArchiveMaxMiB", static_cast<int>(limits.maxBytes >> 20));
  const int members = config::GetInt(configFile, "//Node/ArchiveMaxMembers", static_cast<int>(limits.maxMembers));
  if (mib > 0) limits.maxBytes = uint64_t(mib) << 20;
  if (members > 0) limits.maxMembers = static_cast<size_t>(members);
  return limits;
}

// Four 32-bit words give 32 hex digits. Bytes go lowest first, so 0x12345678 is written
// "78563412".
std::string ConnectionIdentity(const std::string& nodeId) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string identity = nodeId + "#";
  for (int i = 0; i < 4; ++i) {
    const unsigned word = random();
    for (int shift = 0; shift < 32; shift += 8) {
      identity += kHex[(word >> (shift + 4)) & 0xF];
      identity += kHex[(word >> shift) & 0xF];
    }
  }
  return identity;
}

std::string_view NodeOfIdentity(std::string_view identity) { return identity.substr(0, identity.find('#')); }

}  // namespace veltor::cplane
