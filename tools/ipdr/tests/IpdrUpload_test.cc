// The upload of IPDR results through the built veltor_ipdrd and the real scp to an sshd of the test's own:
// on a free port of 127.0.0.1, host and client keys made with ssh-keygen, the host key known
// through ssh-keyscan, the session held in a scratch chroot under /run. Needs root (sshd's privilege
// separation and chroot); skipped otherwise.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/ipdr/tests/IpdrFixture.h"

namespace veltor::test {
namespace {

class IpdrUpload : public IpdrFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: sshd's privilege separation and chroot";
    if (!std::filesystem::exists("/usr/sbin/sshd") || !std::filesystem::exists("/usr/bin/scp"))
      GTEST_SKIP() << "openssh-server and openssh-client are not installed";
    IpdrFixture::SetUp();
    ssh = tree.Path("ssh");
    std::filesystem::create_directories(ssh);
    // A chroot's every component must be root's and writable by nobody else, which rules out /tmp.
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation directory
    char templ[] = "/run/veltor-ipdr-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    chroot = templ;
    chmod(chroot.c_str(), 0755);
    std::filesystem::create_directories(chroot + "/upload");
    std::filesystem::create_directories(chroot + "/root");  // the login's home inside the chroot
    CommandOutput("ssh-keygen -q -t ed25519 -N '' -f '" + ssh + "/host' && ssh-keygen -q -t ed25519 -N '' -f '" +
                  ssh + "/client' && cp '" + ssh + "/client.pub' '" + ssh + "/authorized_keys'");
    port = FreeListenPort();
    ASSERT_GT(port, 0);
    WriteFile(ssh + "/sshd_config",
              "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + ssh + "/host\nPidFile " + ssh +
                  "/sshd.pid\nAuthorizedKeysFile " + ssh +
                  "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nChrootDirectory " + chroot +
                  "\nForceCommand internal-sftp\nSubsystem sftp internal-sftp\n");
    sshd = std::make_unique<CPeerProcess>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", ssh + "/sshd_config"});
    // Up once it answers the key scan, whose answer is the known-hosts file.
    std::string scan;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string out;
          veltor::utils::proc::RunPopen2(
              std::vector<std::string>{"ssh-keyscan", "-T", "2", "-p", std::to_string(port), "127.0.0.1"}, out);
          if (out.find("ssh-ed25519") == std::string::npos) return false;
          scan = out;
          return true;
        },
        20000))
        << "sshd did not come up";
    std::string known;
    for (const std::string& line : {scan})
      for (size_t at = 0, nl; (nl = line.find('\n', at)) != std::string::npos; at = nl + 1)
        if (line[at] != '#') known += line.substr(at, nl - at + 1);
    WriteFile(ssh + "/known_hosts", known);
    WriteFile(ssh + "/empty_known_hosts", "");
    tree.Set("IPDR/KnownHostsFile", ssh + "/known_hosts");
    Mode("ok");
  }
  void TearDown() override {
    IpdrFixture::TearDown();
    if (sshd) sshd->Signal(SIGTERM), sshd->WaitFor(10000);
    if (!chroot.empty()) std::filesystem::remove_all(chroot);
  }
  void Settings(const std::string& port, const std::string& dir, const std::string& user = "root") {
    Sql("DELETE FROM IPDR_SETTINGS; INSERT INTO IPDR_SETTINGS (FTPServer, FTPPort, FTPUsername, FTPDirectory, "
        "FTPPrivateKey) VALUES ('127.0.0.1', " + Quote(port) + ", " + Quote(user) + ", " + Quote(dir) + ", " +
        Quote(ssh + "/client") + ")");
  }
  bool Cmp(const std::string& a, const std::string& b) {
    std::string out;
    return veltor::utils::proc::RunPopen2(std::vector<std::string>{"cmp", a, b}, out) == 0;
  }

  std::string ssh, chroot;
  int port = 0;
  std::unique_ptr<CPeerProcess> sshd;
};

TEST_F(IpdrUpload, ResultsReachTheServerOrSayWhyNot) {
  Settings(std::to_string(port), "/upload");
  Insert(1, {{"QUERYIP", "10.0.0.1"}});
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Row(1).rfind("COMPLETED|Sent FTP ", 0) == 0; }, 60000)) << Row(1) << tree.Log();
  std::string name = Row(1, "IPDRFilename");
  EXPECT_EQ(Row(1), "COMPLETED|Sent FTP " + name);
  EXPECT_TRUE(Cmp(outDir + "/" + name, chroot + "/upload/" + name));
  EXPECT_NE(History(1).find("COMPLETED|Completed " + name + "\nFTPINPROGRESS|Started FTP of results file\n"
                            "COMPLETED|Sent FTP " + name + "\n"),
            std::string::npos)
      << History(1);
  EXPECT_NE(tree.Log().find("[Thr-IPDRD]FTP parameters found starting  [" + outDir + "/" + name + " root@127.0.0.1:/upload]"),
            std::string::npos);

  // An empty directory: the login's home.
  Settings(std::to_string(port), "");
  Mode("wait", 2);
  Insert(2, {{"QUERYIP", "10.0.0.2"}});
  // A cancelled export's partial result is sent as well.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(PidFileOf(2)); }, 30000)) << Row(2);
  Sql("UPDATE IPDR_CONTROL SET CancelRequest=1 WHERE ID=2");
  ASSERT_TRUE(WaitFor([&] { return Row(2).rfind("CANCELLED|Sent FTP ", 0) == 0; }, 60000)) << Row(2) << tree.Log();
  name = Row(2, "IPDRFilename");
  EXPECT_TRUE(Cmp(outDir + "/" + name, chroot + "/root/" + name));

  // A server whose key the known-hosts file lacks: scp's refusal, with the file's name.
  tree.Set("IPDR/KnownHostsFile", ssh + "/empty_known_hosts");
  tree.Write();
  Insert(3, {{"QUERYIP", "10.0.0.3"}});
  ASSERT_TRUE(WaitFor([&] { return Row(3).rfind("FTPERR|", 0) == 0 && !Row(3, "ElapsedSeconds").empty(); }, 60000))
      << Row(3) << tree.Log();
  name = Row(3, "IPDRFilename");
  // scp runs quiet (-q): its own closing line is all it says.
  EXPECT_EQ(Row(3), "FTPERR|/usr/bin/scp: Connection closed file: " + name) << History(3);
  EXPECT_FALSE(std::filesystem::exists(chroot + "/root/" + name));
  EXPECT_EQ(History(3).find("Sent FTP"), std::string::npos);
  EXPECT_NE(tree.Log().find("[Thr-IPDRD] FTP Error /usr/bin/scp: Connection closed"), std::string::npos);

  // An empty port: no copy, the result stays, its status too.
  tree.Set("IPDR/KnownHostsFile", ssh + "/known_hosts");
  tree.Write();
  Settings("", "/upload");
  Insert(4, {{"QUERYIP", "10.0.0.4"}});
  ASSERT_TRUE(WaitFor([&] { return !Row(4, "ElapsedSeconds").empty(); }, 60000)) << Row(4) << tree.Log();
  name = Row(4, "IPDRFilename");
  EXPECT_EQ(Row(4), "COMPLETED|Completed " + name);
  EXPECT_TRUE(std::filesystem::exists(outDir + "/" + name));
  EXPECT_NE(tree.Log().find("[Thr-IPDRD] FTP Settings not found. Wont try to upload "), std::string::npos);
  EXPECT_EQ(History(4).find("FTPINPROGRESS"), std::string::npos);
}

TEST_F(IpdrUpload, ACopyThatFailsSilentlyIsNoSuccess) {
  // The daemon in a mount namespace of its own where /usr/bin/scp is a program that fails without a word.
  WriteFile(tree.Path("silent-scp"), "#!/bin/sh\nexit 1\n");
  chmod(tree.Path("silent-scp").c_str(), 0755);
  WriteFile(tree.Path("wrap.sh"), "mount --bind \"$1\" /usr/bin/scp || exit 99\nshift\nexec \"$@\"\n");
  Settings(std::to_string(port), "/upload");
  Insert(1, {{"QUERYIP", "10.0.0.1"}});
  StartDaemon({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", tree.Path("wrap.sh"),
               tree.Path("silent-scp")});
  ASSERT_TRUE(WaitFor([&] { return !Row(1, "ElapsedSeconds").empty(); }, 60000)) << Row(1) << tree.Log();
  const std::string name = Row(1, "IPDRFilename");
  EXPECT_EQ(Row(1), "FTPERR|scp ended with status 1 file: " + name);
  EXPECT_EQ(History(1).find("Sent FTP"), std::string::npos) << History(1);
  EXPECT_FALSE(std::filesystem::exists(chroot + "/upload/" + name));
}

}  // namespace
}  // namespace veltor::test
