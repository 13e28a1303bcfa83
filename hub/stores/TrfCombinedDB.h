#pragma once
// "combined.blki", the packed copy of a traffic-interval store: a 56-byte FILEMETA, 4096 BLOCKMETA entries
// of 32 bytes indexed by interval number, then each interval file's bytes as one block. The store's
// "bfilters.tbl" serves both forms, since offsets in it are relative to a block's start. The writer rewrites
// the metadata after every block, so a reader (or a crash) sees a file describing the blocks written so far.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "hub/stores/TrfIntervalFileR.h"

namespace veltor::trf {

constexpr const char* kCombinedFile = "combined.blki";
constexpr uint64_t kCombinedVersion = 0x60101;
constexpr int kCombinedMaxBlocks = 4096;

struct FILEMETA {
  char Magic[4];
  uint32_t reserved;
  uint64_t Version;
  uint64_t Maxblocks;
  uint64_t ActiveBlocks;
  uint64_t Reserved;
  uint64_t NFiles;
  uint64_t NBytes;
};
static_assert(sizeof(FILEMETA) == 56);

struct BLOCKMETA {
  int64_t interval;
  int64_t offset;
  int64_t size;
  int64_t reserved;
};
static_assert(sizeof(BLOCKMETA) == 32);

constexpr int64_t kCombinedMetaBytes = sizeof(FILEMETA) + int64_t{kCombinedMaxBlocks} * sizeof(BLOCKMETA);

class CTrfCombinedDB {
 public:
  // Throws std::runtime_error "Combiner: Invalid directory <dir>" when the directory does not exist.
  explicit CTrfCombinedDB(const std::string& dir, const std::string& file = kCombinedFile);
  virtual ~CTrfCombinedDB() = default;
  CTrfCombinedDB(const CTrfCombinedDB&) = delete;
  CTrfCombinedDB& operator=(const CTrfCombinedDB&) = delete;

  const FILEMETA& Meta() const { return m_meta; }
  const BLOCKMETA& Block(int interval) const { return m_blocks[interval]; }
  void DebugDump() const;

 protected:
  std::string m_path;
  FILEMETA m_meta{};
  std::unique_ptr<BLOCKMETA[]> m_blocks;
};

class CTrfCombinedDBW : public CTrfCombinedDB {
 public:
  // Opens an existing packed file to append blocks, or creates one (131128 bytes of metadata). `file` names
  // it inside the directory: a packing task writes under a temporary name and renames the synced file.
  explicit CTrfCombinedDBW(const std::string& dir, const std::string& file = kCombinedFile);
  // Writes the metadata once more and closes the file, unless Close ran.
  ~CTrfCombinedDBW() override;
  // Writes the metadata, syncs the file to disk and closes it; throws std::runtime_error when any step fails.
  void Close();

  // Adds every interval file of interval_from..interval_to of the store, ascending.
  void ProcessDirectory();
  void DeleteRawFiles();
  // Appends one interval file as the block of `interval` (0..4095) and rewrites the metadata.
  void AddIntervalFile(int interval, const std::string& path);
  void WriteMetadata();

 private:
  void ReadMetadata();
  std::string m_dir;
  FILE* m_file = nullptr;
};

class CTrfCombinedDBR : public CTrfCombinedDB {
 public:
  // Throws "CombinerDBR: cant find packed [combined.blki] <dir>" without the file, and refuses a file
  // shorter than its metadata.
  explicit CTrfCombinedDBR(const std::string& dir);
  ~CTrfCombinedDBR() override;

  // fn(interval, block reader) for each interval of first..last that has a block.
  void ForEachInterval(const TrfOffsetsR& offsets, int first, int last,
                       const std::function<void(int, CTrfIntervalFileR&)>& fn) const;
  // The interval's block reader (sharing this object's descriptor), or null when the interval lies outside
  // interval_from..interval_to or has no block.
  std::unique_ptr<CTrfIntervalFileR> IntervalFile(const TrfOffsetsR& offsets, int interval) const;
  // Writes every block the index holds back as <interval>.blki in the directory; errors on standard error,
  // stopping at the first failing block. Returns the number of files written.
  int UnpackToDirectory(const std::string& dir) const;

 private:
  bool HasBlock(int interval) const;
  std::string m_dir;
  int m_fd = -1;
};

}  // namespace veltor::trf
