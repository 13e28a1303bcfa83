#pragma once
// Key constraints: compiled rules on the keys the meters recorded for one datagram, written as
// "{guid}=k1,lo~hi" (the group must carry one of the keys) or "{guid}!k1,k2" (it must carry none), joined by
// "&" (all of) or "|" (any of). Exact keys are found by their klenhash and confirmed by their text (24 hash
// bits clash within a few thousand keys), ranges are compared by text. Built once when
// their owner loads its configuration, then only read: any number of pipeline workers share one without
// locks, and matching allocates nothing.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/Guid.h"
#include "engine/metering/MeterAccumulator.h"
#include "sdk/VeltorHash.h"

// The identity of a key text: its MurmurHash2 (seed of the pipeline key hash) with the text length in the
// low 8 bits, the word the accumulator stores in front of every metered key.
inline uint32_t KLenHash(std::string_view key) { return veltor::KeyHashWord(key.data(), key.size()); }

// strncmp over the shorter length: a text and any text it is a prefix of compare equal (the order of key
// ranges and keyset elements). Inline, since most compares end at the first or second byte, well before the
// library call would be set up.
inline int KeyPrefixCompare(std::string_view x, std::string_view y) {
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = static_cast<unsigned char>(x[i]), b = static_cast<unsigned char>(y[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == '\0') return 0;
  }
  return 0;
}
// The pieces of `text` between runs of `separator`, empty pieces dropped (StrTokenizer's split of rule texts).
std::vector<std::string> SplitTokens(const std::string& text, const char* separator);

class IConstraintsBase {
 public:
  virtual ~IConstraintsBase() = default;
  // A deep copy owned by the caller.
  virtual IConstraintsBase* Clone() const = 0;
  // Whether the datagram's metered keys (its accumulator and the table it is keyed by) pass.
  virtual bool Match(const CMeterAccumulator& view) const = 0;
  // As Match; `slot` and `keyIndex` name the group slot and key looked at last (-1 when none).
  virtual bool MatchKey(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex) const = 0;
  // The klenhash of the one exact key when that is all the constraint holds, else 0.
  virtual uint32_t SingleExactKey() const = 0;
  // A debug listing on standard output.
  virtual void Dump() const = 0;
};

// One entry of a range set: a stored range lo~hi (high end exclusive) or, with `point`, a key being looked
// up. Texts compare over the shorter length, so a key equals every text it is a prefix of.
struct CKeyRange {
  std::string low;
  std::string high;
  bool point = false;
};

class CCmdKeyConstraints final : public IConstraintsBase {
 public:
  enum Mode : uint32_t { KEY_ALLOW = 0, KEY_BLOCK = 1 };

  CCmdKeyConstraints(const GUID& guid, uint32_t mode) : m_guid(guid), m_mode(mode) {}
  CCmdKeyConstraints(const CCmdKeyConstraints&) = default;
  CCmdKeyConstraints& operator=(const CCmdKeyConstraints&) = delete;

  // "{guid}=k1,k2" or "{guid}!k1,k2"; throws std::invalid_argument on a malformed text or GUID.
  static std::unique_ptr<CCmdKeyConstraints> ParseOne(const std::string& text);
  // One key token: "*" (adds nothing), "lo~hi", or an exact key. A range token that is not two pieces is
  // logged and dropped; duplicates of earlier keys or overlapping ranges are ignored.
  void AddKey(const std::string& key);

  IConstraintsBase* Clone() const override { return new CCmdKeyConstraints(*this); }
  bool Match(const CMeterAccumulator& view) const override;
  bool MatchKey(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex) const override;
  uint32_t SingleExactKey() const override;
  void Dump() const override;

  // Range order: a before b when a lies wholly below b's low end (ranges that overlap are equivalent).
  struct Less {
    using is_transparent = void;
    bool operator()(const CKeyRange& a, const CKeyRange& b) const;
    bool operator()(const CKeyRange& a, std::string_view key) const;  // a before the point `key`
    bool operator()(std::string_view key, const CKeyRange& b) const;  // the point `key` before b
  };
  // The stored range holding `key`, or null.
  const CKeyRange* FindRange(std::string_view key) const;
  // Whether `key`, whose klenhash is given, is one of the exact keys.
  bool FindExact(uint32_t klenhash, std::string_view key) const;

  const GUID& Guid() const { return m_guid; }
  uint32_t GetMode() const { return m_mode; }
  size_t RangeCount() const { return m_ranges.size(); }
  size_t ExactCount() const { return m_exact.size(); }
  // The text of exact key i in klenhash order (i below ExactCount()).
  const std::string& ExactKeyText(size_t i) const { return m_exact[i].text; }

 private:
  struct ExactKey {
    uint32_t klenhash;
    std::string text;
  };
  bool Decide(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex, bool starPasses) const;

  GUID m_guid;
  uint32_t m_mode;
  std::set<CKeyRange, Less> m_ranges;
  std::vector<ExactKey> m_exact;  // sorted by klenhash as a signed number, one entry per distinct text
  uint32_t m_singleExact = 0;
};

class CCmdKeyConstraintsGroup final : public IConstraintsBase {
 public:
  enum Combine : uint32_t { ALL_OF = 0, ANY_OF = 1 };

  explicit CCmdKeyConstraintsGroup(uint32_t combine) : m_combine(combine) {}
  CCmdKeyConstraintsGroup(const CCmdKeyConstraintsGroup& other);
  CCmdKeyConstraintsGroup& operator=(const CCmdKeyConstraintsGroup&) = delete;

  // The one parser of constraint texts: a single constraint, or a group of the "&" pieces (an empty text
  // gives an empty all-of group, which passes everything), or else of the "|" pieces. Throws
  // std::invalid_argument for a malformed piece; the caller decides what becomes of its rule.
  static std::unique_ptr<IConstraintsBase> Parse(const std::string& spec);

  void Add(std::unique_ptr<IConstraintsBase> member) { m_members.push_back(std::move(member)); }
  IConstraintsBase* Clone() const override { return new CCmdKeyConstraintsGroup(*this); }
  bool Match(const CMeterAccumulator& view) const override;
  bool MatchKey(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex) const override;
  uint32_t SingleExactKey() const override;
  void Dump() const override {}

  uint32_t GetCombine() const { return m_combine; }
  size_t Size() const { return m_members.size(); }
  const IConstraintsBase& Member(size_t i) const { return *m_members[i]; }

 private:
  template <typename Test>
  bool Combine(Test&& test) const;

  std::vector<std::unique_ptr<IConstraintsBase>> m_members;
  uint32_t m_combine;
};
