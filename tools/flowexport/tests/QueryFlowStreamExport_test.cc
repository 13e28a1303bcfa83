// Exports through the built program from flow stores that the built veltor_flushd wrote: three hourly
// slices on two probe layers, one slice moved to another tier as the hub does.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/VeltLogger.h"
#include "tools/flowexport/tests/ExportStores.h"

namespace veltor::test {
namespace {

TEST_F(QueryFlowStreamExport, FullDumpsAndFiltersExportExactlyTheStoredFlows) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Pushed&)> keep;
  };
  const std::vector<Case> cases = {
      {{"-F"}, [](const Pushed&) { return true; }},
      {{"-F", "-j", "4"}, [](const Pushed&) { return true; }},
      {{"-F", "-j", "8"}, [](const Pushed&) { return true; }},
      {{"-i", "192.168.0.3", "-j", "3"}, [](const Pushed& p) { return p.ipZ == "C0.A8.00.03"; }},
      {{"-i", "10.2.2.4"}, [](const Pushed& p) { return p.ipA == "0A.02.02.04"; }},
      {{"-p", "53"}, [](const Pushed& p) { return p.portZ == "p-0035"; }},
      {{"-l", "06"}, [](const Pushed& p) { return p.proto == "06"; }},
      {{"--ip-list", "10.0.0.1,10.1.2.7"}, [](const Pushed& p) { return p.ipA == "0A.00.00.01" || p.ipA == "0A.01.02.07"; }},
      {{"-F", "-f", "10-03-2026-11:00", "-t", "10-03-2026-11:59"},
       [this](const Pushed& p) { return p.start >= t0 + 3600 && p.start < t0 + 7200; }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const std::string report = out / "report.txt";
    const ToolRun run = QueryFlowStream(Args([&] {
      std::vector<std::string> a = c.args;
      a.push_back("-o");
      a.push_back(report);
      return a;
    }()));
    EXPECT_EQ(run.status, 0) << shown << run.output;
    std::string closing;
    const auto got = FullCsv(ReadFile(report), closing);
    const auto want = Expected(c.keep);
    EXPECT_EQ(got, want) << shown;
    EXPECT_EQ(closing, "Exported " + std::to_string(want.size()) + " flow records\n") << shown;
    EXPECT_EQ(Lines(ReadFile(report + ".csv")).size(), want.size()) << shown;
  }
  EXPECT_GT(Expected([](const Pushed&) { return true; }).size(), 100u);
}

TEST_F(QueryFlowStreamExport, LayoutsRawFilesLimitsAndProgress) {
  const std::string report = out / "r.txt";
  ToolRun run = QueryFlowStream(Args({"--no-raw-csv", "-o", report, "-r", "full", "-i", "10.0.0.3"}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(report + ".csv"));
  std::vector<std::string> lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(report);
  EXPECT_EQ(lines[0].rfind("#Prot Source IP                               SPort", 0), 0u);
  EXPECT_EQ(lines[1].rfind("TCP   10.0.0.3        40003   192.168.0.3     80      ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Exported 1 flow records");

  run = QueryFlowStream(Args({"-o", report, "--no-raw-csv", "-r", "trai", "-i", "10.0.0.3"}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(std::filesystem::exists(report + ".csv"));
  EXPECT_EQ(ReadFile(report + ".csv"), "");  // opened before the option, never written
  lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("#Prot Source IP         SPort   Dest-IP           DPort", 0), 0u);

  // Twenty-five flows in the first hour of layer 0: ten lines, the limit line, the closing line.
  run = QueryFlowStream({"-c", tree.config, "-f", "10-03-2026-10:00", "-t", "10-03-2026-10:59", "-e", "10.0.0",
                         "-m", "10", "-o", report});
  EXPECT_EQ(run.status, 0) << run.output;
  lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 12u) << ReadFile(report);
  EXPECT_EQ(lines[10], "Exported 10 flow records. Stopped due to IPDR>MaxRecords limit reached");
  EXPECT_EQ(lines[11], "Exported 10 flow records");
  EXPECT_TRUE(run.Has("Quitting after user max records reached at 10")) << run.output;
  EXPECT_FALSE(run.Has("Quitting due to user request")) << run.output;
  EXPECT_FALSE(run.Has("Program terminated due to signal")) << run.output;
  EXPECT_EQ(Lines(ReadFile(report + ".csv")).size(), 10u);

  // Progress only grows and closes at 100.
  run = QueryFlowStream(Args({"-F", "-j", "2", "--show-progress", "-o", report}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("1% Query started")) << run.output;
  int last = 0;
  for (const std::string& line : Lines(run.output)) {
    std::smatch m;
    if (line.find("% completed. Flows exported ") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(\\d+)% completed\\. Flows exported \\d+"))) << line;
    const int p = std::stoi(m[1]);
    EXPECT_GE(p, last) << run.output;
    EXPECT_LE(p, 100);
    last = p;
  }
  EXPECT_TRUE(run.Has("100% completed. Flows exported " + std::to_string(flows.size()))) << run.output;
}

// Run by hand with standard error in a file, as a shell's 2> opens it (no O_APPEND): the log lines and the
// tool's own lines all stay whole, in the order written, and none carries colour codes.
TEST_F(QueryFlowStreamExport, StandardErrorInAFileKeepsEveryLineWhole) {
  const std::string err = out / "stderr.txt";
  std::string cmd = "'" VELTOR_BIN_DIR "/veltor_queryflowstream'";
  for (const std::string& a : Args({"-F", "-j", "2", "--show-progress", "-o", out / "r.txt"})) cmd += " '" + a + "'";
  ASSERT_EQ(system((cmd + " 2>'" + err + "' >/dev/null").c_str()), 0);
  const std::string text = ReadFile(err);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  const std::regex own("(1% Query started|\\d+% completed\\. Flows exported \\d+)");
  std::vector<std::string> order;
  for (const std::string& line : Lines(text)) {
    if (VeltLogger::IsLogLine(line)) {
      if (line.find(" INFO  [QFS] Initialized with 2 worker threads ") != std::string::npos) order.push_back("init");
    } else {
      EXPECT_TRUE(std::regex_match(line, own)) << line << "\n" << text;
      if (line == "1% Query started") order.push_back("start");
      if (line == "100% completed. Flows exported " + std::to_string(flows.size()) &&
          (order.empty() || order.back() != "end"))
        order.push_back("end");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "init", "end"})) << text;
}

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A time as the reports write it (asctime without its line end; the tests run in UTC).
std::string Asc(int64_t t) {
  const time_t s = t;
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[32];
  asctime_r(&tm, buf);
  return std::string(buf, 24);
}

TEST_F(QueryFlowStreamExport, IPv6TagsAndAddressFiles) {
  const std::string v6a = "20010DB8000000000000000000000010", v6z = "20010DB8000100000000000000000053";
  const std::string ipFile = out / "addresses.txt";
  WriteFile(ipFile, "# a subnet and an address\n10.1.0.0/24\n\n   10.2.2.3  \n#10.0.0.1\n");
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Pushed&)> keep;
  };
  const std::vector<Case> cases = {
      {{"-i", "2001:db8::10"}, [&](const Pushed& p) { return p.ipA == v6a; }},
      {{"-i", v6z, "-j", "2"}, [&](const Pushed& p) { return p.ipZ == v6z; }},
      {{"-g", "[username]tagged"}, [](const Pushed& p) { return p.ipA == "0A.09.00.02"; }},
      {{"-g", "[deviceip]172.20.0.3", "-j", "5"}, [](const Pushed& p) { return p.ipA == "0A.09.00.03"; }},
      {{"--ip-file", ipFile, "-j", "8"},
       [](const Pushed& p) { return p.ipA.rfind("0A.01.00.", 0) == 0 || p.ipA == "0A.02.02.03"; }},
      {{"--ip-file", ipFile, "--full-scan"},
       [](const Pushed& p) { return p.ipA.rfind("0A.01.00.", 0) == 0 || p.ipA == "0A.02.02.03"; }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const std::string report = out / "report.txt";
    std::vector<std::string> a = c.args;
    a.insert(a.end(), {"-o", report});
    const ToolRun run = QueryFlowStream(Args(a));
    EXPECT_EQ(run.status, 0) << shown << run.output;
    std::string closing;
    const auto want = Expected(c.keep);
    EXPECT_FALSE(want.empty()) << shown;
    EXPECT_EQ(FullCsv(ReadFile(report), closing), want) << shown;
    EXPECT_EQ(closing, "Exported " + std::to_string(want.size()) + " flow records\n") << shown;
  }

  // The IPv6 forms and widths of "trai" (its wide header) and "full".
  const std::string report = out / "r.txt";
  const int64_t t = t0 + 600;
  ToolRun run = QueryFlowStream(Args({"-i", "2001:db8::10", "-r", "trai", "-o", report}));
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(report);
  auto header = [](size_t w) {
    return "#Prot " + Pad("Source IP", w) + Pad("SPort", 8) + Pad("Dest-IP", w) + Pad("DPort", 8) +
           Pad("Flow-Start-Time", 30) + Pad("Flow-End-Time", 30) + Pad("Dur", 8) + Pad("UserID", 28) +
           Pad("SubscriberID", 14) + Pad("NAT-IP", 16) + Pad("NAT-Port", 12) + "Device-IP";
  };
  EXPECT_EQ(lines[0], header(40));
  EXPECT_EQ(lines[1], Pad("UDP", 6) + Pad("2001:db8::10", 40) + Pad("40003", 8) + Pad("2001:db8:1::53", 40) +
                          Pad("53", 8) + Pad(Asc(t + 70), 30) + Pad(Asc(t + 75), 30) + Pad("5", 8) + Pad("", 28) +
                          Pad("", 14) + Pad("", 16) + Pad("", 12) + Pad("", 15));
  run = QueryFlowStream(Args({"-i", "10.9.0.2", "-r", "trai", "-o", report}));
  EXPECT_EQ(Lines(ReadFile(report))[0], header(18));

  run = QueryFlowStream(Args({"-i", "2001:db8::10", "-r", "full", "-o", report}));
  ASSERT_EQ(run.status, 0) << run.output;
  lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(report);
  EXPECT_EQ(lines[2], Pad("TCP", 6) + Pad("2001:db8::10", 16) + Pad("40004", 8) + Pad("2001:db8:1::80", 16) +
                          Pad("80", 8) + Pad(Asc(t + 80), 30) + Pad(Asc(t + 90), 30) + Pad("10", 8) + Pad("1300", 12) +
                          Pad("1400", 12));
  // The tags column of "full".
  run = QueryFlowStream(Args({"-i", "10.9.0.1", "-r", "full", "-o", report}));
  lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(report);
  EXPECT_EQ(lines[1], Pad("TCP", 6) + Pad("10.9.0.1", 16) + Pad("40000", 8) + Pad("198.51.100.1", 16) + Pad("443", 8) +
                          Pad(Asc(t), 30) + Pad(Asc(t + 30), 30) + Pad("30", 8) + Pad("500", 12) + Pad("600", 12) +
                          "[natip]100.64.0.9|[natport]4321|[deviceip]172.20.0.1");
}

TEST_F(QueryFlowStreamExport, AStoreThatFailsIsReportedAndTheRunFails) {
  // Layer 2 of the first slice holds no flow store but a file of that name.
  const std::string name = tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID LIMIT 1").substr(0, 12);
  const std::string dir = tree.trafficRoot + "/oper/0/" + name + "/s-99A78737-4B41-4387-8F31-8077DB917336.SQT/layer.2";
  WriteFile(dir + "/0.flw", std::string(4096, 'x'));
  const std::string report = out / "r.txt";
  const ToolRun run = QueryFlowStream(Args({"-F", "-o", report}));
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("Worker thread error processing : " + dir)) << run.output;
  std::string closing;
  const auto got = FullCsv(ReadFile(report), closing);
  EXPECT_EQ(got.size(), flows.size() - kPerFlush);
  EXPECT_EQ(closing, "Exported " + std::to_string(got.size()) + " flow records\n");
}

// A file-size limit cuts the report as a full disk would: the run must fail, naming what was cut, in a file
// of -o, its raw file, and standard output.
TEST_F(QueryFlowStreamExport, AReportCutShortFailsTheRun) {
  const std::string report = out / "r.txt", stdoutFile = out / "stdout.txt";
  struct Case {
    std::vector<std::string> more;
    std::string redirect, cut;
  } cases[] = {
      {{"-F", "--no-raw-csv", "-o", report}, "", "report " + report},
      {{"-F", "-o", report}, "", "raw csv file " + report + ".csv"},
      {{"-F"}, " > " + stdoutFile, "report on standard output"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(report);
    std::filesystem::remove(report + ".csv");
    // Limits of 1 KiB: the report of every stored flow is far longer. SIGXFSZ at its default, as a shell
    // gives it: the tool ignores it itself, so that the write fails and is said instead of killing it.
    std::vector<std::string> argv{"/bin/bash", "-c",
                                  "trap - XFSZ; ulimit -f 1; exec \"$0\" \"$@\"" + c.redirect,
                                  std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream"};
    for (const std::string& a : Args(c.more)) argv.push_back(a);
    CPeerProcess p(argv);
    EXPECT_EQ(p.WaitFor(120000), 1) << c.cut << "\n" << p.output();
    EXPECT_NE(p.output().find("Writing the " + c.cut + " failed; the export is incomplete"), std::string::npos)
        << p.output();
  }
}

TEST_F(QueryFlowStreamExport, ASignalDuringTheExportEndsItWithCompleteLines) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The report goes to standard output, a FIFO with the smallest pipe buffer read one line at a time: the
    // writer is held in the middle of the export while the signal arrives. The shell opens the FIFO and
    // becomes the tool.
    const std::string fifo = out / ("report" + std::to_string(sig) + ".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" > \"$f\"", "sh", fifo,
                                  std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream"};
    const std::string pidFile = out / ("run" + std::to_string(sig) + ".pid");
    for (const std::string& a : Args({"-F", "-j", "2", "--pid-file", pidFile})) argv.push_back(a);
    // The pipe is made small before the tool can write into it; the first data is awaited with poll, which a
    // FIFO that never had a writer does not end early.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETPIPE_SZ, 4096), 4096);
    CPeerProcess tool(argv);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60000), 1) << tool.output();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* in = fdopen(fd, "r");
    ASSERT_NE(in, nullptr);
    char line[4096];
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    EXPECT_TRUE(HasThread(tool.pid(), "qfs-writer"));
    EXPECT_TRUE(HasThread(tool.pid(), "qfs-signal"));
    EXPECT_EQ(ReadFile(pidFile), std::to_string(tool.pid()));
    ASSERT_TRUE(tool.Signal(sig));
    // The signal thread ends once it has raised the cancel flag and shut the queues: the writer, held by the
    // pipe, sees the flag at its next record.
    ASSERT_TRUE(WaitFor([&] { return !HasThread(tool.pid(), "qfs-signal"); }, 60000));
    std::string report = line;
    while (fgets(line, sizeof line, in)) report += line;
    fclose(in);
    EXPECT_EQ(tool.WaitFor(60000), 0) << tool.output();
    std::string closing;
    const auto got = FullCsv(report, closing);
    EXPECT_LT(got.size(), flows.size());
    const std::string n = std::to_string(got.size());
    EXPECT_EQ(closing, "Exported " + n + " flow records. Stopped due user cancel\nExported " + n + " flow records\n");
    EXPECT_NE(tool.output().find("Program terminated due to signal"), std::string::npos) << tool.output();
    EXPECT_NE(tool.output().find("Quitting due to user request after " + n), std::string::npos) << tool.output();
    EXPECT_FALSE(std::filesystem::exists(pidFile));
  }
}

// The threads of a run, by the names they give themselves: held stores are too small to keep the workers
// alive long enough to be seen in /proc, so their starts are traced.
TEST_F(QueryFlowStreamExport, ARunHasTheSignalTheWorkerAndTheWriterThreads) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (int threads : {1, 3, 8}) {
    const std::string trace = out / "trace.txt";
    // The leak check of a sanitizer build does not run under ptrace.
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> argv{"/usr/bin/env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
                                  "/usr/bin/strace", "-f", "-qq", "-e", "trace=prctl", "-o", trace,
                                  std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream"};
    for (const std::string& a : Args({"-F", "-j", std::to_string(threads), "-o", out / "r.txt"})) argv.push_back(a);
    CPeerProcess tool(argv);
    ASSERT_EQ(tool.WaitFor(120000), 0) << tool.output();
    const std::string said = ReadFile(trace);
    auto named = [&](const std::string& name) {
      int n = 0;
      for (size_t at = said.find("\"" + name + "\""); at != std::string::npos; at = said.find("\"" + name + "\"", at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(named("qfs-worker"), threads) << said;
    EXPECT_EQ(named("qfs-signal"), 1) << said;
    EXPECT_EQ(named("qfs-writer"), 1) << said;
  }
}

}  // namespace
}  // namespace veltor::test
