#pragma once
// An edge store: one LevelDB database per slice layer and hour ("e-<hour>.ldb"). "fromts" and "tots" hold the
// covered time range in decimal seconds; every other key is "<subject>/<batch suffix>" with its vertex keys,
// each followed by a TAB. The flush daemon writes through batches (BeginBatch, add_batch_item...,
// CommitBatch); the graph query reads with edges_for. One thread per object; LevelDB lets one process at a
// time open a database.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/VeltTimeWindow.h"

namespace leveldb {
class DB;
}

class CEdgeDB {
 public:
  static constexpr uint64_t kMaxVertices = 512;

  // Opens the store, creating it when missing; throws std::runtime_error "Error opening DB msg=...", and
  // std::invalid_argument for a stored range that is no number.
  explicit CEdgeDB(const std::string& path);
  virtual ~CEdgeDB();
  CEdgeDB(const CEdgeDB&) = delete;
  CEdgeDB& operator=(const CEdgeDB&) = delete;

  // Opens an empty batch; one not committed is dropped.
  void BeginBatch(const std::string& suffix);
  // True when the vertex is pending for the subject afterwards; false for a subject already full (over 512
  // pending vertices, or a stored list over 512 bytes). Throws std::logic_error without an open batch.
  bool add_batch_item(const std::string& subject, const std::string& vertex);
  // Writes the batch and the covered range in one write and closes the batch; throws std::runtime_error
  // "Error: leveldb write_batch() m=..." (the batch is lost then) and std::logic_error without a batch.
  void CommitBatch(int64_t timestamp);
  void DiscardBatch() { m_batch.reset(); }

  CVeltTimeWindow TimeWindow() const;
  bool Overlaps(const CVeltTimeWindow& window) const;
  // Calls back every subject stored under "<prefix>/" (the prefix cut off) whose text equals the filter, or
  // every one for an empty filter, in key order.
  void edges_for(const std::string& prefix, const std::string& filter,
                 const std::function<void(const std::string&, const std::vector<std::string>&)>& callback) const;

  const std::string& path() const { return m_path; }

 private:
  using VertexSet = std::unordered_set<std::string>;
  using Batch = std::unordered_map<std::string, std::unique_ptr<VertexSet>>;

  int64_t ReadTime(const char* key);

  std::string m_path;
  std::unique_ptr<leveldb::DB> m_db;
  std::string m_batchSuffix;
  int64_t m_from = 0;
  int64_t m_to = 0;
  std::unique_ptr<Batch> m_batch;
};
