#pragma once
// The packet store's cipher and the digests and encodings around it, on OpenSSL: AES-128 in counter mode, the
// ring key derived from a pass phrase, SHA-1 printed as lower-case hexadecimal, and base64 in OpenSSL's line
// format (a line feed after every 64 characters and after the last line).

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One AES-128-CTR key stream. Counter mode is its own inverse, so Encrypt also decrypts. The stream continues
// from call to call: a ring file goes through one object as one stream. One owner thread.
class CAESCipher {
 public:
  // Key and IV of 16 bytes each; throws std::domain_error ("Key and IV Must be equal to block size", "Failed
  // to create cipher context", "Failed to initialize encryption").
  CAESCipher(const void* key, int key_length, const void* iv, int iv_length);
  ~CAESCipher();
  CAESCipher(const CAESCipher&) = delete;
  CAESCipher& operator=(const CAESCipher&) = delete;

  // Writes `length` bytes to `out` and their count to `out_length`; false when OpenSSL refuses a step.
  bool Encrypt(const void* in, int length, void* out, int* out_length);

 private:
  EVP_CIPHER_CTX* m_context = nullptr;
  uint8_t m_iv[16];
};

// The ring key: PBKDF2-HMAC-SHA1 of the pass phrase (up to its NUL), one iteration, 16 bytes, with the ring
// salt. The parameters are part of the packet-store format and cannot change without breaking old rings.
std::string DeriveRingKey(const char* pass_phrase);

// The ring key of the current file version: PBKDF2-HMAC-SHA256 of the pass phrase's bytes with the store's
// salt and the recorded iteration count, 16 bytes.
std::string DeriveRingKeySHA256(const std::string& pass_phrase, const std::string& salt, uint32_t iterations);

// The pass phrase earlier probe agents wrote into a new context's "ringpass.txt" when their node named none:
// the same on every node, so the engine warns when a store is keyed with it.
extern const char* const kShippedRingPassphrase;

std::string SHA1Hex(const std::string& data);
// Digest of the file's bytes; empty when the file cannot be opened or read to its end, which never equals
// a stored digest, so a caller watching for changes sees one.
std::string SHA1HexOfFile(const std::string& path);

std::string Base64Encode(const void* data, size_t length);
// Line feeds in the text are expected and skipped; text that is not base64 gives what OpenSSL decodes of it.
std::string Base64Decode(const std::string& text);
