/*
 * Decodes a certificate once, in the constructor, and keeps only texts. The subject's entries
 * build the one-line subject and the tagged summary together; organisation and common name are
 * then cut out of the finished line, and the issuer's entries end the summary. OpenSSL objects
 * live only as long as the constructor.
 */
#include "common/X509Decoder.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>

#include "common/KeyTexts.h"

namespace {

constexpr char kItemEnd = '\x0f';
constexpr size_t kMaxValue = 512;
constexpr char kNoField[] = "WTF-IN-X509";

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The entry's object as text (its long name, or the dotted number OpenSSL has no name for) and the short
// name that long name maps to; "UNDEF" when there is none.
void EntryNames(X509_NAME_ENTRY* entry, std::string& object_text, std::string& short_name) {
  char text[kMaxValue + 1];
  const int n = i2t_ASN1_OBJECT(text, sizeof text, X509_NAME_ENTRY_get_object(entry));
  // i2t_ASN1_OBJECT returns the length the whole text needs, which can exceed the buffer, or no
  // positive number on failure, so it is bounded before use.
  object_text.assign(text, n > 0 ? std::min<size_t>(static_cast<size_t>(n), kMaxValue) : 0);
  // A dotted number is no long name, so it maps to NID_undef, whose short name is "UNDEF";
  // "commonName" gives "CN".
  const char* sn = OBJ_nid2sn(OBJ_ln2nid(object_text.c_str()));
  short_name = sn != nullptr ? sn : "UNDEF";
}

}  // namespace

char* X509Decoder::EntryText(char* buf, X509_NAME_ENTRY* entry) {
  buf[0] = '\0';
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n > 0) {
    const size_t len = std::min<size_t>(static_cast<size_t>(n), kMaxValue);
    memcpy(buf, utf8, len);
    buf[len] = '\0';
  }
  // OpenSSL allocated this buffer. After a failed conversion the pointer is still null, which
  // OPENSSL_free accepts.
  OPENSSL_free(utf8);
  return buf;
}

// In "/C=US/O=Org/CN=a" the key "O=" is found at 6, the value starts at 8 and the next slash is at
// 11, giving "Org".
std::string X509Decoder::FieldFromLine(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return kNoField;
  const size_t start = at + key.size();
  size_t end = line.find('/', start);
  if (end == std::string::npos) end = line.size();
  if (end - at > 127) return kNoField;
  return line.substr(start, end - start);
}

X509Decoder::X509Decoder(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, CertFree> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return;

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  X509_print_ex(bio.get(), cert.get(), 0, 0);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  // The memory still belongs to the BIO and is not null-terminated, so it is copied by length
  // before the BIO is freed.
  m_printout.assign(mem->data, mem->length);

  char value[kMaxValue + 1];
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Starting at -1 searches from the first entry, so the first of several common names is taken.
  const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) m_commonName = EntryText(value, X509_NAME_get_entry(subject, cn));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  // The digest covers the public key, not the certificate, so certificates sharing a key share
  // this value.
  X509_pubkey_digest(cert.get(), EVP_sha1(), md, &md_length);
  m_summary = "\n>>>HEADER\nPUBKEYSHA1^" + MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(md), md_length)) + kItemEnd + "\n>>>SUBJECT\n";

  std::string object_text, short_name;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EntryNames(entry, object_text, short_name);
    EntryText(value, entry);
    // An entry without a short name goes into the line under its object text and is left out of
    // the summary.
    if (short_name != "UNDEF") {
      m_summary.append(short_name).append("^").append(value) += kItemEnd;
      m_subjectLine.append("/").append(short_name).append("=").append(value);
    } else {
      m_subjectLine.append("/").append(object_text).append("=").append(value);
    }
  }
  // Needs the complete line, so it follows the loop.
  m_organisation = FieldFromLine(m_subjectLine, "O=");
  m_lineCommonName = FieldFromLine(m_subjectLine, "CN=");
  // With neither field present, both keep the marker text.
  if (m_organisation == kNoField) m_organisation = m_lineCommonName;

  m_summary += "\n>>>ISSUER\n";
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  for (int i = 0; i < X509_NAME_entry_count(issuer); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(issuer, i);
    EntryNames(entry, object_text, short_name);
    if (short_name == "UNDEF") continue;
    m_summary.append(short_name).append("^").append(EntryText(value, entry)) += kItemEnd;
  }
}
