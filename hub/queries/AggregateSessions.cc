#include "hub/queries/AggregateSessions.h"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/queries/SessionTemplate.h"
#include "idl/PBufUtils.h"

using dbz::bumpz::CYSessItem;

namespace {
constexpr const char* kTagsGUID = "{03E016FC-46AA-4340-90FC-0E278B93C677}";
// Flows are counted as they stream, so the budget only guards against a runaway store.
constexpr int32_t kStoreItemBudget = 1000000;
// Threads counting one request's flows: a few, as the daemon answers several requests at once.
constexpr unsigned kCountingThreads = 4;

}  // namespace

CAggregateSessions::CAggregateSessions(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                       int32_t instances)
    : CSessionQueryBase(request, configFile, instance, instances), m_req(request.aggregate_sessions_request()) {
  for (const std::string& name : m_req.custom_fields())
    // The name is matched as written: quoted, it can neither change the pattern nor fail to compile.
    m_customPatterns[name] = std::make_unique<RE2>("\\[" + RE2::QuoteMeta(name) + "\\]([^\\[]+)");
}

CAggregateSessions::~CAggregateSessions() = default;

uint16_t CAggregateSessions::GroupFlags(const google::protobuf::RepeatedPtrField<std::string>& names) {
  if (names.empty()) return CFlowAggregator::kAll;
  static const std::map<std::string, uint16_t> byName = {
      {"source_ip", CFlowAggregator::kSourceIP | CFlowAggregator::kHomePort | CFlowAggregator::kHomeHosts},
      {"source_port", CFlowAggregator::kSourcePort},
      {"dest_ip", CFlowAggregator::kDestIP},
      {"dest_port", CFlowAggregator::kDestPort},
      {"any_ip", CFlowAggregator::kAnyIP},
      {"ip_pair", CFlowAggregator::kAnyIP},
      {"any_port", CFlowAggregator::kAnyPort},
      {"protocol", CFlowAggregator::kProtocol},
      {"flowtag", CFlowAggregator::kTags},
      {"nf_routerid", CFlowAggregator::kRouter},
      {"nf_ifindex_in", CFlowAggregator::kRouterIn},
      {"nf_ifindex_out", CFlowAggregator::kRouterOut},
      {"conversation", CFlowAggregator::kConversation},
      {"custom_conversation", CFlowAggregator::kCustom},
  };
  uint16_t flags = 0;
  for (const std::string& n : names) {
    auto f = byName.find(n);
    if (f != byName.end()) flags |= f->second;
  }
  return flags;
}

std::string CAggregateSessions::CustomConversationKey(const CYSessItem& s) const {
  std::string key;
  for (const std::string& name : m_req.custom_fields()) {
    if (name == "source_ip")
      key += s.ip_a;
    else if (name == "source_port")
      key += s.port_a;
    else if (name == "dest_ip")
      key += s.ip_z;
    else if (name == "dest_port")
      key += s.port_z;
    else if (name == "protocol")
      key += s.protocol;
    else if (name == "nf_routerid")
      key += s.nf_routerid;
    else if (name == "nf_ifindex_in")
      key += s.nf_ifindex_in;
    else if (name == "nf_ifindex_out")
      key += s.nf_ifindex_out;
    else {
      std::string value;
      auto p = m_customPatterns.find(name);
      key += p != m_customPatterns.end() && RE2::PartialMatch(s.tags, *p->second, &value) ? value : "unknown";
    }
    key += "/";
  }
  while (!key.empty() && key.back() == '/') key.pop_back();
  while (!key.empty() && key.back() == '|') key.pop_back();
  return key;
}

void CAggregateSessions::operator()() {
  CScopedTimeLog timer("Thr-Task - CAggregateSessions");
  if (!m_req.has_time_interval()) throw std::domain_error("AggregateSessions: a time interval is required");
  CYSessItem t = BuildSessionTemplate(*this, m_req);
  t.SplitTags();
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  m_agg = std::make_unique<CFlowAggregator>(csConfigDB);
  CFlowAggregator& agg = *m_agg;
  agg.flags = GroupFlags(m_req.aggregate_fields());
  if (m_req.custom_fields_size() > 0) agg.custom_key = [this](const CYSessItem& s) { return CustomConversationKey(s); };
  agg.SetWorkers(std::min(kCountingThreads, std::max(1u, std::thread::hardware_concurrency())));
  AggregateFlowStores(agg, t, window);
  agg.Finish();
  // The totals stay in the aggregator until reduce_to: a day's lists hold a key per host, and copying them
  // into the instance's reply only to read them back cost more than the merge itself.
  msgResponse.set_command(VRP::Message::AGGREGATE_SESSIONS_RESPONSE);
  msgResponse.mutable_aggregate_sessions_response()->set_session_group(m_req.session_group());
}

void CAggregateSessions::AggregateFlowStores(CFlowAggregator& agg, const CYSessItem& tmpl,
                                             const CVeltTimeWindow& window) {
  CScopedTimeLog timer("AggregateGeneric FlowStreamDB ");
  ForEachFlowStore(window, m_req.session_group(), [&](int32_t, const std::string&, CFlowStreamerQ& store) {
    store.AggregateFlowDB(&agg, tmpl, window, kStoreItemBudget);
    return true;
  });
}

void CAggregateSessions::TopNWithOthers(const MergeMap& map, int64_t n,
                                        const std::function<void(const KeyTCount&)>& emit) {
  std::vector<Ranked> list;
  list.reserve(map.size());
  for (const auto& [k, c] : map) list.emplace_back(k, c);
  TopNWithOthers(list, n, emit);
}

void CAggregateSessions::TopNWithOthers(std::vector<Ranked>& list, int64_t n,
                                        const std::function<void(const KeyTCount&)>& emit) {
  SAggCount others;
  for (const Ranked& r : list)
    if (r.first == "others") others = r.second;
  // Equal volumes rank by key, so that the cut never depends on the order the keys came in.
  const auto larger = [](const Ranked& a, const Ranked& b) {
    return a.second.volume != b.second.volume ? a.second.volume > b.second.volume : a.first < b.first;
  };
  const size_t keep = static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(list.size())));
  if (keep < list.size()) std::nth_element(list.begin(), list.begin() + static_cast<ptrdiff_t>(keep), list.end(), larger);
  std::sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(keep), larger);
  KeyTCount e;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].first == "others") continue;
    if (i < keep) {
      e.Clear();
      e.mutable_key()->set_key(std::string(list[i].first));
      e.set_count(static_cast<int64_t>(list[i].second.count));
      e.set_volume(static_cast<int64_t>(list[i].second.volume));
      emit(e);
    } else {
      others.count += list[i].second.count;
      others.volume += list[i].second.volume;
    }
  }
  if (others.count >= 1) {
    e.Clear();
    e.mutable_key()->set_key("others");
    e.mutable_key()->set_label("all others");
    e.mutable_key()->set_description("all others");
    e.set_count(static_cast<int64_t>(others.count));
    e.set_volume(static_cast<int64_t>(others.volume));
    emit(e);
  }
}

void CAggregateSessions::MergeField(KeyCounts& sums, CountList& reply, const char* group, bool attributes) {
  for (const KeyTCount& e : reply) {
    SAggCount& c = sums[e.key().key()];
    c.count += static_cast<uint64_t>(e.count());
    c.volume += static_cast<uint64_t>(e.volume());
  }
  reply.Clear();
  std::vector<Ranked> list;
  list.reserve(sums.size());
  for (const auto& [key, c] : sums) list.emplace_back(key, c);
  // A key's flows may lie in several instances: cutting before the last one would fold a part of a key
  // into "others" and rank it by what one instance saw, so the lists stay whole until then.
  if (nOperInstance + 1 < nOperInstances) {
    std::sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) { return a.first < b.first; });
    reply.Reserve(static_cast<int>(list.size()));
    for (const auto& [key, c] : list) {
      KeyTCount* e = reply.Add();
      e->mutable_key()->set_key(std::string(key));
      e->set_count(static_cast<int64_t>(c.count));
      e->set_volume(static_cast<int64_t>(c.volume));
    }
    return;
  }
  TopNWithOthers(list, m_req.topcount(), [&reply](const KeyTCount& e) { *reply.Add() = e; });
  if (!group || reply.empty()) return;
  // One lookup for the labels and descriptions of every kept key.
  LabelMap labels, descriptions;
  for (const KeyTCount& e : reply) {
    labels.emplace(e.key().key(), "");
    descriptions.emplace(e.key().key(), "");
  }
  ResolveKeysDesc(group, labels, descriptions);
  for (KeyTCount& e : reply) {
    SetReadableLabel(*e.mutable_key(), labels);
    e.mutable_key()->set_description(descriptions[e.key().key()]);
    if (attributes) SetKeyAttributes(group, *e.mutable_key());
  }
}

void CAggregateSessions::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::AGGREGATE_SESSIONS_RESPONSE);
  VRP::AggregateSessionsResponse* out = reply.mutable_aggregate_sessions_response();
  out->set_session_group(m_req.session_group());
  // An instance whose count did not run adds nothing.
  CFlowAggregator none;
  CFlowAggregator& mine = m_agg ? *m_agg : none;
  const char* hosts = szHostsGUID;
  const char* apps = szAppsGUID;
  MergeField(mine.source_ip, *out->mutable_source_ip(), hosts, false);
  MergeField(mine.dest_ip, *out->mutable_dest_ip(), hosts, false);
  MergeField(mine.source_port, *out->mutable_source_port(), apps, false);
  MergeField(mine.dest_port, *out->mutable_dest_port(), apps, false);
  MergeField(mine.any_ip, *out->mutable_any_ip(), hosts, false);
  MergeField(mine.any_port, *out->mutable_any_port(), apps, false);
  MergeField(mine.protocol, *out->mutable_protocol(), szProtocolsGUID, false);
  MergeField(mine.router, *out->mutable_nf_routerid(), szRoutersGUID, false);
  MergeField(mine.router_in, *out->mutable_nf_ifindex_in(), szInterfacesGUID, true);
  MergeField(mine.router_out, *out->mutable_nf_ifindex_out(), szInterfacesGUID, true);
  MergeField(mine.home_port, *out->mutable_home_port(), apps, false);
  MergeField(mine.home_hosts, *out->mutable_home_ip(), hosts, false);
  MergeField(mine.external_hosts, *out->mutable_external_ip(), hosts, false);
  MergeField(mine.conversation, *out->mutable_conversation(), nullptr, false);
  MergeField(mine.custom, *out->mutable_custom_conversation(), kTagsGUID, false);
  for (auto& [tag, counts] : mine.tag_groups) {
    VRP::AggregateSessionsResponse_TagGroup* target = nullptr;
    for (auto& existing : *out->mutable_tag_groups())
      if (existing.tag() == tag) target = &existing;
    if (!target) {
      target = out->add_tag_groups();
      target->set_tag(tag);
    }
    MergeField(counts, *target->mutable_counts(), kTagsGUID, false);
  }
}
