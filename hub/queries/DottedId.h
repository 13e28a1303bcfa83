#pragma once
// Item ids that clients send back: unsigned decimal numbers joined by dots ("slice.layer.row" for alerts,
// "slice.layer.hour.row" for resources).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltor::queries {

// The numbers of an id of exactly `parts` of them; throws std::domain_error naming the id otherwise, so that a
// malformed id never takes the numbers of another.
std::vector<uint64_t> ParseDottedId(const std::string& id, size_t parts);

}  // namespace veltor::queries
