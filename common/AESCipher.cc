/*
 * Wraps OpenSSL's EVP and BIO calls behind plain buffers and strings. The cipher object keeps one
 * context from construction to destruction and each Encrypt moves its counter on, so data must be
 * passed in stream order. Both key derivations return 16 raw bytes, the key length the cipher's
 * constructor demands; they may contain NULs, so they must travel with their length. Failures show
 * in different ways: the constructor and the SHA-256 derivation throw, Encrypt returns false and
 * the file digest returns an empty string.
 */
#include "common/AESCipher.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/KeyTexts.h"

namespace {

// The first 10 bytes of this text are the ring salt.
constexpr char kRingSaltText[] = "brushcoppermeadowlinkfox";
constexpr int kRingSaltLength = 10;

// Digests are printed in lower case.
std::string LowerHex(const unsigned char* data, size_t length) {
  std::string hex = MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(data), length));
  for (char& c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  // Frees every BIO of a chain; BIO_free would free only the first.
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

CAESCipher::CAESCipher(const void* key, int key_length, const void* iv, int iv_length) {
  if (key_length != 16 || iv_length != 16) throw std::domain_error("Key and IV Must be equal to block size");
  memcpy(m_iv, iv, sizeof m_iv);
  m_context = EVP_CIPHER_CTX_new();
  if (m_context == nullptr) throw std::domain_error("Failed to create cipher context");
  if (EVP_EncryptInit_ex(m_context, EVP_aes_128_ctr(), nullptr, static_cast<const unsigned char*>(key), m_iv) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here.
    EVP_CIPHER_CTX_free(m_context);
    m_context = nullptr;
    throw std::domain_error("Failed to initialize encryption");
  }
}

CAESCipher::~CAESCipher() { EVP_CIPHER_CTX_free(m_context); }

bool CAESCipher::Encrypt(const void* in, int length, void* out, int* out_length) {
  auto* dst = static_cast<unsigned char*>(out);
  int n = 0;
  if (EVP_EncryptUpdate(m_context, dst, &n, static_cast<const unsigned char*>(in), length) != 1) return false;
  int tail = 0;
  // Counter mode has no padding, so the final step adds no bytes and `tail` stays 0: 100 bytes in
  // give 100 bytes out.
  if (EVP_EncryptFinal_ex(m_context, dst + n, &tail) != 1) return false;
  *out_length = n + tail;
  return true;
}

std::string DeriveRingKey(const char* pass_phrase) {
  unsigned char key[16];
  PKCS5_PBKDF2_HMAC_SHA1(pass_phrase, static_cast<int>(strlen(pass_phrase)),
                         reinterpret_cast<const unsigned char*>(kRingSaltText), kRingSaltLength, 1, sizeof key, key);
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string DeriveRingKeySHA256(const std::string& pass_phrase, const std::string& salt, uint32_t iterations) {
  unsigned char key[16];
  if (PKCS5_PBKDF2_HMAC(pass_phrase.data(), static_cast<int>(pass_phrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), sizeof key, key) != 1)
    throw std::domain_error("Failed to derive the ring key");
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

const char* const kShippedRingPassphrase =
    "the ring of this probe keeps 24 hours of packets under one phrase - change it on install to a 64-bit key now.";

// A SHA-1 digest is 20 bytes, so the text has 40 characters; empty data has a digest too.
std::string SHA1Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return LowerHex(md, n);
}

std::string SHA1HexOfFile(const std::string& path) {
  std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return {};
  // The file is hashed in blocks, so its size doesn't matter for memory: 20000 bytes go in as
  // 8192, 8192 and 3616.
  std::vector<unsigned char> block(8192);
  size_t n;
  while ((n = fread(block.data(), 1, block.size(), file.get())) > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
  if (ferror(file.get())) return {};  // a digest of part of the file would hide the failure
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return LowerHex(md, len);
}

std::string Base64Encode(const void* data, size_t length) {
  std::unique_ptr<BIO, BioFree> chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
  // The base64 filter holds back an unfinished group of three bytes until the flush, which pads
  // it; the memory may be read only after that.
  BIO_write(chain.get(), data, static_cast<int>(length));
  (void)BIO_flush(chain.get());
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(chain.get(), &mem);
  // The buffer belongs to the memory BIO, so the text is copied before the chain is freed on
  // return.
  return std::string(mem->data, mem->length);
}

std::string Base64Decode(const std::string& text) {
  std::unique_ptr<BIO, BioFree> chain(
      BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))));
  // Base64 decodes to fewer bytes than it has characters, so this is more than enough room; the
  // resize cuts it to what was decoded, or to nothing when the read fails.
  std::string out(text.size() * 4 + 1, '\0');
  const int n = BIO_read(chain.get(), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
