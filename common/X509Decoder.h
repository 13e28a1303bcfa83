#pragma once
// Turns one DER-encoded X.509 certificate into searchable texts: OpenSSL's printout, the subject's common name
// and organisation, a one-line subject ("/C=US/O=.../CN=..."), and a tagged summary of the public key's SHA-1
// and the subject and issuer entries (each item ended by 0x0F). Never throws for bad input: bytes that are not
// a certificate leave every text empty.

#include <openssl/x509.h>

#include <string>

class X509Decoder {
 public:
  explicit X509Decoder(const std::string& der);

  // The entry's value as UTF-8, cut to 512 bytes and terminated; `buf` holds at least 513 bytes. A value
  // OpenSSL cannot convert is empty.
  static char* EntryText(char* buf, X509_NAME_ENTRY* entry);
  // The value after the first occurrence of `key` (for example "O=") up to the next "/", or "WTF-IN-X509"
  // when the key does not occur or key and value take 128 characters or more.
  static std::string FieldFromLine(const std::string& line, const std::string& key);

  std::string m_printout;
  std::string m_commonName;
  std::string m_subjectLine;
  std::string m_organisation;
  std::string m_lineCommonName;
  std::string m_summary;
};
