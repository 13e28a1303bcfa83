#pragma once
// The subscriber database's mappings in memory: address ranges over time to customer texts (IPDR_IP_MAP_FLAT),
// user ids to customer texts, and the mapping test that prints what an address and time map to.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sqlite3x.h"
#include "tools/flowexport/SliceCatalogue.h"

namespace veltor::flowexport {

class CSubscriberMap {
 public:
  // What a mapping whose IPSUBNET is no address or prefix does to the build: the export ends it, since a
  // map without that mapping would leave its flows unnamed; the mapping test, which shows what the database
  // maps, names it and goes on.
  enum class BadSubnet { EndBuild, Skip };

  CSubscriberMap();
  // Every mapping of the database into the in-memory table; false (logged, and `why` in words naming the
  // file) after a failure, with the rows read before it kept. A duplicate mapping keeps the first.
  bool BuildIPMapFlat(const std::string& db, std::string& why, BadSubnet badSubnet = BadSubnet::EndBuild);
  // Every customer by its user id, the first of a repeated one kept; false (logged, `why` set) when the table
  // is unread.
  bool LoadCustomersByUserid(const std::string& db, std::string& why);
  // The customer text of the first mapping whose range of the key's family holds the key and whose time
  // range holds `seconds`; empty when none or when no map is loaded. One thread at a time.
  std::string IPMapLookup(const std::string& key, int64_t seconds);
  std::string CustomerByUseridLookup(const std::string& userid) const;
  bool loaded() const { return m_lookup != nullptr; }

 private:
  sqlite3x::sqlite3_connection m_memory;
  std::unique_ptr<sqlite3x::sqlite3_command> m_lookup;
  TextMap m_customers;
};

struct TestMappingEntry {
  std::string key;
  int64_t seconds = 0;
};

// Lines "<IP> <DD-MM-YYYY[-HH:MM]>" ("#" comments); bad lines are reported on standard error and skipped.
// False when the file cannot be opened.
bool LoadTestIPMapping(const std::string& path, std::vector<TestMappingEntry>& entries);
// The report of each entry on standard output; `map` null: no subscriber database.
void RunMappingTest(const std::vector<TestMappingEntry>& entries, CSubscriberMap* map);

}  // namespace veltor::flowexport
