#pragma once
// VRP messages for the tests.

#include <string>

#include "idl/vrp.pb.h"

namespace veltor::test {

// A HELLO_REQUEST from `station`.
inline VRP::Message Hello(const std::string& station) {
  VRP::Message m;
  m.set_command(VRP::Message::HELLO_REQUEST);
  m.mutable_hello_request()->set_station_id(station);
  return m;
}

}  // namespace veltor::test
