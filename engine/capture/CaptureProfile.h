#pragma once
// What a capture head reads before it opens anything: the slab settings of the Tuning section, its row of
// VELTOR_CAPTURE_PROFILES (the n-th active row for instance n), the "interface" override file beside the
// context's configuration, and the shared-memory packet trail. Read once, on the thread that builds the head.

#include <memory>
#include <string>

class CShmTrail;

namespace veltor::packetpipe {

enum class CaptureHeadKind { RXRing, AFPacket, Libpcap };

// Link types the heads hand to their datagrams.
constexpr int kLinkEthernet = 1;  // DLT_EN10MB
constexpr int kLinkRawIP = 12;    // DLT_RAW, adapters named like ppp*

// The ring heads' block exponent where a profile gives none that makes a ring.
constexpr int kDefaultBlockExponent = 12;

struct CaptureProfile {
  int grain = 64;     // datagram slots per slab
  int inflight = 8;   // slabs per head
  std::string configDB;
  int maxJumpForwardSecs = 600;   // kept, not applied: the ring heads take the kernel's time stamps
  bool ignoreJumpOnStartup = true;

  bool rowFound = false;
  std::string adapter;
  std::string filterText;  // expression or `tcpdump -ddd` program text; empty: no filter
  bool addFcs = false;
  int blockExponent = kDefaultBlockExponent;
  bool erspan = false;
  int fanoutGroup = 0;     // AF_PACKET only; 0 or below: no fanout
  int linkType = 0;        // 0 without a row
  int instance = 0;        // the adapter's instance number, set with the row

  // libpcap head only; the values without a row are libpcap's usual ones.
  int snapLen = 65535;
  int readTimeoutMs = 100;
  bool promiscuous = true;
  bool fakeTimestamp = false;
};

// "<label>Grain size = %d" and "<label>Inflight size = %d" at debug; label is "RXRing : ", "Libpcap : ",
// "Instant : " or an AF_PACKET head's tag. Throws std::domain_error for InflightTokens below 1.
void ReadSlabSettings(const std::string& configPath, const std::string& label, int inflightDefault,
                      CaptureProfile& profile);

// Adapter name after the "interface" file beside the configuration file: its whole content, untrimmed, when
// it is a regular file that is not empty; `adapter` otherwise. `tag` begins the warning line.
std::string ApplyInterfaceOverride(const std::string& configPath, const std::string& adapter,
                                   const std::string& tag);

int LinkTypeForAdapter(const std::string& adapter, const std::string& tag);

// The ring heads' profile load (PF_PACKET and AF_PACKET): slab settings, TimerJump keys, the row, the packet
// trail (returned, null unless "ZYDASurgeConfig/Logging/PacketTrailMB" is above 0). A database error is
// logged and thrown as std::runtime_error. `tag` is "" for the PF_PACKET head, the head's tag otherwise.
CaptureProfile LoadRingCaptureProfile(const std::string& configPath, int instance, CaptureHeadKind kind,
                                      const std::string& tag, std::unique_ptr<CShmTrail>& trail);

// The libpcap head's load: a database error is logged and not passed on (the adapter open then fails).
CaptureProfile LoadPcapCaptureProfile(const std::string& configPath, int instance,
                                      std::unique_ptr<CShmTrail>& trail);

// Creates the trail (size above 0), removes a stale one (size 0) or does nothing (below 0). Throws when a
// trail of a positive size cannot be made.
std::unique_ptr<CShmTrail> SetupPacketTrail(const std::string& configPath, const std::string& configDB,
                                            const std::string& tag);

}  // namespace veltor::packetpipe
