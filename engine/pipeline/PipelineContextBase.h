#pragma once
// The base of every context a pipeline passes from stage to stage (a packet slab, a meter-pipeline slab):
// a short name and a memory-mapped statistics file in which each stage owns a pair of pages, one of 64-bit
// counters and one that names the stage and labels the counters, so that a reader outside the engine can
// interpret every page from its label page alone.
//
// File layout (native byte order), 2048 pages of getpagesize() bytes, zero when created. Stage k (in the
// order stages first ask) owns page 2k (counters from offset 0, one u64 per field) and page 2k+1 (labels):
//   0    8   the stage name cut to 7 characters, NUL-padded
//   8    32  the stage name cut to 31 characters, NUL-padded
//   40+20i 16 label of field i cut to 15 characters, NUL-padded
//   56+20i 4  width of field i in bytes (int32; always 8)
// The field list ends at the first label that starts with NUL.
//
// One thread at a time uses a context (the slab's owner), so nothing here locks.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/VeltorHash.h"

// One counter a stage declares: {label, width in bytes}; an array of them ends with a null label.
struct FilterStatField {
  const char* label;
  int width;
};

class CPipelineContextBase {
 public:
  static constexpr int kPages = 2048;
  static constexpr int kMaxStages = kPages / 2;
  static constexpr int kWrittenPages = 128;  // written when the file is made; the others are reserved
  static constexpr size_t kShortNameOffset = 0, kShortNameBytes = 8;
  static constexpr size_t kLongNameOffset = 8, kLongNameBytes = 32;
  static constexpr size_t kFieldOffset = 40, kFieldStride = 20, kFieldLabelBytes = 16;

  // Names the context "%02X-%02X" of (a, b) and creates and maps the statistics file at `path` (an empty
  // path: a new file under /tmp, removed again with the context). Throws std::domain_error when the file
  // cannot be made or mapped.
  CPipelineContextBase(int a, int b, const std::string& path) : CPipelineContextBase(a, b, path, false) {}
  // With `inMemory` the same pages in memory only (`path` unused, StatsPath empty), for a run whose
  // statistics no reader outside looks at.
  CPipelineContextBase(int a, int b, const std::string& path, bool inMemory);
  // Unmaps and closes the file; the file stays on disk for its readers (a temporary file goes).
  virtual ~CPipelineContextBase();
  CPipelineContextBase(const CPipelineContextBase&) = delete;
  CPipelineContextBase& operator=(const CPipelineContextBase&) = delete;

  // The data page of the stage `name`: the first call with a name carves and labels the next page pair,
  // later calls return the same page. `name` must outlive the context (a literal or the stage's own text).
  // Past 1024 stages a page outside the file is handed out (logged once), so counters never land elsewhere.
  uint64_t* GetFilterStats(const char* name, const FilterStatField* fields);

  const char* Name() const { return m_name; }
  const std::string& StatsPath() const { return m_path; }
  size_t StageCount() const { return m_stages.size(); }

 private:
  struct NameHash {
    size_t operator()(std::string_view s) const { return veltor::MurmurHash2(s.data(), s.size(), 0xB4214); }
  };

  std::unordered_map<std::string_view, uint64_t*, NameHash> m_stages;
  unsigned char* m_mapping = nullptr;
  int m_fd = -1;
  char m_name[16];
  std::string m_path;
  bool m_temporary = false;
  size_t m_pageSize;
  uint64_t* m_overflow = nullptr;  // the page beyond the file's last stage
};
