#pragma once
// The start-up work on an existing traffic database, run on the start-up thread before any flusher thread:
// the check of the slice files the writers will open again (the newest slice of every engine instance and the
// persist tier), where a file that SQLite cannot open or whose quick check fails is moved aside under
// "<name>.malformed.<seconds>" so that its writer starts a fresh one. Nothing is rewritten or deleted.

#include <cstdint>
#include <string>

class CPrimedFlushDB {
 public:
  explicit CPrimedFlushDB(std::string trafficRoot) : m_root(std::move(trafficRoot)) {}

  // True when the scan ran or the catalogue has no slices yet; false when the catalogue could not be read.
  bool FixMalformedDB();
  // Checks one file and moves it aside when damaged; false only when that move failed.
  static bool FixMalformedOne(const std::string& path, int32_t& examined, int32_t& damaged);

 private:
  std::string m_root;
};
