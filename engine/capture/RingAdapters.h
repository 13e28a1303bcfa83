#pragma once
// The adapters of the two ring capture heads: a packet socket set up in the head's fixed order (with its
// promiscuous membership, its filter and its mapped ring) and the walk over that ring. Open logs every failed
// step in the head's words and leaves nothing open behind it; Close releases the ring, then the socket.
// Everything that still points into the ring must be released before Close.
//
// An adapter opens with its start gate shut (BpfFilter.h): the socket takes no frame until OpenGate puts the
// profile's filter in the gate's place, which the head does once its pipeline can drain the ring. Rebind takes
// a new interface of the adapter's name after the old one went away (the ring and the gate stay as they are);
// no capture right is needed for it.

#include <string>

#include "engine/capture/BpfFilter.h"
#include "engine/capture/CaptureProfile.h"
#include "engine/capture/PacketSocket.h"
#include "engine/capture/RingWalk.h"

namespace veltor::packetpipe {

// PF_PACKET, TPACKET_V2 frame ring (socket, version, index, promiscuous, filter, ring, bind, mmap).
class CRxRingAdapter {
 public:
  ~CRxRingAdapter() { Close(); }
  bool Open(const CaptureProfile& profile, int instance);
  bool OpenGate() { return OpenStartGate(m_socket.get(), m_filter, ""); }
  bool Rebind(int ifindex, std::string& error);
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
  BpfProgram m_filter;  // the profile's, attached when the gate opens
  RxRingGeometry m_geometry;
  CMappedRing m_ring;
  CRxRingV2 m_walk;
};

// AF_PACKET, TPACKET_V3 block ring (socket, filter, index, bind, promiscuous, version, fanout, ring).
class CAfpAdapter {
 public:
  ~CAfpAdapter() { Close(); }
  bool Open(const CaptureProfile& profile, int instance, const std::string& tag);
  bool OpenGate() { return OpenStartGate(m_socket.get(), m_filter, m_tag); }
  // False for a fanout member: the kernel binds a member of a group only once.
  bool Rebind(int ifindex, std::string& error);
  void Close();

  int socket() const { return m_socket.get(); }
  int ifindex() const { return m_ifindex; }
  const AfpRingGeometry& geometry() const { return m_geometry; }
  CAfpRingV3& ring() { return m_walk; }
  bool mapped() const { return m_ring.base() != nullptr; }

 private:
  bool SetupRing(int exponent, const std::string& tag);

  CSocketFd m_socket;
  int m_ifindex = -1;
  int m_fanoutGroup = 0;
  std::string m_tag;
  BpfProgram m_filter;
  AfpRingGeometry m_geometry;
  CMappedRing m_ring;
  CAfpRingV3 m_walk;
};

}  // namespace veltor::packetpipe
