#pragma once
// The AAA injector's test fixture: the built veltor_aaainj on hub trees whose hourly slices the built
// veltor_flushd made, in a zone that keeps summer time on the slices' dates; judged with sqlite3 and
// coreutils.

#include <gtest/gtest.h>
#include <time.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

// New York keeps summer time from 8 March 2026, so the fixture's slices of 10 March are in it.
constexpr const char* kZone = "America/New_York";
constexpr const char* kAAAGroup = "{11111111-2222-4333-8444-555555555555}";

struct InjRun {
  int status;
  std::string output;
};

class AAAInjector : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    PinTimeZone(kZone);
    in = tree.Path("in");
    CommandOutput("mkdir -p '" + in + "'");
  }

  void TearDown() override {
    if (HasFailure() && MiscUtils::ValidFile(tree.logDir + "/t_aaaing.log"))
      std::cerr << "t_aaaing.log:\n" << TaskLog() << "slices:\n" << tree.Catalog("SELECT * FROM SLICES");
    FlushdFixture::TearDown();
  }
  // sqlite3's output with its errors, also when it fails.
  static std::string Sql(const std::string& file, const std::string& sql) {
    return CommandOutput("sqlite3 '" + file + "' \"" + sql + "\" 2>&1; true");
  }

  static InjRun Inj(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(VELTOR_BIN_DIR) + "/veltor_aaainj"};
    argv.insert(argv.end(), args.begin(), args.end());
    CPeerProcess p(argv);
    const int status = p.WaitFor(120000);
    return {status, p.output()};
  }
  InjRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", tree.config});
    return Inj(args);
  }

  // One slice per centre: three flushes a minute apart around it, so the centre is inside the window.
  void Fill(const std::vector<int64_t>& centres) {
    Start();
    FlusherSender probe(tree.endpoint, "probe0");
    probe.OpenEngine(0);
    int flushes = 0;
    for (int64_t c : centres)
      for (int64_t ts : {c - 60, c, c + 60}) {
        probe.BeginEngineFlush(0, ts);
        probe.BeginCG(kAAAGroup, ts);
        FLUSHER::Message r;
        r.set_command(FLUSHER::Message::CG_FLUSH);
        r.mutable_cg_flush()->set_timestamp(ts);
        r.mutable_cg_flush()->set_key("10.0.0.1");
        r.mutable_cg_flush()->add_values(ts);
        probe.Send(r);
        probe.EndCG(kAAAGroup);
        probe.EndEngineFlush(0, ts);
        ++flushes;
      }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", flushes, 60000)) << tree.Log();
    Stop();
    PinTimeZone(kZone);  // the daemon's start set UTC for itself
    slices.clear();
    for (const std::string& row : Lines(tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID")))
      slices.push_back(tree.trafficRoot + "/oper/0/" + row);
    ASSERT_EQ(slices.size(), centres.size()) << tree.Catalog("SELECT * FROM SLICES");
  }

  static std::string Local(int64_t seconds, const char* format) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[128];
    strftime(text, sizeof text, format, &tm);
    return text;
  }
  static std::string EliteName(int64_t stamp) { return "elite_" + Local(stamp, "%Y-%m-%d_%H%M") + ".csv"; }
  // One built-in line: the session's end, the user, the address and the duration.
  static std::string EliteLine(int64_t end, const std::string& user, const std::string& ip,
                               const std::string& duration, const std::string& acct = "acct") {
    return Local(end, "%a %b %d %H:%M:%S %Z %Y") + ",x," + acct + "," + user + "," + ip + ",10.9.9.9,g,h,i," +
           duration;
  }
  // A log with the lines every file carries besides its leases: a header, a comment, an empty line, a short
  // line and one whose duration is no number.
  std::string WriteLog(const std::string& dir, int64_t stamp, const std::vector<std::string>& leases) {
    std::string text = "END,A,ACCT,USER,IP,NAS,G,H,I,DURATION\n# comment\n\nshort,line\n" +
                       EliteLine(stamp, "bad", "1.1.1.1", "abc") + "\n";
    for (const std::string& l : leases) text += l + "\n";
    const std::string path = dir + "/" + EliteName(stamp);
    WriteFile(path, text);
    return path;
  }
  static std::string Db(const std::string& slice) { return slice + "/IPDR/AAALOG.SQDB"; }
  std::string TaskLog() const { return ReadFile(tree.logDir + "/t_aaaing.log"); }
  static int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  std::string in;
  std::vector<std::string> slices;
};

}  // namespace veltor::test
