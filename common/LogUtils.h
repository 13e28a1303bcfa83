#pragma once
// Numbered log-file families made from a template such as "gs-???.log": base "gs", three-digit number,
// extension "log". Members gs-001.log .. gs-<count>.log are used in turn.

#include <string>

#include "common/VeltLogger.h"

class CLogUtils {
 public:
  static bool ValidateTemplate(const char* templ);
  // Assigns the parts it finds in the file name (never in a directory) and leaves the others unchanged;
  // always true.
  static bool Split(const char* name, std::string& base, std::string& number, std::string& extension);
  // The most recently modified existing member (ties keep the lower number), else member 001. The returned
  // name is valid until the next call of the same function on the same thread.
  static const char* GetFirst(const char* templ, int count);
  // The member after `name`, wrapping to 001 after `count`.
  static const char* GetNext(const char* name, int count);
  // "EMERG".."DBG" (any case) give 0..8; any other word, "DEBUG" included, gives NOTSET.
  static VeltLogger::PRIORITY_T MakeLogLevel(const char* word);
};
