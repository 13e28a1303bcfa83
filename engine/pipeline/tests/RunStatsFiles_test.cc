#include "engine/pipeline/RunStatsFiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <sys/sysmacros.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST(InputFilterStats, WritesTheSeventeenLines) {
  TempDir dir;
  CInputFilterStats stats(CInputFilterStats::PathFor(dir.path(), 3));
  EXPECT_EQ(stats.m_path, dir / "ifilter.stats.3");
  const int64_t S = 1700000000;
  for (int i = 0; i < 10; ++i) stats.AddFrame(S, 1000 * i, 100, 60);
  stats.AddFrame(S + 1, 5, 100, 60);
  stats.m_droppedPcap = 2;
  stats.m_droppedPcapTotal = 7;
  stats.m_droppedVeltor = 1;
  ASSERT_TRUE(stats.Save());
  const std::vector<std::string> want = {"version 2",
                                         "lasttimestamp 1700000001 000005",
                                         "packets 11",
                                         "byteswire 1100",
                                         "bytescap 660",
                                         "droppedpcap 2",
                                         "droppedveltor 1",
                                         "jumpaheads 0",
                                         "rewindtime 0",
                                         "bytespersec_wire 1000.000000",
                                         "bitspersewire 8000.000000",
                                         "packetspersec 10.000000",
                                         "bytespersec_cap 600.000000",
                                         "droppedpcaptotal 7",
                                         "packetsgauge 11",
                                         "capfile ",
                                         "flushes 1"};
  EXPECT_EQ(Lines(ReadFile(stats.m_path)), want);

  // A second save without frames: the per-save figures start again, the save count grows.
  ASSERT_TRUE(stats.Save());
  const auto again = Lines(ReadFile(stats.m_path));
  EXPECT_EQ(again[5], "droppedpcap 0");
  EXPECT_EQ(again[14], "packetsgauge 0");
  EXPECT_EQ(again[16], "flushes 2");

  // A live head's empty file name reads back empty, not as the next line's label.
  CInputFilterStats loaded(stats.m_path);
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.m_packets, 11u);
  EXPECT_EQ(loaded.m_usec, 5);
  EXPECT_EQ(loaded.m_droppedPcapTotal, 7u);
  EXPECT_DOUBLE_EQ(loaded.m_wireRate.Rate(), 1000.0);
  EXPECT_EQ(loaded.m_capFile, "");

  for (const std::string name : {"/data/day one.pcap", "/data/a.pcap"}) {
    stats.m_capFile = name;
    ASSERT_TRUE(stats.Save());
    CInputFilterStats named(stats.m_path);
    ASSERT_TRUE(named.Load());
    EXPECT_EQ(named.m_capFile, name);
  }
}

// The heads save when SaveDue says so: once per 3 s of packet time, whatever the machine's clock says of the
// frames' stamps (a step of the clock, a capture card's own stamps).
TEST(InputFilterStats, SavesAtTheIntervalOfFrameTime) {
  TempDir dir;
  const int64_t now = time(nullptr);
  for (const int64_t start : {now + 10 * 365 * 86400LL, now - 10 * 365 * 86400LL}) {
    CInputFilterStats stats(dir / "ifilter.stats.0");
    std::vector<int64_t> saved;
    // 30 s of frames, ten a second.
    for (int i = 0; i < 300; ++i) {
      const int64_t sec = start + i / 10;
      stats.AddFrame(sec, (i % 10) * 100000, 100, 100);
      if (!stats.SaveDue(sec)) continue;
      ASSERT_TRUE(stats.Save());
      saved.push_back(sec);
    }
    std::vector<int64_t> every3;
    for (int64_t t = start; t < start + 30; t += 3) every3.push_back(t);
    EXPECT_EQ(saved, every3) << "frames from " << start << ", clock at " << now;
    EXPECT_EQ(stats.m_lastSaveSec, start + 27);
    EXPECT_EQ(stats.m_lastSaveUsec, 0);
  }
}

TEST(InputFilterStats, RefusesOtherVersionsAndMissingFiles) {
  TempDir dir;
  LogCapture log(dir / "log");
  CSystemStats system(dir / "system.stats");
  ASSERT_TRUE(system.Save());
  CInputFilterStats fromSystem(dir / "system.stats");
  EXPECT_FALSE(fromSystem.Load());
  EXPECT_TRUE(log.Has("Input filter stats unable to load from (BAD VERSION) " + dir / "system.stats"));
  CInputFilterStats missing(dir / "none");
  EXPECT_FALSE(missing.Load());
  CInputFilterStats unwritable(dir / "no-dir/ifilter.stats.0");
  EXPECT_FALSE(unwritable.Save());
  EXPECT_EQ(unwritable.m_saves, 1u);

  CInputFilterStats head(dir / "ifilter.stats.0");
  ASSERT_TRUE(head.Save());
  CSystemStats fromHead(dir / "ifilter.stats.0");
  EXPECT_FALSE(fromHead.Load());
}

TEST(SystemStats, WritesItsSevenLinesAndReadsThemBack) {
  TempDir dir;
  CSystemStats stats(dir / "system.stats");
  stats.m_startUsec = 5;
  ASSERT_TRUE(stats.Save());
  const auto lines = Lines(ReadFile(dir / "system.stats"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "version 1");
  long sec = 0, usec = 0;
  EXPECT_EQ(sscanf(lines[1].c_str(), "starttime %ld %ld", &sec, &usec), 2);
  EXPECT_EQ(lines[1], "starttime " + std::to_string(sec) + " 5");
  const char* keys[] = {"cpuutil_total", "cpuutil_veltor", "meminstalled", "memused", "memveltor"};
  for (int i = 0; i < 5; ++i) {
    const std::string& line = lines[2 + i];
    const size_t dot = line.find('.');
    EXPECT_EQ(line.rfind(std::string(keys[i]) + " ", 0), 0u) << line;
    EXPECT_EQ(line.size() - dot, 7u) << line;  // six decimals
  }
  // The engine's resident memory comes from its own status file, in bytes.
  const double rss = std::stod(lines[6].substr(10));
  EXPECT_GT(rss, 1024.0 * 1024);
  EXPECT_EQ(static_cast<uint64_t>(rss) % 1024, 0u);

  CSystemStats loaded(dir / "system.stats");
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.m_startSec, stats.m_startSec);
  EXPECT_EQ(loaded.m_startUsec, 5);
  EXPECT_DOUBLE_EQ(loaded.m_memVeltor, rss);
}

// Whole percentages: idle is what the three busy shares leave of 100, so the four always add up to 100.
TEST(ProcStatReader, WholePercentagesWithIdleTheRest) {
  struct Case {
    int64_t delta[4];  // user, system, nice, idle ticks
    CProcStatReader::Ticks want;
  };
  const Case cases[] = {
      {{1, 1, 1, 0}, {33, 33, 33, 1}},
      {{2, 1, 0, 0}, {66, 33, 0, 1}},
      {{50, 25, 0, 25}, {50, 25, 0, 25}},
      {{0, 0, 0, 7}, {0, 0, 0, 100}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const CProcStatReader::Ticks t = CProcStatReader::Percentages(c.delta);
    EXPECT_EQ(std::vector<int32_t>({t.user, t.system, t.nice, t.idle}),
              std::vector<int32_t>({c.want.user, c.want.system, c.want.nice, c.want.idle}))
        << c.delta[0] << " " << c.delta[1] << " " << c.delta[2] << " " << c.delta[3];
  }
  // The reader over /proc/stat: a reading after ticks have passed adds up to 100.
  CProcStatReader reader;
  CProcStatReader::Ticks t;
  for (int i = 0; i < 1000 && t.user + t.system + t.nice + t.idle == 0; ++i) {
    usleep(10000);
    t = reader.ReadCPUTicks();
  }
  EXPECT_FALSE(reader.Failed()) << reader.ErrorText();
  EXPECT_EQ(t.user + t.system + t.nice + t.idle, 100);
}

// free(1) reads the same keys of /proc/meminfo; the totals stay put while the test runs.
TEST(ProcStatReader, MemoryAndSwapTotalsAgreeWithFree) {
  std::map<std::string, uint64_t> totals;
  std::istringstream out(CommandOutput("free -b"));
  std::string label;
  uint64_t total;
  for (std::string line; std::getline(out, line);)
    if (std::istringstream(line) >> label >> total) totals[label] = total;
  CProcStatReader reader;
  const std::pair<const char*, bool (CProcStatReader::*)(uint64_t&, uint64_t&)> readers[] = {
      {"Mem:", &CProcStatReader::ReadMemInfo}, {"Swap:", &CProcStatReader::ReadSwapInfo}};
  for (const auto& [row, read] : readers) {
    ASSERT_EQ(totals.count(row), 1u) << row;
    uint64_t bytes = ~0ull, free = ~0ull;
    ASSERT_TRUE((reader.*read)(bytes, free)) << row;
    EXPECT_EQ(bytes, totals[row]) << row;
    EXPECT_LE(free, bytes) << row;
  }
}

TEST(RateWindow, RollsOnOneIntervalPerLateValue) {
  CRateWindow w;
  w.Add(100, 0, 5);
  w.Add(100, 999999, 5);
  EXPECT_EQ(w.Rate(), 0.0);
  w.Add(104, 0, 7);  // rolls to [101, 102): the previous interval is second 100
  EXPECT_EQ(w.Rate(), 10.0);
  w.Add(104, 1, 1);  // one more roll: the previous interval holds the single value 7
  EXPECT_EQ(w.Rate(), 7.0);
}

}  // namespace
}  // namespace veltor::test

namespace veltor::test {
namespace {

TEST(DiskIOStats, TheCaptureDiskIsFoundByItsDeviceNumber) {
  TempDir dir;
  WriteFile(dir / "diskstats",
            "   8      10 sda10 1 0 0 0 2 0 0 0 0 0 0\n"
            "   8       1 sda1 111 0 0 0 222 0 0 0 0 0 0\n");
  EXPECT_EQ(CDiskIOStats::DeviceNameOf(makedev(8, 1), dir / "diskstats"), "sda1");
  EXPECT_EQ(CDiskIOStats::DeviceNameOf(makedev(9, 9), dir / "diskstats"), "");

  LogCapture log(dir / "log");
  // A configured name is taken as it is; an empty one looks at the directory's device.
  WriteFile(dir / "named.xml", "<ZYDASurgeConfig><Ring><BaseDiskname>sdz9</BaseDiskname></Ring></ZYDASurgeConfig>");
  EXPECT_EQ(CDiskIOStats::ForCaptureDisk(dir / "named.xml").Device(), "sdz9");
  WriteFile(dir / "dir.xml", "<ZYDASurgeConfig><Ring><BaseDiskname></BaseDiskname><BaseDir>" + dir.path() +
                                 "; touch " + dir / "owned" + "</BaseDir></Ring></ZYDASurgeConfig>");
  EXPECT_EQ(CDiskIOStats::ForCaptureDisk(dir / "dir.xml").Device(), "");  // no such directory
  EXPECT_TRUE(log.Has("Unable to find diskname for CAPS directory "));
  EXPECT_NE(access((dir / "owned").c_str(), F_OK), 0);  // the value never reached a shell
  WriteFile(dir / "missing.xml", "<ZYDASurgeConfig><Ring></Ring></ZYDASurgeConfig>");
  EXPECT_THROW(CDiskIOStats::ForCaptureDisk(dir / "missing.xml"), std::exception);

  // The system statistics keep a reader of the same disk, and so refuse a configuration without its key.
  EXPECT_EQ(CSystemStats(dir / "system.stats", dir / "named.xml").DiskIO().Device(), "sdz9");
  EXPECT_THROW(CSystemStats(dir / "system.stats", dir / "missing.xml"), std::exception);
  EXPECT_EQ(CSystemStats(dir / "system.stats").DiskIO().Device(), "");
  EXPECT_TRUE(CSystemStats(dir / "system.stats").DiskIO().Disabled());
}

// The disk's line is the one of its whole name; a diskstats file that cannot be read stops the reader for
// good, with the line that says so, at construction (ERROR) or at a read (WARN).
TEST(DiskIOStats, ReadsItsDisksLineAndStopsWhenTheFileIsGone) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string stats = dir / "diskstats";
  WriteFile(stats,
            "   8      10 sda10 1 0 0 0 2 0 0 0 0 0 0\n"
            "   8       1 sda1 111 5 6 7 222 0 0 0 0 0 0\n");
  CDiskIOStats disk("sda1", stats);
  EXPECT_FALSE(disk.Disabled());
  uint64_t reads = 0, writes = 0;
  ASSERT_TRUE(disk.Read(reads, writes));
  EXPECT_EQ(reads, 111u);
  EXPECT_EQ(writes, 222u);

  CDiskIOStats unlisted("sdb1", stats);
  EXPECT_FALSE(unlisted.Read(reads, writes));
  EXPECT_FALSE(unlisted.Disabled());  // the disk may come later

  EXPECT_FALSE(log.Has("wont get IOPS metrics"));
  CDiskIOStats none("sda1", dir / "none");
  EXPECT_TRUE(none.Disabled());
  EXPECT_FALSE(none.Read(reads, writes));
  EXPECT_TRUE(log.Has("ERROR Unable to read diskstats - wont get IOPS metrics e=No such file or directory"))
      << log.text();

  ASSERT_EQ(rename(stats.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_FALSE(disk.Read(reads, writes));
  EXPECT_TRUE(disk.Disabled());
  EXPECT_TRUE(log.Has("WARN  Unable to read diskstats - wont get IOPS metrics. Try setting Ring>BaseDiskname in "
                      "veltorProbeConfig.xml  e=No such file or directory"))
      << log.text();
  ASSERT_EQ(rename((dir / "moved").c_str(), stats.c_str()), 0);
  reads = writes = 7;
  EXPECT_FALSE(disk.Read(reads, writes));
  EXPECT_EQ(reads, 7u);

  WriteFile(dir / "nodisk.xml", "<ZYDASurgeConfig><Ring><BaseDiskname></BaseDiskname></Ring></ZYDASurgeConfig>");
  EXPECT_TRUE(CDiskIOStats::ForCaptureDisk(dir / "nodisk.xml").Disabled());
}

// The engine's own process and processes in other states, read from their /proc files.
TEST(OSProcess, ReadsTheFieldsAndStateOfAProcess) {
  OSProcess self(getpid());
  ASSERT_TRUE(self.Refresh()) << self.ErrorText();
  EXPECT_FALSE(self.Failed());
  const OSProcess::Info& info = self.Last();
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.state, "Run");
  EXPECT_EQ(info.parent, getppid());
  EXPECT_EQ(info.group, getpgrp());
  EXPECT_EQ(info.euid, geteuid());
  EXPECT_EQ(info.userName, CommandOutput("id -un").substr(0, info.userName.size()));
  EXPECT_GT(info.virtualBytes, info.residentBytes);
  EXPECT_GT(info.residentBytes, 0u);
  EXPECT_EQ(info.residentBytes % 1024, 0u);
  EXPECT_EQ(self.UserPercent(), 0.0);  // no earlier sample

  // Work until the kernel has counted ticks of it: the next refresh sees a share of CPU.
  const uint64_t before = info.userTicks + info.systemTicks;
  volatile uint64_t spin = 0;
  for (OSProcess probe(getpid()); probe.Refresh() && probe.Last().userTicks + probe.Last().systemTicks < before + 3;)
    for (int i = 0; i < 1000000; ++i) spin = spin + i;
  ASSERT_TRUE(self.Refresh());
  EXPECT_GT(self.UserPercent() + self.SystemPercent(), 0.0);

  // A stopped child, then the same child as a zombie, then gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  kill(child, SIGSTOP);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  OSProcess other(child);
  ASSERT_TRUE(other.Refresh()) << other.ErrorText();
  EXPECT_EQ(other.Last().state, "Stop");
  EXPECT_EQ(other.Last().parent, getpid());
  kill(child, SIGKILL);
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, child, &si, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(other.Refresh()) << other.ErrorText();
  EXPECT_EQ(other.Last().state, "Zombie");
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(other.Refresh());
  EXPECT_TRUE(other.Failed());
  EXPECT_EQ(other.ErrorText(), "Cannot open /proc/" + std::to_string(child) + "/status!\n");
  EXPECT_EQ(other.Last().state, "Zombie");  // the last good reading stays
}

// Files of the /proc form elsewhere: a stat line that does not convert is refused with its text, a command
// name with blanks and parentheses is read past, and VmRSS gives the resident size in bytes.
TEST(OSProcess, ParsesTheStatLineAndRefusesAShortOne) {
  TempDir dir;
  const std::string id = ".." + dir.path();  // "/proc/" + id is the scratch directory
  WriteFile(dir / "status", "Name:\tx\nVmPeak:\t 9 kB\nVmRSS:\t    1000 kB\n");
  WriteFile(dir / "stat", "42 (a b) c) R 1\n");
  OSProcess reader(42);
  EXPECT_FALSE(reader.ReadProc(id));
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(reader.ErrorText(), "Cannot parse /proc/" + id + "/stat!\n");

  WriteFile(dir / "stat", "42 (a b) c) T 7 8 9 3 11 0 0 0 0 0 250 125 0 0 20 -5 1 0 99 4096000 3\n");
  ASSERT_TRUE(reader.ReadProc(id)) << reader.ErrorText();
  const OSProcess::Info& info = reader.Last();
  EXPECT_EQ(info.pid, 42);
  EXPECT_EQ(info.state, "Stop");
  EXPECT_EQ(info.parent, 7);
  EXPECT_EQ(info.group, 8);
  EXPECT_EQ(info.terminal, 3);
  EXPECT_EQ(info.userTicks, 250u);
  EXPECT_EQ(info.systemTicks, 125u);
  EXPECT_EQ(info.nice, -5);
  EXPECT_EQ(info.virtualBytes, 4096000u);
  EXPECT_EQ(info.residentBytes, 1024000u);

  WriteFile(dir / "stat", "42 (x) Q 7 8 9 3 11 0 0 0 0 0 250 125 0 0 20 -5 1 0 99 4096000 3\n");
  ASSERT_TRUE(reader.ReadProc(id));
  EXPECT_EQ(reader.Last().state, "????");
}

}  // namespace
}  // namespace veltor::test
