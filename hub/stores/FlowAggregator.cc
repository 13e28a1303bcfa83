#include "hub/stores/FlowAggregator.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "sdk/VeltorHash.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"

using dbz::bumpz::CYSessItem;

namespace {
constexpr uint64_t kNewFlowAfter = 600;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

CFlowAggregator::CFlowAggregator(const std::string& configDB) { LoadHomeNets(configDB); }

uint32_t KeyCounts::Hash(std::string_view key) {
  return static_cast<uint32_t>(veltor::MurmurHash2(key.data(), key.size(), 0x9747B28C));
}

const KeyCounts::Entry* KeyCounts::Find(std::string_view key, uint32_t hash) const {
  if (m_index.empty()) return nullptr;
  const size_t mask = m_index.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& s = m_index[at];
    if (s.position == 0) return nullptr;
    if (s.hash == hash && m_entries[s.position - 1].first == key) return &m_entries[s.position - 1];
  }
}

KeyCounts::Entry& KeyCounts::Insert(std::string_view key, uint32_t hash) {
  if (2 * (m_entries.size() + 1) > m_index.size()) {
    std::vector<Slot> index(std::max<size_t>(64, 2 * m_index.size()), Slot{0, 0});
    const size_t mask = index.size() - 1;
    for (const Slot& s : m_index) {
      if (s.position == 0) continue;
      size_t at = s.hash & mask;
      while (index[at].position != 0) at = (at + 1) & mask;
      index[at] = s;
    }
    m_index.swap(index);
  }
  const size_t mask = m_index.size() - 1;
  size_t at = hash & mask;
  while (m_index[at].position != 0) at = (at + 1) & mask;
  m_entries.push_back(Entry{std::string(key), SAggCount{}});
  m_index[at] = Slot{static_cast<uint32_t>(m_entries.size()), hash};
  return m_entries.back();
}

SAggCount& KeyCounts::operator[](std::string_view key) {
  const uint32_t hash = Hash(key);
  if (const Entry* e = Find(key, hash)) return const_cast<Entry*>(e)->second;
  return Insert(key, hash).second;
}

void KeyCounts::Count(std::string_view key, uint64_t volume, bool newFlow) {
  const uint32_t hash = Hash(key);
  if (const Entry* found = Find(key, hash)) {
    Entry* e = const_cast<Entry*>(found);
    e->second.volume += volume;
    if (newFlow) ++e->second.count;
    return;
  }
  Insert(key, hash).second = SAggCount{volume, 1};
}

void CFlowAggregator::Count(CountMap& map, std::string_view key, uint64_t volume, bool newFlow) {
  map.Count(key, volume, newFlow);
}

CFlowAggregator::FlowSeen& CFlowAggregator::Seen(uint64_t hash, bool& inserted) {
  if (2 * (m_flowCount + 1) > m_flows.size()) {
    std::vector<FlowSeen> old(std::max<size_t>(1024, 2 * m_flows.size()));
    old.swap(m_flows);
    m_flowCount = 0;
    for (const FlowSeen& f : old)
      if (f.used) {
        bool ignored;
        Seen(f.hash, ignored) = f;
      }
  }
  const size_t mask = m_flows.size() - 1;
  // The hash is already well mixed; fold its high half in for tables of fewer than 2^32 slots.
  for (size_t at = (hash ^ (hash >> 32)) & mask;; at = (at + 1) & mask) {
    FlowSeen& f = m_flows[at];
    if (!f.used) {
      f.used = true;
      f.hash = hash;
      ++m_flowCount;
      inserted = true;
      return f;
    }
    if (f.hash == hash) {
      inserted = false;
      return f;
    }
  }
}

void CFlowAggregator::Add(const YSellColl& items) {
  for (size_t n = items.size(); n-- > 0;) {
    const CYSessItem* s = items.at(n);
    if (!s) continue;
    AddFlow(FlowView{s->ip_a, s->ip_z, s->port_a, s->port_z, s->protocol, s->nf_routerid, s->nf_ifindex_in,
                     s->nf_ifindex_out, s->tags, s->az_bytes + s->za_bytes, s->flow_hash, s->time_from_sec, s});
  }
}

void CFlowAggregator::AddBlock(const dbz::bumpz::CFlowBlockZR& block, const CYSessItem& tmpl) {
  block.MatchingSlots(tmpl, m_slots);
  // A custom key is a function of a whole item.
  const bool items = (flags & kCustom) && custom_key;
  const FlowBlockBuffer& b = block.buffer();
  const flowblock::Layout& L = block.layout();
  m_hashes.resize(m_slots.size());
  for (size_t n = 0; n < m_slots.size(); ++n) m_hashes[n] = dbz::bumpz::FlowHash(b, L, m_slots[n]);
  constexpr size_t kAhead = 8;  // the flow table is large: fetch a flow's slot while earlier flows are counted
  for (size_t n = m_slots.size(); n-- > 0;) {
    if (n >= kAhead && !m_flows.empty())
      __builtin_prefetch(&m_flows[(m_hashes[n - kAhead] ^ (m_hashes[n - kAhead] >> 32)) & (m_flows.size() - 1)]);
    const uint32_t i = m_slots[n];
    std::unique_ptr<CYSessItem> item = items ? block.ExtractItem(i) : nullptr;
    AddFlow(FlowView{b.Text(L.ip_a, i), b.Text(L.ip_z, i), b.Text(L.port_a, i), b.Text(L.port_z, i),
                     b.Text(L.protocol, i), b.Text(L.nf_routerid, i), b.Text(L.nf_ifindex_in, i),
                     b.Text(L.nf_ifindex_out, i), b.Text(L.tags, i),
                     b.Get<uint64_t>(L.az_bytes, i) + b.Get<uint64_t>(L.za_bytes, i), m_hashes[n],
                     b.Get<uint32_t>(L.time_from_sec, i), item.get()});
  }
}

void CFlowAggregator::AddFlow(const FlowView& s) {
  const uint64_t v = s.bytes;
  uint64_t counted = 0;
  bool newFlow = true;
  bool inserted = false;
  FlowSeen& seen = Seen(s.hash, inserted);
  if (!inserted) {
    if (s.start == seen.start) {
      counted = seen.volume;
      newFlow = false;
    } else {
      newFlow = static_cast<uint64_t>(s.start) - seen.start > kNewFlowAfter;
    }
  }
  seen.volume = v;
  seen.start = s.start;
  const uint64_t volume = v - counted;
  if (flags & kAnyIP) {
    Count(any_ip, s.ip_a, volume, newFlow);
    Count(any_ip, s.ip_z, volume, newFlow);
  }
  if (flags & kSourceIP) Count(source_ip, s.ip_a, volume, newFlow);
  if (flags & kDestIP) Count(dest_ip, s.ip_z, volume, newFlow);
  if (flags & kAnyPort) {
    Count(any_port, s.port_a, volume, newFlow);
    Count(any_port, s.port_z, volume, newFlow);
  }
  if (flags & kSourcePort) Count(source_port, s.port_a, volume, newFlow);
  if (flags & kDestPort) Count(dest_port, s.port_z, volume, newFlow);
  if (flags & kProtocol) Count(protocol, s.protocol, volume, newFlow);
  const bool homeA = (flags & (kHomePort | kHomeHosts)) && IsHomeKey(s.ip_a);
  const bool homeZ = (flags & (kHomePort | kHomeHosts)) && IsHomeKey(s.ip_z);
  if (flags & kHomePort) {
    if (homeA)
      Count(home_port, s.port_a, volume, newFlow);
    else if (homeZ)
      Count(home_port, s.port_z, volume, newFlow);
  }
  if (flags & kRouter) Count(router, s.router, volume, newFlow);
  if (flags & kRouterIn) {
    m_key.assign(s.router).append("_").append(s.intf_in);
    Count(router_in, m_key, volume, newFlow);
  }
  if (flags & kRouterOut) {
    m_key.assign(s.router).append("_").append(s.intf_out);
    Count(router_out, m_key, volume, newFlow);
  }
  if (flags & kHomeHosts) {
    Count(homeA ? home_hosts : external_hosts, s.ip_a, volume, newFlow);
    Count(homeZ ? home_hosts : external_hosts, s.ip_z, volume, newFlow);
  }
  if (flags & kConversation) {
    m_key.assign(s.ip_a).append("/").append(s.ip_z).append("/").append(s.port_z);
    Count(conversation, m_key, volume, newFlow);
  }
  if ((flags & kCustom) && custom_key && s.item) Count(custom, custom_key(*s.item), volume, newFlow);
  if ((flags & kTags) && !s.tags.empty()) CountTags(s.tags, volume, newFlow);
}

void CFlowAggregator::CountTags(std::string_view tags, uint64_t volume, bool newFlow) {
  static const RE2 tagPattern("\\[(\\w+)\\](\\S+)");
  CYSessItem split;
  split.tags = tags;
  split.SplitTags();
  const StrTokenizer& tokens = *split.tag_tokens;
  std::string group, value;
  for (size_t t = 0; t < tokens.GetCount(); ++t) {
    const std::string token(tokens.GetToken(t));
    group = "untagged";
    value = token;
    if (!token.empty() && token[0] == '[') {
      std::string g, v;
      if (RE2::PartialMatch(token, tagPattern, &g, &v)) {
        group = std::move(g);
        value = std::move(v);
      }
    }
    Count(tag_groups[group], value, volume, newFlow);
  }
}

bool CFlowAggregator::IsHomeKey(std::string_view key) const {
  if (m_home.empty() || key.size() != 11) return false;
  uint8_t a[4];
  for (int i = 0; i < 4; ++i) {
    const int hi = HexDigit(key[3 * i]), lo = HexDigit(key[3 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    a[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  for (const HomeNet& n : m_home)
    if (((a[0] ^ n.address[0]) & n.mask[0]) == 0 && ((a[1] ^ n.address[1]) & n.mask[1]) == 0 &&
        ((a[2] ^ n.address[2]) & n.mask[2]) == 0 && ((a[3] ^ n.address[3]) & n.mask[3]) == 0)
      return true;
  return false;
}

int CFlowAggregator::LoadHomeNets(const std::string& configDB) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_open_v2(configDB.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    rc = sqlite3_prepare_v2(db, "SELECT Af, Prefix, Mask FROM VELTOR_HOME_NETWORKS WHERE Af = 'IPv4'", -1, &st, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    const char* prefix = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const char* mask = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    HomeNet n;
    if (!prefix || !mask || !MiscUtils::IP4ToArr(prefix, n.address) || !MiscUtils::IP4ToArr(mask, n.mask)) {
      VELTLOG(WARN) << "Tracker (HOME NETS) skipping a row that is no IPv4 network: " << (prefix ? prefix : "")
                    << " " << (mask ? mask : "");
      continue;
    }
    m_home.push_back(n);
  }
  const bool failed = rc != SQLITE_DONE;
  if (failed)
    VELTLOG(ERROR) << "SQL Error initing HOME NET (ContainerImpl)" << " err " << (db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (failed) return 0;
  if (m_home.empty()) VELTLOG(ERROR) << "Tracker (HOME NETS) (ContainerImpl)";
  return 1;
}
