/*
 * Drives HTTP request and response objects from raw header texts and checks the file names, file
 * contents and digests that come out. An object starts at a provisional path, NameFile may replace
 * that with a name built from the headers, Feed pushes body bytes through ProcessBuf, and Finish
 * completes the file. The body passes through a callback on its way, after inflation if it is
 * gzip, so tests can compare callback, file and digest. The files are real ones in a temporary
 * directory that each test makes for itself.
 */
#include "engine/reassembly/HTTPUserObject.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;

namespace {

// Computes the digest straight from OpenSSL, so GetMd5Hex is compared with a value the object had
// no part in.
std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return MiscUtils::Bin2HexString(std::string(reinterpret_cast<char*>(digest), size));
}

std::string Gzip(const std::string& plain) {
  z_stream z{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip header and
  // trailer instead of its own format.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // The buffer must hold the whole result, because deflate is called just once with Z_FINISH and
  // has no second round to write the rest.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::unique_ptr<CXHTTPUserObject> Make(const std::string& header, const std::string& path) {
  return std::make_unique<CXHTTPUserObject>(header.data(), header.size(), path);
}

// Passes one piece of body to the object and returns what ProcessBuf returns. With `seen`, the
// reported offset must equal the bytes collected so far, so the same string has to go along from
// the first piece on; for gzip the offset counts inflated bytes.
bool Feed(CXHTTPUserObject& o, const std::string& bytes, std::string* seen = nullptr) {
  return o.ProcessBuf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      [&](uint64_t offset, const unsigned char* b, uint64_t n) {
                        if (seen == nullptr) return;
                        EXPECT_EQ(offset, seen->size());
                        seen->append(reinterpret_cast<const char*>(b), n);
                      });
}

// A path without a slash comes back whole, since npos + 1 wraps to 0.
std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// In the first case ctx-2, the host and the path are joined by underscores, and "-" and "/" turn
// into "_" while dots stay. For the 206 answer the ETag replaces the ctx part, and the total from
// Content-Range is added, giving .1000.part.
TEST(HTTPUserObject, FileNamesFromRequestAndResponse) {
  TempDir dir;
  struct Case {
    std::string request, response;  // response empty: the request names its own file
    std::string name;
    bool partial;
  } cases[] = {
      {"GET /img/logo-v2.png HTTP/1.1\r\nHost: www.ex-ample.com\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\n\r\n",
       "ctx_2_www.ex_ample.com__img_logo_v2.png", false},
      {"GET /f.txt HTTP/1.1\r\nHost: h.example\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nETag: \"5e-1a\"\r\n"
       "Content-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n\r\n",
       "_5e_1a__h.example__f.txt.1000.part", true},
      {"GET /index HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", "ctx_2_h__index.html", false},
      {"GET /index HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\n\r\n",
       "ctx_2_h__index", false},
      {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", "ctx_2___a", false},
      {"GET /a/file.gz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n",
       "ctx_2_h__a_file.gz", false},
      {"POST /up/form HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", "",
       "ctx_1_h_POST__up_form.json", false},
  };
  // The extension can come from the content type, without its parameters and with case respected:
  // "text/html; charset=utf-8" adds .html, "TEXT/HTML" adds nothing. A missing Host leaves an
  // empty part, hence the three underscores of ctx_2___a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Make(c.request, dir / "ctx-1");
    if (c.response.empty()) {
      request->NameFile(nullptr);
      EXPECT_EQ(Name(request->Path()), c.name);
      continue;
    }
    auto response = Make(c.response, dir / "ctx-2");
    // The response takes host and path from the request, which stays owned by this test.
    response->NameFile(request.get());
    EXPECT_EQ(Name(response->Path()), c.name);
    EXPECT_EQ(response->Partial(), c.partial);
  }
}

TEST(HTTPUserObject, FilesAreNewPrivateAndNeverOverEachOther) {
  TempDir dir;
  // The long host and ETag bring the name near the 255 bytes that a file name may have. Both
  // responses share them, so the two objects want the same name.
  const std::string request = "GET /same.bin HTTP/1.1\r\nHost: " + std::string(63, 'h') + "\r\n\r\n";
  const std::string response = "HTTP/1.1 206 Partial\r\nETag: \"" + std::string(125, 'e') +
                               "\"\r\nContent-Range: bytes 0-3/8\r\nContent-Length: 4\r\n\r\n";
  auto req = Make(request, dir / "ctx-1");
  auto first = Make(response, dir / "ctx-2");
  auto second = Make(response, dir / "ctx-3");
  first->NameFile(req.get());
  ASSERT_TRUE(Feed(*first, "AAAA"));
  // The second object is named only after the first has written its file, so the clash is with a
  // file already on disk.
  second->NameFile(req.get());
  ASSERT_TRUE(Feed(*second, "BBBB"));
  first->Finish();
  second->Finish();
  for (const auto* o : {first.get(), second.get()}) {
    const std::string name = Name(o->Path());
    EXPECT_LE(name.size(), 255u) << name;
    // However the names are kept apart, the start of the ETag and the ending with the total size,
    // 8, must survive.
    EXPECT_EQ(name.substr(0, 11), "_eeeeeeeeee");
    EXPECT_EQ(name.substr(name.size() - 7), ".8.part");
    struct stat st;
    ASSERT_EQ(stat(o->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(first->Path(), second->Path());
  EXPECT_EQ(ReadFile(first->Path()), "AAAA");
  EXPECT_EQ(ReadFile(second->Path()), "BBBB");

  // A link planted at the object's path is not followed.
  const std::string outside = dir / "outside";
  veltor::test::WriteFile(outside, "keep");
  ASSERT_EQ(symlink(outside.c_str(), (dir / "ctx-9").c_str()), 0);
  // NameFile is not called, so the object opens exactly the path where the link lies.
  auto planted = Make("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", dir / "ctx-9");
  // Either outcome is accepted, a throw or a move to another path; what counts is that the link's
  // target still reads "keep".
  try {
    Feed(*planted, "evil");
    // The taken name moved the object to a fresh one.
    EXPECT_NE(planted->Path(), dir / "ctx-9");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("file extraction/fopen"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(outside), "keep");
}

TEST(HTTPUserObject, GzipBodiesInflateWholeWhateverTheirRatio) {
  TempDir dir;
  const std::string plain(3 << 20, 'z');  // compresses far beyond 20 to 1
  const std::string packed = Gzip(plain);
  // Guards the test data itself: if the body compressed less, a limit on the ratio would go
  // unnoticed.
  ASSERT_LT(packed.size() * 20, plain.size());
  for (bool writeFile : {true, false}) {
    SCOPED_TRACE(writeFile);
    auto o = Make("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", dir / ("ctx-" + std::to_string(writeFile)));
    o->SetWriteFile(writeFile);
    std::string seen;
    // In two pieces, the first of a single byte.
    ASSERT_TRUE(Feed(*o, packed.substr(0, 1), &seen));
    // One byte is not even a full gzip header, so the inflater has to keep its state from the
    // first call to this one.
    ASSERT_TRUE(Feed(*o, packed.substr(1), &seen));
    o->Finish();
    EXPECT_EQ(seen.size(), plain.size());
    EXPECT_EQ(o->GetMd5Hex(), Md5Hex(plain));
    // With writing switched off no file may appear, yet the callback and the digest still cover
    // the whole inflated body.
    EXPECT_EQ(MiscUtils::ValidFile(o->Path()), writeFile);
    if (writeFile) {
      EXPECT_EQ(ReadFile(o->Path()), plain);
    }
  }
  auto bad = Make("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", dir / "ctx-bad");
  // An empty piece returns false without throwing and leaves the object able to take the next one.
  EXPECT_FALSE(Feed(*bad, ""));
  EXPECT_THROW(Feed(*bad, "not gzip at all"), std::runtime_error);
}

TEST(HTTPUserObject, ChunkRollsAbortAndDescription) {
  TempDir dir;
  auto req = Make("GET /big HTTP/1.1\r\nHost: h.example\r\n\r\n", dir / "ctx-1");
  auto o = Make("HTTP/1.1 200 OK\r\nContent-Type: application/octetstream\r\nContent-Length: 10\r\n\r\n",
                dir / "ctx-2");
  o->NameFile(req.get());
  EXPECT_THROW(o->chunkfile(), std::runtime_error);  // nothing open yet
  ASSERT_TRUE(Feed(*o, "012345"));
  // The roll moves the written bytes to a name carrying their offset in the body, 0 here, and
  // frees the object's own path for the next chunk.
  const std::string rolled = o->chunkfile();
  EXPECT_EQ(rolled, o->Path() + ".0.part");
  EXPECT_EQ(ReadFile(rolled), "012345");
  o->ResetChunkBytes();
  ASSERT_TRUE(Feed(*o, "6789"));
  EXPECT_EQ(ReadFile(o->Path()), "6789");
  // Linking the request rolls what is left under its offset.
  o->SetPartner(req.release());
  o->Finish();
  // Six bytes went out with the first chunk, so the remaining one is named .6.part.
  EXPECT_EQ(Name(o->Path()), "ctx_2_h.example__big.bin.6.part");
  EXPECT_EQ(ReadFile(o->Path()), "6789");
  // The digest runs on across chunks and covers all ten bytes, whereas the length described below
  // is that of the last chunk, 4.
  EXPECT_EQ(o->GetMd5Hex(), Md5Hex("0123456789"));
  EXPECT_EQ(o->Describe(), "h.example/big\n type application/octetstream\n length 4");

  auto aborted = Make("HTTP/1.1 200 OK\r\n\r\n", dir / "ctx-3");
  ASSERT_TRUE(Feed(*aborted, "abc"));
  const std::string path = aborted->Path();
  ASSERT_TRUE(MiscUtils::ValidFile(path));
  aborted->Abort();
  EXPECT_FALSE(MiscUtils::ValidFile(path));
  // After an abort the object still accepts data and returns true, but it must not create the file
  // again.
  EXPECT_TRUE(Feed(*aborted, "more"));
  EXPECT_FALSE(MiscUtils::ValidFile(path));
}

}  // namespace
