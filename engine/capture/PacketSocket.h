#pragma once
// Linux packet sockets and their memory-mapped receive rings, for the two ring capture heads. Each call that
// can fail returns false (or -1) and leaves the system's error text in `error`; the heads log it in their
// own words. Set-up happens on the thread that builds a head.

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltor::packetpipe {

// Owns one descriptor; 0 and below mean none (the heads keep 0 for "no socket").
class CSocketFd {
 public:
  CSocketFd() = default;
  explicit CSocketFd(int fd) : m_fd(fd) {}
  ~CSocketFd() { Close(); }
  CSocketFd(const CSocketFd&) = delete;
  CSocketFd& operator=(const CSocketFd&) = delete;
  int get() const { return m_fd; }
  void Reset(int fd) {
    Close();
    m_fd = fd;
  }
  void Close();

 private:
  int m_fd = 0;
};

// The system's text for errno (CPrintErrno).
std::string ErrnoText();

// Interface index of `name`, or -1. A name of 16 bytes or more cannot be named to the kernel whole and is
// refused here rather than cut to a different interface's name.
int InterfaceIndex(int fd, const std::string& name, std::string& error);
bool SetPromiscuous(int fd, int ifindex, std::string& error);
bool BindToInterface(int fd, int ifindex, std::string& error);
// A bound socket bound again, to the interface that took the place of its own (gone, with its promiscuous
// membership): the bind and, when asked, the membership. Neither needs a capture right.
bool BindToNewInterface(int fd, int ifindex, bool promiscuous, std::string& error);
bool SetPacketVersion(int fd, int version, std::string& error);
// PACKET_FANOUT in hash mode; only the low 16 bits of the group reach the kernel.
bool JoinFanout(int fd, int group, std::string& error);

// An interface as the kernel has it now, looked up by name on any socket: up (`ifindex` its index), down, or
// gone (no interface of that name; `ifindex` 0).
enum class LinkState { kUp, kDown, kGone };
LinkState InterfaceState(int fd, const std::string& name, int& ifindex);
// A socket's pending error (SO_ERROR, which clears it): ENETDOWN once its interface went down or away; 0 when
// there is none.
int TakeSocketError(int fd);
// What the kernel counts the interface `name` of the process's network namespace received so far (its
// received packets); -1 when it cannot be read.
int64_t InterfaceReceivedFrames(const std::string& name);

// A packet socket's receive ring mapped into the process. Released (unmapped, then the kernel's ring dropped)
// by Release or the destructor; every frame handed out must be given back before that.
class CMappedRing {
 public:
  CMappedRing() = default;
  ~CMappedRing() { Release(); }
  CMappedRing(const CMappedRing&) = delete;
  CMappedRing& operator=(const CMappedRing&) = delete;

  // PACKET_RX_RING with the request (tpacket_req or tpacket_req3), then mmap of `length` bytes.
  bool Request(int fd, const void* request, size_t requestSize, std::string& error);
  bool Map(size_t length, std::string& error);
  void Release();

  uint8_t* base() const { return m_base; }
  size_t length() const { return m_length; }

 private:
  int m_fd = -1;
  size_t m_requestSize = 0;
  uint8_t* m_base = nullptr;
  size_t m_length = 0;
};

// Ring geometries. False with the reason when the exponent is negative or the ring would not fit the 32-bit
// size the kernel and the heads count it in.
struct RxRingGeometry {
  tpacket_req req{};
  uint32_t total = 0;
};
bool MakeRxRingGeometry(int pageSize, int exponent, RxRingGeometry& out, std::string& error);

// A TPACKET_V3 block that is not full is handed to the reader this long after it was opened.
constexpr int kAfpBlockRetireMs = 1000;

struct AfpRingGeometry {
  tpacket_req3 req{};
  uint32_t total = 0;
};
bool MakeAfpRingGeometry(int pageSize, int exponent, AfpRingGeometry& out, std::string& error);

}  // namespace veltor::packetpipe
