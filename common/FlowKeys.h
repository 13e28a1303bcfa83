#pragma once
// Flow (session) keys: one fixed-layout text naming a conversation's protocol and two endpoints, built from the
// counter-key forms ("%02X" protocol, IPv4 key or 32-digit IPv6 key, port key). The letter at position 2
// gives the form:
//   A IPv4 (41 characters)   06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050
//   B IPv6 (83)              protocol, "B:", A address ":" port "_" Z address ":" port
//   C A + "_" router "_" input interface (8 digits) "_" output interface (8 digits)           (71)
//   D B + "_" router "_" input interface (8 digits) "_" output interface part (10 characters) (115)
//   E A + "_" router "_" NAT address ":" NAT port                                              (72)
//   F no layout
//   G A + "_" router (53)       H B + "_" router (95)
// Routers and NAT addresses are IPv4 keys.

#include <cstddef>
#include <cstdint>

struct iphdr;
struct tcphdr;
struct udphdr;
struct ip6_hdr;

// Room for a form A and a form B key with their NUL.
inline constexpr size_t kSessionKeyIP4Size = 42;
inline constexpr size_t kSessionKeyIP6Size = 84;

// Form A from host-order values; both directions of a conversation give one key. For TCP and UDP with
// different ports the endpoint with the higher port is the A side; otherwise the lower address (the second
// endpoint when the addresses are equal too). Writes kSessionKeyIP4Size bytes; returns out.
char* MakeSessionKeyIP4(uint8_t protocol, uint32_t address1, uint16_t port1, uint32_t address2, uint16_t port2,
                        char* out);
// The endpoints of an IPv4 conversation in the order MakeSessionKeyIP4 writes them (A side first): within
// one protocol, equal values mean equal keys (so both directions of a TCP or UDP conversation give one), and
// a flow table can compare them instead of the key text.
struct IP4KeyEnds {
  uint32_t addressA = 0, addressZ = 0;
  uint16_t portA = 0, portZ = 0;
  bool operator==(const IP4KeyEnds&) const = default;
};
inline IP4KeyEnds IP4KeyEndsOf(uint8_t protocol, uint32_t address1, uint16_t port1, uint32_t address2,
                               uint16_t port2) {
  const bool firstIsA = (protocol == 6 || protocol == 17) && port1 != port2 ? port1 > port2 : address1 < address2;
  return firstIsA ? IP4KeyEnds{address1, address2, port1, port2} : IP4KeyEnds{address2, address1, port2, port1};
}
// IP4KeyEndsOf the protocol, addresses and ports of raw IPv4 and TCP or UDP headers (no alignment needed).
inline IP4KeyEnds IP4KeyEndsOfHeaders(const unsigned char* ip, const unsigned char* transport) {
  auto be32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  auto be16 = [](const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
  return IP4KeyEndsOf(ip[9], be32(ip + 12), be16(transport), be32(ip + 16), be16(transport + 2));
}
// MakeSessionKeyIP4 of the protocol, addresses and ports of raw headers (no alignment needed).
char* MakeSessionKeyFromIP4Header(const iphdr* ip, const tcphdr* tcp, char* out);
char* MakeSessionKeyFromIP4Header(const iphdr* ip, const udphdr* udp, char* out);
// Form B; the source is the A side when the destination port is lower, else the destination (so a
// conversation with equal ports gives a key per direction). Ports in host order. Writes kSessionKeyIP6Size
// bytes; returns out.
char* MakeSessionKeyIP6(const ip6_hdr* ip6, uint8_t protocol, uint16_t sourcePort, uint16_t destinationPort,
                        char* out);

// Takes a copy of a flow key apart in place. The part pointers point into the copy (or at `empty`) and stay
// valid until the next Parse, Assign or Reset; copies of a parser point into their own copy. Owns no heap
// memory. One thread at a time.
class CSessKeyParser {
 public:
  CSessKeyParser() { Reset(); }
  CSessKeyParser(const CSessKeyParser& other) { *this = other; }
  CSessKeyParser& operator=(const CSessKeyParser& other);

  void Reset();
  // Copies and splits the text. A text of 128 characters or more (no form is that long) is refused and leaves
  // the parser empty. A letter of no layout keeps the copy in `key` with every part empty. True when a form
  // was recognised.
  bool Parse(const char* text);
  CSessKeyParser& Assign(const char* text) {
    Parse(text);
    return *this;
  }

  // The re-joined key (as form A when no other form is set); an empty text when size is below 128.
  const char* KeyText(char* out, size_t size) const;

  // Readable parts into a caller buffer of the given size (cut to it); an empty text when the form has no
  // such part.
  const char* IPAReadable(char* buf, size_t size) const { return IPReadable(ipa, buf, size); }
  const char* IPZReadable(char* buf, size_t size) const { return IPReadable(ipz, buf, size); }
  const char* PortAReadable(char* buf, size_t size) const { return PortReadable(porta, buf, size); }
  const char* PortZReadable(char* buf, size_t size) const { return PortReadable(portz, buf, size); }
  const char* NetflowRouterReadable(char* buf, size_t size) const;
  // Form C only. Throws std::invalid_argument or std::out_of_range for a part that is not a hex number.
  const char* IfIndexInReadable(char* buf, size_t size) const { return IfIndexReadable(ifin, buf, size); }
  const char* IfIndexOutReadable(char* buf, size_t size) const { return IfIndexReadable(ifout, buf, size); }
  const char* NatIPReadable(char* buf, size_t size) const;
  const char* NatPortReadable(char* buf, size_t size) const;
  // The protocol's name ("TCP"), or the protocol part itself when it has none.
  const char* ProtocolReadable() const;
  const char* ProtocolReadable(char*, size_t) const { return ProtocolReadable(); }
  // The lower of the two port parts; portz on a tie.
  const char* LowerPortText() const;
  // "<router>_<interface>".
  const char* RouterIfIndexInKey(char* buf, size_t size) const;
  const char* RouterIfIndexOutKey(char* buf, size_t size) const;

  const char* IPReadable(const char* part, char* buf, size_t size) const;
  const char* PortReadable(const char* part, char* buf, size_t size) const;

  char key[128];
  const char* protocol;
  const char* ipa;
  const char* porta;
  const char* ipz;
  const char* portz;
  const char* router;
  const char* ifin;
  const char* ifout;
  const char* natip;
  const char* natport;
  char empty;
  char form;  // the form letter, 0 when none

 private:
  const char* IfIndexReadable(const char* part, char* buf, size_t size) const;
  bool IsIP4Form() const { return form == 'A' || form == 'C' || form == 'E' || form == 'G'; }
  bool IsIP6Form() const { return form == 'B' || form == 'D' || form == 'H'; }
};
