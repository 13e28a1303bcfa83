#pragma once
// The packet store read as one stream of packets for a time window: the slices database
// "<BaseDir>/METASLICE.SQDB" names the ring file of every slice (at BaseDir/STATUS/NAME, whichever tier the
// archiver has moved it to); the reader finds the first slice that holds the window and walks the slices
// in id order, one CRingRFile at a time. It takes no lock and opens a connection per query, so it runs
// beside the engine that writes the store and the archiver that moves its files; the slices that exist
// when it positions itself are the ones it reads. One thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "common/VeltTimeWindow.h"
#include "tools/probe/RingRFile.h"

class CXDatagram;
class CActiveGuidTable;

namespace veltor::packetpipe {

class CRingRComplex {
 public:
  // Loads the ring settings and the pass phrase and positions at the oldest slice. Throws std::domain_error
  // "Error loading ring configuration parameters: the pass phrase file <path> ..." (and why) when the pass
  // phrase cannot be read, std::domain_error "The packet store <BaseDir> holds no slices" when its slice
  // database is missing, has no slice table or no slice, "The packet store <BaseDir> cannot be read" for a
  // slice database that is none, and the slices database's errors. The database is opened read-only and
  // never created.
  CRingRComplex(const std::string& configFile, const BlockBitmapRuleList& rules);
  // Same settings, key and slice, an empty rule list, the current slice's file opened again.
  CRingRComplex(const CRingRComplex& other);
  CRingRComplex& operator=(const CRingRComplex&) = delete;
  virtual ~CRingRComplex();

  bool LoadRingConfig(const std::string& configFile);
  bool PositionAtOldest();
  // BaseDir/STATUS/NAME of the slice, empty when SLICES has no such row.
  std::string SliceFilePath(int64_t id) const;
  // Opens the slice's file; false (logged at ERROR) when it is not a regular file.
  bool MoveToSlice(int64_t id);
  // The next slice after the current one that has a file; false at the highest id.
  bool NextSlice();
  // Moves to the lowest slice whose recorded seconds overlap the window. Throws std::domain_error "No slice of
  // the packet store <BaseDir> holds the window of seconds <from> to <to>" when none does.
  bool LocateWindow(const CVeltTimeWindow& window);
  // The next packet of the window (the caller's), or null at its end. `located` is the caller's, 0 before
  // the first call: the first call finds the window's first block among the slice files.
  CXDatagram* NextPacket(const CVeltTimeWindow& window, int& located, const CActiveGuidTable* table);

  const std::string& BaseDir() const { return m_baseDir; }
  int64_t CurrentSlice() const { return m_current; }
  int64_t HighestSlice() const { return m_highest; }
  const CRingRFile* File() const { return m_file.get(); }

 private:
  // Whether the current file's packets span overlaps the window (both ends included).
  bool FileOverlaps(const CVeltTimeWindow& window) const;

  std::string m_baseDir;
  std::string m_filePrefix;
  std::string m_passphraseFile;
  std::string m_passphraseProblem;  // why it did not load
  CRingKey m_key;
  int64_t m_current = 0;
  int64_t m_highest = -1;
  std::unique_ptr<CRingRFile> m_file;
  BlockBitmapRuleList m_rules;
};

}  // namespace veltor::packetpipe
