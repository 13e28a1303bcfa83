/*
 * Collects literal patterns, compiles them into one Vectorscan database and scans text through one
 * open stream. The calls go in order: create, add, finalize, then any number of searches and
 * resets, and release. A pattern's id is its index in `texts`, and it leads from a hit back to the
 * pattern. A search first gathers all hits of its text and only then sorts, groups and reports
 * them, so the user's callback never runs inside the scan. The stream outlives each search, so a
 * pattern split over two texts is still found.
 */
#include "common/AhoCorasick.h"

#include <hs/hs.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

struct AC_AUTOMATA_t {
  AC_MATCH_CALBACK_f callback = nullptr;
  std::vector<std::string> texts;        // by pattern id
  std::vector<AC_PATTERN_t> patterns;    // by pattern id, pointing into texts
  std::unordered_set<std::string> seen;  // refuses duplicates
  bool closed = false;
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  hs_stream_t* stream = nullptr;
  // One search's matches as (end, id); kept to reuse its storage.
  std::vector<std::pair<unsigned long long, unsigned int>> hits;
  std::vector<AC_PATTERN_t> group;

  // Also serves an automaton whose build failed halfway: the stream is closed only if it was
  // opened, and Vectorscan's free calls accept null. Closing without a callback reports no further
  // matches.
  ~AC_AUTOMATA_t() {
    if (stream) hs_close_stream(stream, nullptr, nullptr, nullptr);
    hs_free_scratch(scratch);
    hs_free_database(database);
  }
};

namespace {

// Returning 0 lets the scan go on. The start offset isn't needed, since the id gives the pattern's
// length.
int OnHit(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/,
          void* context) {
  static_cast<AC_AUTOMATA_t*>(context)->hits.emplace_back(to, id);
  return 0;
}

}  // namespace

AC_AUTOMATA_t* AcAutomatonCreate(AC_MATCH_CALBACK_f callback) {
  auto* automaton = new (std::nothrow) AC_AUTOMATA_t;
  if (automaton) automaton->callback = callback;
  return automaton;
}

AC_STATUS_t AcAutomatonAdd(AC_AUTOMATA_t* automaton, const char* pattern, unsigned int length) {
  if (automaton->closed) return ACERR_AUTOMATA_CLOSED;
  if (length == 0) return ACERR_ZERO_PATTERN;
  if (length > kAcPatternMaxLength) return ACERR_LONG_PATTERN;
  std::string text(pattern, length);
  // The set decides by content and length, so patterns holding NUL bytes are told apart correctly.
  if (!automaton->seen.insert(text).second) return ACERR_DUPLICATE_PATTERN;
  automaton->texts.push_back(std::move(text));
  return ACERR_SUCCESS;
}

void AcAutomatonFinalize(AC_AUTOMATA_t* automaton) {
  if (automaton->closed) return;
  // Set before the build, so a build that throws is not tried again by a second call; without a
  // stream, searches then find nothing.
  automaton->closed = true;
  const size_t n = automaton->texts.size();
  // The pointers into `texts` are taken only now that adding is closed: a growing vector could
  // move its strings and leave them dangling.
  automaton->patterns.resize(n);
  for (size_t i = 0; i < n; ++i)
    automaton->patterns[i] = {automaton->texts[i].data(), static_cast<unsigned int>(automaton->texts[i].size())};
  if (n == 0) return;
  std::vector<const char*> expressions(n);
  std::vector<size_t> lengths(n);
  std::vector<unsigned int> flags(n, 0), ids(n);
  for (size_t i = 0; i < n; ++i) {
    expressions[i] = automaton->texts[i].data();
    lengths[i] = automaton->texts[i].size();
    ids[i] = static_cast<unsigned int>(i);
  }
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(), static_cast<unsigned>(n),
                           HS_MODE_STREAM, nullptr, &automaton->database, &error) != HS_SUCCESS) {
    const std::string message = error && error->message ? error->message : "unknown error";
    hs_free_compile_error(error);
    throw std::runtime_error("Aho-Corasick automaton not built: " + message);
  }
  if (hs_alloc_scratch(automaton->database, &automaton->scratch) != HS_SUCCESS ||
      hs_open_stream(automaton->database, 0, &automaton->stream) != HS_SUCCESS)
    throw std::runtime_error("Aho-Corasick automaton not built: no memory for its search state");
}

bool AcAutomatonSearch(AC_AUTOMATA_t* automaton, const char* text, size_t length, void* param) {
  if (!automaton->stream || length == 0) return false;
  automaton->hits.clear();
  // A text beyond 4 GB goes in pieces, since a scan takes a 32-bit length.
  for (size_t done = 0; done < length;) {
    // Pieces are at most 1 GiB: a text of 2.5 GiB goes as 1, 1 and 0.5. The stream carries over,
    // so matches across a cut are kept.
    const size_t piece = std::min<size_t>(length - done, 1u << 30);
    hs_scan_stream(automaton->stream, text + done, static_cast<unsigned>(piece), 0, automaton->scratch, OnHit,
                   automaton);
    done += piece;
  }
  auto& hits = automaton->hits;
  const auto& patterns = automaton->patterns;
  // Per end position, longest first, as a failure chain lists them.
  std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return patterns[a.second].length > patterns[b.second].length;
  });
  // Each round takes the hits of one end position. With the patterns "he", "she" and "hers", the
  // text "ushers" on a fresh stream gives position 4 with "she" and "he", then position 6 with
  // "hers".
  for (size_t i = 0; i < hits.size();) {
    auto& group = automaton->group;
    group.clear();
    const unsigned long long end = hits[i].first;
    for (; i < hits.size() && hits[i].first == end; ++i) group.push_back(patterns[hits[i].second]);
    // The match points into `group`, which the next round refills, so a callback must copy what it
    // wants to keep. It must not search the same automaton either, as that would clear the hits
    // being walked.
    AC_MATCH_t match{group.data(), static_cast<unsigned int>(group.size()), static_cast<long>(end)};
    if (automaton->callback && automaton->callback(&match, param) != 0) return true;
  }
  return false;
}

void AcAutomatonReset(AC_AUTOMATA_t* automaton) {
  if (automaton->stream)
    hs_reset_stream(automaton->stream, 0, automaton->scratch, nullptr, nullptr);
}

void AcAutomatonRelease(AC_AUTOMATA_t* automaton) { delete automaton; }
