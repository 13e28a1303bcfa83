#pragma once
// Constant tables of the engine, built during static initialisation and read-only afterwards, so that any
// thread may read them without a lock.

#include <cstring>
#include <map>

#include "common/KeyTexts.h"

struct CStrLess {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// HTTP content type (exact, case-sensitive) to the extension of an extracted file, such as ".jpg".
extern const std::map<const char*, const char*, CStrLess> g_mapMimeExtensions;
// IP protocol number as two upper-case hexadecimal digits ("06") to its name ("TCP").
extern const std::map<const char*, const char*, CStrLess> g_mapIPProtocolNames;
// The process's patterns of the counter-key forms.
extern const CKeyFormatRegex g_keyFormatRegex;
// Factor of the cardinality counters' raw estimate: bias x 256 x 256 / sum of 2^-register.
extern const double g_dCardinalityBias;

// The extension for a content type, or null when the table has none.
const char* MimeExtension(const char* contentType);
// The protocol name for two hexadecimal digits, or the digits themselves when the table has none.
const char* IPProtocolName(const char* hexNumber);
