#pragma once
// Settings of a context file that no remote request may change: the elements whose values name a program, a
// library, a directory, a file or a socket that the node runs, loads, writes, deletes or serves. Readers
// name most of them as "//Name", so an element of that name is refused wherever it stands.

#include <string>

namespace veltor::cplane {

// Throws std::invalid_argument naming the key and the request's expression when `elementPath` (an absolute
// element path, as ConfigUtils' checked SetString hands it over) ends with one of the keys.
void RefuseRemoteKey(const std::string& elementPath, const std::string& xpath);

}  // namespace veltor::cplane
