#pragma once
// A configuration database for the generator tests (the host's tables from the sqlite3 program plus the
// test's rows, with active groups P, D, F, X, the flow-export interfaces, Hosts, Apps, the remote-office
// groups and the default session group) and datagrams keyed by its active-GUID table.

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::test {

inline const char* const kP = "{A0000001-0001-0001-0001-000000000001}";
inline const char* const kD = "{A0000002-0002-0002-0002-000000000002}";
inline const char* const kF = "{A0000003-0003-0003-0003-000000000003}";
inline const char* const kX = "{A0000004-0004-0004-0004-000000000004}";
inline const char* const kOff = "{A0000005-0005-0005-0005-000000000005}";  // a group that is not active
inline const char* const kIfaces = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";
inline const char* const kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
inline const char* const kApps = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
inline const char* const kBranch = "{664D68BF-5544-43CE-A895-50F2E179EA5A}";
inline const char* const kOrg = "{3A597F63-29C0-44AF-A7EF-641897D68693}";
inline const char* const kSessions = "{99A78737-4B41-4387-8F31-8077DB917336}";

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

struct GeneratorDb {
  TempDir dir;
  std::string path = dir / "VELTORCONFIG.SQDB";
  std::string log = dir / "log";

  explicit GeneratorDb(const std::string& rows) {
    // One transaction without syncs: a test builds many small databases.
    std::string sql = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN;\n" + ReadFile(VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql");
    for (const char* g : {kP, kD, kF, kX, kIfaces, kHosts, kApps, kBranch, kOrg})
      sql += "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (" + Q(g) + ", 'g', 'Active');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (" + Q(kOff) + ", 'off', 'Disabled');\n";
    sql += "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, RowStatus) VALUES (" + Q(kSessions) + ", 's', 'Active');\n";
    WriteFile(dir / "rows.sql", sql + rows + "\nCOMMIT;\n");
    CommandOutput("sqlite3 -bail '" + path + "' < '" + (dir / "rows.sql") + "'");
  }
};

// One datagram in its own block, keyed by the database's active groups; frees its records.
struct TestDatagram {
  explicit TestDatagram(const std::string& db) : table(std::make_unique<CActiveGuidTable>()) {
    table->LoadFromConfig(db);
    block.reset(new (std::align_val_t(64)) unsigned char[CXDatagram::kBlockSize]);
    d = new (block.get()) CXDatagram(table.get());
    d->m_seconds = 1000;
  }
  ~TestDatagram() {
    d->FreeRecords();
    d->~CXDatagram();
  }
  CMeterAccumulator& acc() { return d->Meters(); }
  // Adds `values[i]` to meter i of the key (meters whose value is given as -1 stay unset).
  TestDatagram& Key(const char* group, const std::string& key, std::vector<int64_t> values = {1}) {
    for (size_t m = 0; m < values.size(); ++m)
      if (values[m] != -1)
        acc().Accumulate(MiscUtils::ParseGUIDString(group), KLenHash(key), key.c_str(), key.size(), static_cast<int>(m),
                         values[m]);
    return *this;
  }
  // The keys of a group in block order, each "key=m0/m1/..." over the meters that hold a value.
  std::vector<std::string> Keys(const char* group, int meters = 3) {
    std::vector<std::string> out;
    const int slot = table->Lookup(MiscUtils::ParseGUIDString(group));
    const uint16_t b = slot < 0 ? CMeterAccumulator::kNone : acc().BlockOfSlot(slot);
    if (b == CMeterAccumulator::kNone) return out;
    for (int i = 0; i < acc().KeyCount(b); ++i) {
      const CMeterAccumulator::Record& r = acc().KeyAt(b, i);
      std::string text(r.key, r.hashWord & 0xFF);
      if (r.hashWord != KLenHash(text)) text += "(bad hash)";
      std::string values;
      for (int m = 0; m < meters; ++m)
        values += (m ? "/" : "") + ((r.mask & (1u << m)) ? std::to_string(r.values[m]) : std::string("-"));
      out.push_back(text + "=" + values);
    }
    return out;
  }
  bool HasBlock(const char* group) {
    const int slot = table->Lookup(MiscUtils::ParseGUIDString(group));
    return slot >= 0 && acc().BlockOfSlot(slot) != CMeterAccumulator::kNone;
  }

  std::unique_ptr<CActiveGuidTable> table;
  struct Free {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<unsigned char[], Free> block;
  CXDatagram* d;
};

}  // namespace veltor::test
