// The installation primitives on real files in a scratch directory: the id forms, certificate metadata,
// copies that replace by rename and never write through a link, literal template filling and pass phrases.

#include "cli/NodeInstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/ResourcePerms.h"

namespace veltor::test {
namespace {

using namespace veltor::cli;

class NodeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/nodeinstall_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string dir_;
};

TEST(NodeIds, Forms) {
  struct Case {
    const char* id;
    bool node, probe, hub, geo, domain;
  };
  const Case cases[] = {
      {"probe0", true, true, false, false, false},
      {"probe_1", true, true, false, false, false},
      {"probeEAST", true, true, false, false, false},
      {"probe", true, false, false, false, false},
      {"Probe1", true, false, false, false, false},
      {"probe 1", false, false, false, false, false},
      {" probe1", false, false, false, false, false},
      {"probe1\n", false, false, false, false, false},
      {"../x", false, false, false, false, false},
      {"probe1/../../etc", false, false, false, false, false},
      {"", false, false, false, false, false},
      {"hub1", true, false, true, false, false},
      {"hub", true, false, false, false, false},
      {"geo0", true, false, false, true, false},
      {"geo-0", false, false, false, false, false},
      {"domain0", true, false, false, false, true},
      {"domain12", true, false, false, false, true},
      {"domain", true, false, false, false, false},
      {"domainA", true, false, false, false, false},
      {"domain0/..", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("id '") + c.id + "'");
    EXPECT_EQ(IsNodeId(c.id), c.node);
    EXPECT_EQ(IsProbeId(c.id), c.probe);
    EXPECT_EQ(IsHubId(c.id), c.hub);
    EXPECT_EQ(IsGeoId(c.id), c.geo);
    EXPECT_EQ(IsDomainId(c.id), c.domain);
  }
}

TEST_F(NodeInstallTest, CertPairAndMetadata) {
  const std::string pub = Path("probe7.cert");
  ASSERT_TRUE(WriteNodeCertPair(pub, "probe7", ""));
  EXPECT_EQ(Mode(SecretFileOf(pub)) & 077, 0u);
  std::string value = "unset";
  EXPECT_EQ(ReadCertMetaEntry(pub, "node-id", value), CertMeta::kFound);
  EXPECT_EQ(value, "probe7");
  EXPECT_EQ(ReadCertMetaEntry(pub, "node-description", value), CertMeta::kFound);
  EXPECT_EQ(value, "");
  value = "unset";
  EXPECT_EQ(ReadCertMetaEntry(pub, "domain-id", value), CertMeta::kMissing);
  EXPECT_EQ(value, "unset");
  Write(Path("junk.cert"), "not a certificate\x01\n");
  EXPECT_EQ(ReadCertMetaEntry(Path("junk.cert"), "node-id", value), CertMeta::kUnloadable);
  EXPECT_EQ(ReadCertMetaEntry(Path("absent.cert"), "node-id", value), CertMeta::kUnloadable);
}

TEST_F(NodeInstallTest, PublicCopyIsByteForByte) {
  // Text the template placeholders would match must come through untouched.
  static const char kText[] = "metadata\n    description = \"veltor?veltor VXCFGDIR \\1\"\n\xff\x00tail";
  Write(Path("src"), std::string(kText, sizeof kText - 1));
  std::string error;
  ASSERT_TRUE(CopyPublicFile(Path("src"), Path("dst"), error)) << error;
  EXPECT_EQ(Read(Path("dst")), std::string(kText, sizeof kText - 1));
  EXPECT_EQ(Mode(Path("dst")) & 0600, 0600u);
}

TEST_F(NodeInstallTest, PrivateCopyIs0600AndReplacesByRename) {
  const mode_t old = umask(0);
  Write(Path("secret"), "secret-key = \"abc\"\n", 0644);
  Write(Path("dst"), "older", 0644);
  // A second name of the older file keeps the older bytes: the target was replaced, not written into.
  ASSERT_EQ(link(Path("dst").c_str(), Path("dst.keep").c_str()), 0);
  const ino_t before = Inode(Path("dst"));
  std::string error;
  const bool ok = CopyPrivateFile(Path("secret"), Path("dst"), error);
  umask(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(Mode(Path("dst")), 0600u);
  EXPECT_EQ(Read(Path("dst")), "secret-key = \"abc\"\n");
  EXPECT_NE(Inode(Path("dst")), before);
  EXPECT_EQ(Read(Path("dst.keep")), "older");
  ASSERT_TRUE(CopyPrivateFile(Path("secret"), Path("new"), error)) << error;
  EXPECT_EQ(Mode(Path("new")), 0600u);
}

TEST_F(NodeInstallTest, RefusalsLeaveEverythingAsItWas) {
  Write(Path("src"), "payload");
  Write(Path("victim"), "victim bytes", 0644);
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  std::string error;
  EXPECT_FALSE(CopyPrivateFile(Path("src"), Path("link"), error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(CopyPublicFile(Path("src"), Path("link"), error));
  EXPECT_FALSE(WriteTextFile("text", Path("link"), true, error));
  EXPECT_FALSE(CopyPublicFile(Path("src"), Path("adir"), error));
  EXPECT_TRUE(S_ISLNK(([&] { struct stat st; lstat(Path("link").c_str(), &st); return st.st_mode; })()));
  EXPECT_EQ(Read(Path("victim")), "victim bytes");
  EXPECT_EQ(Mode(Path("victim")), 0644u);

  error.clear();
  EXPECT_FALSE(CopyPrivateFile(Path("missing_secret"), Path("dst"), error));
  EXPECT_NE(error.find("missing_secret"), std::string::npos) << error;
  EXPECT_EQ(access(Path("dst").c_str(), F_OK), -1);
  EXPECT_FALSE(CopyPublicFile(Path("src"), Path("nodir/dst"), error));
  // No temporary file is left behind by any refusal.
  EXPECT_EQ(std::system(("test -z \"$(ls '" + dir_ + "' | grep tmp)\"").c_str()), 0);
}

TEST_F(NodeInstallTest, ConfinedToTheTreesNoLinkBelowThemIsFollowed) {
  // The domain's tree with a link planted in it, and a victim beside it.
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("victim").c_str(), 0755), 0);
  Write(Path("victim/key"), "victim bytes", 0600);
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("tree/planted").c_str()), 0);
  Write(Path("src"), "payload");
  const std::vector<std::string> inside = {Path("tree")};
  std::string error;
  EXPECT_FALSE(WriteTextFile("text", Path("tree/a/file"), false, error, inside));  // no directory yet
  MakeDirectories({Path("tree/a/b")}, inside);
  EXPECT_TRUE(WriteTextFile("text", Path("tree/a/b/file"), false, error, inside)) << error;
  EXPECT_TRUE(CopyPrivateFile(Path("src"), Path("tree/a/key"), error, inside)) << error;
  EXPECT_EQ(Read(Path("tree/a/b/file")), "text");
  EXPECT_EQ(Mode(Path("tree/a/key")), 0600u);
  for (const std::string& target : {Path("tree/planted/key"), Path("tree/planted/new"), Path("victim/key"),
                                    Path("tree/../victim/key")}) {
    error.clear();
    EXPECT_FALSE(WriteTextFile("text", target, false, error, inside)) << target;
    EXPECT_FALSE(CopyPublicFile(Path("src"), target, error, inside)) << target;
    EXPECT_FALSE(error.empty()) << target;
  }
  EXPECT_THROW(MakeDirectories({Path("tree/planted/made")}, inside), std::runtime_error);
  EXPECT_THROW(MakeDirectories({Path("victim/made")}, inside), std::runtime_error);
  EXPECT_EQ(Read(Path("victim/key")), "victim bytes");
  EXPECT_EQ(std::system(("test \"$(ls '" + Path("victim") + "')\" = key").c_str()), 0);
  if (CResourcePerms::Root()) {
    // The hand-over through the planted link changes nothing behind it.
    EXPECT_FALSE(HandOverToOwner("nobody.nogroup", {{Path("tree/planted"), true}, {Path("tree/planted/key"), false}}, error, inside));
    struct stat st;
    ASSERT_EQ(stat(Path("victim/key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(NodeInstallTest, WriteTextFile) {
  std::string error;
  ASSERT_TRUE(WriteTextFile("no line end", Path("ringpass.txt"), true, error)) << error;
  EXPECT_EQ(Read(Path("ringpass.txt")), "no line end");
  EXPECT_EQ(Mode(Path("ringpass.txt")), 0600u);
  ASSERT_TRUE(WriteTextFile("<a/>\n", Path("domain.xml"), false, error)) << error;
  EXPECT_EQ(Mode(Path("domain.xml")) & 0600, 0600u);
  EXPECT_EQ(Mode(Path("domain.xml")) & 0022, 0u);
}

TEST(Templates, ValuesGoInLiterally) {
  const PlaceholderTable table = {
      {"VXBINDIR", "/opt/p\\1/bin"},
      {"VXCFGDIR", "C:\\etc\\$0&"},
      {"veltor.veltor", "ops\\x.ops"},
  };
  const std::string text =
      "<BinDir>VXBINDIR</BinDir><Cfg>VXCFGDIR/VXCFGDIR</Cfg><User>veltor.veltor</User><U2>veltor-veltor</U2>"
      "<Keep>veltorXveltorX</Keep><Other>VXOTHER</Other>";
  const std::string filled = FillTemplate(text, table);
  EXPECT_EQ(filled,
            "<BinDir>/opt/p\\1/bin</BinDir><Cfg>C:\\etc\\$0&/C:\\etc\\$0&</Cfg><User>ops\\x.ops</User>"
            "<U2>ops\\x.ops</U2><Keep>ops\\x.opsX</Keep><Other>VXOTHER</Other>");
  EXPECT_TRUE(HasPlaceholder(filled));
  EXPECT_FALSE(HasPlaceholder(FillTemplate("VXBINDIR", table)));
  EXPECT_FALSE(HasPlaceholder("vxlower VX1"));
  // A value holding a later placeholder is matched by it, as table order says.
  EXPECT_EQ(FillTemplate("A", {{"A", "VXB"}, {"VXB", "b"}}), "b");
}

TEST(Passphrases, PrintableRandomWithoutLineEnd) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string phrase = RandomPassphrase();
    EXPECT_EQ(phrase.size(), 48u);
    for (char c : phrase) EXPECT_TRUE(isgraph(static_cast<unsigned char>(c))) << int(c);
    seen.insert(phrase);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(RandomPassphrase(5).size(), 5u);
}

TEST_F(NodeInstallTest, HandOverWithoutRootDoesNothing) {
  if (CResourcePerms::Root()) {
    // As root an owner that does not resolve is an error and nothing is handed over.
    Write(Path("f"), "x");
    std::string error;
    EXPECT_FALSE(HandOverToOwner("nosuchuser_zz.nosuchgroup_zz", {{Path("f"), false}}, error));
    EXPECT_NE(error.find("nosuchuser_zz"), std::string::npos) << error;
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    return;
  }
  std::string error;
  EXPECT_TRUE(HandOverToOwner("nosuchuser_zz.nosuchgroup_zz", {{dir_, true}}, error));
  EXPECT_TRUE(error.empty());
}

}  // namespace
}  // namespace veltor::test
