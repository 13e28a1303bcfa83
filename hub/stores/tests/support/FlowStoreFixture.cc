/*
 * Builds flow stores on disk for tests and gives two ways to look at what was written: the C++
 * block reader and outside programs. A test opens a FlowStoreDir, makes records with SampleFlow or
 * MixedRecords and writes them with WriteBlock. It can then load the block with ReadAll or run the
 * Python reader with PythonRead, and compare against Line or PythonLine of the records. Texts
 * longer than their slots come back cut, so such records go through Stored before the comparison.
 */
#include "hub/stores/tests/support/FlowStoreFixture.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/FlowStoreSchema.h"

namespace veltor::test {

// sqlite3_open creates 0.flw when it is missing. m_dir is declared before m_db, so the directory
// member is ready by the time the file is opened.
FlowStoreDir::FlowStoreDir() {
  if (sqlite3_open(store().c_str(), &m_db) != SQLITE_OK) throw std::runtime_error("cannot open " + store());
  CreateFlowStoreTables(m_db);
}

FlowStoreDir::~FlowStoreDir() { sqlite3_close(m_db); }

void FlowStoreDir::Exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied first, because sqlite3_free releases the buffer that holds the message.
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + text);
  }
}

// Runs as a separate process on the file, so it sees only what the open connection has committed.
// The query sits inside double quotes on the command line, so literals in it need single quotes.
std::string FlowStoreDir::Query(const std::string& sql) const {
  return CommandOutput("sqlite3 '" + store() + "' \"" + sql + "\"");
}

void WriteFlowStreamConfig(const std::string& path, const std::map<std::string, std::string>& values) {
  std::string xml = "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n  <DBParameters>\n    <FlowStream>\n";
  // Names and values go in unescaped, so a value with & or < must already be written as an entity.
  for (const auto& [name, value] : values) xml += "      <" + name + ">" + value + "</" + name + ">\n";
  xml += "    </FlowStream>\n  </DBParameters>\n</ZYDASurgeConfig>\n";
  WriteFile(path, xml);
}

dbz::bumpz::CYSessItem SampleFlow(uint32_t i, bool ipv6, uint64_t firstId) {
  dbz::bumpz::CYSessItem f;
  char buf[64];
  f.flow_id = firstId + i;
  if (ipv6) {
    // 26 fixed digits and six from i make up the 32 digits of an IPv6 address.
    snprintf(buf, sizeof buf, "20010DB8000000000000000000%06X", i);
    f.ip_a = buf;
    snprintf(buf, sizeof buf, "FE80000000000000021B21FFFE%06X", i * 7);
    f.ip_z = buf;
  } else {
    snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    f.ip_a = buf;
    snprintf(buf, sizeof buf, "C0.A8.%02X.%02X", (i >> 8) & 255, (i * 3) & 255);
    f.ip_z = buf;
  }
  // The port keeps four digits while i is below 64512; i = 300 gives p-052C.
  snprintf(buf, sizeof buf, "p-%04X", 1024 + i);
  f.port_a = buf;
  snprintf(buf, sizeof buf, "p-%04X", 80 + i % 3);
  f.port_z = buf;
  f.protocol = i % 2 ? "06" : "11";
  f.time_from_sec = 1700000000 + i;
  f.time_to_sec = 1700000100 + 2 * i;
  f.time_from_usec = (i * 37) % 1000000;
  f.time_to_usec = (i * 91) % 1000000;
  f.az_bytes = 1000 + i;
  f.za_bytes = 2000 + 2 * i;
  f.az_packets = 10 + i;
  f.za_packets = 20 + i;
  f.az_payload_bytes = 500 + i;
  f.za_payload_bytes = 600 + i;
  f.setup_rtt = 3 + i;
  f.retransmissions = i % 5;
  f.flow_flags = static_cast<uint16_t>(0x100 | i % 16);
  // The optional texts below come and go with periods of 4, 3, 5 and 2, so filled and empty slots
  // mix in a pattern that repeats after 60 records: i = 0 fills them all, i = 7 none.
  if (i % 4 == 0) {
    f.nf_routerid = "0A.00.00.01";
    snprintf(buf, sizeof buf, "%08X", i);
    f.nf_ifindex_in = buf;
    f.nf_ifindex_out = "00000002";
  }
  if (i % 3 == 0) f.aux0 = "AUX0" + std::to_string(i % 10);
  if (i % 5 == 0) f.aux1 = "B" + std::to_string(i);
  if (i % 2 == 0) {
    snprintf(buf, sizeof buf, "[natip]100.64.%u.%u|[natport]%u", (i >> 8) & 255, i & 255, 40000 + i);
    f.tags = buf;
  }
  return f;
}

std::string Line(const dbz::bumpz::CYSessItem& item) {
  std::ostringstream out;
  out << item;
  return out.str();
}

// The item as a block stores it: texts cut to their slot widths.
dbz::bumpz::CYSessItem Stored(dbz::bumpz::CYSessItem item) {
  const auto& L = flowblock::kLayout8;
  // The first entry spells out std::pair to give the list its element type. Only longer texts are
  // resized, since resize would pad a shorter one with NUL characters.
  for (auto [text, col] : {std::pair{&item.ip_a, L.ip_a}, {&item.ip_z, L.ip_z}, {&item.port_a, L.port_a},
                           {&item.port_z, L.port_z}, {&item.protocol, L.protocol}, {&item.nf_routerid, L.nf_routerid},
                           {&item.nf_ifindex_in, L.nf_ifindex_in}, {&item.nf_ifindex_out, L.nf_ifindex_out},
                           {&item.aux0, L.aux0}, {&item.aux1, L.aux1}, {&item.tags, L.tags}})
    if (text->size() > col.width) text->resize(col.width);
  return item;
}

// The tab-separated line the Python reader prints for a record.
std::string PythonLine(const dbz::bumpz::CYSessItem& i) {
  std::ostringstream o;
  // An empty text still gets its tab, so a record has 25 columns whatever it holds.
  o << i.flow_id << '\t' << i.ip_a << '\t' << i.port_a << '\t' << i.ip_z << '\t' << i.port_z << '\t' << i.protocol
    << '\t' << i.time_from_sec << '\t' << i.time_to_sec << '\t' << i.az_bytes << '\t' << i.za_bytes << '\t'
    << i.az_packets << '\t' << i.za_packets << '\t' << i.nf_routerid << '\t' << i.nf_ifindex_in << '\t'
    << i.nf_ifindex_out << '\t' << i.flow_flags << '\t' << i.aux0 << '\t' << i.aux1 << '\t' << i.tags << '\t'
    << i.az_payload_bytes << '\t' << i.za_payload_bytes << '\t' << i.setup_rtt << '\t' << i.retransmissions << '\t'
    << i.time_from_usec << '\t' << i.time_to_usec << '\n';
  return o.str();
}

std::string PythonRead(const FlowStoreDir& store, int block) {
  return CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/read_flow_block.py '" +
                                     store.dir() + "' " + std::to_string(block));
}

// Records with IPv4 and IPv6 hosts, full and empty text slots and microsecond times.
std::vector<dbz::bumpz::CYSessItem> MixedRecords() {
  std::vector<dbz::bumpz::CYSessItem> r;
  // Every third record from i = 1 on is IPv6. The flow ids run from 1000 to 1299, then 1300 for
  // the full record and 2000 for the empty one, so they stay unique and ascending.
  for (uint32_t i = 0; i < 300; ++i) r.push_back(SampleFlow(i, i % 3 == 1));
  dbz::bumpz::CYSessItem full = SampleFlow(300);
  full.ip_a = "20010DB8000000000000000000000001FFFFFFFF";  // 40 characters: 32 are stored
  full.ip_z = "FE800000000000000000000000000002";
  full.nf_routerid = "0A.00.00.01XY";
  full.nf_ifindex_in = "123456789";
  full.aux0 = "ABCDEFGHIJ";
  full.aux1 = "12345678";
  full.tags = std::string(300, 't');
  r.push_back(full);
  dbz::bumpz::CYSessItem empty;
  empty.flow_id = 2000;
  empty.time_from_sec = 5;
  empty.time_to_sec = 6;
  r.push_back(empty);
  return r;
}

std::vector<std::unique_ptr<dbz::bumpz::CYSessItem>> ReadAll(const FlowStoreDir& store, int block) {
  dbz::bumpz::CFlowBlockZR r;
  r.Load(store.db(), block, store.dir());
  std::vector<std::unique_ptr<dbz::bumpz::CYSessItem>> items;
  for (uint32_t i = 0; i < r.record_count(); ++i) items.push_back(r.ExtractItem(i));
  return items;
}

void WriteBlock(sqlite3* db, const std::string& dir, int block, const std::vector<dbz::bumpz::CYSessItem>& records) {
  CFlowBlockZW w;
  w.InitIndexes(block, 4096);
  for (const dbz::bumpz::CYSessItem& r : records) w.Add(r);
  w.Save(db, dir);
}

}  // namespace veltor::test
