/*
 * Binds a host protocol and a value to the client protocol that decodes the next layer: sorted
 * entries per host, a sorted list of hosts, and a manager that fills both from plug-ins and the
 * database. Set-up order matters: a host must be registered before a client can bind to it, and
 * saving before loading seeds new rows while stored ones still override the plug-ins. Lookup then
 * answers from the same arrays by binary search, so every change must keep them sorted. The
 * temporary map shares only the host order.
 */
#include "engine/pluginhost/AccessPoints.h"

#include <algorithm>
#include <cstring>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace {

constexpr const char* kTag = "[ACCESSPOINTS] ";

auto ValueBelow = [](const CXAccessPointEntry& e, uint32_t v) { return e.value < v; };

}  // namespace

// Data1 decides as a number; ties fall to memcmp over the remaining 12 bytes, in memory order. On
// a little-endian machine a Data2 of 0x0100 (bytes 00 01) therefore sorts before 0x0001 (bytes 01
// 00).
bool ProtocolOrder::operator()(const IID& a, const IID& b) const {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  return memcmp(&a.Data2, &b.Data2, sizeof(IID) - sizeof a.Data1) < 0;
}

// ---- CXAccessPoint

CXAccessPoint::CXAccessPoint(const char* name, const IID& host) : m_host(host) { SetName(name); }

// Clearing the buffer and copying one byte less than its size keeps the text terminated however
// long the name is; a null name leaves it empty. The argument must not point into m_name, which is
// wiped before the copy.
void CXAccessPoint::SetName(const char* name) {
  std::memset(m_name, 0, sizeof m_name);
  if (name) std::strncpy(m_name, name, sizeof m_name - 1);
}

// The lower bound is both the place to look and the place to insert: with 6 and 17 bound, value 8
// goes in between them, while 17 only has its protocol replaced. An insertion can move the
// entries, so pointers from Find or Lookup do not outlive it.
void CXAccessPoint::SetValue(uint32_t value, const IID& client) {
  auto e = std::lower_bound(m_values.begin(), m_values.end(), value, ValueBelow);
  if (e != m_values.end() && e->value == value)
    e->protocol = client;
  else
    m_values.insert(e, CXAccessPointEntry{value, client});
}

// The search may stop at a larger value: with 6 and 17 bound, asking for 8 lands on 17, and the
// equality test turns that into null.
const CXAccessPointEntry* CXAccessPoint::Find(uint32_t value) const {
  auto e = std::lower_bound(m_values.begin(), m_values.end(), value, ValueBelow);
  return e != m_values.end() && e->value == value ? &*e : nullptr;
}

bool CXAccessPoint::RemoveValue(uint32_t value) {
  auto e = std::lower_bound(m_values.begin(), m_values.end(), value, ValueBelow);
  if (e == m_values.end() || e->value != value) return false;
  m_values.erase(e);
  return true;
}

IVeltorAccessPointClient* CXAccessPoint::FreeClientAt(size_t index) const {
  return index < m_freeClients.size() ? m_freeClients[index] : nullptr;
}

void CXAccessPoint::MoveFreeClientForward(size_t index) {
  if (index > 0 && index < m_freeClients.size()) std::swap(m_freeClients[index - 1], m_freeClients[index]);
}

void CXAccessPoint::MoveFreeClientBack(size_t index) {
  if (index + 1 < m_freeClients.size()) std::swap(m_freeClients[index], m_freeClients[index + 1]);
}

// ---- CXAccessPointMap

namespace {

// Gives the host's place or the place to insert it, so callers must compare the GUID before using
// the element.
template <class Hosts>
auto LowerBound(Hosts& hosts, const IID& host) {
  return std::lower_bound(hosts.begin(), hosts.end(), host, [](const std::unique_ptr<CXAccessPoint>& p, const IID& k) {
    return ProtocolOrder()(p->Host(), k);
  });
}

template <class Hosts>
CXAccessPoint* FindIn(Hosts& hosts, const IID& host) {
  auto h = LowerBound(hosts, host);
  return h != hosts.end() && IsEqualIID((*h)->Host(), host) ? h->get() : nullptr;
}

}  // namespace

// The list holds pointers, so a later insertion moves only those and the returned reference stays
// good while the map lives.
CXAccessPoint& CXAccessPointMap::AddHost(const IID& host, const char* name) {
  auto h = LowerBound(m_hosts, host);
  if (h != m_hosts.end() && IsEqualIID((*h)->Host(), host)) return **h;
  return **m_hosts.insert(h, std::make_unique<CXAccessPoint>(name, host));
}

CXAccessPoint* CXAccessPointMap::FindHost(const IID& host) { return FindIn(m_hosts, host); }
const CXAccessPoint* CXAccessPointMap::FindHost(const IID& host) const { return FindIn(m_hosts, host); }

// A free registration ignores value and protocol, a fixed one ignores the client pointer. With
// `free` set the client must not be null, because SetupFreeAP calls through the stored pointer.
bool CXAccessPointMap::AddAccessPoint(const IID& host, uint32_t value, const IID& clientProtocol,
                                      IVeltorAccessPointClient* client, bool free) {
  CXAccessPoint* ap = FindHost(host);
  if (!ap) return false;
  if (free)
    ap->AddFreeClient(client);
  else
    ap->SetValue(value, clientProtocol);
  return true;
}

// The result points into the host's entry and lasts until that host's values change. The GUID_NULL
// test lets such a binding mask a value while its entry stays in the table.
const IID* CXAccessPointMap::Lookup(const IID& host, uint32_t value) const {
  // A parse handler's value of -1 converts to this number, so it selects no client even where an
  // entry holds it.
  if (value == 0xFFFFFFFFu) return nullptr;
  const CXAccessPoint* ap = FindHost(host);
  const CXAccessPointEntry* e = ap ? ap->Find(value) : nullptr;
  return e && !IsNullIID(e->protocol) ? &e->protocol : nullptr;
}

bool CXAccessPointMap::RemoveAccessPoint(const IID& host, uint32_t value) {
  CXAccessPoint* ap = FindHost(host);
  if (!ap)
    VELTLOG(DEBUG) << kTag << "Host IID does not exist (already removed)";
  else if (!ap->RemoveValue(value))
    VELTLOG(DEBUG) << kTag << "Cant find access point (already removed ) " << value;
  return true;
}

bool CXAccessPointMap::ReverseLookupAccessPoint(const IID& host, const IID& clientProtocol, uint32_t* value) const {
  const CXAccessPoint* ap = FindHost(host);
  if (!ap) {
    VELTLOG(DEBUG) << kTag << "ReverseLookupAccessPoint: Host IID does not exist (already removed)";
    *value = 0;
    return false;
  }
  VELTLOG(DEBUG) << kTag << "Performance Hit! Cannot use AP marker, need to scan entire list";
  // Entries are sorted by value, not by protocol, hence the linear pass; a client bound to both 80
  // and 8080 is reported at 80, the first hit.
  for (const CXAccessPointEntry& e : ap->Entries()) {
    if (IsEqualIID(e.protocol, clientProtocol)) {
      *value = e.value;
      return true;
    }
  }
  return false;
}

bool CXAccessPointMap::RenameHost(const IID& host, const char* name) {
  CXAccessPoint* ap = FindHost(host);
  if (!ap) return false;
  ap->SetName(name);
  return true;
}

std::vector<const CXAccessPoint*> CXAccessPointMap::Hosts() const {
  std::vector<const CXAccessPoint*> out;
  for (const auto& h : m_hosts) out.push_back(h.get());
  return out;
}

std::vector<CXAccessPointEntry> CXAccessPointMap::EntriesOf(const IID& host) const {
  const CXAccessPoint* ap = FindHost(host);
  if (!ap) return {};
  VELTLOG(DEBUG) << kTag << "Performance Hit! Cannot use AP marker, need to scan entire list";
  return ap->Entries();
}

// ---- CXAccessPointManager

namespace {

// A text a plug-in allocated for the caller.
struct PluginText {
  // Released with delete[], so GetAPName has to hand over memory from new[]. The local owner frees
  // it on the failing returns of AddHost too.
  char* text = nullptr;
  ~PluginText() { delete[] text; }
};

}  // namespace

// Protocol, range and name are checked before the map is touched, so a host refused for one of
// them leaves no trace. A failure in the later loop, in contrast, leaves the host and its earlier
// bindings in place.
bool CXAccessPointManager::AddHost(IVeltorAccessPointHost* host) {
  IID protocol{};
  if (host->GetAPHostProtID(&protocol) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "Access point host does not specify a valid host protocol ID  (method GetAPHostProtID() ) ";
    return false;
  }
  // Asked for and required, but any 32-bit value can be bound.
  unsigned int lowest = 0, highest = 0;
  if (host->GetAPRange(&lowest, &highest) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "Access point host does not specify a valid range (method GetAPRange() ) ";
    return false;
  }
  PluginText name;
  if (host->GetAPName(&name.text) != KOVA_S_OK || !name.text) {
    VELTLOG(ERROR) << kTag << "Access point host does not specify a valid name (method GetAPName() ) ";
    return false;
  }
  // Comes before the client records because AddAccessPoint refuses a host it cannot find.
  m_map.AddHost(protocol, name.text);

  unsigned short count = 0;
  ACCPT_T* records = nullptr;
  // A host without standard clients is complete as it is, and a failing call counts as none.
  if (host->GetStdAPClients(&count, &records) != KOVA_S_OK || count == 0 || !records) return true;
  for (unsigned short i = 0; i < count; ++i) {
    const ACCPT_T& r = records[i];
    // A free entry names no client object, so there is nothing to register.
    if ((r.flags & 0xFF) != 0 || !r.protocol) continue;
    // In these records the protocol is the client's. If a value occurs twice, the later record
    // wins.
    if (!m_map.AddAccessPoint(protocol, r.value, *r.protocol, nullptr, false)) return false;
  }
  return true;
}

// The records read the other way round from AddHost: their protocol field names the host, and the
// client's own ID is what gets bound. The low byte of the flags chooses between a free
// registration and a fixed value. Bindings made before a failing record stay in the map.
bool CXAccessPointManager::AddClient(IVeltorAccessPointClient* client) {
  IID protocol{};
  client->GetAPClientProtID(&protocol);
  unsigned short count = 0;
  ACCPT_T* records = nullptr;
  if (client->GetPrefAPHosts(&count, &records) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "Access Point Client does not specify any valid hosts, method (GetPrefAPHosts)";
    return false;
  }
  if (count == 0 || !records) return true;
  for (unsigned short i = 0; i < count; ++i) {
    const ACCPT_T& r = records[i];
    const IID host = r.protocol ? *r.protocol : IID{};
    if (!m_map.AddAccessPoint(host, r.value, protocol, client, (r.flags & 0xFF) != 0)) {
      VELTLOG(WARN) << kTag << "Skipping client access point : Client " << GUIDToString(protocol) << " Host "
                    << GUIDToString(host);
      return false;
    }
  }
  return true;
}

bool CXAccessPointManager::SaveToDB(const std::string& path) {
  try {
    sqlite3x::sqlite3_connection db(path);
    return SaveToDB(db);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error saving  access point map : " << e.what();
    return false;
  }
}

bool CXAccessPointManager::SaveToDB(sqlite3x::sqlite3_connection& db) {
  // Mostly every entry is stored already (the first context of a start wrote them): a read finds that
  // without the write lock, on which the slab contexts built at once would otherwise sleep in turn.
  if (AllStored(db)) {
    for (const CXAccessPoint* ap : m_map.Hosts())
      VELTLOG(DEBUG) << kTag << "Saved Access Point " << GUIDToString(ap->Host());
    return true;
  }
  try {
    db.setbusytimeout(30000);
    sqlite3x::sqlite3_transaction transaction(db, false);
    // Taking the write lock before the first count means no other connection can add a row between
    // a count and its insert. Rows are counted again because another connection may have stored
    // them since AllStored looked.
    transaction.begin_immediate();
    sqlite3x::sqlite3_command count(db, "SELECT COUNT(*) FROM VELTOR_ACCESS_POINTS WHERE HostID = ? AND Value = ? ; ");
    sqlite3x::sqlite3_command insert(db, std::string(" INSERT INTO VELTOR_ACCESS_POINTS  (id, HostID,  Name, Value, "
                                                     "ProtID, Type, FreePriority)") +
                                             " VALUES (?,?,?,?,?,?,?);");
    for (const CXAccessPoint* ap : m_map.Hosts()) {
      const std::string host = GUIDToString(ap->Host());
      // An error ends only this host's entries; the next host still follows, and rows inserted
      // before the error stay in the transaction.
      try {
        for (const CXAccessPointEntry& e : ap->Entries()) {
          count.bind(1, host);
          // Bound as 64 bits, so a value such as 4000000000 does not turn negative.
          count.bind(2, static_cast<long long>(e.value));
          const int rows = count.executeint();
          // SQLite rejects new bindings on a statement that has been stepped and not reset.
          count.reset();
          if (rows != 0) continue;
          insert.bind(1);
          insert.bind(2, host);
          insert.bind(3, ap->Name(), -1);
          insert.bind(4, static_cast<long long>(e.value));
          insert.bind(5, GUIDToString(e.protocol));
          insert.bind(6, "FIXED", -1);
          insert.bind(7, 0);
          insert.executenonquery();
          insert.reset();
        }
        VELTLOG(DEBUG) << kTag << "Saved Access Point " << host;
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << kTag << "SQL Error updating access point  tables : " << e.what();
        count.reset();
        insert.reset();
      }
    }
    transaction.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error saving  access point map : " << e.what();
    return false;
  }
  return true;
}

// Stops at the first missing row; a map without entries counts as stored. The read transaction is
// local, so it is over before SaveToDB begins its own, as SQLite does not nest BEGIN.
bool CXAccessPointManager::AllStored(sqlite3x::sqlite3_connection& db) const {
  try {
    db.setbusytimeout(30000);
    sqlite3x::sqlite3_transaction transaction(db);
    sqlite3x::sqlite3_command count(db, "SELECT COUNT(*) FROM VELTOR_ACCESS_POINTS WHERE HostID = ? AND Value = ? ; ");
    for (const CXAccessPoint* ap : m_map.Hosts()) {
      const std::string host = GUIDToString(ap->Host());
      for (const CXAccessPointEntry& e : ap->Entries()) {
        count.bind(1, host);
        count.bind(2, static_cast<long long>(e.value));
        const int rows = count.executeint();
        count.reset();
        if (rows == 0) return false;
      }
    }
    transaction.commit();
    return true;
  } catch (const std::exception&) {
    return false;  // the write's own pass meets the error again and says what it is
  }
}

bool CXAccessPointManager::LoadFromDB(const std::string& path) {
  try {
    sqlite3x::sqlite3_connection db(path);
    return LoadFromDB(db);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error loading access  point map : " << e.what();
    return false;
  }
}

// Rows are applied to the map as they are read, so an error half-way leaves the earlier ones in
// force. If two rows name the same host and value, the one read later wins.
bool CXAccessPointManager::LoadFromDB(sqlite3x::sqlite3_connection& db) {
  try {
    db.setbusytimeout(20000);
    // A read: it needs no write lock, only a consistent view.
    sqlite3x::sqlite3_transaction transaction(db);
    sqlite3x::sqlite3_command select(db, " SELECT id, HostID,  Name, Value, ProtID, Type, FreePriority FROM "
                                         "VELTOR_ACCESS_POINTS; ");
    sqlite3x::sqlite3_cursor rows = select.executecursor();
    while (rows.step()) {
      const std::string hostText = rows.getstring(1);
      const std::string protText = rows.getstring(4);
      const auto value = static_cast<uint32_t>(rows.getint64(3));
      IID host{}, prot{};
      if (!MiscUtils::ParseGUIDString(hostText, host)) {
        VELTLOG(ERROR) << kTag << "Invalid GUID in VELTOR_ACCESS_POINTS " << hostText << " will skip this entry ";
        continue;
      }
      if (!MiscUtils::ParseGUIDString(protText, prot)) {
        VELTLOG(ERROR) << kTag << "Invalid GUID in VELTOR_ACCESS_POINTS " << protText << " will skip this entry ";
        continue;
      }
      CXAccessPoint* ap = m_map.FindHost(host);
      if (!ap) {
        VELTLOG(ERROR) << kTag << "Error setting custom access point host " << hostText << " apvalue " << value
                       << " prot " << protText;
        continue;
      }
      const CXAccessPointEntry* bound = ap->Find(value);
      if (!bound || !IsEqualIID(bound->protocol, prot)) ap->SetValue(value, prot);
    }
    rows.close();
    transaction.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error loading access  point map : " << e.what();
    return false;
  }
  return true;
}

// A missing layer, an unreadable protocol ID and an unregistered host all count as nothing to
// offer. List order decides who is asked first, so MoveFreeClientForward and MoveFreeClientBack
// change the priority.
bool CXAccessPointManager::SetupFreeAP(IVeltorProtData* layer) {
  IID protocol{};
  if (!layer || layer->GetProtocolID(&protocol) != KOVA_S_OK) return true;
  const CXAccessPoint* ap = m_map.FindHost(protocol);
  if (!ap) return true;
  for (size_t i = 0; i < ap->FreeClientCount(); ++i) {
    // Starts false for each client, so one that does not write it passes the layer on.
    bool taken = false;
    ap->FreeClientAt(i)->SetupFreeAP(layer, &taken);
    if (taken) break;
  }
  return true;
}

// ---- CTempAccessPointMap

bool CTempAccessPointMap::Add(const IID& host, uint32_t value, const IID& clientProtocol) {
  m_hosts[host].emplace(value, clientProtocol);  // a bound value keeps its first binding
  return true;
}

void CTempAccessPointMap::Remove(const IID& host, uint32_t value) {
  auto h = m_hosts.find(host);
  if (h == m_hosts.end()) return;
  h->second.erase(value);
  // Dropping the emptied host keeps HasHost true only while at least one value is bound.
  if (h->second.empty()) m_hosts.erase(h);
}

bool CTempAccessPointMap::Lookup(const IID& host, uint32_t value, IID* clientProtocol) const {
  auto h = m_hosts.find(host);
  if (h == m_hosts.end()) return false;
  auto v = h->second.find(value);
  if (v == h->second.end()) return false;
  *clientProtocol = v->second;
  return true;
}
