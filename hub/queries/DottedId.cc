/*
 * Cuts the text at its dots in one pass, checking each piece before it is converted.
 */
#include "hub/queries/DottedId.h"

#include <cstdlib>
#include <stdexcept>

namespace veltor::queries {

std::vector<uint64_t> ParseDottedId(const std::string& id, size_t parts) {
  std::vector<uint64_t> numbers;
  size_t pos = 0;
  for (;;) {
    // A dot at the end, as in "7.", leaves an empty last piece, which is refused below.
    const size_t dot = id.find('.', pos);
    const std::string part = id.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // 19 digits always fit 64 bits
    if (part.empty() || part.size() > 19 || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::domain_error("Invalid id: " + id);
    numbers.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // "3.0.17" passes for 3 parts and throws for 4.
  if (numbers.size() != parts) throw std::domain_error("Invalid id: " + id);
  return numbers;
}

}  // namespace veltor::queries
