#pragma once
// How the domain names a threat feed: by a GUID found anywhere in a text (a feed id with or without braces,
// or a file name "feed-" + GUID + "/..."), always compared and stored in upper case, however a sender
// spelled it.

#include <string>

namespace veltor::cplane {

// The first GUID in `text` in upper case, braces excluded; "" when the text holds none.
std::string FeedGuid(const std::string& text);

// `text` with every GUID in it replaced by the first one in upper case.
std::string WithFeedGuidUpper(std::string text);

// `text` in upper case (ASCII).
std::string UpperCase(std::string text);

}  // namespace veltor::cplane
