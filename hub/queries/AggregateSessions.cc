#include "hub/queries/AggregateSessions.h"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>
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

void Put(const CFlowAggregator::CountMap& map,
         google::protobuf::RepeatedPtrField<VRP::AggregateSessionsResponse_KeyTCount>& out) {
  for (const auto& [key, c] : map) {
    auto* e = out.Add();
    e->mutable_key()->set_key(key);
    e->set_count(static_cast<int64_t>(c.count));
    e->set_volume(static_cast<int64_t>(c.volume));
  }
}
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
  CFlowAggregator agg(csConfigDB);
  agg.flags = GroupFlags(m_req.aggregate_fields());
  if (m_req.custom_fields_size() > 0) agg.custom_key = [this](const CYSessItem& s) { return CustomConversationKey(s); };
  AggregateFlowStores(agg, t, window);
  msgResponse.set_command(VRP::Message::AGGREGATE_SESSIONS_RESPONSE);
  VRP::AggregateSessionsResponse* r = msgResponse.mutable_aggregate_sessions_response();
  r->set_session_group(m_req.session_group());
  Put(agg.source_ip, *r->mutable_source_ip());
  Put(agg.dest_ip, *r->mutable_dest_ip());
  Put(agg.source_port, *r->mutable_source_port());
  Put(agg.dest_port, *r->mutable_dest_port());
  Put(agg.any_ip, *r->mutable_any_ip());
  Put(agg.any_port, *r->mutable_any_port());
  Put(agg.protocol, *r->mutable_protocol());
  Put(agg.home_port, *r->mutable_home_port());
  Put(agg.home_hosts, *r->mutable_home_ip());
  Put(agg.external_hosts, *r->mutable_external_ip());
  Put(agg.router, *r->mutable_nf_routerid());
  Put(agg.router_in, *r->mutable_nf_ifindex_in());
  Put(agg.router_out, *r->mutable_nf_ifindex_out());
  Put(agg.conversation, *r->mutable_conversation());
  Put(agg.custom, *r->mutable_custom_conversation());
  for (const auto& [name, map] : agg.tag_groups) {
    auto* g = r->add_tag_groups();
    g->set_tag(name);
    Put(map, *g->mutable_counts());
  }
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
  SAggCount others;
  if (auto o = map.find("others"); o != map.end()) others = o->second;
  std::vector<std::pair<const std::string*, SAggCount>> list;
  list.reserve(map.size());
  for (const auto& [k, c] : map) list.emplace_back(&k, c);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.volume > b.second.volume; });
  KeyTCount e;
  for (size_t i = 0; i < list.size(); ++i) {
    const bool isOthers = *list[i].first == "others";
    if (static_cast<int64_t>(i) < n) {
      if (isOthers) continue;
      e.Clear();
      e.mutable_key()->set_key(*list[i].first);
      e.set_count(static_cast<int64_t>(list[i].second.count));
      e.set_volume(static_cast<int64_t>(list[i].second.volume));
      emit(e);
    } else if (!isOthers) {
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

void CAggregateSessions::MergeField(const CountList& mine, CountList& reply, const char* group, bool attributes) {
  MergeMap map;
  auto add = [&map](const KeyTCount& e) {
    SAggCount& c = map[e.key().key()];
    c.count += static_cast<uint64_t>(e.count());
    c.volume += static_cast<uint64_t>(e.volume());
  };
  for (const KeyTCount& e : mine) add(e);
  for (const KeyTCount& e : reply) add(e);
  reply.Clear();
  // A key's flows may lie in several instances: cutting before the last one would fold a part of a key
  // into "others" and rank it by what one instance saw, so the lists stay whole until then.
  if (nOperInstance + 1 < nOperInstances) {
    for (const auto& [key, c] : map) {
      KeyTCount* e = reply.Add();
      e->mutable_key()->set_key(key);
      e->set_count(static_cast<int64_t>(c.count));
      e->set_volume(static_cast<int64_t>(c.volume));
    }
    return;
  }
  TopNWithOthers(map, m_req.topcount(), [&reply](const KeyTCount& e) { *reply.Add() = e; });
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
  const VRP::AggregateSessionsResponse& mine = msgResponse.aggregate_sessions_response();
  const char* hosts = szHostsGUID;
  const char* apps = szAppsGUID;
  MergeField(mine.source_ip(), *out->mutable_source_ip(), hosts, false);
  MergeField(mine.dest_ip(), *out->mutable_dest_ip(), hosts, false);
  MergeField(mine.source_port(), *out->mutable_source_port(), apps, false);
  MergeField(mine.dest_port(), *out->mutable_dest_port(), apps, false);
  MergeField(mine.any_ip(), *out->mutable_any_ip(), hosts, false);
  MergeField(mine.any_port(), *out->mutable_any_port(), apps, false);
  MergeField(mine.protocol(), *out->mutable_protocol(), szProtocolsGUID, false);
  MergeField(mine.nf_routerid(), *out->mutable_nf_routerid(), szRoutersGUID, false);
  MergeField(mine.nf_ifindex_in(), *out->mutable_nf_ifindex_in(), szInterfacesGUID, true);
  MergeField(mine.nf_ifindex_out(), *out->mutable_nf_ifindex_out(), szInterfacesGUID, true);
  MergeField(mine.home_port(), *out->mutable_home_port(), apps, false);
  MergeField(mine.home_ip(), *out->mutable_home_ip(), hosts, false);
  MergeField(mine.external_ip(), *out->mutable_external_ip(), hosts, false);
  MergeField(mine.conversation(), *out->mutable_conversation(), nullptr, false);
  MergeField(mine.custom_conversation(), *out->mutable_custom_conversation(), kTagsGUID, false);
  for (const auto& g : mine.tag_groups()) {
    VRP::AggregateSessionsResponse_TagGroup* target = nullptr;
    for (auto& existing : *out->mutable_tag_groups())
      if (existing.tag() == g.tag()) target = &existing;
    if (!target) {
      target = out->add_tag_groups();
      target->set_tag(g.tag());
    }
    MergeField(g.counts(), *target->mutable_counts(), kTagsGUID, false);
  }
}
