#pragma once
// UPDATE_KEY_REQUEST: user labels, descriptions and attributes of keys of a counter group, written into the
// persist database of the group that resolves its labels. Per key, in request order: its attributes are
// removed (all of them, or the named ones), its KEYS row is replaced as a whole (an unset label is the empty
// text, an unset description NULL), then its new attributes are written. Run once, for instance 0; the reply
// is OK_RESPONSE "ok".
//
// All keys of a request are one transaction: a failure at any key leaves the database as it was and is an
// error reply. Only an existing persist database is opened (the flush daemon creates it with its tables); a
// missing one is an error reply, never a new empty file. The flush daemon writes the same file, so its lock
// is waited for as the label lookups wait.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CUpdateKey : public CQueryBase {
 public:
  CUpdateKey(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills msgResponse; throws std::domain_error "Error in key update  " on any failure.
  void operator()();

 private:
  const VRP::UpdateKeyRequest& m_req;
};
