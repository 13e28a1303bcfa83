#pragma once
// One HTTP message seen by the file-extraction stage: its parsed header, the running MD5 of its decoded body
// and the file in the extraction directory that receives the body (opened at the first byte, cut into chunk
// files when large, named from host, URI, content type, POST and partial content). A response owns the
// request it answers once linked (its partner). Used by the stage's thread only.
//
// Files are made new (mode 0600, no link followed); names stay within 255 bytes; a name another object
// already took gets this object's counter; a failed rename is logged and the old path kept.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/reassembly/PicoHTTPHeader.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

class CXHTTPUserObject {
 public:
  // Receives every decoded body piece: its offset within the body, the bytes, their count.
  using BodySink = std::function<void(uint64_t offset, const unsigned char* bytes, uint64_t count)>;
  // A gzip body that inflates to more than this many times the bytes it came in, beyond the allowance, is
  // given up (aborted): a small body must not fill the extraction directory or hold the stage.
  static constexpr uint64_t kMaxInflateRatio = 100;
  static constexpr uint64_t kInflateAllowance = 8 << 20;

  // `filePath`: the extraction directory, the context name and a counter. Throws what the header throws.
  CXHTTPUserObject(const char* headerBytes, size_t length, const std::string& filePath);
  ~CXHTTPUserObject();
  CXHTTPUserObject(const CXHTTPUserObject&) = delete;
  CXHTTPUserObject& operator=(const CXHTTPUserObject&) = delete;

  // Closes the file, ends the inflater and fixes the MD5, here and along the partner links.
  void Finish();
  // No more body work; an open file is closed and deleted.
  void Abort();
  // Hands a raw body piece over (inflated first when the header says gzip). False when a gzip piece is
  // empty; throws std::runtime_error for gzip errors. True and nothing done when aborted; a gzip body past the
  // inflation bound is aborted (InflationBounded). A file that cannot be made or written is logged and
  // removed, and the object is then aborted and WriteFailed: what it holds is not the body, so it is handed
  // to no one.
  bool ProcessBuf(const unsigned char* bytes, uint64_t count, const BodySink& sink);
  // Closes the current chunk file under "<path>.<offset>.part" and answers that name; the next byte opens a
  // fresh file at `path`. Throws std::runtime_error "chunkfile : file isnt open" without an open file.
  std::string chunkfile();
  void SetPartner(CXHTTPUserObject* other);
  void NameFile(CXHTTPUserObject* other);
  void NameFromPartner() { NameFile(partner); }
  // "<host><uri>\n type <content type>\n length <chunk bytes>".
  std::string Describe() const;
  void ForEachWithBody(const std::function<void(CXHTTPUserObject&)>& fn);
  void ForEachExistingFile(const std::function<void(const std::string&)>& fn) const;
  const CPicoHTTPHeader* GetPartnerHeader() const { return partner ? &partner->header : nullptr; }
  std::string GetMd5Hex() const { return md5hex; }
  void DropPartner(CXHTTPUserObject* o) {
    if (partner == o) partner = nullptr;
  }

  const CPicoHTTPHeader& Header() const { return header; }
  CXHTTPUserObject* Partner() const { return partner; }
  const std::string& Path() const { return path; }
  uint64_t ChunkBytes() const { return chunkbytes; }
  void ResetChunkBytes() { chunkbytes = 0; }
  uint64_t RolledBytes() const { return rolledbytes; }
  bool Aborted() const { return aborted; }
  bool WriteFailed() const { return writefailed; }
  bool Finished() const { return finished; }
  bool Partial() const { return partial; }
  bool InflationBounded() const { return inflationbounded; }
  void SetWriteFile(bool on) { writefile = on; }

  // The extension of a content type (cut at ';'), ".data" for any other.
  static const char* ExtensionOf(const std::string& contentType);

 private:
  void AppendBody(const unsigned char* bytes, uint64_t count, const BodySink& sink);
  // False, with the object failed, when the bytes could not all be stored.
  bool WriteBody(const unsigned char* bytes, uint64_t count);
  void Fail(const char* step, int err);
  bool ProcessBuf_Gunzip(const unsigned char* bytes, uint64_t count, const BodySink& sink);
  bool InflatedTooFar() const;
  void CloseFile();
  // A path in the directory of `path` for `name` that no file has, with this object's counter when taken.
  std::string FreePath(const std::string& name, const std::string& suffix) const;
  // The stage's counter at the end of the base path.
  std::string Counter() const;

  EVP_MD_CTX* md5ctx = nullptr;
  z_stream inflater{};
  bool inflating = false;
  bool inflationbounded = false;
  std::string basepath;
  uint64_t rolledbytes = 0;
  uint64_t chunkbytes = 0;
  std::string md5hex;
  std::string path;
  int file = -1;
  CPicoHTTPHeader header;
  CXHTTPUserObject* partner = nullptr;
  bool aborted = false;
  bool writefailed = false;
  bool finished = false;
  bool writefile = true;
  bool partial = false;
};
