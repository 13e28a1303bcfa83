/*
 * Generates the Python classes of both schemas into a temporary directory on the first call and
 * returns its path.
 */
#include "idl/tests/support/PythonSchemas.h"

#include <stdexcept>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

const std::string& PythonSchemaDir() {
  static const TempDir dir;
  // If protoc fails, the throw leaves this static unset and the next call tries again.
  static const bool generated = [] {
    CPeerProcess protoc({VELTOR_PROTOC, "--proto_path=" VELTOR_SOURCE_DIR, "--python_out=" + dir.path(),
                         VELTOR_SOURCE_DIR "/idl/vrp.proto", VELTOR_SOURCE_DIR "/idl/flusher.proto"});
    if (protoc.Wait() != 0) throw std::runtime_error("protoc --python_out failed: " + protoc.output());
    return true;
  }();
  (void)generated;
  return dir.path();
}

}  // namespace veltor::test
