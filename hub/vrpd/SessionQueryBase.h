#pragma once
// The base of the query classes on session groups (the flow query, the session aggregation, the session
// tracker query): per-slice directories "s-<GUID>.SQT", the reply record of a flow item, the lookup of flows
// by their session ids ("slice.layer.flow"), and the labelling of a reply's keys with one lookup per key group.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "hub/stores/FlowStreamerQ.h"
#include "hub/stores/SellColl.h"
#include "hub/stores/SessItem.h"
#include "hub/vrpd/QueryBase.h"

class CSessionQueryBase : public CQueryBase {
 public:
  static constexpr const char* szProtocolsGUID = "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}";
  static constexpr const char* szRoutersGUID = "{2314BB8E-2BCC-4B86-8AA2-677E5554C0FE}";
  static constexpr const char* szInterfacesGUID = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";
  using SessionList = google::protobuf::RepeatedPtrField<VRP::SessionT>;

  CSessionQueryBase(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "s-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Writes the record's fields from the item; a null item leaves it untouched. Returns 0.
  int FillSessionT(VRP::SessionT& record, const dbz::bumpz::CYSessItem* item) const;
  // The flows named by the ids, in the ids' order; ids that name no flow are absent. An id that is not
  // three dot-separated numbers throws std::domain_error naming it, before any store is read. Store
  // failures leave.
  YSellColl ItemsForSessionIds(const std::vector<std::string>& ids, const std::string& groupGuid) const;
  // Readable texts and labels of every key of the records, one batch lookup per key group.
  void ResolveSessionLabels(SessionList& records);

  // Runs `fn` on the flow store of every layer directory of the window's slices (this instance's, the
  // request's probe) in catalogue order, until it returns false. A directory without "0.flw" is skipped with
  // an ERROR line, a store without tables with a WARN line (it holds no flows). Any failure is logged and
  // thrown as std::domain_error "Error getting sessions for key : " and its text.
  using StoreVisit = std::function<bool(int32_t sliceId, const std::string& dir, CFlowStreamerQ& store)>;
  void ForEachFlowStore(const CVeltTimeWindow& window, const std::string& groupGuid, const StoreVisit& fn) const;
  // The store options of this daemon's configuration.
  CFlowStreamerQ::Options StoreOptions() const { return CFlowStreamerQ::ReadOptions(csConfigFile); }
  // Whether a session id is three unsigned decimal numbers joined by dots.
  static bool IsSessionId(const std::string& id);
};
