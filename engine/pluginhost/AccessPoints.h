#pragma once
// Access points: a value carried by a host protocol's layer (an Ethernet type, a port) selects the client
// protocol that decodes the next layer. CXAccessPointManager holds the fixed table of one plug-in context:
// built from the plug-ins' declarations, seeded into VELTOR_ACCESS_POINTS and overridden by that table's rows
// while the context is set up, then only read by the worker that owns the slab (no locks). Free clients
// (clients that inspect any layer of a host) are held beside the fixed values. CTempAccessPointMap is the
// separate run-time table that plug-ins fill through their container.
//
// Hosts are ordered by the first 32-bit field of their GUID, then by the other bytes; values ascending.
// Tables are flat sorted arrays: the per-packet lookup is two binary searches, no allocation, no logging.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/KovaIID.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

namespace sqlite3x {
class sqlite3_connection;
}

struct ProtocolOrder {
  bool operator()(const IID& a, const IID& b) const;
};

struct CXAccessPointEntry {
  uint32_t value;
  IID protocol;  // the client protocol
};

// The access points of one host protocol.
class CXAccessPoint {
 public:
  static constexpr size_t kNameSize = 64;

  CXAccessPoint(const char* name, const IID& host);
  virtual ~CXAccessPoint() = default;

  // Binds the value to the client protocol; a value already bound takes the new protocol.
  void SetValue(uint32_t value, const IID& client);
  const CXAccessPointEntry* Find(uint32_t value) const;
  bool RemoveValue(uint32_t value);
  // In ascending value order.
  const std::vector<CXAccessPointEntry>& Entries() const { return m_values; }

  const char* Name() const { return m_name; }
  // Keeps at most 63 characters.
  void SetName(const char* name);
  const IID& Host() const { return m_host; }

  // Free clients in registration order; not reference counted (the plug-in context keeps them alive).
  void AddFreeClient(IVeltorAccessPointClient* client) { m_freeClients.push_back(client); }
  size_t FreeClientCount() const { return m_freeClients.size(); }
  // Null past the end.
  IVeltorAccessPointClient* FreeClientAt(size_t index) const;
  // One place towards the front (the first stays first) or the back (the last stays last).
  void MoveFreeClientForward(size_t index);
  void MoveFreeClientBack(size_t index);

 private:
  char m_name[kNameSize];
  IID m_host;
  std::vector<CXAccessPointEntry> m_values;
  std::vector<IVeltorAccessPointClient*> m_freeClients;
};

// Host protocol -> its CXAccessPoint.
class CXAccessPointMap {
 public:
  virtual ~CXAccessPointMap() = default;

  // The host's access point, created with the name when the host is new (an existing host keeps its name).
  CXAccessPoint& AddHost(const IID& host, const char* name);
  CXAccessPoint* FindHost(const IID& host);
  const CXAccessPoint* FindHost(const IID& host) const;
  // False when the host is not in the table. `free`: appends `client` to the host's free clients;
  // otherwise binds the value to the client protocol (the last binding wins).
  bool AddAccessPoint(const IID& host, uint32_t value, const IID& clientProtocol, IVeltorAccessPointClient* client,
                      bool free);
  // The layer walk's lookup: the client protocol bound to the value on the host; null when none (an
  // unbound value, 0xFFFFFFFF, or a binding to GUID_NULL).
  const IID* Lookup(const IID& host, uint32_t value) const;
  // Always true; a missing host or value is logged at debug.
  bool RemoveAccessPoint(const IID& host, uint32_t value);
  // The lowest value bound to the client protocol on the host (a scan, logged as such).
  bool ReverseLookupAccessPoint(const IID& host, const IID& clientProtocol, uint32_t* value) const;
  bool RenameHost(const IID& host, const char* name);
  // In key order.
  std::vector<const CXAccessPoint*> Hosts() const;
  // The host's entries in ascending value order (a scan, logged as such); empty for a missing host.
  std::vector<CXAccessPointEntry> EntriesOf(const IID& host) const;

 private:
  std::vector<std::unique_ptr<CXAccessPoint>> m_hosts;  // sorted by ProtocolOrder of their host
};

class CXAccessPointManager {
 public:
  virtual ~CXAccessPointManager() = default;

  // Registers the host protocol and the standard clients it brings; false (logged) when the host does not
  // give its protocol, range or name, or a binding fails.
  bool AddHost(IVeltorAccessPointHost* host);
  // Registers the client on the hosts it prefers, in order, until one that is not registered (a warning;
  // that binding and the later ones are lost, and the result is false).
  bool AddClient(IVeltorAccessPointClient* client);
  // Writes every fixed access point whose (host, value) has no row yet into VELTOR_ACCESS_POINTS; existing
  // rows are never changed. False (logged) when the database cannot be opened or the transaction fails.
  bool SaveToDB(const std::string& path);
  bool SaveToDB(sqlite3x::sqlite3_connection& db);
  // Applies the rows of VELTOR_ACCESS_POINTS over the plug-ins' bindings; rows with an unreadable GUID or an
  // unknown host are logged and skipped. False (logged) on a database error, a missing table included.
  bool LoadFromDB(const std::string& path);
  // The connection forms leave it open, outside any transaction, with their own busy time-out set.
  bool LoadFromDB(sqlite3x::sqlite3_connection& db);
  // Offers the layer to the free clients of its protocol, in order, until one takes it. Always true.
  bool SetupFreeAP(IVeltorProtData* layer);

  const IID* Lookup(const IID& host, uint32_t value) const { return m_map.Lookup(host, value); }
  CXAccessPointMap& Map() { return m_map; }
  const CXAccessPointMap& Map() const { return m_map; }

 private:
  // Whether every fixed access point has its row (false on any database error as well).
  bool AllStored(sqlite3x::sqlite3_connection& db) const;

  CXAccessPointMap m_map;
};

// Temporary access points: host protocol -> value -> client protocol. The first binding of a value wins.
class CTempAccessPointMap {
 public:
  virtual ~CTempAccessPointMap() = default;
  bool Add(const IID& host, uint32_t value, const IID& clientProtocol);
  // A host whose last value goes leaves the table.
  void Remove(const IID& host, uint32_t value);
  bool Lookup(const IID& host, uint32_t value, IID* clientProtocol) const;
  bool HasHost(const IID& host) const { return m_hosts.count(host) != 0; }

 private:
  std::map<IID, std::map<uint32_t, IID>, ProtocolOrder> m_hosts;
};
