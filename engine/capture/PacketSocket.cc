/*
 * Sets up Linux packet sockets and their mapped receive rings through thin wrappers around ioctl,
 * setsockopt, bind and mmap; the set-up calls report failure as false or -1 with the errno text.
 * For a ring, a geometry function computes the request and the total size, CMappedRing::Request
 * hands the request to the kernel, Map makes the ring visible to the process, and Release undoes
 * both. The other functions look at a running interface: its link state, the socket's pending
 * error and the kernel's count of received packets.
 */
#include "engine/capture/PacketSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"

namespace veltor::packetpipe {

void CSocketFd::Close() {
  if (m_fd > 0) close(m_fd);
  m_fd = 0;
}

// Reads errno as it stands, so it has to run before any other call that could overwrite it.
std::string ErrnoText() { return CPrintErrno(errno).text(); }

int InterfaceIndex(int fd, const std::string& name, std::string& error) {
  if (name.size() >= IFNAMSIZ) {
    error = "interface name of " + std::to_string(name.size()) + " bytes, at most " +
            std::to_string(IFNAMSIZ - 1) + " fit";
    return -1;
  }
  // The zeroed request supplies the terminating NUL: the check above lets at most 15 bytes into
  // the 16-byte field.
  ifreq request{};
  memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    error = ErrnoText();
    return -1;
  }
  return request.ifr_ifindex;
}

bool SetPromiscuous(int fd, int ifindex, std::string& error) {
  packet_mreq mreq{};
  mreq.mr_ifindex = ifindex;
  mreq.mr_type = PACKET_MR_PROMISC;
  // The membership belongs to the socket, so the kernel drops it when the descriptor closes and
  // nothing has to undo it.
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0) return true;
  error = ErrnoText();
  return false;
}

bool BindToInterface(int fd, int ifindex, std::string& error) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
  error = ErrnoText();
  return false;
}

bool BindToNewInterface(int fd, int ifindex, bool promiscuous, std::string& error) {
  // The bind comes first, and its failure skips the membership, so `error` holds the text of the
  // step that failed. If only the membership fails, the socket stays bound to the new interface.
  return BindToInterface(fd, ifindex, error) && (!promiscuous || SetPromiscuous(fd, ifindex, error));
}

bool SetPacketVersion(int fd, int version, std::string& error) {
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) == 0) return true;
  error = ErrnoText();
  return false;
}

bool JoinFanout(int fd, int group, std::string& error) {
  // The group sits in the low half and the mode in the high half. Group 0x12345 is cut to 0x2345,
  // so groups that differ only above bit 15 join the same fanout.
  const int value = (group & 0xFFFF) | (PACKET_FANOUT_HASH << 16);
  if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &value, sizeof(value)) == 0) return true;
  error = ErrnoText();
  return false;
}

LinkState InterfaceState(int fd, const std::string& name, int& ifindex) {
  std::string error;
  ifindex = InterfaceIndex(fd, name, error);
  if (ifindex < 0) {
    ifindex = 0;
    return LinkState::kGone;
  }
  ifreq request{};
  memcpy(request.ifr_name, name.data(), name.size());
  // The interface can vanish between the two lookups, so ENODEV here still means gone; other
  // failures read as down.
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return errno == ENODEV ? LinkState::kGone : LinkState::kDown;
  return (request.ifr_flags & IFF_UP) ? LinkState::kUp : LinkState::kDown;
}

int TakeSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  // A failing getsockopt yields its own errno, so a broken descriptor does not look like a socket
  // without an error.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int64_t InterfaceReceivedFrames(const std::string& name) {
  // The process's own network namespace: /sys/class/net shows the one sysfs was mounted in.
  std::string table;
  try {
    table = MiscUtils::File2String("/proc/self/net/dev");
  } catch (const std::exception&) {
    return -1;  // no such table: the count is not known, which the caller says
  }
  // "  <name>: <rx bytes> <rx packets> ..." below two heading lines.
  for (size_t at = 0; at < table.size();) {
    // A last line without a newline gives npos, which min cuts to the table's size; `at` then
    // passes the end and the loop stops.
    const size_t end = std::min(table.find('\n', at), table.size());
    const std::string_view line(table.data() + at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const size_t first = line.find_first_not_of(' ');
    // Compares the whole name between the padding and the colon, so "eth1" does not match the line
    // of "eth10".
    if (line.substr(first, colon - first) != name) continue;
    unsigned long long bytes = 0, packets = 0;
    const std::string counts(line.substr(colon + 1));
    return sscanf(counts.c_str(), "%llu %llu", &bytes, &packets) == 2 ? static_cast<int64_t>(packets) : -1;
  }
  return -1;
}

bool CMappedRing::Request(int fd, const void* request, size_t requestSize, std::string& error) {
  if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, request, static_cast<socklen_t>(requestSize)) != 0) {
    error = ErrnoText();
    return false;
  }
  // Recorded only after success, because Release uses these two fields to tell whether the kernel
  // holds a ring to drop. The descriptor is borrowed and must stay open until then.
  m_fd = fd;
  m_requestSize = requestSize;
  return true;
}

bool CMappedRing::Map(size_t length, std::string& error) {
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (base == MAP_FAILED) {
    error = ErrnoText();
    return false;
  }
  m_base = static_cast<uint8_t*>(base);
  m_length = length;
  return true;
}

void CMappedRing::Release() {
  // Unmapping has to come first: the kernel refuses to change a ring that is still mapped.
  if (m_base) munmap(m_base, m_length);
  m_base = nullptr;
  m_length = 0;
  if (m_fd >= 0 && m_requestSize > 0) {
    // An all-zero request drops the kernel's ring now rather than at close.
    tpacket_req3 zero{};
    // The size of the original request is passed again, since the kernel expects the structure of
    // the socket's packet version; the larger tpacket_req3 has enough zero bytes for either.
    setsockopt(m_fd, SOL_PACKET, PACKET_RX_RING, &zero, static_cast<socklen_t>(m_requestSize));
  }
  m_fd = -1;
  m_requestSize = 0;
}

namespace {

bool CheckTotal(uint64_t blockSize, int exponent, uint32_t& total, std::string& error) {
  // The limit of 31 also keeps the callers' `1u << exponent` defined, and a 32-bit block size
  // shifted that far still fits 64 bits.
  if (exponent < 0 || exponent > 31) {
    error = "block exponent " + std::to_string(exponent) + " out of range";
    return false;
  }
  const uint64_t bytes = blockSize << exponent;
  if (bytes > UINT32_MAX) {
    error = "block exponent " + std::to_string(exponent) + " makes a ring of " + std::to_string(bytes) +
            " bytes, more than a 32-bit size holds";
    return false;
  }
  total = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

bool MakeRxRingGeometry(int pageSize, int exponent, RxRingGeometry& out, std::string& error) {
  const uint32_t blockSize = 4u * static_cast<uint32_t>(pageSize);
  if (!CheckTotal(blockSize, exponent, out.total, error)) return false;
  out.req.tp_block_size = blockSize;
  out.req.tp_block_nr = 1u << exponent;
  out.req.tp_frame_size = 2048;
  // The kernel wants the frame count to match the blocks exactly. With 4096-byte pages and
  // exponent 4, 16 blocks of 16384 bytes hold 8 frames each: 128 frames, 262144 bytes in total.
  out.req.tp_frame_nr = (blockSize / 2048) * out.req.tp_block_nr;
  return true;
}

bool MakeAfpRingGeometry(int pageSize, int exponent, AfpRingGeometry& out, std::string& error) {
  // With 4096-byte pages a block is 32768 bytes, or two frames; exponent 4 gives 16 blocks, 32
  // frames and 524288 bytes.
  const uint32_t blockSize = 8u * static_cast<uint32_t>(pageSize);
  if (!CheckTotal(blockSize, exponent, out.total, error)) return false;
  out.req.tp_block_size = blockSize;
  out.req.tp_block_nr = 1u << exponent;
  out.req.tp_frame_size = 16384;
  out.req.tp_frame_nr = (blockSize / 16384) * out.req.tp_block_nr;
  out.req.tp_retire_blk_tov = kAfpBlockRetireMs;
  out.req.tp_sizeof_priv = 0;
  out.req.tp_feature_req_word = TP_FT_REQ_FILL_RXHASH;
  return true;
}

}  // namespace veltor::packetpipe
