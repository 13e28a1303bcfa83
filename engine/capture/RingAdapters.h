#pragma once
// The adapters of the two ring capture heads: a packet socket set up in the head's fixed order (with its
// promiscuous membership, its filter and its mapped ring) and the walk over that ring. Open logs every failed
// step in the head's words and leaves nothing open behind it; Close releases the ring, then the socket.
// Everything that still points into the ring must be released before Close.

#include <string>

#include "engine/capture/CaptureProfile.h"
#include "engine/capture/PacketSocket.h"
#include "engine/capture/RingWalk.h"

namespace veltor::packetpipe {

// PF_PACKET, TPACKET_V2 frame ring (socket, version, index, promiscuous, filter, ring, bind, mmap).
class CRxRingAdapter {
 public:
  ~CRxRingAdapter() { Close(); }
  bool Open(const CaptureProfile& profile, int instance);
  void Close();

  int socket() const { return m_socket.get(); }
  int ifindex() const { return m_ifindex; }
  const RxRingGeometry& geometry() const { return m_geometry; }
  CRxRingV2& ring() { return m_walk; }
  bool mapped() const { return m_ring.base() != nullptr; }

 private:
  bool SetupRing(int exponent);

  CSocketFd m_socket;
  int m_ifindex = -1;
  RxRingGeometry m_geometry;
  CMappedRing m_ring;
  CRxRingV2 m_walk;
};

// AF_PACKET, TPACKET_V3 block ring (socket, filter, index, bind, promiscuous, version, fanout, ring).
class CAfpAdapter {
 public:
  ~CAfpAdapter() { Close(); }
  bool Open(const CaptureProfile& profile, int instance, const std::string& tag);
  void Close();

  int socket() const { return m_socket.get(); }
  const AfpRingGeometry& geometry() const { return m_geometry; }
  CAfpRingV3& ring() { return m_walk; }
  bool mapped() const { return m_ring.base() != nullptr; }

 private:
  bool SetupRing(int exponent, const std::string& tag);

  CSocketFd m_socket;
  AfpRingGeometry m_geometry;
  CMappedRing m_ring;
  CAfpRingV3 m_walk;
};

}  // namespace veltor::packetpipe
