#include "engine/reassembly/HTTPUserObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <oneapi/tbb/scalable_allocator.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/StaticTables.h"

namespace {

// A file name may have 255 bytes; names keep room for a chunk roll's ".<offset>.part" and a counter.
constexpr size_t kMaxFileName = 255;
constexpr size_t kNameReserve = 48;

std::string LastComponent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirectoryOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

const char* CXHTTPUserObject::ExtensionOf(const std::string& contentType) {
  const char* extension = MimeExtension(contentType.substr(0, contentType.find(';')).c_str());
  return extension ? extension : ".data";
}

CXHTTPUserObject::CXHTTPUserObject(const char* headerBytes, size_t length, const std::string& filePath)
    : basepath(filePath), path(filePath), header(headerBytes, length) {
  md5ctx = EVP_MD_CTX_new();
  if (md5ctx == nullptr || EVP_DigestInit_ex(md5ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(md5ctx);
    throw std::runtime_error("file extraction: MD5 digest unavailable");
  }
}

CXHTTPUserObject::~CXHTTPUserObject() {
  Finish();
  if (partner != nullptr) {
    partner->DropPartner(this);
    delete partner;
  }
  EVP_MD_CTX_free(md5ctx);
}

void CXHTTPUserObject::Finish() {
  for (CXHTTPUserObject* o = this; o != nullptr && !o->finished; o = o->partner) {
    o->finished = true;
    if (o->inflating) {
      inflateEnd(&o->inflater);
      o->inflating = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(o->md5ctx, digest, &size) == 1)
      o->md5hex = MiscUtils::Bin2HexString(std::string(reinterpret_cast<char*>(digest), size));
    o->CloseFile();
  }
}

void CXHTTPUserObject::CloseFile() {
  if (file >= 0) close(file);
  file = -1;
}

void CXHTTPUserObject::Abort() {
  aborted = true;
  if (file >= 0) {
    CloseFile();
    unlink(path.c_str());
  }
}

bool CXHTTPUserObject::ProcessBuf(const unsigned char* bytes, uint64_t count, const BodySink& sink) {
  if (aborted) return true;
  if (header.IsGzip()) return ProcessBuf_Gunzip(bytes, count, sink);
  AppendBody(bytes, count, sink);
  return true;
}

bool CXHTTPUserObject::ProcessBuf_Gunzip(const unsigned char* bytes, uint64_t count, const BodySink& sink) {
  if (count == 0) {
    VELTLOG(ERROR) << "Memory allocation error in http user objects";
    return false;
  }
  if (!inflating) {
    const int rc = inflateInit2(&inflater, 31);
    if (rc != Z_OK)
      throw std::runtime_error("ProcessBuf_Gunzip; gz_inflate error code=" + std::to_string(rc) + " f=" + path +
                               " paysize = " + std::to_string(count));
    inflating = true;
  }
  // The output is taken in rounds until the piece's input is used up, so no ratio truncates a body; a round
  // is no larger than a raw piece, so chunk files roll as closely for inflated bodies.
  const size_t room = static_cast<size_t>(std::clamp<uint64_t>(20 * count, 4096, 1 << 19));
  auto* out = static_cast<unsigned char*>(scalable_malloc(room));
  if (out == nullptr) return false;
  inflater.next_in = const_cast<unsigned char*>(bytes);
  inflater.avail_in = static_cast<uInt>(count);
  int rc = Z_OK;
  try {
    do {
      inflater.next_out = out;
      inflater.avail_out = static_cast<uInt>(room);
      rc = inflate(&inflater, Z_SYNC_FLUSH);
      if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
      if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) break;
      const size_t produced = room - inflater.avail_out;
      if (InflatedTooFar()) {
        VELTLOG(WARN) << "[FILEX] gzip body of " << path << " inflates past " << kMaxInflateRatio
                      << " times its size (" << inflater.total_in << " bytes to " << inflater.total_out
                      << "), given up";
        inflationbounded = true;
        Abort();
        break;
      }
      if (produced > 0) AppendBody(out, produced, sink);
      if (aborted || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && produced == 0)) break;
    } while (inflater.avail_in > 0 || inflater.avail_out == 0);
  } catch (...) {
    scalable_free(out);
    throw;
  }
  scalable_free(out);
  if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
    inflateEnd(&inflater);
    inflating = false;
    throw std::runtime_error("ProcessBuf_Gunzip; gz_inflate error code=" + std::to_string(rc) + " f=" + path +
                             " paysize = " + std::to_string(count));
  }
  return true;
}

bool CXHTTPUserObject::InflatedTooFar() const {
  return inflater.total_out > kInflateAllowance && inflater.total_out / kMaxInflateRatio > inflater.total_in;
}

void CXHTTPUserObject::AppendBody(const unsigned char* bytes, uint64_t count, const BodySink& sink) {
  if (sink) sink(rolledbytes + chunkbytes, bytes, count);
  if (aborted) return;  // a script gave the object up on this piece
  // Counted and digested only once stored, so that no file is ever described by bytes it lacks.
  if (writefile && !WriteBody(bytes, count)) return;
  chunkbytes += count;
  EVP_DigestUpdate(md5ctx, bytes, count);
}

bool CXHTTPUserObject::WriteBody(const unsigned char* bytes, uint64_t count) {
  if (file < 0) {
    // A new file only: never through a link, never over another object's file, readable by us alone.
    file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0 && errno == EEXIST) {
      path = FreePath(LastComponent(path) + "-" + Counter(), "");
      file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (file < 0) {
      Fail("creating", errno);
      return false;
    }
  }
  if (!MiscUtils::WriteAll(file, reinterpret_cast<const char*>(bytes), count)) {
    Fail("writing", errno);
    return false;
  }
  return true;
}

void CXHTTPUserObject::Fail(const char* step, int err) {
  VELTLOG(ERROR) << "[FILEX] " << step << " " << path << " failed after " << rolledbytes + chunkbytes
                 << " body bytes: " << CPrintErrno(err).text() << "; the object is dropped";
  writefailed = true;
  Abort();
}

std::string CXHTTPUserObject::chunkfile() {
  if (file < 0) throw std::runtime_error("chunkfile : file isnt open");
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".part") == 0) return path;
  CloseFile();
  const std::string rolled = path + "." + std::to_string(rolledbytes) + ".part";
  if (std::rename(path.c_str(), rolled.c_str()) != 0)
    VELTLOG(ERROR) << "[FILEX] rename " << path << " to " << rolled << " failed: " << CPrintErrno(errno).text();
  rolledbytes += chunkbytes;
  return rolled;
}

void CXHTTPUserObject::SetPartner(CXHTTPUserObject* other) {
  partner = other;
  if (aborted) return;
  if (rolledbytes != 0) {
    if (file >= 0) path = chunkfile();
  } else {
    NameFile(other);
  }
  if (other != nullptr) other->NameFile(other->partner);
}

std::string CXHTTPUserObject::FreePath(const std::string& name, const std::string& suffix) const {
  const std::string dir = DirectoryOf(path);
  std::string stem = name;
  const size_t room = kMaxFileName - kNameReserve - std::min(suffix.size(), kMaxFileName - kNameReserve);
  if (stem.size() > room) {
    // Head and tail carry the base name and the extension; the middle goes.
    const size_t head = room / 2;
    stem = stem.substr(0, head) + stem.substr(stem.size() - (room - head));
  }
  std::string candidate = dir + "/" + stem + suffix;
  if (candidate == path || !Exists(candidate)) return candidate;
  return dir + "/" + stem + "-" + Counter() + suffix;
}

std::string CXHTTPUserObject::Counter() const {
  const size_t dash = basepath.rfind('-');
  return dash == std::string::npos ? "x" : basepath.substr(dash + 1);
}

void CXHTTPUserObject::NameFile(CXHTTPUserObject* other) {
  char host[64] = "", uri[64] = "", ctype[64] = "", range[128] = "", etag[128] = "";
  long long total = -1;
  const bool post = header.IsMethod("post");
  if (other != nullptr && header.IsResponse()) {
    other->header.GetValue("Host", host, sizeof host);
    other->header.GetPathTail(uri, sizeof uri);
    header.GetValue("content-type", ctype, sizeof ctype);
    if (header.GetStatus() == 206) {
      header.GetValue("Content-Range", range, sizeof range);
      header.GetValue("ETag", etag, sizeof etag);
      long long first = -1, last = -1;
      static const RE2 kRange("(\\d+)\\-(\\d+)/(\\d+)");
      RE2::PartialMatch(range, kRange, &first, &last, &total);
      partial = true;
    }
  } else if (post) {
    header.GetValue("Host", host, sizeof host);
    header.GetPathTail(uri, sizeof uri);
    header.GetValue("content-type", ctype, sizeof ctype);
  }
  const std::string extension = ExtensionOf(ctype);
  const std::string base = LastComponent(basepath);
  std::string name;
  if (partial)
    name = std::string(etag) + "_" + host + "_" + uri;
  else if (post)
    name = base + "_" + host + "_POST_" + uri;
  else
    name = base + "_" + host + "_" + uri;
  const size_t n = name.size();
  const bool dotNearEnd = n >= 4 && (name[n - 2] == '.' || name[n - 3] == '.' || name[n - 4] == '.');
  const bool endsWith = n >= extension.size() && name.compare(n - extension.size(), extension.size(), extension) == 0;
  if (!endsWith && n > 10 && extension != ".data" && !dotNearEnd) name += extension;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  std::string suffix;
  if (total >= 0) {
    suffix = "." + std::to_string(total) + ".part";
    partial = true;
  }
  const std::string target = FreePath(name, suffix);
  if (target == path) return;
  // Nothing written yet is the usual case: then only the path changes.
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {
    VELTLOG(ERROR) << "[FILEX] rename " << path << " to " << target << " failed: " << CPrintErrno(errno).text();
    return;
  }
  path = target;
}

std::string CXHTTPUserObject::Describe() const {
  char host[1024] = "", uri[1024] = "", ctype[1024] = "";
  const CPicoHTTPHeader& source = partner ? partner->header : header;
  source.GetValue("Host", host, sizeof host);
  source.GetPath(uri, sizeof uri);
  header.GetValue("content-type", ctype, sizeof ctype);
  return std::string(host) + uri + "\n type " + ctype + "\n length " + std::to_string(chunkbytes);
}

void CXHTTPUserObject::ForEachWithBody(const std::function<void(CXHTTPUserObject&)>& fn) {
  if (aborted) return;
  fn(*this);
  if (partner != nullptr && partner->chunkbytes != 0 && !partner->aborted) fn(*partner);
}

void CXHTTPUserObject::ForEachExistingFile(const std::function<void(const std::string&)>& fn) const {
  if (MiscUtils::ValidFile(path)) fn(path);
  if (partner != nullptr && MiscUtils::ValidFile(partner->path)) fn(partner->path);
}
