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

  // Lookups answer with texts owned by the data, valid until the next reload; nothing is copied, as the
  // server asks them for every address of a request. A missing text is left null.
  bool LookupCountry(const char* addr, bool isV6, const char** code, const char** name) const;
  // The AS name is ASKEYS.SQT's description when it has a non-empty one, else the feed's organisation.
  bool LookupASN(const char* addr, bool isV6, const char** asn, const char** asName) const;
  struct ASName {
    std::string label, description;
  };
  // Null when the number is not in the AS name table.
  const ASName* FindASName(int64_t asn) const;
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
  std::unordered_map<int64_t, ASName> m_asNames;
};

}  // namespace veltor::geo
