// The command line of the built program: refusals, version, usage and the runs that find no work.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "common/Platform.h"
#include "tools/flowexport/tests/FlowExportFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kUsage = "Usage : veltor_queryflowstream [--config-file|-c]";

class QueryFlowStreamCli : public FlowExport {};

TEST_F(QueryFlowStreamCli, VersionUsageAndUnknownOptions) {
  const ToolRun version = QueryFlowStream({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "8.0.3434\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--no-such-option"}, {"-Z"}, {"-c", tree.config, "-i", "10.0.0.1", "--hel"}}) {
    const ToolRun run = QueryFlowStream(args);
    // Help asked for (in any unambiguous abbreviation) is an answer; an option it does not know is a refusal.
    const bool help = args.back() == "-h" || args.back().rfind("--hel", 0) == 0;
    EXPECT_EQ(run.status, help ? 0 : 255) << args.back();
    EXPECT_TRUE(run.Has(kUsage)) << run.output;
    EXPECT_TRUE(run.Has("  --test-ip-mapping-file : Test IP to customer mapping without querying flows")) << run.output;
    // One bound for the thread count, the one the refusals apply.
    EXPECT_TRUE(run.Has("  --threads|-j : Number of worker threads for parallel processing (1-8, default: 1)\n"))
        << run.output;
  }
}

TEST_F(QueryFlowStreamCli, RefusalsNameTheirReason) {
  TempDir dir;
  const std::string file = dir / "ips.txt";
  WriteFile(file, "10.0.0.1\n");
  const std::string garbage = dir / "garbage.db", noTables = dir / "other.db", unusable = dir / "unusable.txt",
                    comments = dir / "comments.txt";
  WriteFile(garbage, std::string("\x01\x02 not a database \x1b[2J") + std::string(4096, 'x'));
  CommandOutput("sqlite3 '" + noTables + "' 'CREATE TABLE OTHER (X INTEGER);'");
  WriteFile(unusable, "10.0.0.0/abc\nno-address\x1b[2J\n");
  WriteFile(comments, "# nothing here\n\n");
  const std::string c = tree.config;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string fromTo = "-f 01-03-2026 -t 02-03-2026";
  const Case cases[] = {
      {{"-c", dir / "none.xml"}, "Invalid veltor hub XML configuration  file  " + (dir / "none.xml")},
      {{"-c", dir.path()}, "Invalid veltor hub XML configuration  file  " + dir.path()},
      {{"-c", c, "-i", "abc"}, "Invalid IP Address:  abc"},
      {{"-c", c, "-i", "300.1.1.1"}, "Invalid IP Address:  300.1.1.1"},
      {{"-c", c, "-p", "70000"}, "Invalid Port Number (0-65535):  70000"},
      {{"-c", c, "-p", "-1"}, "Invalid Port Number (0-65535):  -1"},
      // Text after the number, or no number at all, is no port (it was taken as 8080, or as the key itself).
      {{"-c", c, "-p", "8080x"}, "Invalid Port Number (0-65535):  8080x"},
      {{"-c", c, "-p", "abc"}, "Invalid Port Number (0-65535):  abc"},
      {{"-c", c, "-e", "10.20.300"}, "Invalid Net24 should be 10.20.2.3/24 or just 10.20.2  10.20.300"},
      {{"-c", c, "-m", "-5"}, "Invalid parameter for -m|--max-records expecting a number of 0 (no limit) or more : -5"},
      {{"-c", c, "-e", "10.20"}, "Invalid Net24 should be 10.20.2.3/24 or just 10.20.2  10.20"},
      {{"-c", c, "-r", "csv"}, "Invalid --report-format|-r option :csvexpecting (trai|full|fullcsv) "},
      {{"-c", c, "-m", "ten"}, "Invalid parameter for -m|--max-records expecting a number : ten"},
      {{"-c", c, "-m", "10x"}, "Invalid parameter for -m|--max-records expecting a number : 10x"},
      {{"-c", c, "-j", "0"}, "Invalid parameter for -j|--threads expecting a number between 1-8 : 0"},
      {{"-c", c, "-j", "9"}, "Invalid parameter for -j|--threads expecting a number between 1-8 : 9"},
      {{"-c", c, "-j", "x"}, "Invalid parameter for -j|--threads expecting a number : x"},
      {{"-c", c, "--ip-list", "10.0.0.1,bad"}, "Invalid IP Address in list: bad"},
      {{"-c", c, "--ip-file", dir / "none.txt"}, "Invalid IP file: " + (dir / "none.txt")},
      {{"-c", c, "--subscriber-db", dir / "none.db"}, "Invalid subscriber database file " + (dir / "none.db")},
      {{"-c", c, "--subscriber-db", garbage}, "Invalid subscriber database file " + garbage + " is not a database"},
      {{"-c", c, "--subscriber-db", noTables},
       "Invalid subscriber database file " + noTables + " has no table IPDR_CUSTOMERS"},
      // An address file of nothing the query takes would leave the flows of every address matching.
      {{"-c", c, "-f", "01-03-2026", "-t", "02-03-2026", "--ip-file", unusable},
       "Error loading IP file: " + unusable + " holds no address or subnet the query takes (2 refused)"},
      {{"-c", c, "-f", "01-03-2026", "-t", "02-03-2026", "-p", "80", "--ip-file", comments},
       "Error loading IP file: " + comments + " holds no address or subnet"},
      {{"-c", garbage, "-F"}, "Invalid veltor hub XML configuration  file  " + garbage + ": not well-formed XML: "},
      {{"-c", c, "--test-ip-mapping-file", dir.path()}, "Invalid test IP mapping file: " + dir.path()},
      {{"-c", c, "-f", "01-03-2026", "-t", "02-03-2026", "--full-scan", "-i", "10.0.0.1"},
       "--full-scan option can only be used with --ip-list or --ip-file option"},
      {{"-c", c, "--full-scan", "--ip-list", ",,<EMPTY>,"},
       "--full-scan option can only be used with --ip-list or --ip-file option"},
      {{"-c", c, "-F", "-i", "10.0.0.1"}, "Cannot supply -i -p -g -l -e --ip-list --ip-file --aaa-user query strings"},
      {{"-c", c, "-F", "--ip-file", file}, "Cannot supply -i -p -g -l -e --ip-list --ip-file --aaa-user query strings"},
      {{"-c", c, "-F", "--aaa-user", "u1"}, "Cannot supply -i -p -g -l -e --ip-list --ip-file --aaa-user query"},
      {{"-c", c, "-f", "01-03-2026"}, "Must supply atleast one of IP Address [-i|--ip-address]"},
      {{"-c", c, "-i", "10.0.0.1", "-t", "02-03-2026"}, "Missing from time [ -f option ] "},
      {{"-c", c, "-i", "10.0.0.1", "-f", "02-03-2026"}, "Missing to time [ -t option ] "},
      {{"-c", c, "-i", "10.0.0.1", "-f", "garbage", "-t", "02-03-2026"}, "Invalid date range for query   "},
      {{"-c", c, "-i", "10.0.0.1", "-f", "03-03-2026", "-t", "02-03-2026"}, "Invalid date range for query   "},
      {{"-c", c, "-F", "-f", "01-03-2026", "-t", "02-03-2026", "--pid-file", dir.path()},
       "Unable to open PID file  " + dir.path() + ": Is a directory"},
  };
  for (const Case& k : cases) {
    const ToolRun run = QueryFlowStream(k.args);
    std::string shown;
    for (const std::string& a : k.args) shown += a + " ";
    EXPECT_EQ(run.status, 255) << shown << "\n" << run.output;
    EXPECT_TRUE(run.Has(k.message)) << shown << "\n" << run.output;
    EXPECT_FALSE(run.Has("Exported ")) << shown;
    // Bytes of an input are echoed escaped; no statement or database layer's text reaches the user.
    EXPECT_FALSE(run.Has("\x1b")) << shown;
    EXPECT_FALSE(run.Has("sqlite3_command")) << shown;
  }
}

// The report file and its raw CSV are opened only for a run that goes ahead: a refused option after -o leaves
// both as they were. An output that is not a regular or new file (a FIFO, read or not, a directory) or
// cannot be made fails the run at once, naming it, and nothing is reported elsewhere instead.
TEST_F(QueryFlowStreamCli, OutputsOpenOnlyForARunThatGoesAhead) {
  TempDir dir;
  const std::string keep = dir / "keep.txt", fifo = dir / "fifo.txt", heard = dir / "heard.txt",
                    other = dir / "other.txt", lost = dir / "nodir/x.txt";
  WriteFile(keep, "an earlier report\n");
  WriteFile(keep + ".csv", "an earlier csv\n");
  WriteFile(other, "an earlier report\n");
  for (const std::string& path : {fifo, heard, other + ".csv"}) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A reader waits on one FIFO: it is refused all the same, and gets nothing.
  veltor::platform::UniqueFd reader(open(heard.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const std::vector<std::string> window = {"-F", "-f", "01-03-2026", "-t", "01-03-2026"};
  auto with = [&](std::vector<std::string> head) {
    for (const std::string& w : window) head.push_back(w);
    return Base(head);
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {Base({"-o", keep, "-j", "99"}), "Invalid parameter for -j|--threads expecting a number between 1-8 : 99"},
      {Base({"-o", keep, "-F", "-f", "03-03-2026", "-t", "02-03-2026"}), "Invalid date range for query   "},
      // A FIFO nobody reads would hold the run for ever, one read slowly for as long as it is read.
      {with({"-o", fifo}), "Unable to open the output file " + fifo + ": not a regular file"},
      {with({"-o", heard}), "Unable to open the output file " + heard + ": not a regular file"},
      {with({"-o", other}), "Unable to open the output raw csv file " + other + ".csv: not a regular file"},
      {with({"-o", dir.path()}), "Unable to open the output file " + dir.path() + ": not a regular file"},
      {with({"-o", lost}), "Unable to open the output file " + lost + ": No such file or directory"},
  };
  for (const Case& k : cases) {
    const ToolRun run = QueryFlowStream(k.args);
    EXPECT_EQ(run.status, 255) << k.message << "\n" << run.output;
    EXPECT_TRUE(run.Has(k.message)) << run.output;
    EXPECT_FALSE(run.Has("No work items found")) << run.output;
  }
  EXPECT_EQ(ReadFile(keep), "an earlier report\n");
  EXPECT_EQ(ReadFile(keep + ".csv"), "an earlier csv\n");
  EXPECT_EQ(ReadFile(other), "an earlier report\n");
  EXPECT_FALSE(std::filesystem::exists(fifo + ".csv"));
  char byte;
  EXPECT_EQ(read(reader.get(), &byte, 1), 0);
}

TEST_F(QueryFlowStreamCli, ConfigurationsWithoutCatalogueOrRootAreRefused) {
  std::filesystem::remove(tree.trafficRoot + "/METASLICE.SQDB");
  ToolRun run = QueryFlowStream(Base({"-F", "-f", "01-03-2026", "-t", "02-03-2026"}));
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.Has("Error loading METASLICE into memory DB ")) << run.output;
  EXPECT_FALSE(std::filesystem::exists(tree.trafficRoot + "/METASLICE.SQDB"));  // a missing catalogue stays missing
  // A catalogue that is no database, or has no slice table, is said so, naming it.
  const std::string catalogue = tree.trafficRoot + "/METASLICE.SQDB";
  WriteFile(catalogue, std::string(4096, 'g'));
  run = QueryFlowStream(Base({"-F", "-f", "01-03-2026", "-t", "02-03-2026"}));
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.Has("Error loading METASLICE into memory DB " + catalogue + " is not a database\n")) << run.output;
  std::filesystem::remove(catalogue);
  CommandOutput("sqlite3 '" + catalogue + "' 'CREATE TABLE OTHER (X INTEGER);'");
  run = QueryFlowStream(Base({"-F", "-f", "01-03-2026", "-t", "02-03-2026"}));
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.Has("Error loading METASLICE into memory DB " + catalogue + " has no table SLICES\n")) << run.output;
  tree.Set("App/TrafficDBRoot", "");
  tree.Write();
  run = QueryFlowStream(Base({"-F", "-f", "01-03-2026", "-t", "02-03-2026"}));
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.Has("Invalid veltor hub XML configuration  file  " + tree.config + ": it has no //App/TrafficDBRoot"))
      << run.output;
}

TEST_F(QueryFlowStreamCli, WindowsWithoutFlowStoresFindNoWork) {
  // Slice 1 has a layer directory without a store file; slice 2 is outside the window.
  const long day = 1772323200;  // 01-03-2026 00:00 UTC
  AddSlice(1, "oper", 0, day + 3600, day + 7199);
  AddSlice(2, "oper", 0, day + 5 * 86400, day + 5 * 86400 + 3599);
  CommandOutput("mkdir -p " + tree.trafficRoot + "/oper/0/SLICE.1/s-99A78737-4B41-4387-8F31-8077DB917336.SQT/layer.0");
  const std::string pid = tree.Path("qfs.pid");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-F", "-f", "01-03-2026", "-t", "01-03-2026", "--pid-file", pid},
           {"-i", "10.0.0.1", "-f", "02-03-2026", "-t", "03-03-2026"},
           {"--ip-list", ",,10.0.0.1,,", "--full-scan", "-f", "01-03-2026-01:00", "-t", "01-03-2026-02:00"}}) {
    const ToolRun run = QueryFlowStream(Base(args));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has("No work items found for query , check if the time window is valid")) << run.output;
    EXPECT_FALSE(run.Has("Exported ")) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(pid));
}

// The syslog line, caught on a socket of the test's own: the program runs in a mount namespace whose /dev is
// a fresh tmpfs with links to the real devices and /dev/log to that socket (needs root).
TEST_F(QueryFlowStreamCli, TheCommandLineGoesToSyslog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string sock = tree.Path("log.sock"), realdev = tree.Path("realdev");
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directories(realdev);
  const std::string tool = std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream";
  const std::string said = CommandOutput(
      "unshare -m --propagation private sh -c 'mount --bind /dev " + realdev + " && mount -t tmpfs none /dev && " +
      "for f in null zero stdin stdout stderr fd urandom; do ln -s " + realdev + "/$f /dev/$f; done && ln -s " + sock +
      " /dev/log && exec " + tool + " -c " + tree.config + " -v' 2>&1");
  EXPECT_EQ(said, "8.0.3434\n");
  char buf[2048];
  const ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  close(fd);
  ASSERT_GT(n, 0) << "no syslog line";
  const std::string line(buf, static_cast<size_t>(n));
  EXPECT_EQ(line.rfind("<14>", 0), 0u) << line;  // user facility, info
  EXPECT_NE(line.find("veltor:QUERYFLOWSTREAM " + tool + " -c " + tree.config + " -v "), std::string::npos) << line;
}

}  // namespace
}  // namespace veltor::test
