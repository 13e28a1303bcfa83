#pragma once
// UPDATE_SLICE_REQUEST: adds tags to one slice and removes tags from it, in SLICE_TAGS of the slice
// catalogue. Additions run before removals, so a tag named in both ends up absent; adding a tag the slice
// already carries adds another row. Run once, for instance 0; the reply is OK_RESPONSE "ok".
//
// All changes of a request are one transaction on the catalogue, which the flush daemon writes too: a
// locked catalogue is waited for (CQueryBase::kSliceBusyMs). A slice id that the catalogue does not hold is
// refused with an error reply and nothing is written; any database failure is an error reply and changes
// nothing.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CUpdateSlice : public CQueryBase {
 public:
  CUpdateSlice(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return ""; }
  const char* DBFileSuffix() const override { return ""; }

  // Fills msgResponse; throws std::domain_error on an unknown slice id or a database failure.
  void operator()();

 private:
  const VRP::UpdateSliceRequest& m_req;
};
