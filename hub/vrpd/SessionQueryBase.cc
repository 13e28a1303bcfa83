/*
 * Reads flows out of the per-layer stores of time slices and shapes them into reply records.
 * Stores are reached in two ways: by session id, where the ids are grouped by slice and looked up
 * layer by layer, or by time window, where a callback visits one store after another. Both open a
 * store only if its directory holds a valid "0.flw", and both pass over stores without tables.
 * FillSessionT turns an item into a record, and ResolveSessionLabels adds the readable texts to a
 * finished list.
 */
#include "hub/vrpd/SessionQueryBase.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "idl/PBufUtils.h"

using dbz::bumpz::CYSessItem;

namespace {

// A store without tables (its schema cut off by a full disk or a crash) holds no flows: its slice answers
// none, with a WARN line, and the query goes on.
bool SkipStoreWithoutTables(const CFlowStreamerQ& store) {
  if (!store.holds_no_tables()) return false;
  VELTLOG(WARN) << "FlowDBStreamer flow store without tables taken as holding no flows :  " << store.path();
  return true;
}

}  // namespace

CSessionQueryBase::CSessionQueryBase(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                     int32_t instances)
    : CQueryBase(request, configFile, instance, instances) {}

int CSessionQueryBase::FillSessionT(VRP::SessionT& s, const CYSessItem* item) const {
  if (!item) return 0;
  // 64 bytes hold the longest id: three signed 64-bit numbers of at most 20 characters, two dots
  // and the closing zero make 63.
  char id[64];
  s.set_session_id(FormatId3(id, sizeof id, static_cast<int64_t>(item->slice_id), static_cast<int64_t>(item->layer),
                             static_cast<int64_t>(item->flow_id)));
  CPBufUtils::SetTimeInterval(s.mutable_time_interval(), item->TimeWindow());
  s.set_flow_flags(item->flow_flags);
  s.set_az_bytes(static_cast<int64_t>(item->az_bytes));
  s.set_za_bytes(static_cast<int64_t>(item->za_bytes));
  s.set_az_packets(static_cast<int64_t>(item->az_packets));
  s.set_za_packets(static_cast<int64_t>(item->za_packets));
  s.mutable_source_ip()->set_key(item->ip_a);
  s.mutable_source_port()->set_key(item->port_a);
  s.mutable_dest_ip()->set_key(item->ip_z);
  s.mutable_dest_port()->set_key(item->port_z);
  s.mutable_protocol()->set_key(item->protocol);
  if (!item->nf_routerid.empty()) {
    s.mutable_nf_routerid()->set_key(item->nf_routerid);
    // A bare index is unique only within its router, so "3" on router "0A.01.01.01" becomes
    // "0A.01.01.01_3". An index that already contains "_" is kept whole; the inbound one decides
    // for both.
    if (item->nf_ifindex_in.find('_') == std::string::npos) {
      s.mutable_nf_ifindex_in()->set_key(item->nf_routerid + "_" + item->nf_ifindex_in);
      s.mutable_nf_ifindex_out()->set_key(item->nf_routerid + "_" + item->nf_ifindex_out);
    } else {
      s.mutable_nf_ifindex_in()->set_key(item->nf_ifindex_in);
      s.mutable_nf_ifindex_out()->set_key(item->nf_ifindex_out);
    }
  }
  if (!item->tags.empty()) s.set_tags(item->tags);
  s.set_az_payload_bytes(static_cast<int64_t>(item->az_payload_bytes));
  s.set_za_payload_bytes(static_cast<int64_t>(item->za_payload_bytes));
  s.set_setup_rtt(static_cast<int64_t>(item->setup_rtt));
  s.set_retransmissions(static_cast<int64_t>(item->retransmissions));
  s.set_probe_id(ProbeForLayer(static_cast<int32_t>(item->layer)));
  return 0;
}

bool CSessionQueryBase::IsSessionId(const std::string& id) {
  const char* p = id.data();
  const char* const end = p + id.size();
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && (p == end || *p++ != '.')) return false;
    uint64_t value = 0;
    // from_chars takes neither a sign nor a space for an unsigned value, and reports a number
    // beyond 64 bits as an error. So "12.0.345" passes, while "-1.0.3" and "12.0." fail here and
    // "12.0" fails at the dot check.
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p) return false;
    p = next;
  }
  return p == end;
}

YSellColl CSessionQueryBase::ItemsForSessionIds(const std::vector<std::string>& ids,
                                                const std::string& groupGuid) const {
  // slice -> (layer, flow id), every id of the slice
  std::map<int64_t, std::vector<std::pair<uint64_t, uint64_t>>> bySlice;
  for (const std::string& id : ids) {
    if (!IsSessionId(id)) throw std::domain_error("Invalid session id: \"" + id + "\"");
    const auto n = ParseId3(id);
    bySlice[static_cast<int64_t>(n[0])].emplace_back(n[1], n[2]);
  }
  YSellColl result;
  result.SetMergeMode(true);
  const CFlowStreamerQ::Options options = StoreOptions();
  for (auto& [slice, list] : bySlice) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    YSellColl sliceItems;
    // This test has to come before the narrowing cast below: slice 4294967297 would otherwise
    // become slice 1 and return flows nobody asked for. Such ids are absent from the result.
    if (slice < 0 || slice > INT32_MAX) continue;
    for (const auto& [sliceId, dir] : DBFilesForSliceId(static_cast<int32_t>(slice), groupGuid)) {
      const int64_t layer = LayerOfPath(dir);
      std::vector<uint64_t> flowIds;
      // Ids of the slice that name another layer are left to the directory of that layer.
      for (const auto& [l, f] : list)
        if (static_cast<int64_t>(l) == layer) flowIds.push_back(f);
      // A layer without a store holds none of the flows.
      if (!MiscUtils::ValidFile(dir + "/0.flw")) continue;
      CFlowStreamerQ store(dir, options);
      if (SkipStoreWithoutTables(store)) continue;
      YSellColl stamped(sliceId, layer);
      stamped.AppendCopies(store.QueryBySessionIDList(flowIds));
      sliceItems.AppendCopies(stamped);
    }
    sliceItems.SortByFlowID();
    result << sliceItems;
  }
  // The slices were walked in ascending number and the flows sorted within each, so the request's
  // order is lost by now and is put back here.
  result.KeepKeysInOrder(ids);
  return result;
}

void CSessionQueryBase::ForEachFlowStore(const CVeltTimeWindow& window, const std::string& groupGuid,
                                         const StoreVisit& fn) const {
  const CFlowStreamerQ::Options options = StoreOptions();
  // The try block spans the visitor as well, so an exception from fn is logged and leaves as the
  // same std::domain_error as a store failure.
  try {
    for (const auto& [sliceId, dir] : DBFilesForInterval(window, groupGuid)) {
      if (!PathMatchesProbe(*pProbeFilter, dir)) continue;
      if (!MiscUtils::ValidFile(dir + "/0.flw")) {
        VELTLOG(ERROR) << "FlowDBStreamer Skipping empty flow dir :  " << dir;
        continue;
      }
      CFlowStreamerQ store(dir, options);
      if (SkipStoreWithoutTables(store)) continue;
      if (!fn(sliceId, dir, store)) break;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "FlowDBStreamer query error :  " << e.what();
    throw std::domain_error(std::string("Error getting sessions for key : ") + e.what());
  }
}

// Works in two passes: the first gathers the keys of all records by group, the lookups then fill
// the maps in place, and the second puts the texts into the records.
void CSessionQueryBase::ResolveSessionLabels(SessionList& records) {
  LabelMap hosts, apps, protocols, routers, interfaces;
  for (const VRP::SessionT& s : records) {
    hosts.emplace(s.source_ip().key(), "");
    hosts.emplace(s.dest_ip().key(), "");
    apps.emplace(s.source_port().key(), "");
    apps.emplace(s.dest_port().key(), "");
    protocols.emplace(s.protocol().key(), "");
    if (s.has_nf_routerid()) routers.emplace(s.nf_routerid().key(), "");
    // FillSessionT sets the two interface keys together or not at all, so the inbound one answers
    // for both.
    if (s.has_nf_ifindex_in()) {
      interfaces.emplace(s.nf_ifindex_in().key(), "");
      interfaces.emplace(s.nf_ifindex_out().key(), "");
    }
  }
  ResolveKeyLabels(szHostsGUID, hosts);
  ResolveKeyLabels(szAppsGUID, apps);
  ResolveKeyLabels(szProtocolsGUID, protocols);
  ResolveKeyLabels(szRoutersGUID, routers);
  ResolveKeyLabels(szInterfacesGUID, interfaces);
  for (VRP::SessionT& s : records) {
    SetReadableLabel(*s.mutable_source_ip(), hosts);
    SetReadableLabel(*s.mutable_dest_ip(), hosts);
    SetReadableLabel(*s.mutable_source_port(), apps);
    SetReadableLabel(*s.mutable_dest_port(), apps);
    SetReadableLabel(*s.mutable_protocol(), protocols);
    if (!routers.empty()) SetReadableLabel(*s.mutable_nf_routerid(), routers);
    if (!interfaces.empty()) {
      SetReadableLabel(*s.mutable_nf_ifindex_in(), interfaces);
      SetReadableLabel(*s.mutable_nf_ifindex_out(), interfaces);
    }
  }
}
