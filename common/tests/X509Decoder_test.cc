#include "common/X509Decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

const std::string SI = "\x0f";

class X509DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // privAttr stands for an object number this process's OpenSSL has no name for.
    WriteFile(dir / "req.cnf",
              "oid_section = new_oids\n[new_oids]\nprivAttr = 1.3.6.1.4.1.55555.7\n"
              "[req]\ndistinguished_name = dn\n[dn]\n");
  }
  // A self-signed certificate for `subject`, in DER.
  std::string Cert(const std::string& subject, const std::string& name) {
    const std::string der = dir / (name + ".der");
    CommandOutput("openssl req -config " + dir / "req.cnf" +
           " -utf8 -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + dir / (name + ".key") +
           " -outform DER -out " + der + " -subj '" + subject + "' 2>/dev/null");
    return ReadFile(der);
  }
  // The public-key hash openssl prints for the certificate.
  std::string OcspKeyHash(const std::string& name) {
    const std::string text = CommandOutput("openssl x509 -inform DER -noout -ocspid -in " + dir / (name + ".der"));
    const std::string tag = "Public key OCSP hash: ";
    return text.substr(text.find(tag) + tag.size(), 40);
  }
  TempDir dir;
};

}  // namespace

TEST_F(X509DecoderTest, SubjectLineNamesAndSummary) {
  const X509Decoder d(Cert("/C=US/O=Acme Widgets/CN=probe1", "acme"));
  EXPECT_EQ(d.m_subjectLine, "/C=US/O=Acme Widgets/CN=probe1");
  EXPECT_EQ(d.m_organisation, "Acme Widgets");
  EXPECT_EQ(d.m_commonName, "probe1");
  EXPECT_EQ(d.m_lineCommonName, "probe1");
  const std::string items = "C^US" + SI + "O^Acme Widgets" + SI + "CN^probe1" + SI;
  EXPECT_EQ(d.m_summary, "\n>>>HEADER\nPUBKEYSHA1^" + OcspKeyHash("acme") + SI + "\n>>>SUBJECT\n" + items +
                             "\n>>>ISSUER\n" + items);
  EXPECT_NE(d.m_printout.find("Certificate:"), std::string::npos);
  EXPECT_NE(d.m_printout.find("CN=probe1"), std::string::npos) << d.m_printout;
}

TEST_F(X509DecoderTest, FallbacksAndUnknownObjects) {
  struct Case {
    std::string subject;
    std::string line, common_name, organisation, line_common_name;
    std::string subject_items;
  };
  const std::vector<Case> cases = {
      {"/CN=only", "/CN=only", "only", "only", "only", "CN^only" + SI},
      {"/C=DE/ST=Berlin", "/C=DE/ST=Berlin", "", "WTF-IN-X509", "WTF-IN-X509", "C^DE" + SI + "ST^Berlin" + SI},
      {"/privAttr=private/CN=x", "/1.3.6.1.4.1.55555.7=private/CN=x", "x", "x", "x", "CN^x" + SI},
      {"/CN=caf\xc3\xa9/OU=R&D", "/CN=caf\xc3\xa9/OU=R&D", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9",
       "CN^caf\xc3\xa9" + SI + "OU^R&D" + SI},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string name = "c" + std::to_string(n++);
    const X509Decoder d(Cert(c.subject, name));
    EXPECT_EQ(d.m_subjectLine, c.line);
    EXPECT_EQ(d.m_commonName, c.common_name);
    EXPECT_EQ(d.m_organisation, c.organisation);
    EXPECT_EQ(d.m_lineCommonName, c.line_common_name);
    EXPECT_EQ(d.m_summary, "\n>>>HEADER\nPUBKEYSHA1^" + OcspKeyHash(name) + SI + "\n>>>SUBJECT\n" + c.subject_items +
                               "\n>>>ISSUER\n" + c.subject_items);
  }
}

TEST_F(X509DecoderTest, BytesThatAreNoCertificateGiveEmptyTexts) {
  const std::string good = Cert("/CN=cut", "cut");
  for (const std::string& bytes : {std::string(), good.substr(0, good.size() / 2), std::string("not a certificate")}) {
    const X509Decoder d(bytes);
    EXPECT_EQ(d.m_printout + d.m_commonName + d.m_subjectLine + d.m_organisation + d.m_lineCommonName + d.m_summary, "");
  }
}

TEST(X509FieldFromLine, FirstMatchUpToTheNextSlash) {
  struct Case {
    std::string line, key, value;
  };
  const std::vector<Case> cases = {
      {"/C=US/O=Acme/CN=a", "O=", "Acme"},
      {"/C=US/CN=a", "O=", "WTF-IN-X509"},
      {"/CO=x/O=y", "O=", "x"},  // a plain substring search: the first "O=" wins
      {"/CN=last", "CN=", "last"},
      {"/O=" + std::string(125, 'v'), "O=", std::string(125, 'v')},  // key and value: 127 characters
      {"/O=" + std::string(126, 'v'), "O=", "WTF-IN-X509"},
  };
  for (const Case& c : cases) EXPECT_EQ(X509Decoder::FieldFromLine(c.line, c.key), c.value) << c.line;
}
