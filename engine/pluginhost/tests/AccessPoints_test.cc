// The access-point table from hosts' and clients' declarations, seeded into and overridden by a real
// configuration database made from the configuration agent's creation script.
#include "engine/pluginhost/AccessPoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

constexpr IID kEthernet = {0x974FB098, 0xDE46, 0x45DB, {0x94, 0xDA, 0x8D, 0x64, 0xA3, 0xBB, 0xCD, 0xE5}};
constexpr IID kIP = {0x0A2C724B, 0x5B9F, 0x4BA6, {0x9C, 0x97, 0xB0, 0x50, 0x80, 0x55, 0x85, 0x74}};
constexpr IID kIPv6 = {0x85C0CCED, 0xDA8D, 0x4029, {0x92, 0x4A, 0xA6, 0xAB, 0x87, 0xF6, 0x2E, 0xF8}};
constexpr IID kVlan = {0x00000011, 0, 0, {0}};
constexpr IID kPPPoED = {0x00000012, 0, 0, {0}};
constexpr IID kPPPoES = {0x00000013, 0, 0, {0}};
constexpr IID kTCP = {0x77E462AB, 0x2E42, 0x42EC, {0x9A, 0x58, 0xC1, 0xA6, 0x82, 0x1D, 0x6B, 0x31}};
constexpr IID kUDP = {0x14D7AB53, 0xCC51, 0x47E9, {0x88, 0x14, 0x9C, 0x06, 0xAA, 0xE6, 0x01, 0x89}};
constexpr IID kHTTP = {0x00000021, 0, 0, {0}};
constexpr IID kProxy = {0x00000022, 0, 0, {0}};
constexpr IID kDNS = {0x00000023, 0, 0, {0}};
constexpr IID kSniffer = {0x00000024, 0, 0, {0}};
constexpr IID kNowhere = {0x00000099, 0, 0, {0}};

char* Fresh(const char* text) {
  char* copy = new char[strlen(text) + 1];
  strcpy(copy, text);
  return copy;
}

// Lent test objects: reference counts are not kept.
class Host final : public IVeltorAccessPointHost {
 public:
  Host(const IID& protocol, const char* name, std::vector<ACCPT_T> clients, long clientsResult = KOVA_S_OK)
      : protocol(protocol), name(name), clients(std::move(clients)), clientsResult(clientsResult) {}
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetStdAPClients(unsigned short* count, ACCPT_T** records) override {
    *count = static_cast<unsigned short>(clients.size());
    *records = clients.data();
    return clientsResult;
  }
  long GetAPRange(unsigned int* lowest, unsigned int* highest) override {
    *lowest = 0;
    *highest = 65535;
    return rangeResult;
  }
  long GetAPName(char** out) override {
    *out = name ? Fresh(name) : nullptr;
    return KOVA_S_OK;
  }
  long GetAPHostProtID(IID* out) override {
    *out = protocol;
    return idResult;
  }
  IID protocol;
  const char* name;
  std::vector<ACCPT_T> clients;
  long clientsResult;
  long rangeResult = KOVA_S_OK;
  long idResult = KOVA_S_OK;
};

class Client final : public IVeltorAccessPointClient {
 public:
  Client(const IID& protocol, std::vector<ACCPT_T> hosts, bool takes = false)
      : protocol(protocol), hosts(std::move(hosts)), takes(takes) {}
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override {
    *count = static_cast<unsigned short>(hosts.size());
    *records = hosts.data();
    return hostsResult;
  }
  long GetAPClientProtID(IID* out) override {
    *out = protocol;
    return KOVA_S_OK;
  }
  long SetupFreeAP(IVeltorProtData*, bool* taken) override {
    ++offered;
    *taken = takes;
    return KOVA_S_OK;
  }
  IID protocol;
  std::vector<ACCPT_T> hosts;
  bool takes;
  long hostsResult = KOVA_S_OK;
  int offered = 0;
};

// A layer that only answers its protocol.
class Layer final : public IVeltorProtData {
 public:
  explicit Layer(const IID& protocol) : protocol(protocol) {}
  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetBuffer(unsigned char**, int*) override { return KOVA_E_NOTIMPL; }
  long GetParentBuffer(unsigned char**, int*) override { return KOVA_E_NOTIMPL; }
  long GetDatagram(IVeltorDatagram**) override { return KOVA_E_NOTIMPL; }
  long GetOffset(int*) override { return KOVA_E_NOTIMPL; }
  long GetWireLength(int*) override { return KOVA_E_NOTIMPL; }
  long GetProtocolID(IID* out) override {
    *out = protocol;
    return KOVA_S_OK;
  }
  long GetTrailingBytes(int*) override { return KOVA_E_NOTIMPL; }
  IID protocol;
};

ACCPT_T Fixed(uint32_t value, const IID& protocol) { return {0, value, &protocol}; }
ACCPT_T Free(const IID& protocol) { return {1, 0, &protocol}; }

std::string Next(const CXAccessPointManager& m, const IID& host, uint32_t value) {
  const IID* next = m.Lookup(host, value);
  return next ? GUIDToString(*next) : "none";
}

struct Declarations {
  Host ethernet{kEthernet, "Ethernet Type",
                {Fixed(0x0800, kIP), Fixed(0x8100, kVlan), Fixed(0x86DD, kIPv6), Fixed(0x8864, kPPPoES),
                 Fixed(0x8863, kPPPoED), Free(kSniffer)}};
  Host ip{kIP, "IP Protocol", {Fixed(6, kTCP), Fixed(17, kUDP)}};
  // The TCP handler has no standard clients and says so with a failure.
  Host tcp{kTCP, "TCP Port", {}, KOVA_E_NOTIMPL};
  Host udp{kUDP, "UDP Port", {}};
  Host ipAgain{kIP, "Second IP name", {Fixed(1, kNowhere)}};
  Client http{kHTTP, {Fixed(80, kTCP), Fixed(8080, kTCP)}};
  Client proxy{kProxy, {Fixed(80, kTCP), Fixed(3128, kTCP)}};
  // The second preferred host is not registered: it and everything after it are lost.
  Client dns{kDNS, {Fixed(53, kUDP), Fixed(53, kNowhere), Fixed(5353, kUDP)}};
  Client sniffer{kSniffer, {Free(kUDP)}};
  Client taker{kSniffer, {Free(kUDP)}, true};
  Client late{kSniffer, {Free(kUDP)}};

  void Build(CXAccessPointManager& m) {
    for (Host* h : {&ethernet, &ip, &tcp, &udp, &ipAgain}) m.AddHost(h);
    for (Client* c : {&http, &proxy, &dns, &sniffer, &taker, &late}) m.AddClient(c);
  }
};

TEST(AccessPoints, HostsAndClientsBuildTheTable) {
  TempDir dir;
  LogCapture log(dir.path() + "/log");
  Declarations d;
  CXAccessPointManager m;
  d.Build(m);
  EXPECT_EQ(Next(m, kEthernet, 0x86DD), GUIDToString(kIPv6));
  EXPECT_EQ(Next(m, kEthernet, 0x8863), GUIDToString(kPPPoED));
  EXPECT_EQ(Next(m, kEthernet, 0), "none");  // the free entry binds no value
  EXPECT_EQ(Next(m, kIP, 17), GUIDToString(kUDP));
  // A second declaration of a host keeps the first name but adds its clients.
  EXPECT_STREQ(m.Map().FindHost(kIP)->Name(), "IP Protocol");
  EXPECT_EQ(Next(m, kIP, 1), GUIDToString(kNowhere));
  // The later client owns a shared port.
  EXPECT_EQ(Next(m, kTCP, 80), GUIDToString(kProxy));
  EXPECT_EQ(Next(m, kTCP, 8080), GUIDToString(kHTTP));
  EXPECT_EQ(Next(m, kUDP, 53), GUIDToString(kDNS));
  EXPECT_EQ(Next(m, kUDP, 5353), "none");
  EXPECT_TRUE(log.Has("Skipping client access point : Client " + GUIDToString(kDNS) + " Host " + GUIDToString(kNowhere)));
  EXPECT_EQ(Next(m, kNowhere, 53), "none");
  EXPECT_EQ(Next(m, kEthernet, 0xFFFFFFFFu), "none");

  // Hosts in the order of their first field.
  std::vector<uint32_t> order;
  for (const CXAccessPoint* h : m.Map().Hosts()) order.push_back(h->Host().Data1);
  EXPECT_EQ(order, (std::vector<uint32_t>{kIP.Data1, kUDP.Data1, kTCP.Data1, kEthernet.Data1}));

  // Free clients are offered in order until one takes the layer; other protocols reach nobody.
  Layer udpLayer(kUDP), tcpLayer(kTCP);
  EXPECT_TRUE(m.SetupFreeAP(&udpLayer));
  EXPECT_TRUE(m.SetupFreeAP(&tcpLayer));
  EXPECT_EQ(d.sniffer.offered, 1);
  EXPECT_EQ(d.taker.offered, 1);
  EXPECT_EQ(d.late.offered, 0);
}

TEST(AccessPoints, HostsThatCannotDescribeThemselvesAreRefused) {
  TempDir dir;
  LogCapture log(dir.path() + "/log");
  struct Case {
    long idResult, rangeResult;
    const char* name;
    const char* line;
  } cases[] = {
      {KOVA_E_FAIL, KOVA_S_OK, "n", "does not specify a valid host protocol ID  (method GetAPHostProtID() ) "},
      {KOVA_S_OK, KOVA_E_FAIL, "n", "does not specify a valid range (method GetAPRange() ) "},
      {KOVA_S_OK, KOVA_S_OK, nullptr, "does not specify a valid name (method GetAPName() ) "},
  };
  for (const Case& c : cases) {
    Host h(kIP, c.name, {Fixed(6, kTCP)});
    h.idResult = c.idResult;
    h.rangeResult = c.rangeResult;
    CXAccessPointManager m;
    EXPECT_FALSE(m.AddHost(&h)) << c.line;
    EXPECT_TRUE(log.Has(std::string("Access point host ") + c.line)) << c.line;
    EXPECT_EQ(m.Map().FindHost(kIP), nullptr);
  }
  CXAccessPointManager m;
  Client c(kHTTP, {});
  c.hostsResult = KOVA_E_FAIL;
  EXPECT_FALSE(m.AddClient(&c));
  EXPECT_TRUE(log.Has("Access Point Client does not specify any valid hosts, method (GetPrefAPHosts)"));
}

class AccessPointsDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() + "/VELTORCONFIG.SQDB";
    CommandOutput("sqlite3 '" + db + "' < '" VELTOR_SOURCE_DIR "/cplane/config/sql/crdb.sql3'");
  }
  std::string Sql(const std::string& query) const { return CommandOutput("sqlite3 '" + db + "' \"" + query + "\""); }

  TempDir dir;
  std::string db;
};

TEST_F(AccessPointsDB, SeedingWritesMissingRowsOnlyAndRowsOverrideThePlugIns) {
  LogCapture log(dir.path() + "/log");
  {
    Declarations d;
    CXAccessPointManager m;
    d.Build(m);
    ASSERT_TRUE(m.SaveToDB(db));
    ASSERT_TRUE(m.LoadFromDB(db));
  }
  const std::string ip = GUIDToString(kIP), tcp = GUIDToString(kTCP);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM VELTOR_ACCESS_POINTS"), "12\n");
  EXPECT_EQ(Sql("SELECT HostID, Name, Value, ProtID, Type, FreePriority FROM VELTOR_ACCESS_POINTS WHERE Value = 6"),
            ip + "|IP Protocol|6|" + tcp + "|FIXED|0\n");
  // Saved in host order (by the first field), values ascending.
  EXPECT_EQ(Sql("SELECT group_concat(Value) FROM (SELECT Value FROM VELTOR_ACCESS_POINTS ORDER BY id)"),
            "1,6,17,53,80,3128,8080,2048,33024,34525,34915,34916\n");
  EXPECT_TRUE(log.Has("Saved Access Point " + tcp));

  // An operator runs the HTTP decoder on port 3128 and adds rows the engine cannot use.
  Sql("UPDATE VELTOR_ACCESS_POINTS SET ProtID = '" + GUIDToString(kHTTP) + "' WHERE HostID = '" + tcp +
      "' AND Value = 3128; INSERT INTO VELTOR_ACCESS_POINTS (HostID, Name, Value, ProtID) VALUES "
      "('not-a-guid', 'x', 1, '" + tcp + "'), ('" + ip + "', 'x', 2, '{bad}'), ('" +
      GUIDToString(kNowhere) + "', 'x', 3, '" + tcp + "'), ('" + tcp + "', 'TCP Port', 8443, '" +
      GUIDToString(kProxy) + "')");
  const std::string before = CommandOutput("sqlite3 '" + db + "' .dump");
  Declarations d;
  CXAccessPointManager m;
  d.Build(m);
  ASSERT_TRUE(m.SaveToDB(db));
  EXPECT_EQ(CommandOutput("sqlite3 '" + db + "' .dump"), before);  // a second start changes no row
  ASSERT_TRUE(m.LoadFromDB(db));
  EXPECT_EQ(Next(m, kTCP, 3128), GUIDToString(kHTTP));
  EXPECT_EQ(Next(m, kTCP, 8443), GUIDToString(kProxy));
  EXPECT_EQ(Next(m, kTCP, 80), GUIDToString(kProxy));
  EXPECT_EQ(Next(m, kIP, 2), "none");
  EXPECT_TRUE(log.Has("Invalid GUID in VELTOR_ACCESS_POINTS not-a-guid will skip this entry "));
  EXPECT_TRUE(log.Has("Invalid GUID in VELTOR_ACCESS_POINTS {bad} will skip this entry "));
  EXPECT_TRUE(log.Has("Error setting custom access point host " + GUIDToString(kNowhere) + " apvalue 3 prot " + tcp));
}

// Contexts built at once each save and load the map: once every row is stored, neither takes the write
// lock, so both go through while another connection holds it.
TEST_F(AccessPointsDB, AStoredMapIsSavedAndLoadedBesideAWriter) {
  {
    Declarations d;
    CXAccessPointManager m;
    d.Build(m);
    ASSERT_TRUE(m.SaveToDB(db));
  }
  sqlite3x::sqlite3_connection writer(db);
  sqlite3x::sqlite3_transaction held(writer, false);
  held.begin_immediate();
  Declarations d;
  CXAccessPointManager m;
  d.Build(m);
  EXPECT_TRUE(m.SaveToDB(db));
  EXPECT_TRUE(m.LoadFromDB(db));
  EXPECT_EQ(Next(m, kIP, 6), GUIDToString(kTCP));
  held.rollback();
}

TEST_F(AccessPointsDB, AMissingTableFailsTheLoadAndAnEmptyOneDoesNot) {
  LogCapture log(dir.path() + "/log");
  Host ip(kIP, "IP Protocol", {Fixed(6, kTCP)});
  CXAccessPointManager m;
  m.AddHost(&ip);
  EXPECT_TRUE(m.LoadFromDB(db));
  Sql("DROP TABLE VELTOR_ACCESS_POINTS");
  EXPECT_FALSE(m.SaveToDB(db));
  EXPECT_TRUE(log.Has("SQL Error saving  access point map : "));
  EXPECT_FALSE(m.LoadFromDB(db));
  EXPECT_TRUE(log.Has("SQL Error loading access  point map : "));
  EXPECT_TRUE(log.Has("no such table"));
  EXPECT_EQ(Next(m, kIP, 6), GUIDToString(kTCP));
}

TEST(AccessPoints, MapEditsReverseLookupsAndFreeClientOrder) {
  CXAccessPointMap map;
  EXPECT_FALSE(map.AddAccessPoint(kTCP, 80, kHTTP, nullptr, false));  // no such host
  map.AddHost(kTCP, "a name longer than sixty-three characters ....................................");
  EXPECT_EQ(strlen(map.FindHost(kTCP)->Name()), 63u);
  EXPECT_TRUE(map.RenameHost(kTCP, "TCP Port"));
  EXPECT_FALSE(map.RenameHost(kUDP, "UDP Port"));
  for (uint32_t port : {8080u, 80u, 443u}) map.AddAccessPoint(kTCP, port, kHTTP, nullptr, false);
  uint32_t value = 7;
  EXPECT_TRUE(map.ReverseLookupAccessPoint(kTCP, kHTTP, &value));
  EXPECT_EQ(value, 80u);
  EXPECT_FALSE(map.ReverseLookupAccessPoint(kTCP, kDNS, &value));
  EXPECT_FALSE(map.ReverseLookupAccessPoint(kUDP, kHTTP, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(map.RemoveAccessPoint(kTCP, 80));
  EXPECT_TRUE(map.RemoveAccessPoint(kTCP, 80));
  EXPECT_TRUE(map.RemoveAccessPoint(kUDP, 80));
  std::vector<uint32_t> values;
  for (const CXAccessPointEntry& e : map.EntriesOf(kTCP)) values.push_back(e.value);
  EXPECT_EQ(values, (std::vector<uint32_t>{443, 8080}));

  Client a(kHTTP, {}), b(kDNS, {}), c(kProxy, {});
  for (Client* x : {&a, &b, &c}) map.AddAccessPoint(kTCP, 0, x->protocol, x, true);
  CXAccessPoint& tcp = *map.FindHost(kTCP);
  tcp.MoveFreeClientForward(0);
  tcp.MoveFreeClientBack(2);
  tcp.MoveFreeClientForward(2);
  EXPECT_EQ(tcp.FreeClientCount(), 3u);
  EXPECT_EQ(tcp.FreeClientAt(0), &a);
  EXPECT_EQ(tcp.FreeClientAt(1), &c);
  EXPECT_EQ(tcp.FreeClientAt(2), &b);
  EXPECT_EQ(tcp.FreeClientAt(3), nullptr);
}

TEST(AccessPoints, TemporaryBindingsKeepTheFirstAndHostsGoWithTheirLastValue) {
  CTempAccessPointMap temp;
  EXPECT_TRUE(temp.Add(kUDP, 5000, kDNS));
  EXPECT_TRUE(temp.Add(kUDP, 5000, kHTTP));
  IID out{};
  ASSERT_TRUE(temp.Lookup(kUDP, 5000, &out));
  EXPECT_TRUE(IsEqualIID(out, kDNS));
  EXPECT_FALSE(temp.Lookup(kUDP, 5001, &out));
  temp.Remove(kTCP, 5000);
  temp.Remove(kUDP, 5000);
  EXPECT_FALSE(temp.HasHost(kUDP));
  EXPECT_FALSE(temp.Lookup(kUDP, 5000, &out));
}

}  // namespace
