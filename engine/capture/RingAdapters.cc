/*
 * Sets up the kernel side of both ring heads and ties each mapping to its walk. Open prepares the
 * socket step by step and ends in SetupRing, which asks the kernel for the ring, maps it and hands
 * the mapping to the walk. A step that fails and returns false first undoes the earlier ones
 * through Close. The two adapters differ mainly in where the bind falls: the V2 socket binds
 * inside SetupRing, the V3 socket before its ring exists.
 */
#include "engine/capture/RingAdapters.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/VeltLogger.h"

namespace veltor::packetpipe {

// ---- PF_PACKET, TPACKET_V2 ------------------------------------------------------------------------------

bool CRxRingAdapter::Open(const CaptureProfile& p, int instance) {
  const std::string& name = p.adapter;
  VELTLOG(DEBUG) << "Opening and registering adapter ifindex=" << instance << " name=" << name;
  std::string error;
  // Protocol 0: nothing arrives before the bind, which comes after the filter and the ring.
  m_socket.Reset(::socket(AF_PACKET, SOCK_RAW, 0));
  if (m_socket.get() < 0) {
    m_socket.Reset(0);
    VELTLOG(FATAL) << "Unable to open PF_PACKET. Must quit. adapter= " << name << " reason=" << ErrnoText();
    return false;
  }
  // The version has to be chosen before the ring is requested: it decides which request structure
  // and frame header the kernel uses, and the kernel refuses to change it while a ring exists.
  if (!SetPacketVersion(m_socket.get(), TPACKET_V2, error)) {
    VELTLOG(FATAL) << "Unable to set TPACKET_V2 usage." << " reason=" << error;
    Close();
    return false;
  }
  m_ifindex = InterfaceIndex(m_socket.get(), name, error);
  if (m_ifindex < 0) VELTLOG(FATAL) << "ioctl: Cannot determine device number for " << name << " Err=" << error;
  // The membership belongs to the interface index, not to the bind, so it can be taken this early.
  // The kernel drops it when the socket closes, which is why Close has no step to undo it.
  if (!SetPromiscuous(m_socket.get(), m_ifindex, error)) {
    VELTLOG(FATAL) << "setsockopt: Cannot set dev ifindex=" << m_ifindex << " to promisc mode.  Err=" << error;
    VELTLOG(ERROR) << "Unable to put socket into promisc mode";
    Close();
    return false;
  }
  // Only the shut gate is attached here; the profile's own program waits in m_filter for OpenGate.
  // Both must succeed before SetupRing, because its bind is what lets frames start to arrive.
  if (!PrepareProfileFilter(name, p.filterText, "", BpfWording::RXRing, "", m_filter) ||
      !AttachStartGate(m_socket.get(), "")) {
    Close();
    return false;
  }
  if (!SetupRing(p.blockExponent)) {
    VELTLOG(FATAL) << "Unable to configure rx ring buffer";
    Close();
    return false;
  }
  VELTLOG(INFO) << "Will listen on " << name << " instance " << instance;
  return true;
}

// Order matters: the ring is requested before the bind, so that the first frame already has a ring
// to land in, and mapped last. A failure after the request releases the ring here, and Open then
// closes the socket.
bool CRxRingAdapter::SetupRing(int exponent) {
  std::string error;
  if (!MakeRxRingGeometry(getpagesize(), exponent, m_geometry, error) ||
      !m_ring.Request(m_socket.get(), &m_geometry.req, sizeof(m_geometry.req), error)) {
    VELTLOG(FATAL) << "FilterRXRing: setsockopt: creation of rx ring failed. Err=" << error;
    return false;
  }
  SURGELOG.info("FilterRXRing: Number of blocks = %d ", static_cast<int>(m_geometry.req.tp_block_nr));
  SURGELOG.info("FilterRXRing: Number of frames = %d ", static_cast<int>(m_geometry.req.tp_frame_nr));
  SURGELOG.info("FilterRXRing: Allocated %d bytes total to RX RING ", static_cast<int>(m_geometry.total));
  if (!BindToInterface(m_socket.get(), m_ifindex, error)) {
    VELTLOG(FATAL) << "Bind to device failed. Err=" << error;
    m_ring.Release();
    return false;
  }
  if (!m_ring.Map(m_geometry.total, error)) {
    VELTLOG(FATAL) << "Cannot  mmap the rx ring. Err=" << error;
    m_ring.Release();
    return false;
  }
  // The walk finds frame i at base + i * tp_frame_size, across block borders too. That holds only
  // if the frames fill each block without a remainder: 2048-byte frames fit a 4096-byte block,
  // 3000-byte frames would leave gaps.
  m_walk.Assign(m_ring.base(), m_geometry.req.tp_frame_size, m_geometry.req.tp_frame_nr);
  return true;
}

// The stored index changes only after a successful bind, so after a failure ifindex() still names
// the previous interface.
bool CRxRingAdapter::Rebind(int ifindex, std::string& error) {
  if (!BindToNewInterface(m_socket.get(), ifindex, true, error)) return false;
  m_ifindex = ifindex;
  return true;
}

// The walk is emptied first because its table points into the mapping; afterwards a drain finds no
// frames instead of reading unmapped memory. The destructor calls this again after an explicit
// Close or a failed Open, so every step has to bear repetition.
void CRxRingAdapter::Close() {
  m_walk.Assign(nullptr, 0, 0);
  m_ring.Release();
  m_socket.Close();
}

// ---- AF_PACKET, TPACKET_V3 ------------------------------------------------------------------------------

bool CAfpAdapter::Open(const CaptureProfile& p, int instance, const std::string& tag) {
  const std::string& name = p.adapter;
  VELTLOG(DEBUG) << tag << "Opening and registering adapter instanceid=" << p.instance << " name=" << name;
  std::string error;
  m_socket.Reset(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
  if (m_socket.get() < 0) {
    m_socket.Reset(0);
    VELTLOG(FATAL) << tag << "Unable to open AF_PACKET. Must quit. adapter= " << name << " reason=" << ErrnoText();
    return false;
  }
  const auto fail = [this] {
    Close();
    return false;
  };
  // Kept for calls that come after Open: OpenGate logs with the tag, and Rebind checks the group.
  m_tag = tag;
  m_fanoutGroup = p.fanoutGroup;
  // The gate before anything can arrive: the socket takes every protocol from its opening on.
  if (!PrepareProfileFilter(name, p.filterText, tag, BpfWording::AFPacket, "AFP: ", m_filter) ||
      !AttachStartGate(m_socket.get(), tag))
    return fail();
  const int ifindex = InterfaceIndex(m_socket.get(), name, error);
  m_ifindex = ifindex;
  if (ifindex < 0)
    VELTLOG(FATAL) << tag << "ioctl: cannot determine ifindex (dev number) for =" << name << " reason=" << error;
  else
    VELTLOG(DEBUG) << tag << "ifIndex for =" << name << " returned by SIOCCIGINDEX =" << ifindex;
  // The bind has to come before the fanout join below, since the kernel refuses to bind a socket
  // that is already a member of a group.
  if (!BindToInterface(m_socket.get(), ifindex, error)) {
    VELTLOG(FATAL) << tag << "bind to device failed , adapter ifIndex " << ifindex << " reason=" << error;
    return fail();
  }
  if (!SetPromiscuous(m_socket.get(), ifindex, error)) {
    VELTLOG(FATAL) << tag << "setsockopt(SOL_PACKET,PACKET_MR_PROMISC) cannot set promisc mode adapter ifIndex "
                   << ifindex << " reason=" << error;
    VELTLOG(FATAL) << tag << "Unable to set PACKET_ADD_MEMBERSHIP for PROMISC  ifIndex =   " << ifindex;
    return fail();
  }
  if (!SetPacketVersion(m_socket.get(), TPACKET_V3, error)) {
    VELTLOG(FATAL) << tag << "Unable to set TPACKET_V3 version  " << name << " reason=" << error;
    return fail();
  }
  // A group of 0 or less means no fanout: this socket then gets all the interface's traffic rather
  // than a share of it.
  if (p.fanoutGroup > 0) {
    if (!JoinFanout(m_socket.get(), p.fanoutGroup, error)) {
      VELTLOG(FATAL) << tag << " Unable to  join FANOUT GROUP id = " << p.fanoutGroup << " reason=" << error;
      return fail();
    }
    VELTLOG(INFO) << tag << " joined FANOUT group " << p.fanoutGroup;
  }
  if (!SetupRing(p.blockExponent, tag)) {
    VELTLOG(FATAL) << tag << "Unable to set configure tpacket_v3  ring buffer ";
    return fail();
  }
  VELTLOG(INFO) << tag << "Will listen on " << name << " instance " << instance;
  return true;
}

// There is no bind here, unlike in the V2 set-up, because Open has already bound the socket; a
// failed mapping therefore only has the ring to release.
bool CAfpAdapter::SetupRing(int exponent, const std::string& tag) {
  std::string error;
  if (!MakeAfpRingGeometry(getpagesize(), exponent, m_geometry, error) ||
      !m_ring.Request(m_socket.get(), &m_geometry.req, sizeof(m_geometry.req), error)) {
    VELTLOG(FATAL) << tag << "setsockopt(SOL_PACKET,PACKET_RX_RING) failed  " << " reason=" << error;
    return false;
  }
  const tpacket_req3& r = m_geometry.req;
  SURGELOG.info("%sBlock Size = %d ", tag.c_str(), static_cast<int>(r.tp_block_size));
  SURGELOG.info("%sFrame Size = %d ", tag.c_str(), static_cast<int>(r.tp_frame_size));
  SURGELOG.info("%sNumber of blocks = %d ", tag.c_str(), static_cast<int>(r.tp_block_nr));
  SURGELOG.info("%sNumber of frames = %d ", tag.c_str(), static_cast<int>(r.tp_frame_nr));
  SURGELOG.info("%sAllocated %d bytes total to RX RINGV3 ", tag.c_str(), static_cast<int>(m_geometry.total));
  if (!m_ring.Map(m_geometry.total, error)) {
    VELTLOG(FATAL) << tag << "mmap(MAP_SHARED) failed len=" << m_geometry.total << " reason=" << error;
    m_ring.Release();
    return false;
  }
  // The walk steps by whole blocks, not frames: packets in a V3 block have variable lengths and
  // are reached through the offsets in their headers.
  m_walk.Assign(m_ring.base(), r.tp_block_size, r.tp_block_nr);
  return true;
}

// The group check comes first, so a refused member's socket and stored index stay untouched.
bool CAfpAdapter::Rebind(int ifindex, std::string& error) {
  if (m_fanoutGroup > 0) {
    error = "a fanout member cannot be bound to another interface";
    return false;
  }
  if (!BindToNewInterface(m_socket.get(), ifindex, true, error)) return false;
  m_ifindex = ifindex;
  return true;
}

void CAfpAdapter::Close() {
  m_walk.Assign(nullptr, 0, 0);
  m_ring.Release();
  m_socket.Close();
}

}  // namespace veltor::packetpipe
