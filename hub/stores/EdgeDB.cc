/*
 * Keeps vertex lists per subject, and the time range they cover, in a LevelDB database. Opening
 * reads the range; a batch then gathers vertices in memory, starting each key's set from a stored
 * list, until CommitBatch writes the lists and the new range together. Until that commit nothing
 * of the batch reaches the database, so edges_for, which reads only the database, does not show
 * it.
 */
#include "hub/stores/EdgeDB.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <stdexcept>

#include "common/VeltLogger.h"

namespace {

constexpr const char* kFromKey = "fromts";
constexpr const char* kToKey = "tots";
// Texts the engine puts into keys that the readers never look for.
constexpr const char* kDroppedInKeys[] = {"{257D0BA2-8C42-4727-1810-C44CBF0B5D7C}/",
                                          "/{2D7B88E5-EAE3-45F3-DB26-A57AE402CE02}"};

// The search resumes at the cut, so copies that directly follow each other are all removed.
void RemoveAll(std::string& text, const std::string& piece) {
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

// Calls `add` with each non-empty piece between TABs.
template <class Add>
void SplitTabs(const std::string& text, Add add) {
  // A TAB after the last piece adds nothing: for a, TAB, TAB, b, TAB the calls get a and b, and
  // start ends at the size, 5.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\t', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) add(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

CEdgeDB::CEdgeDB(const std::string& path) : m_path(path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, path, &db);
  if (!status.ok()) {
    VELTLOG(ERROR) << "[EDGE]" << "Error opening " << status.ToString();
    throw std::runtime_error("Error opening DB msg=" + status.ToString());
  }
  // ReadTime goes through m_db, so it must own the handle first; it also closes the database if
  // one of the reads throws.
  m_db.reset(db);
  m_from = ReadTime(kFromKey);
  m_to = ReadTime(kToKey);
}

// Defined here, where leveldb::DB is a complete type that unique_ptr can delete.
CEdgeDB::~CEdgeDB() = default;

// A missing key is stored as 0, the value by which CommitBatch sees that the range has no start
// yet.
int64_t CEdgeDB::ReadTime(const char* key) {
  std::string value;
  const leveldb::Status status = m_db->Get(leveldb::ReadOptions(), key, &value);
  if (status.IsNotFound()) {
    m_db->Put(leveldb::WriteOptions(), key, "0");
    return 0;
  }
  if (!status.ok()) throw std::runtime_error("Error reading " + std::string(key) + " msg=" + status.ToString());
  return std::stoll(value);
}

void CEdgeDB::BeginBatch(const std::string& suffix) {
  m_batchSuffix = suffix;
  m_batch = std::make_unique<Batch>();
}

bool CEdgeDB::add_batch_item(const std::string& subject, const std::string& vertex) {
  if (!m_batch) throw std::logic_error("CEdgeDB: add_batch_item without an open batch");
  std::string key = subject + "/" + m_batchSuffix;
  auto it = m_batch->find(key);
  if (it != m_batch->end()) {
    // The size is checked before the insert, so a set of 512 still takes one more vertex.
    if (it->second->size() > kMaxVertices) return false;
    it->second->insert(vertex);
    return true;
  }
  std::string stored;
  const leveldb::Status status = m_db->Get(leveldb::ReadOptions(), key, &stored);
  if (!status.ok() && !status.IsNotFound())
    throw std::runtime_error("Error reading " + key + " msg=" + status.ToString());
  if (stored.size() > kMaxVertices) return false;
  // The set starts from the stored list because a Put at the commit replaces the whole value of
  // its key.
  auto set = std::make_unique<VertexSet>();
  SplitTabs(stored, [&set](std::string v) { set->insert(std::move(v)); });
  set->insert(vertex);
  m_batch->emplace(std::move(key), std::move(set));
  return true;
}

void CEdgeDB::CommitBatch(int64_t timestamp) {
  if (!m_batch) throw std::logic_error("CEdgeDB: CommitBatch without an open batch");
  // Moving the batch out first closes it on every way out, a throw included.
  const std::unique_ptr<Batch> batch = std::move(m_batch);
  m_to = timestamp;
  // Commits at 1000 and 1060 into a new store leave the range 1000 to 1060.
  if (m_from == 0) m_from = timestamp;
  leveldb::WriteBatch write;
  write.Put(kFromKey, std::to_string(m_from));
  write.Put(kToKey, std::to_string(m_to));
  std::string value;
  for (auto& [key, set] : *batch) {
    value.clear();
    for (const std::string& v : *set) {
      value += v;
      value += '\t';
    }
    std::string stored = key;
    for (const char* piece : kDroppedInKeys) RemoveAll(stored, piece);
    write.Put(stored, value);
    // Each set is freed once its text is in the write batch, so that two copies of the data do not
    // pile up.
    set.reset();
  }
  const leveldb::Status status = m_db->Write(leveldb::WriteOptions(), &write);
  if (!status.ok()) throw std::runtime_error("Error: leveldb write_batch() m=" + status.ToString());
}

CVeltTimeWindow CEdgeDB::TimeWindow() const { return CVeltTimeWindow(static_cast<long>(m_from), static_cast<long>(m_to)); }

bool CEdgeDB::Overlaps(const CVeltTimeWindow& window) const { return TimeWindow().Overlaps(window); }

void CEdgeDB::edges_for(const std::string& prefix, const std::string& filter,
                        const std::function<void(const std::string&, const std::vector<std::string>&)>& callback) const {
  const std::string first = prefix + "/";
  const std::string limit = prefix + '\xFF';
  std::unique_ptr<leveldb::Iterator> it(m_db->NewIterator(leveldb::ReadOptions()));
  std::vector<std::string> vertices;
  for (it->Seek(first); it->Valid() && it->key().compare(limit) < 0; it->Next()) {
    const std::string key = it->key().ToString();
    const std::string subject = key.substr(first.size());
    // A filter saves callbacks, not reads: the keys it rejects are still walked one by one.
    if (!filter.empty() && filter != subject) continue;
    vertices.clear();
    SplitTabs(it->value().ToString(), [&vertices](std::string v) { vertices.push_back(std::move(v)); });
    callback(subject, vertices);
  }
  // Valid() also turns false on a read error, so only the status tells a finished walk from a
  // broken one.
  if (!it->status().ok()) throw std::runtime_error("Error reading edges msg=" + it->status().ToString());
}
