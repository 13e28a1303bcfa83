#include "hub/stores/FlowAggregator.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <cstring>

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

void CFlowAggregator::Count(CountMap& map, const std::string& key, uint64_t volume, bool newFlow) {
  auto [it, inserted] = map.try_emplace(key, SAggCount{volume, 1});
  if (inserted) return;
  it->second.volume += volume;
  if (newFlow) ++it->second.count;
}

void CFlowAggregator::Add(const YSellColl& items) {
  for (size_t n = items.size(); n-- > 0;) {
    const CYSessItem* s = items.at(n);
    if (!s) continue;
    const uint64_t v = s->az_bytes + s->za_bytes;
    uint64_t counted = 0;
    bool newFlow = true;
    auto [seen, inserted] = m_flows.try_emplace(s->flow_hash, FlowSeen{v, s->time_from_sec});
    if (!inserted) {
      if (s->time_from_sec == seen->second.start) {
        counted = seen->second.volume;
        newFlow = false;
      } else {
        newFlow = static_cast<uint64_t>(s->time_from_sec) - seen->second.start > kNewFlowAfter;
      }
      seen->second = FlowSeen{v, s->time_from_sec};
    }
    const uint64_t volume = v - counted;
    if (flags & kAnyIP) {
      Count(any_ip, s->ip_a, volume, newFlow);
      Count(any_ip, s->ip_z, volume, newFlow);
    }
    if (flags & kSourceIP) Count(source_ip, s->ip_a, volume, newFlow);
    if (flags & kDestIP) Count(dest_ip, s->ip_z, volume, newFlow);
    if (flags & kAnyPort) {
      Count(any_port, s->port_a, volume, newFlow);
      Count(any_port, s->port_z, volume, newFlow);
    }
    if (flags & kSourcePort) Count(source_port, s->port_a, volume, newFlow);
    if (flags & kDestPort) Count(dest_port, s->port_z, volume, newFlow);
    if (flags & kProtocol) Count(protocol, s->protocol, volume, newFlow);
    if (flags & kHomePort) {
      if (IsHomeKey(s->ip_a))
        Count(home_port, s->port_a, volume, newFlow);
      else if (IsHomeKey(s->ip_z))
        Count(home_port, s->port_z, volume, newFlow);
    }
    if (flags & kRouter) Count(router, s->nf_routerid, volume, newFlow);
    if (flags & kRouterIn) {
      m_key.assign(s->nf_routerid).append("_").append(s->nf_ifindex_in);
      Count(router_in, m_key, volume, newFlow);
    }
    if (flags & kRouterOut) {
      m_key.assign(s->nf_routerid).append("_").append(s->nf_ifindex_out);
      Count(router_out, m_key, volume, newFlow);
    }
    if (flags & kHomeHosts) {
      Count(IsHomeKey(s->ip_a) ? home_hosts : external_hosts, s->ip_a, volume, newFlow);
      Count(IsHomeKey(s->ip_z) ? home_hosts : external_hosts, s->ip_z, volume, newFlow);
    }
    if (flags & kConversation) {
      m_key.assign(s->ip_a).append("/").append(s->ip_z).append("/").append(s->port_z);
      Count(conversation, m_key, volume, newFlow);
    }
    if ((flags & kCustom) && custom_key) Count(custom, custom_key(*s), volume, newFlow);
    if ((flags & kTags) && !s->tags.empty()) CountTags(*s, volume, newFlow);
  }
}

void CFlowAggregator::CountTags(const CYSessItem& item, uint64_t volume, bool newFlow) {
  static const RE2 tagPattern("\\[(\\w+)\\](\\S+)");
  CYSessItem split;
  split.tags = item.tags;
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

bool CFlowAggregator::IsHomeKey(const std::string& key) const {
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

void CFlowAggregator::AddHomeNet(const uint8_t address[4], const uint8_t mask[4]) {
  HomeNet n;
  memcpy(n.address, address, 4);
  memcpy(n.mask, mask, 4);
  m_home.push_back(n);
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
