#pragma once
// KEYSPACE_REQUEST: the keys of a counter group seen in a window (the IN_KEYS table of each slice's
// "0.inki"), optionally within key ranges (both ends included, bounds given by key or label), listed in key
// order with readable forms, labels and attributes as asked, or counted. Keys are distinct within an
// instance; the instances' lists are appended and sorted, their counts added. A store without "0.inki" has
// no keys; any other store fault is an error reply.

#include <cstdint>
#include <set>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CKeySpace : public CQueryBase {
 public:
  CKeySpace(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  void reduce_to(VRP::Message& reply);

 private:
  const VRP::KeySpaceRequest& m_req;
};
