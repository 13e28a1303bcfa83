// The automaton's own calls: its results for refused patterns, the match records per end position (longest
// first), early stops, and the position carried across searches until a reset.
#include "common/AhoCorasick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
  std::vector<std::string> lines;  // "<position>:<pattern>,<pattern>..."
  int stopAfter = -1;
};

// The match callback: a nonzero result stops the search. With stopAfter at -1 it returns 0 each
// time, so the whole text is searched.
int Record(AC_MATCH_t* match, void* param) {
  auto* seen = static_cast<Seen*>(param);
  std::string line = std::to_string(match->position) + ":";
  for (unsigned i = 0; i < match->match_num; ++i)
    line += std::string(match->patterns[i].astring, match->patterns[i].length) + ",";
  seen->lines.push_back(line);
  return seen->stopAfter >= 0 && static_cast<int>(seen->lines.size()) >= seen->stopAfter;
}

// Owns an automaton that is ready to search: patterns go in first, since finalizing closes it to
// further ones.
struct Automaton {
  explicit Automaton(std::vector<std::string> patterns) : a(AcAutomatonCreate(Record)) {
    for (const std::string& p : patterns) EXPECT_EQ(AcAutomatonAdd(a, p.data(), p.size()), ACERR_SUCCESS) << p;
    AcAutomatonFinalize(a);
  }
  ~Automaton() { AcAutomatonRelease(a); }
  AC_AUTOMATA_t* a;
};

TEST(AhoCorasick, AddResults) {
  AC_AUTOMATA_t* a = AcAutomatonCreate(Record);
  EXPECT_EQ(AcAutomatonAdd(a, "ab", 2), ACERR_SUCCESS);
  EXPECT_EQ(AcAutomatonAdd(a, "ab", 2), ACERR_DUPLICATE_PATTERN);
  EXPECT_EQ(AcAutomatonAdd(a, "", 0), ACERR_ZERO_PATTERN);
  const std::string big(1025, 'x');
  EXPECT_EQ(AcAutomatonAdd(a, big.data(), 1025), ACERR_LONG_PATTERN);
  EXPECT_EQ(AcAutomatonAdd(a, big.data(), 1024), ACERR_SUCCESS);
  EXPECT_EQ(AcAutomatonAdd(a, "a\0b", 3), ACERR_SUCCESS);  // any bytes
  AcAutomatonFinalize(a);
  EXPECT_EQ(AcAutomatonAdd(a, "cd", 2), ACERR_AUTOMATA_CLOSED);
  Seen seen;
  // Lengths are explicit because of the zero byte. Positions count from 1 and name a match's last
  // byte: "a\0b" covers bytes 2 to 4, "ab" 5 and 6.
  EXPECT_FALSE(AcAutomatonSearch(a, "xa\0bab", 6, &seen));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{std::string("4:a\0b,", 6), "6:ab,"}));
  AcAutomatonRelease(a);
}

TEST(AhoCorasick, PatternsPerEndPositionLongestFirstAndAcrossFeeds) {
  Automaton automaton({"he", "she", "hers", "e", "s"});
  Seen seen;
  // 's' ends at byte 2; at byte 4 "she", "he" and "e" all end, reported in one record.
  EXPECT_FALSE(AcAutomatonSearch(automaton.a, "ushe", 4, &seen));
  EXPECT_FALSE(AcAutomatonSearch(automaton.a, "rs", 2, &seen));  // the position runs on; "hers" spans both
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2:s,", "4:she,he,e,", "6:hers,s,"}));
  // Drops both the partial match and the running position; without it the next 's' would be
  // reported at 7 instead of 1.
  AcAutomatonReset(automaton.a);
  seen.lines.clear();
  seen.stopAfter = 1;
  // The stop at 's' makes the search return true before it reaches "she" at position 3.
  EXPECT_TRUE(AcAutomatonSearch(automaton.a, "she", 3, &seen));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"1:s,"}));
}

TEST(AhoCorasick, EmptyAutomatonMatchesNothing) {
  Automaton automaton({});
  Seen seen;
  EXPECT_FALSE(AcAutomatonSearch(automaton.a, "abc", 3, &seen));
  EXPECT_TRUE(seen.lines.empty());
}

}  // namespace
