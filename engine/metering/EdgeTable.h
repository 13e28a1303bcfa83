#pragma once
// The edges an owner (a counter group, the traffic database, an alert or session group, the domain tracker)
// collects during one flush interval: directed pairs from (subject group, subject key) to (vertex group,
// vertex key). Edges touching a hosts-group key are also recorded under the internal or the external hosts
// group, by whether the host key is in the home networks. At the owner's flush the table sends its edges as
// FLUSHER edge messages, and the owner replaces it with a new table. Used on the owner's thread only.

#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/Guid.h"
#include "sdk/VeltorHash.h"
#include "idl/flusher.pb.h"

class CHomeNetworks;

namespace veltor::metering {

// Hosts, internal hosts and external hosts groups.
extern const GUID kHostsGroup;
extern const GUID kInternalHostsGroup;
extern const GUID kExternalHostsGroup;

// The order of the tables' group maps: the first 32-bit field as an unsigned number, then the other bytes.
struct GuidOrder {
  bool operator()(const GUID& a, const GUID& b) const {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    return memcmp(&a.Data2, &b.Data2, sizeof(GUID) - sizeof a.Data1) < 0;
  }
};

struct KeyTextHash {
  size_t operator()(std::string_view key) const { return veltor::MurmurHash2(key.data(), key.size(), 0x465CF14); }
};

}  // namespace veltor::metering

// The edges from one subject group to one vertex group.
class CEdgeList {
 public:
  // A subject key keeps at most this many vertex keys; further ones are refused and counted.
  static constexpr size_t kMaxVertexKeys = 129;

  CEdgeList(const GUID& subjectGroup, const GUID& vertexGroup) : m_subject(subjectGroup), m_vertex(vertexGroup) {}

  void Add(const std::string& subjectKey, const std::string& vertexKey);
  // BEGIN_EDGE_FLUSH, one EDGE_FLUSH per subject key (several when its vertex keys would pass the FLUSHER
  // size limit), END_EDGE_FLUSH. Throws what FLUSHER::Send throws.
  void Flush(void* socket, const timeval& flushTime, const std::string& ownerName, FLUSHER::Message& msg) const;

  size_t SubjectKeys() const { return m_edges.size(); }
  // Vertex keys refused for subject keys at the limit (keys already held are not counted).
  uint64_t Refused() const { return m_refused; }
  const std::unordered_set<std::string, veltor::metering::KeyTextHash>* VertexKeys(const std::string& key) const;

 private:
  GUID m_subject;
  GUID m_vertex;
  std::unordered_map<std::string, std::unordered_set<std::string, veltor::metering::KeyTextHash>,
                     veltor::metering::KeyTextHash>
      m_edges;
  uint64_t m_refused = 0;
};

// The lists of one subject group, by vertex group.
class CEdgeSubject {
 public:
  explicit CEdgeSubject(const GUID& subjectGroup) : m_subject(subjectGroup) {}
  virtual ~CEdgeSubject() = default;

  void Insert(const GUID& vertexGroup, const std::string& subjectKey, const std::string& vertexKey);
  const std::map<GUID, std::unique_ptr<CEdgeList>, veltor::metering::GuidOrder>& Lists() const { return m_lists; }

 private:
  GUID m_subject;
  std::map<GUID, std::unique_ptr<CEdgeList>, veltor::metering::GuidOrder> m_lists;
};

class CEdgeTable {
 public:
  // `homeNetworks` (the owning engine's table, which outlives this one) answers the hosts test; the enabled
  // flag is "//Edges/Enable" of the configuration file, read now; false when absent or unreadable.
  CEdgeTable(const CHomeNetworks* homeNetworks, const std::string& configFile);
  virtual ~CEdgeTable() = default;
  CEdgeTable(const CEdgeTable&) = delete;
  CEdgeTable& operator=(const CEdgeTable&) = delete;

  // Records the edge and its hosts mirror; nothing when disabled.
  void AddEdge(const GUID& subjectGroup, const std::string& subjectKey, const GUID& vertexGroup,
               const std::string& vertexKey);
  // Records one edge, no mirror.
  void Insert(const GUID& subjectGroup, const std::string& subjectKey, const GUID& vertexGroup,
              const std::string& vertexKey);
  // Sends every list, subject groups and vertex groups in map order; logs the refused vertex keys at WARN
  // and the flush at DEBUG. Nothing when disabled. Throws what FLUSHER::Send throws.
  void Flush(void* socket, const timeval& flushTime, const std::string& ownerName);

  bool Enabled() const { return m_enabled; }
  const CEdgeList* List(const GUID& subjectGroup, const GUID& vertexGroup) const;

 private:
  bool m_enabled = false;
  const CHomeNetworks* m_homeNetworks;
  std::map<GUID, std::unique_ptr<CEdgeSubject>, veltor::metering::GuidOrder> m_subjects;
};
