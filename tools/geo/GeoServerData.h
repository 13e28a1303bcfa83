#pragma once
// The geo server's in-memory data: the GeoLite2 country and ASN prefix databases of both families, loaded from
// the highest-numbered "incoming_<n>_<feed>" copy in the base directory, and the AS name table of ASKEYS.SQT.
// One thread only: the server calls every operation from its request loop; lookups never run during a reload.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace veltor::geo {

class CGeoServerData {
 public:
  // Starts empty and runs the first CheckReload; usable whatever loaded.
  explicit CGeoServerData(std::string baseDir);
  ~CGeoServerData();
  CGeoServerData(const CGeoServerData&) = delete;
  CGeoServerData& operator=(const CGeoServerData&) = delete;

  // Replaces every part whose newest file changed; true when anything was loaded. A part that fails to load
  // keeps the data in use.
  bool CheckReload();
  // Loads the newest file of one feed when its path differs from the loaded one.
  bool ReloadIfNewer(void*& handle, std::string& loadedPath, const char* feed);
  // Reads the AS name table again when its file's path or modification time changed.
  bool ReloadASKeysIfChanged();
  // The highest-numbered base + "/incoming_*_" + feed (automatic base; the last of equal numbers listed
  // wins); empty when none.
  static std::string FindLatestFile(const std::string& base, const std::string& feed);

  bool LookupCountry(const std::string& addr, bool isV6, std::string& code, std::string& name) const;
  // The AS name is ASKEYS.SQT's description when it has a non-empty one, else the feed's organisation.
  bool LookupASN(const std::string& addr, bool isV6, std::string& asn, std::string& asName) const;
  // True and both outputs set when the number is in the AS name table; otherwise the outputs stay.
  bool LookupASNName(int64_t asn, std::string& label, std::string& description) const;
  unsigned CountryPrefixCount() const;
  unsigned ASNPrefixCount() const;
  size_t ASNNameCount() const { return m_asNames.size(); }

 private:
  std::string m_baseDir;
  void* m_country4 = nullptr;
  void* m_country6 = nullptr;
  void* m_asn4 = nullptr;
  void* m_asn6 = nullptr;
  std::string m_country4Path, m_country6Path, m_asn4Path, m_asn6Path;
  std::string m_asKeysPath;
  time_t m_asKeysTime = 0;
  std::unordered_map<int64_t, std::pair<std::string, std::string>> m_asNames;
};

}  // namespace veltor::geo
