// The file-extraction settings through the built engine in the run mode "offline": a directory that cannot
// take extracted files stops the start with its reason, a tmpfs the test mounts is taken, and without a
// file-extraction script the stage switches itself off at the first slab.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;

// One TCP SYN to port 80, so that the import has a slab to run.
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr);
  unsigned char frame[54] = {};
  frame[12] = 0x08;
  frame[14] = 0x45, frame[17] = 40, frame[22] = 64, frame[23] = 6;
  frame[26] = 10, frame[29] = 1, frame[30] = 10, frame[33] = 2;
  frame[34] = 0x9C, frame[35] = 0x40, frame[37] = 80, frame[46] = 0x50, frame[47] = 0x02;
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.caplen = h.len = sizeof frame;
  pcap_dump(reinterpret_cast<u_char*>(out), &h, frame);
  pcap_dump_close(out);
  pcap_close(dead);
}

TEST(OfflineFileExtraction, TheStartChecksItsDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs and hands the tree to the run-as user";
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  const std::string pcap = tree.Path("syn.pcap");
  WriteCapture(pcap);
  if (HasFatalFailure()) return;
  // A tmpfs, and a plain directory whose path is the beginning of the mount point's.
  const std::string mounted = tree.Path("ramfs-mount"), plain = tree.Path("ramfs");
  CommandOutput("mkdir -p '" + mounted + "' '" + plain + "'");
  if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mounted};

  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  tree.Set("Reassembly/FileExtraction/Enabled", "true");
  struct Case {
    std::string dir;
    std::string fatal;
    std::string error;  // the exception's text
  } cases[] = {
      {"", "Missing config FileExtraction>RamfsDir - need a tmpfs partition ",
       "Bad configuration : FileExtraction>RamfsDir "},
      {tree.Path("missing"), "Need a tmpfs partition mounted at " + tree.Path("missing"),
       "Missing tmpfs partition (needed for file extraction) " + tree.Path("missing")},
      {plain, "FilterTCPInline : Wrong file system type for " + plain + " need a tmpfs file system. Quitting  ",
       "Missing tmpfs file system needed for File Extraction."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.dir.empty())
      tree.SetEmpty("Reassembly/FileExtraction/RamfsDir");
    else
      tree.Set("Reassembly/FileExtraction/RamfsDir", c.dir);
    CommandOutput("rm -f '" + tree.logDir + "'/*");
    const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
    EXPECT_NE(run.status, 0);
    const std::string log = tree.Log();
    EXPECT_NE(log.find(c.fatal), std::string::npos) << log;
    EXPECT_NE((log + run.output).find(c.error), std::string::npos) << run.output << log;
  }

  tree.Set("Reassembly/FileExtraction/RamfsDir", mounted);
  CommandOutput("rm -f '" + tree.logDir + "'/*");
  const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  const std::string log = tree.Log();
  EXPECT_EQ(run.status, 0) << run.output << log;
  EXPECT_NE(log.find("File extract contents in tmpfs mounted on " + mounted), std::string::npos) << log;
  EXPECT_NE(log.find("No File Extraction scripts found. Disabling feature "), std::string::npos) << log;
}

}  // namespace
