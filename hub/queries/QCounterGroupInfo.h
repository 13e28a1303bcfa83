#pragma once
// COUNTER_GROUP_INFO_REQUEST: the definitions of one counter group, or of all, from the configuration
// database (name, bucket length, topper commit interval, crosskey parents and, on request, the meters), each
// with the span that the traffic database covers. Run once, for instance 0; reads no slice data. Any
// database failure, the slice catalogue's included, is an error reply.

#include <string>

#include "hub/vrpd/QueryBase.h"

class CQCounterGroupInfo : public CQueryBase {
 public:
  CQCounterGroupInfo(const VRP::Message& request, const std::string& configFile, int32_t instance,
                     int32_t instances);

  const char* DBFilePrefix() const override { return ""; }
  const char* DBFileSuffix() const override { return ""; }

  // Fills msgResponse; database errors throw.
  void operator()();
  // Appends the group's meters (VELTOR_CTL_COUNTERVARS in SubItem order).
  void AddMeters(const std::string& group, VRP::CounterGroupT& entry) const;

 private:
  // Earliest first flush to latest last flush of all slices; the zero window without slices.
  CVeltTimeWindow CatalogWindow() const;

  const VRP::CounterGroupInfoRequest& m_req;
};
