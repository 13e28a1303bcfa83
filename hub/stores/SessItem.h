#pragma once
// One flow record of the flow store, and the template of a flow query: a query fills the key fields it wants
// to match and the template-only fields (any_host, any_app, prefixes, host_pair, any_intf, host_list,
// key_ranges). A plain value class; the default item allocates nothing. An item belongs to one thread at a
// time; copies share tag_tokens, which is only read once built.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/StrTokenizer.h"
#include "common/VeltTimeWindow.h"
#include "hub/stores/KeyRangeSet.h"

class CSessKeyParser;

namespace dbz::bumpz {

class CYSessItem {
 public:
  CYSessItem() = default;
  // The parts of a flow key text (common/FlowKeys.h): protocol, addresses, ports, router and interfaces.
  explicit CYSessItem(const char* flowKey);
  // One line of the comma-separated form; throws std::invalid_argument with fewer than 23 fields.
  explicit CYSessItem(const std::string& csvLine);
  CYSessItem(const CYSessItem&) = default;
  CYSessItem& operator=(const CYSessItem&) = default;

  // The key's parts from a parser that has read a flow key, as the flow-key constructor sets them.
  void SetKeyParts(const CSessKeyParser& parser);

  // A heap copy the caller owns.
  std::unique_ptr<CYSessItem> Clone() const { return std::make_unique<CYSessItem>(*this); }

  CVeltTimeWindow TimeWindow() const;
  // The "[natip]" address of the tags as an address key, empty without one; throws std::invalid_argument
  // "Not an IPv4 or IPv6 address" when the value is no address.
  std::string NatIPKey() const;
  // The "[deviceip]" value of the tags as found, or empty.
  std::string DeviceIP() const;
  // Splits a non-empty tags text at "|" into tag_tokens; an empty text leaves tag_tokens as it is.
  void SplitTags();

  // Report lines (SessItemReport.cc), times in local time. Options read: "userid" (shown when the tags name
  // no user), "subscriberid", "mac-in-deviceid" ("true": the MAC in the last column), "mac" (PrintRawCSV: the
  // MAC when the tags carry none).
  using ReportOptions = std::map<std::string, std::string>;
  // The readable line: protocol, addresses, ports, start and end, duration, bytes both ways, tags; a newline.
  void PrintFull(std::ostream& out) const;
  // The NAT and subscriber line, fixed-width columns; a newline.
  void PrintTrai(std::ostream& out, const ReportOptions& options) const;
  // The same 13 columns, each followed by ","; no newline. A field holding a comma, a quote or a line end is
  // quoted (RFC 4180), so user names and device texts from tags never shift the columns.
  void PrintRawCSV(std::ostream& out, const ReportOptions& options) const;

  uint64_t slice_id = 0;
  uint64_t flow_id = 0;
  uint64_t reserved = 0;
  std::string ip_a;
  std::string port_a;
  std::string ip_z;
  std::string port_z;
  std::string protocol;
  uint32_t time_from_sec = 0;
  uint32_t time_to_sec = 0;
  uint64_t az_bytes = 0;
  uint64_t za_bytes = 0;
  uint64_t az_packets = 0;
  uint64_t za_packets = 0;
  uint64_t az_payload_bytes = 0;
  uint64_t za_payload_bytes = 0;
  uint64_t setup_rtt = 0;
  uint64_t retransmissions = 0;
  std::string nf_routerid;
  std::string nf_ifindex_in;
  std::string nf_ifindex_out;
  uint16_t flow_flags = 0;
  std::string aux0;
  std::string aux1;
  std::string tags;
  std::string any_host;
  std::string any_app;
  std::string host_prefix24;
  std::string host_prefix16;
  std::string host_pair;
  uint64_t flow_hash = 0;
  uint64_t layer = 0;
  uint32_t time_from_usec = 0;
  uint32_t time_to_usec = 0;
  std::shared_ptr<StrTokenizer> tag_tokens;
  std::string any_intf;
  std::set<std::string> host_list;
  CKeyRangeSet key_ranges;
  bool host_list_no_index = false;
};

// The 26-field comma-separated line ("slice_id:flow_id,ip_a,...,time_to_usec"), a newline, and a flush. No
// quoting: a comma inside tags shifts the later fields.
std::ostream& operator<<(std::ostream& out, const CYSessItem& item);

}  // namespace dbz::bumpz
