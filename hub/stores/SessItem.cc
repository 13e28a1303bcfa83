/*
 * Fills a flow record from a parsed flow key or a comma-separated line, finds single values in its
 * tags text, and prints the record as a line. The constructor that reads a line and the operator
 * that writes one share the order of the first 23 fields, so a change to one needs the same change
 * in the other. The slice id, the layer and the microseconds are written but not read back. Tag
 * lookups search the raw text and do not need SplitTags first.
 */
#include "hub/stores/SessItem.h"

#include <re2/re2.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"

namespace dbz::bumpz {

namespace {

// Compiled at the first call and shared from then on. The capture stops at the first character
// that is neither a digit nor a dot.
const RE2& NatIPPattern() {
  static const RE2 re("\\[natip\\]([\\d\\.]+)");
  return re;
}
const RE2& DeviceIPPattern() {
  static const RE2 re("\\[deviceip\\]([\\d\\.]+)");
  return re;
}

// Text that does not start with a number gives 0, so empty padding fields read as 0; what follows
// the digits is ignored, as in 12ab, which gives 12.
uint64_t Number(const char* text) { return strtoull(text, nullptr, 10); }

}  // namespace

CYSessItem::CYSessItem(const char* flowKey) {
  CSessKeyParser parser;
  parser.Parse(flowKey);
  SetKeyParts(parser);
}

void CYSessItem::SetKeyParts(const CSessKeyParser& parser) {
  protocol = parser.protocol;
  ip_a = parser.ipa;
  port_a = parser.porta;
  ip_z = parser.ipz;
  port_z = parser.portz;
  nf_routerid = parser.router;
  nf_ifindex_in = parser.ifin;
  nf_ifindex_out = parser.ifout;
}

CYSessItem::CYSessItem(const std::string& csvLine) {
  const StrTokenizer fields(csvLine.c_str(), ',');
  if (fields.GetCount() < 23)
    throw std::invalid_argument("CSV: not enough parameters min 24 (pad with ,,, if needed)");
  // Turns 1-based field positions into the tokenizer's 0-based ones: f(19), the tags, is token 18.
  auto f = [&fields](size_t i) { return fields.GetToken(i - 1); };
  const char* first = f(1);
  // Skips two characters before the flow id: 0:57 gives 57. The strnlen test keeps the + 2 inside
  // the text, and a shorter field gives 0.
  flow_id = strnlen(first, 2) == 2 ? Number(first + 2) : 0;
  ip_a = f(2);
  port_a = f(3);
  ip_z = f(4);
  port_z = f(5);
  protocol = f(6);
  time_from_sec = static_cast<uint32_t>(Number(f(7)));
  time_to_sec = static_cast<uint32_t>(Number(f(8)));
  az_bytes = Number(f(9));
  za_bytes = Number(f(10));
  az_packets = Number(f(11));
  za_packets = Number(f(12));
  flow_flags = static_cast<uint16_t>(Number(f(13)));
  nf_routerid = f(14);
  nf_ifindex_in = f(15);
  nf_ifindex_out = f(16);
  aux0 = f(17);
  aux1 = f(18);
  tags = f(19);
  az_payload_bytes = Number(f(20));
  za_payload_bytes = Number(f(21));
  setup_rtt = Number(f(22));
  retransmissions = Number(f(23));
}

CVeltTimeWindow CYSessItem::TimeWindow() const {
  return CVeltTimeWindow(CVeltTime(static_cast<uint32_t>(time_from_sec), static_cast<int32_t>(time_from_usec)),
                         CVeltTime(static_cast<uint32_t>(time_to_sec), static_cast<int32_t>(time_to_usec)));
}

std::string CYSessItem::NatIPKey() const {
  std::string address;
  if (!RE2::PartialMatch(tags, NatIPPattern(), &address)) return std::string();
  return IPToKey(address);
}

std::string CYSessItem::DeviceIP() const {
  std::string address;
  if (!RE2::PartialMatch(tags, DeviceIPPattern(), &address)) return std::string();
  return address;
}

void CYSessItem::SplitTags() {
  // Builds a new tokenizer and leaves the old one alone, because copies of this item may still
  // share it. A later change of tags shows only after another call.
  if (!tags.empty()) tag_tokens = std::make_shared<StrTokenizer>(tags.c_str(), "|");
}

std::ostream& operator<<(std::ostream& out, const CYSessItem& i) {
  out << i.slice_id << ":" << i.flow_id << "," << i.ip_a << "," << i.port_a << "," << i.ip_z << "," << i.port_z
      << "," << i.protocol << "," << i.time_from_sec << "," << i.time_to_sec << "," << i.az_bytes << ","
      << i.za_bytes << "," << i.az_packets << "," << i.za_packets << "," << i.flow_flags << "," << i.nf_routerid
      << "," << i.nf_ifindex_in << "," << i.nf_ifindex_out << "," << i.aux0 << "," << i.aux1 << "," << i.tags
      << "," << i.az_payload_bytes << "," << i.za_payload_bytes << "," << i.setup_rtt << ","
      << i.retransmissions << "," << i.layer << "," << i.time_from_usec << "," << i.time_to_usec << std::endl;
  return out;
}

}  // namespace dbz::bumpz
