#pragma once
// Admission of new keys of a cross-key counter group (keys of two or three parts joined by backslashes).
// Per first part (and per first two parts) a fixed number of distinct continuations, the balance depth, is
// admitted freely; beyond that, a continuation is admitted only when its volume estimated by a count-min
// sketch reaches 1/depth of all candidate volume of its prefix, at most depth times until the next Clear.
// Used on the owning group's thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sqlite3x {
class sqlite3_command;
class sqlite3_connection;
}  // namespace sqlite3x

class CCrossKeyBalancer {
 public:
  static constexpr size_t kSketchRows = 4;
  static constexpr size_t kSketchWidth = 32768;

  // Reads the depths of the group from VELTOR_COUNTER_GROUP_CROSSKEYS (the last row wins) and enables the
  // balancer when a row exists. Any database error leaves it disabled, silently (a group without cross
  // keys has no such table).
  void Load(sqlite3x::sqlite3_connection& db, const std::string& guidText);
  // The same on the statement of kSelectSql that `select` gives (prepared by it, or one prepared before).
  void Load(const std::function<sqlite3x::sqlite3_command&()>& select, const std::string& guidText);
  static const char* const kSelectSql;
  // Forgets all admission state; the sketch stays allocated (and is zeroed only when it was used).
  void Clear();
  // Whether an item may be created for `key`, whose update brings `volume` (meter 0).
  bool Admit(std::string_view key, int64_t volume);
  bool AdmitDepth1(std::string_view key, int64_t volume);
  bool AdmitDepth2(std::string_view key, int64_t volume);
  // Count-min with conservative update: the new estimate for the hash.
  int64_t SketchAdd(uint64_t hash, int64_t amount);

  bool enabled = false;
  int depth1 = 0;
  int depth2 = 0;

 private:
  struct Entry {
    int freeAdmissions = 0;
    int heavyAdmissions = 0;
    int samples = 0;
    int64_t volume = 0;
  };
  struct FirstPartEntry : Entry {
    std::unordered_set<uint64_t> admitted;  // hashes of the second parts admitted
  };
  struct IdentityHash {
    size_t operator()(uint64_t h) const { return h; }
  };

  std::unordered_map<uint64_t, FirstPartEntry, IdentityHash> m_firstParts;
  std::unordered_map<uint64_t, Entry, IdentityHash> m_prefixes;
  std::unique_ptr<int64_t[]> m_sketch;
  bool m_sketchUsed = false;
};
