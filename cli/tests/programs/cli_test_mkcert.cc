// Makes a CURVE certificate pair with CZMQ's zcert for the shells' test domains:
//   cli_test_mkcert DIR NAME [KEY=VALUE ...]
// writes DIR/NAME.cert and DIR/NAME.cert_secret with the metadata and prints the public key.

#include <czmq.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cli_test_mkcert DIR NAME [KEY=VALUE ...]\n");
    return 2;
  }
  zcert_t* cert = zcert_new();
  if (!cert) return 1;
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "cli_test_mkcert: metadata must be KEY=VALUE: %s\n", argv[i]);
      zcert_destroy(&cert);
      return 2;
    }
    zcert_set_meta(cert, pair.substr(0, eq).c_str(), "%s", pair.substr(eq + 1).c_str());
  }
  const std::string path = std::string(argv[1]) + "/" + argv[2] + ".cert";
  const int rc = zcert_save(cert, path.c_str());
  if (rc == 0) std::printf("%s\n", zcert_public_txt(cert));
  zcert_destroy(&cert);
  return rc == 0 ? 0 : 1;
}
