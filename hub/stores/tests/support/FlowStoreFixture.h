#pragma once
// Test helpers of the flow store: a layer directory with an open 0.flw holding the store's tables, a hub
// configuration file with "//DBParameters/FlowStream/" values, and sample flow records.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/SessItem.h"

namespace veltor::test {

class FlowStoreDir {
 public:
  FlowStoreDir();
  ~FlowStoreDir();
  FlowStoreDir(const FlowStoreDir&) = delete;
  FlowStoreDir& operator=(const FlowStoreDir&) = delete;

  const std::string& dir() const { return m_dir.path(); }
  std::string path(const std::string& name) const { return m_dir / name; }
  std::string store() const { return m_dir / "0.flw"; }
  sqlite3* db() const { return m_db; }
  // Runs one statement on the open store; throws with SQLite's message when it fails.
  void Exec(const std::string& sql) const;
  // The sqlite3 program's output for a query on the store file (columns separated by "|").
  std::string Query(const std::string& sql) const;

 private:
  TempDir m_dir;
  sqlite3* m_db = nullptr;
};

// A hub configuration file whose DBParameters/FlowStream element holds the given children.
void WriteFlowStreamConfig(const std::string& path, const std::map<std::string, std::string>& values);

// Sample records: i-th of a block, IPv4 or IPv6, with every field filled from i (flow id start + i).
dbz::bumpz::CYSessItem SampleFlow(uint32_t i, bool ipv6 = false, uint64_t firstId = 1000);

// The item's comma-separated line (every stored field but flow_hash).
std::string Line(const dbz::bumpz::CYSessItem& item);
// The item as a block stores it: texts cut to their slot widths.
dbz::bumpz::CYSessItem Stored(dbz::bumpz::CYSessItem item);
// The tab-separated line that tests/data/read_flow_block.py prints for a record, and that reader's output.
std::string PythonLine(const dbz::bumpz::CYSessItem& item);
std::string PythonRead(const FlowStoreDir& store, int block);
// IPv4 and IPv6 records with full, cut and empty text slots and microsecond times.
std::vector<dbz::bumpz::CYSessItem> MixedRecords();
// Every record of a stored block, and one block written with the process's parameters.
std::vector<std::unique_ptr<dbz::bumpz::CYSessItem>> ReadAll(const FlowStoreDir& store, int block);
void WriteBlock(sqlite3* db, const std::string& dir, int block, const std::vector<dbz::bumpz::CYSessItem>& records);

}  // namespace veltor::test
