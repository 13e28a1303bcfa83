#pragma once
// A multi-pattern literal matcher with the classic Aho-Corasick calls, on Vectorscan's literal mode in
// streaming form: the automaton keeps its position between searches until it is reset. At each end position
// where patterns end, the callback gets them longest first. One thread at a time per automaton.

#include <cstddef>

struct AC_AUTOMATA_t;

struct AC_PATTERN_t {
  const char* astring;  // the pattern's bytes, owned by the automaton
  unsigned int length;
};

struct AC_MATCH_t {
  AC_PATTERN_t* patterns;  // the patterns that end at `position`, longest first
  unsigned int match_num;
  // Bytes consumed since the last reset (or creation) up to and including the match's last byte.
  long position;
};

// Non-zero stops the search.
typedef int (*AC_MATCH_CALBACK_f)(AC_MATCH_t* match, void* param);

enum AC_STATUS_t {
  ACERR_SUCCESS = 0,
  ACERR_DUPLICATE_PATTERN = 1,
  ACERR_LONG_PATTERN = 2,
  ACERR_ZERO_PATTERN = 3,
  ACERR_AUTOMATA_CLOSED = 4,
};

inline constexpr unsigned int kAcPatternMaxLength = 1024;

// Null when memory runs out.
AC_AUTOMATA_t* AcAutomatonCreate(AC_MATCH_CALBACK_f callback);
AC_STATUS_t AcAutomatonAdd(AC_AUTOMATA_t* automaton, const char* pattern, unsigned int length);
// Closes the automaton for adding. Throws std::runtime_error when the matcher cannot be built.
void AcAutomatonFinalize(AC_AUTOMATA_t* automaton);
// Feeds the text and calls the callback per end position; true when the callback stopped it. A stopped
// search has still consumed the whole text. An automaton not finalised, or without patterns, matches nothing.
bool AcAutomatonSearch(AC_AUTOMATA_t* automaton, const char* text, size_t length, void* param);
void AcAutomatonReset(AC_AUTOMATA_t* automaton);
void AcAutomatonRelease(AC_AUTOMATA_t* automaton);
