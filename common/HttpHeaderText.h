#pragma once
// Turns an HTTP header block into the text of a full-text-search document: the request or status line, then
// every header that carries meaning as "name^ value", each field ended by 0x0F. Names are lower-cased with "-"
// as "_"; dates, caching, cookies, lengths, locations and the like are left out.

#include <string>

#include "common/StrTokenizer.h"

// `lines` is the block split at carriage returns alone, so every line after the first starts with a line
// feed. Throws std::invalid_argument for a block without lines, a first line under 6 characters and a kept
// header without ":".
std::string HttpHeaderToFTSText(const StrTokenizer& lines);
