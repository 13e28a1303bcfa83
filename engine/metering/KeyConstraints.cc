/*
 * Compiles constraint texts and tests them against the keys metered for a datagram. Parse splits a
 * text into pieces, ParseOne turns each into a constraint on one GUID, and AddKey sorts its tokens
 * into exact keys and ranges. Match and MatchKey both run Decide, which finds the group's slot and
 * block in the accumulator and walks its keys, exact keys before ranges. A group asks its members
 * in order and stops at the first that settles the answer. AddKey changes the containers without a
 * lock, so building must end before matching begins.
 */
#include "engine/metering/KeyConstraints.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/KeyTexts.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"

namespace {

constexpr const char* kMalformed = "Malformed DPI constraint string : Expect {guid}=k1,k2,k3 or {guid}!k1,k2";


// The length comes from the low 8 bits of the hash word; the limit keeps the view inside the
// record's key bytes when that length is larger.
std::string_view KeyText(const CMeterAccumulator::Record& record) {
  return {record.key, std::min<size_t>(record.hashWord & 0xFF, CMeterAccumulator::kKeyBytes)};
}

}  // namespace

std::vector<std::string> SplitTokens(const std::string& text, const char* separator) {
  StrTokenizer tokens(text.c_str(), separator);
  std::vector<std::string> out;
  out.reserve(tokens.GetCount());
  for (size_t i = 0; i < tokens.GetCount(); ++i) out.emplace_back(tokens.GetToken(i));
  return out;
}

// ---- Range order ---------------------------------------------------------------------------------------

bool CCmdKeyConstraints::Less::operator()(const CKeyRange& a, const CKeyRange& b) const {
  if (a.point) return KeyPrefixCompare(a.low, b.low) < 0;
  // Touching ranges count as apart because the high end is exclusive: 10~20 comes before 20~30,
  // but neither of 10~20 and 15~30 comes before the other.
  return KeyPrefixCompare(a.low, b.low) < 0 && KeyPrefixCompare(a.high, b.low) <= 0;
}

bool CCmdKeyConstraints::Less::operator()(const CKeyRange& a, std::string_view key) const {
  // For 0A.01~0A.02 the key 0A.01.05 equals the low end over the shorter length and is inside;
  // 0A.02.07 equals the high end, so the range lies before it. Testing the low end too lets a
  // range with equal ends still hold that one prefix.
  return KeyPrefixCompare(a.low, key) < 0 && KeyPrefixCompare(a.high, key) <= 0;
}

bool CCmdKeyConstraints::Less::operator()(std::string_view key, const CKeyRange& b) const {
  return KeyPrefixCompare(key, b.low) < 0;
}

const CKeyRange* CCmdKeyConstraints::FindRange(std::string_view key) const {
  // lower_bound gives the first range not wholly before the key; it holds the key unless the key
  // lies below its low end.
  const auto it = m_ranges.lower_bound(key);
  if (it == m_ranges.end() || Less{}(key, *it)) return nullptr;
  return &*it;
}

namespace {

// The first entry whose hash is not below the given one. Hashes compare as signed numbers, so
// 0x80000010 sorts before 0x00000005; lookup and insertion both rely on this order.
template <typename Keys>
auto FirstOfHash(Keys& keys, uint32_t klenhash) {
  return std::lower_bound(keys.begin(), keys.end(), static_cast<int32_t>(klenhash),
                          [](const auto& k, int32_t h) { return static_cast<int32_t>(k.klenhash) < h; });
}

}  // namespace

bool CCmdKeyConstraints::FindExact(uint32_t klenhash, std::string_view key) const {
  for (auto it = FirstOfHash(m_exact, klenhash); it != m_exact.end() && it->klenhash == klenhash; ++it)
    if (it->text == key) return true;
  return false;
}

// ---- Building ------------------------------------------------------------------------------------------

std::unique_ptr<CCmdKeyConstraints> CCmdKeyConstraints::ParseOne(const std::string& text) {
  uint32_t mode = KEY_ALLOW;
  // "=" is tried first; a text that does not split into two pieces there is tried with "!". No key
  // after the sign leaves one piece and throws.
  std::vector<std::string> parts = SplitTokens(text, "=");
  if (parts.size() != 2) {
    parts = SplitTokens(text, "!");
    if (parts.size() != 2) throw std::invalid_argument(kMalformed);
    mode = KEY_BLOCK;
  }
  GUID guid{};
  if (!MiscUtils::ParseGUIDString(parts[0], guid)) throw std::invalid_argument("Incorrect GUID format. Expect {}");
  auto constraint = std::make_unique<CCmdKeyConstraints>(guid, mode);
  for (const std::string& key : SplitTokens(parts[1], ",")) constraint->AddKey(key);
  return constraint;
}

void CCmdKeyConstraints::AddKey(const std::string& key) {
  // A constraint of "*" alone thus ends with both containers empty, which is how Decide recognizes
  // it.
  if (key == "*") return;
  if (key.find('~') != std::string::npos) {
    std::vector<std::string> ends = SplitTokens(key, "~");
    if (ends.size() != 2) {
      VELTLOG(ERROR) << "[KEYCONSTRAINTS] KeyConstraints Filter : Key  not in correct format"
                     << " (expecting 0A.01.01.01~0A.01.01.02) will not activate " << key;
      return;
    }
    // The set drops a range equivalent to a stored one whole, without merging: after 10~20, adding
    // 15~30 leaves key 25 uncovered.
    m_ranges.insert(CKeyRange{std::move(ends[0]), std::move(ends[1]), false});
    return;
  }
  const uint32_t hash = KLenHash(key);
  if (!FindExact(hash, key)) {
    // Inserting behind the entries of equal hash keeps the vector sorted, as FindExact's search
    // needs.
    auto at = FirstOfHash(m_exact, hash);
    while (at != m_exact.end() && at->klenhash == hash) ++at;
    m_exact.insert(at, ExactKey{hash, key});
  }
  // Zero means no shortcut: with several exact keys Decide goes straight to FindExact.
  m_singleExact = m_exact.size() == 1 ? m_exact.front().klenhash : 0;
}

// ---- Matching ------------------------------------------------------------------------------------------

// One walk for both Match and MatchKey. `starPasses` is MatchKey's reading of a constraint made of "*" only:
// decided by the group's presence alone, where Match gives it the block answer.
bool CCmdKeyConstraints::Decide(const CMeterAccumulator& view, int32_t* slotOut, int32_t* keyOut,
                                bool starPasses) const {
  const bool allow = m_mode == KEY_ALLOW;
  const CActiveGuidTable* table = view.Table();
  const int slot = table ? table->Lookup(m_guid) : -1;
  // A group missing from the table or without a block fails the constraint in either mode, a
  // blocking one included.
  if (slot < 0) return false;
  const uint16_t block = view.BlockOfSlot(slot);
  if (block == CMeterAccumulator::kNone) return false;
  const int keys = view.KeyCount(block);
  auto note = [&](int i) {
    if (slotOut) *slotOut = slot;
    if (keyOut) *keyOut = i;
  };

  if (m_exact.empty() && m_ranges.empty()) {
    if (!starPasses) return !allow;
    note(0);
    return allow;
  }
  // With the group present but no key recorded, nothing can hit: "=" fails and "!" passes.
  if (keys == 0) return !allow;
  if (!m_exact.empty()) {
    for (int i = 0; i < keys; ++i) {
      note(i);
      const CMeterAccumulator::Record& record = view.KeyAt(block, i);
      const uint32_t hash = record.hashWord;
      // A hit returns allow, a walk without one !allow: with keys k3, k2 recorded, "=k1,k2" passes
      // at index 1 and "!k1,k2" fails there. For a lone exact key, one word compare spares the
      // search for most other keys.
      if ((m_singleExact == 0 || m_singleExact == hash) && FindExact(hash, KeyText(record))) return allow;
    }
    // Without a hit among the exact keys, the ranges still have to be tried before the answer is
    // final.
    if (m_ranges.empty()) return !allow;
  }
  for (int i = 0; i < keys; ++i) {
    note(i);
    if (FindRange(KeyText(view.KeyAt(block, i)))) return allow;
  }
  return !allow;
}

bool CCmdKeyConstraints::Match(const CMeterAccumulator& view) const { return Decide(view, nullptr, nullptr, false); }

bool CCmdKeyConstraints::MatchKey(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex) const {
  *slot = -1;
  *keyIndex = -1;
  return Decide(view, slot, keyIndex, true);
}

// The mode is not part of the answer: a "!" constraint reports its key just as a "=" one does.
uint32_t CCmdKeyConstraints::SingleExactKey() const {
  return m_ranges.empty() && m_exact.size() == 1 ? m_singleExact : 0;
}

void CCmdKeyConstraints::Dump() const {
  char guid[40];
  std::printf("keyconstraint-------------------\n");
  std::printf("guid: %s\n", MiscUtils::FormatUUIDRegistry(m_guid, guid, sizeof guid));
  std::printf("mode: %s\n", m_mode == KEY_ALLOW ? "KEY_ALLOW" : "KEY_BLOCK");
  std::printf("rangemap--\n");
  for (const CKeyRange& r : m_ranges) std::printf("l:%10s  r:%10s\n", r.low.c_str(), r.high.c_str());
  std::printf("exactmatches--\n");
  for (const ExactKey& k : m_exact) std::printf("klenhash: 0x%08X    k=%10s\n", k.klenhash, k.text.c_str());
  std::printf("singleexactmatch--\n");
  std::printf("k:0x%08X\n", m_singleExact);
}

// ---- Groups --------------------------------------------------------------------------------------------

CCmdKeyConstraintsGroup::CCmdKeyConstraintsGroup(const CCmdKeyConstraintsGroup& other) : m_combine(other.m_combine) {
  m_members.reserve(other.m_members.size());
  // Members are held by unique_ptr, so each is cloned. Thanks to the reserve, emplace_back need
  // not allocate while a raw clone has no owner yet.
  for (const auto& m : other.m_members) m_members.emplace_back(m->Clone());
}

std::unique_ptr<IConstraintsBase> CCmdKeyConstraintsGroup::Parse(const std::string& spec) {
  std::vector<std::string> pieces = SplitTokens(spec, "&");
  uint32_t combine = ALL_OF;
  if (pieces.size() == 1) {
    pieces = SplitTokens(spec, "|");
    if (pieces.size() == 1) return CCmdKeyConstraints::ParseOne(spec);
    combine = ANY_OF;
  }
  auto group = std::make_unique<CCmdKeyConstraintsGroup>(combine);
  // Pieces go to ParseOne, not back to Parse, so the joins do not nest: in "{a}=1&{b}=2|{c}=3" the
  // second piece splits at "=" into three and throws.
  for (const std::string& piece : pieces) group->Add(CCmdKeyConstraints::ParseOne(piece));
  return group;
}

template <typename Test>
bool CCmdKeyConstraintsGroup::Combine(Test&& test) const {
  const bool anyOf = m_combine == ANY_OF;
  for (const auto& m : m_members)
    if (test(*m) == anyOf) return anyOf;
  return !anyOf;
}

bool CCmdKeyConstraintsGroup::Match(const CMeterAccumulator& view) const {
  return Combine([&](const IConstraintsBase& m) { return m.Match(view); });
}

bool CCmdKeyConstraintsGroup::MatchKey(const CMeterAccumulator& view, int32_t* slot, int32_t* keyIndex) const {
  // Members write to the same two outputs, each resetting them first, so they describe the member
  // asked last: for any-of, the one that passed.
  return Combine([&](const IConstraintsBase& m) { return m.MatchKey(view, slot, keyIndex); });
}

uint32_t CCmdKeyConstraintsGroup::SingleExactKey() const {
  // With more members, one key no longer describes the whole group, so the answer is 0.
  return m_members.size() == 1 ? m_members.front()->SingleExactKey() : 0;
}
