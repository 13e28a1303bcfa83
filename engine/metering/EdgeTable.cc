#include "engine/metering/EdgeTable.h"

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/HomeNetworks.h"
#include "idl/FlusherFraming.h"

using veltor::metering::SendEnvelope;
using veltor::metering::StartEnvelope;

namespace veltor::metering {

const GUID kHostsGroup = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
const GUID kInternalHostsGroup = {0x889900CC, 0x0063, 0x11A5, {0x83, 0x80, 0xFE, 0xBD, 0xBA, 0xBB, 0xDB, 0xEA}};
const GUID kExternalHostsGroup = {0x00AA77BB, 0x0063, 0x11A5, {0x83, 0x80, 0xFE, 0xBD, 0xBA, 0xBB, 0xDB, 0xEA}};

}  // namespace veltor::metering

namespace {

using veltor::metering::kExternalHostsGroup;
using veltor::metering::kHostsGroup;
using veltor::metering::kInternalHostsGroup;

std::string GuidText(const GUID& guid) {
  char buf[64];
  return MiscUtils::FormatUUIDRegistry(guid, buf, sizeof buf);
}

// Bytes a length-delimited field of `n` bytes with a one-byte tag adds to a message.
size_t FieldBytes(size_t n) {
  size_t varint = 1;
  for (size_t v = n; v >= 0x80; v >>= 7) ++varint;
  return 1 + varint + n;
}

// Room for the growth of the sub-message's own length prefix.
constexpr size_t kPrefixSlack = 4;

}  // namespace

// ---- CEdgeList ------------------------------------------------------------------------------------------

void CEdgeList::Add(const std::string& subjectKey, const std::string& vertexKey) {
  auto it = m_edges.find(subjectKey);
  if (it == m_edges.end()) {
    m_edges[subjectKey].insert(vertexKey);
    return;
  }
  if (it->second.size() >= kMaxVertexKeys) {
    if (it->second.find(vertexKey) == it->second.end()) ++m_refused;
    return;
  }
  it->second.insert(vertexKey);
}

const std::unordered_set<std::string, veltor::metering::KeyTextHash>* CEdgeList::VertexKeys(
    const std::string& key) const {
  auto it = m_edges.find(key);
  return it == m_edges.end() ? nullptr : &it->second;
}

void CEdgeList::Flush(void* socket, const timeval& flushTime, const std::string& ownerName,
                      FLUSHER::Message& msg) const {
  const std::string subject = GuidText(m_subject);
  auto* begin = StartEnvelope(msg, FLUSHER::Message::BEGIN_EDGE_FLUSH).mutable_begin_edge_flush();
  begin->set_subject_guid(subject);
  begin->set_vertex_guid(GuidText(m_vertex));
  begin->set_timestamp(flushTime.tv_sec);
  begin->set_owner_tag(ownerName);
  SendEnvelope(socket, msg);

  for (const auto& [key, vertices] : m_edges) {
    auto start = [&] {
      veltor::text::AssignUtf8Text(*StartEnvelope(msg, FLUSHER::Message::EDGE_FLUSH).mutable_edge_flush()->mutable_subject_key(), key);
      return msg.ByteSizeLong() + kPrefixSlack;
    };
    size_t size = start();
    int held = 0;
    std::string vertex;
    for (const std::string& bytes : vertices) {
      veltor::text::AssignUtf8Text(vertex, bytes);
      const size_t more = FieldBytes(vertex.size());
      if (size + more > FLUSHER::kMaxMessageBytes && held > 0) {
        SendEnvelope(socket, msg);
        size = start();
        held = 0;
      }
      if (size + more > FLUSHER::kMaxMessageBytes) {
        VELTLOG(ERROR) << "[EDGETABLE] " << ownerName << " vertex key of " << vertex.size() << " bytes for "
                       << key << " does not fit a FLUSHER message; dropped";
        continue;
      }
      msg.mutable_edge_flush()->add_vertex_keys(vertex);
      size += more;
      ++held;
    }
    if (held > 0) SendEnvelope(socket, msg);
  }

  auto* end = StartEnvelope(msg, FLUSHER::Message::END_EDGE_FLUSH).mutable_end_edge_flush();
  end->set_subject_guid(subject);
  end->set_owner_tag(ownerName);
  end->set_timestamp(flushTime.tv_sec);
  SendEnvelope(socket, msg);
}

// ---- CEdgeSubject ---------------------------------------------------------------------------------------

void CEdgeSubject::Insert(const GUID& vertexGroup, const std::string& subjectKey, const std::string& vertexKey) {
  auto& list = m_lists[vertexGroup];
  if (!list) list = std::make_unique<CEdgeList>(m_subject, vertexGroup);
  list->Add(subjectKey, vertexKey);
}

// ---- CEdgeTable -----------------------------------------------------------------------------------------

CEdgeTable::CEdgeTable(const CHomeNetworks* homeNetworks, const std::string& configFile)
    : m_enabled(veltor::utils::config::GetBool(configFile, "//Edges/Enable", false)), m_homeNetworks(homeNetworks) {}

void CEdgeTable::Insert(const GUID& subjectGroup, const std::string& subjectKey, const GUID& vertexGroup,
                        const std::string& vertexKey) {
  auto& subject = m_subjects[subjectGroup];
  if (!subject) subject = std::make_unique<CEdgeSubject>(subjectGroup);
  subject->Insert(vertexGroup, subjectKey, vertexKey);
}

void CEdgeTable::AddEdge(const GUID& subjectGroup, const std::string& subjectKey, const GUID& vertexGroup,
                         const std::string& vertexKey) {
  if (!m_enabled) return;
  Insert(subjectGroup, subjectKey, vertexGroup, vertexKey);
  const bool subjectIsHosts = IsEqualIID(subjectGroup, kHostsGroup);
  const bool vertexIsHosts = IsEqualIID(vertexGroup, kHostsGroup);
  auto side = [this](const std::string& hostKey) {
    const bool home = m_homeNetworks != nullptr && m_homeNetworks->IsHomeKey(hostKey.c_str());
    return home ? kInternalHostsGroup : kExternalHostsGroup;
  };
  if (subjectIsHosts && !vertexIsHosts)
    Insert(side(subjectKey), subjectKey, vertexGroup, vertexKey);
  else if (vertexIsHosts && !subjectIsHosts)
    Insert(subjectGroup, subjectKey, side(vertexKey), vertexKey);
}

const CEdgeList* CEdgeTable::List(const GUID& subjectGroup, const GUID& vertexGroup) const {
  auto s = m_subjects.find(subjectGroup);
  if (s == m_subjects.end()) return nullptr;
  auto l = s->second->Lists().find(vertexGroup);
  return l == s->second->Lists().end() ? nullptr : l->second.get();
}

void CEdgeTable::Flush(void* socket, const timeval& flushTime, const std::string& ownerName) {
  if (!m_enabled) return;
  FLUSHER::Message msg;
  for (const auto& [subjectGroup, subject] : m_subjects) {
    for (const auto& [vertexGroup, list] : subject->Lists()) {
      if (list->Refused() > 0)
        VELTLOG(WARN) << "[EDGETABLE] " << ownerName << " refused " << list->Refused() << " vertex keys of "
                      << GuidText(vertexGroup) << " for subject keys of " << GuidText(subjectGroup)
                      << " that already had " << CEdgeList::kMaxVertexKeys;
      list->Flush(socket, flushTime, ownerName, msg);
    }
  }
  VELTLOG(DEBUG) << "[EDGETABLE] " << ownerName << " Flushed " << m_subjects.size() << " vertices at "
                 << CVeltTime(flushTime).to_s();
}
