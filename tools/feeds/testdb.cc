#include <tchdb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/FileUtils.h"
#include "common/TextUtils.h"
#include "tools/feeds/invert.h"

namespace veltor::feeds {

int LookupFeed(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage : %s test-db key  \n", argv[0]);
    return -1;
  }
  // A database is a regular file; the library's open would wait for ever on a FIFO.
  const std::string shown = MiscUtils::PrintableText(argv[1]);
  if (const std::string why = MiscUtils::RegularFileError(argv[1]); !why.empty()) {
    fprintf(stderr, "Unable to open the output db file %s : %s\n", shown.c_str(), why.c_str());
    return -1;
  }
  TCHDB* db = tchdbnew();
  // Reader mode only: a lookup never creates a database.
  if (!tchdbopen(db, argv[1], HDBOREADER)) {
    const int code = tchdbecode(db);
    // The library's words for a file that is no hash database ("invalid meta data") say little.
    const char* why = code == TCEMETA || code == TCEREAD ? "it is not a Tokyo Cabinet hash database (.tch)"
                                                         : tchdberrmsg(code);
    fprintf(stderr, "Unable to open the output db file %s : %s\n", shown.c_str(), why);
    tchdbdel(db);
    return -1;
  }
  if (char* value = tchdbget2(db, argv[2])) {
    printf("Blacklist category of %s is %s\n", argv[2], value);
    free(value);
  } else {
    fputs("Not found\n", stderr);
  }
  if (!tchdbclose(db)) {
    fprintf(stderr, "Unable to close  file %s : %s\n", shown.c_str(), tchdberrmsg(tchdbecode(db)));
    tchdbdel(db);
    return -1;
  }
  tchdbdel(db);
  return 0;
}

}  // namespace veltor::feeds
