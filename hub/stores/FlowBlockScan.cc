// The scan of one loaded flow block against a query template: every test reads the record's slots in place
// with fixed-width compares; an item is built only for a record that passed them all.

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/SellColl.h"

namespace dbz::bumpz {

namespace {

using flowblock::Column;

// The template text is a prefix of the slot; never true for a text wider than the slot.
inline bool Prefix(const FlowBlockBuffer& b, Column c, uint32_t i, const std::string& text) {
  return text.size() <= c.width && memcmp(b.Slot(c, i), text.data(), text.size()) == 0;
}

inline bool Fixed(const FlowBlockBuffer& b, Column c, uint32_t i, const std::string& text, size_t n) {
  return text.size() >= n && memcmp(b.Slot(c, i), text.data(), n) == 0;
}

// The slot's text up to its first zero, never past the slot's end.
inline std::string_view SlotText(const FlowBlockBuffer& b, Column c, uint32_t i) { return b.Text(c, i); }

// An address key as the host pair compares it: 11 bytes for IPv4 (the slot's byte 12 is zero), else 32.
inline std::string_view PairKey(const FlowBlockBuffer& b, Column c, uint32_t i) {
  const char* p = reinterpret_cast<const char*>(b.Slot(c, i));
  return std::string_view(p, p[12] == 0 ? 11 : 32);
}

// Each token occurs in the tags, and its first occurrence ends at "|" or the end of the text.
bool TagTokens(std::string_view tags, const StrTokenizer& tokens) {
  if (tags.empty()) return false;
  for (size_t t = 0; t < tokens.GetCount(); ++t) {
    const std::string_view token(tokens.GetToken(t));
    const size_t at = tags.find(token);
    if (at == std::string_view::npos) return false;
    const size_t after = at + token.size();
    if (after < tags.size() && tags[after] != '|') return false;
  }
  return true;
}

bool KnownLayout(uint8_t version) { return version == 0 || version == 6 || version == 7 || version == 8; }

}  // namespace

void CFlowBlockZR::ForEachItem(const CYSessItem& t, const ItemSink& sink) const {
  if (!sink) throw std::invalid_argument("FlowBlockZR : ForEachItem without a callback");
  std::vector<uint32_t> slots;
  MatchingSlots(t, slots);
  for (uint32_t i : slots) sink(ExtractItem(i));
}

void CFlowBlockZR::MatchingSlots(const CYSessItem& t, std::vector<uint32_t>& out) const {
  out.clear();
  if (!m_buffer || !KnownLayout(m_buffer->layout_version())) return;
  const FlowBlockBuffer& b = *m_buffer;
  const flowblock::Layout& L = *m_layout;
  // Contains sorts a changed set; a sorted copy keeps the template untouched and the tests read-only.
  CKeyRangeSet ranges;
  const bool useRanges = !t.key_ranges.empty();
  if (useRanges) {
    ranges = t.key_ranges;
    ranges.Sort();
  }
  for (uint32_t i = 0; i < m_records; ++i) {
    if (!t.any_host.empty() && !Prefix(b, L.ip_a, i, t.any_host) && !Prefix(b, L.ip_z, i, t.any_host)) continue;
    if (!t.ip_a.empty() && !Prefix(b, L.ip_a, i, t.ip_a)) continue;
    if (!t.ip_z.empty() && !Prefix(b, L.ip_z, i, t.ip_z)) continue;
    if (!t.any_app.empty() && !Prefix(b, L.port_a, i, t.any_app) && !Prefix(b, L.port_z, i, t.any_app)) continue;
    if (!t.port_a.empty() && !Prefix(b, L.port_a, i, t.port_a)) continue;
    if (!t.port_z.empty() && !Prefix(b, L.port_z, i, t.port_z)) continue;
    if (!t.protocol.empty() && !Prefix(b, L.protocol, i, t.protocol)) continue;
    if (!t.nf_routerid.empty() && !Prefix(b, L.nf_routerid, i, t.nf_routerid)) continue;
    if (!t.nf_ifindex_in.empty() && !Prefix(b, L.nf_ifindex_in, i, t.nf_ifindex_in)) continue;
    if (!t.nf_ifindex_out.empty() && !Prefix(b, L.nf_ifindex_out, i, t.nf_ifindex_out)) continue;
    if (!t.any_intf.empty() && !Prefix(b, L.nf_ifindex_in, i, t.any_intf) &&
        !Prefix(b, L.nf_ifindex_out, i, t.any_intf))
      continue;
    if (t.tag_tokens && !TagTokens(SlotText(b, L.tags, i), *t.tag_tokens)) continue;
    if (!t.host_prefix24.empty() && !Fixed(b, L.ip_a, i, t.host_prefix24, 8) &&
        !Fixed(b, L.ip_z, i, t.host_prefix24, 8))
      continue;
    if (!t.host_prefix16.empty() && !Fixed(b, L.ip_a, i, t.host_prefix16, 5) &&
        !Fixed(b, L.ip_z, i, t.host_prefix16, 5))
      continue;
    if (!t.host_pair.empty()) {
      const std::string_view pair(t.host_pair);
      if (pair.find(PairKey(b, L.ip_a, i)) == std::string_view::npos ||
          pair.find(PairKey(b, L.ip_z, i)) == std::string_view::npos)
        continue;
    }
    if (useRanges && !ranges.Contains(SlotText(b, L.ip_a, i)) && !ranges.Contains(SlotText(b, L.ip_z, i)) &&
        !ranges.ContainsNatIP(SlotText(b, L.tags, i)))
      continue;
    if (!t.host_list.empty() && !t.host_list.count(std::string(SlotText(b, L.ip_a, i))) &&
        !t.host_list.count(std::string(SlotText(b, L.ip_z, i))))
      continue;
    out.push_back(i);
  }
}

YSellColl CFlowBlockZR::filter(const CYSessItem& tmpl) const {
  YSellColl out;
  ForEachItem(tmpl, [&out](std::unique_ptr<CYSessItem> item) { out.Add(std::move(item)); });
  return out;
}

}  // namespace dbz::bumpz
