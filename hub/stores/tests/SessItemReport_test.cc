// The report lines of a flow record under a pinned time zone: the readable, the NAT and the comma-separated
// forms, with the tags' times and values, the options, and fields that need quoting read back by Python's
// csv module.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/SessItem.h"

namespace veltor::test {
namespace {

using dbz::bumpz::CYSessItem;

// Keys are hexadecimal and the reports print decimal: p-C350 becomes 50000 and C0.A8.01.01 becomes
// 192.168.1.1. The two times lie 60 seconds apart, the duration expected below.
CYSessItem Flow(const std::string& tags) {
  CYSessItem f;
  f.protocol = "06";
  f.ip_a = "0A.00.00.05";
  f.port_a = "p-C350";
  f.ip_z = "C0.A8.01.01";
  f.port_z = "p-0050";
  f.time_from_sec = 1773136800;  // 2026-03-10 10:00:00 UTC
  f.time_to_sec = 1773136860;
  f.az_bytes = 1234;
  f.za_bytes = 56789;
  f.tags = tags;
  return f;
}

class SessItemReport : public ::testing::Test {
 protected:
  // The reports print local time, so without a fixed zone the expected text would depend on the
  // machine.
  void SetUp() override { PinTimeZone("UTC"); }
};

TEST_F(SessItemReport, FullAndTraiLinesHaveTheirColumns) {
  std::ostringstream full;
  Flow("[natip]1.2.3.4").PrintFull(full);
  EXPECT_EQ(full.str(),
            "TCP   10.0.0.5        50000   192.168.1.1     80      Tue Mar 10 10:00:00 2026      Tue Mar 10 10:01:00 "
            "2026      60      1234        56789       [natip]1.2.3.4\n");
  // The duration is an unsigned 32-bit difference: an end one second before the start prints as
  // 4294967295, not -1.
  CYSessItem reversed = Flow("");
  reversed.time_to_sec = reversed.time_from_sec - 1;
  std::ostringstream wrapped;
  reversed.PrintFull(wrapped);
  EXPECT_NE(wrapped.str().find("4294967295"), std::string::npos);

  struct Case {
    std::string tags;
    CYSessItem::ReportOptions options;
    std::string times, user, last;
  };
  // With both addts and delts the tags replace the record's times, and the duration is 1773137000
  // - 1773136000 = 1000. addts alone changes nothing. A username tag wins over the userid option,
  // and mac-in-deviceid keeps the device address out of the last column even with no mac to show.
  const std::vector<Case> cases = {
      {"[natip]1.2.3.4|[natport]4000|[username]alice|[addts]1773136000|[delts]1773137000|[deviceip]10.9.9.9",
       {{"userid", "bob"}},
       "Tue Mar 10 09:46:40 2026      Tue Mar 10 10:03:20 2026      1000    ", "alice", "10.9.9.9"},
      {"[addts]1773136000", {{"userid", "bob"}}, "Tue Mar 10 10:00:00 2026      Tue Mar 10 10:01:00 2026      60      ",
       "bob", ""},
      {"[deviceip]10.9.9.9", {{"mac-in-deviceid", "true"}},
       "Tue Mar 10 10:00:00 2026      Tue Mar 10 10:01:00 2026      60      ", "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Flow(c.tags).PrintTrai(out, c.options);
    const std::string line = out.str();
    EXPECT_EQ(line.substr(0, 6 + 18 + 8 + 18 + 8), "TCP   10.0.0.5          50000   192.168.1.1       80      ")
        << c.tags;
    // The first five columns take 58 characters and the times 68, so the user starts at 126. The
    // 42 characters after the user are not compared.
    EXPECT_EQ(line.substr(58, 68), c.times) << c.tags;
    std::string user = c.user;
    user.resize(28, ' ');
    EXPECT_EQ(line.substr(126, 28), user) << c.tags;
    EXPECT_EQ(line.substr(126 + 28 + 14 + 16 + 12), c.last + std::string(15 - c.last.size(), ' ') + "\n") << c.tags;
  }
}

TEST_F(SessItemReport, PythonsCsvModuleReadsTheThirteenColumns) {
  TempDir dir;
  const std::string file = dir / "flows.csv";
  {
    // The inner scope closes the stream, which flushes the file before Python opens it.
    std::ofstream out(file);
    // An all-zero mac tag gives way to deviceip, another mac takes the column, and the mac option
    // fills it where there is no tag.
    Flow("[natip]1.2.3.4|[natport]4000|[deviceip]10.9.9.9|[mac]00:00:00:00:00:00")
        .PrintRawCSV(out, {{"userid", "doe, \"jr\""}, {"subscriberid", "S-1"}, {"mac-in-deviceid", "true"}});
    // PrintRawCSV does not end the line itself.
    out << "\n";
    Flow("[mac]02:00:00:00:00:01").PrintRawCSV(out, {{"mac-in-deviceid", "true"}, {"subscriberid", "a\nb"}});
    out << "\n";
    Flow("").PrintRawCSV(out, {{"mac-in-deviceid", "true"}, {"mac", "02:00:00:00:00:09"}});
    out << "\n";
  }
  // newline='' leaves line breaks inside quoted fields to the csv module, and ~ replaces them so
  // that a record prints on one line. 14 fields are counted, but only the first 13 are printed.
  const std::string rows = CommandOutput(
      "/usr/bin/python3 -c \"import csv,sys\nfor r in csv.reader(open(sys.argv[1], newline='')): "
      "print(len(r), '|'.join(r[:13]).replace(chr(10), '~'))\" " + file);
  EXPECT_EQ(rows,
            "14 TCP|10.0.0.5|50000|192.168.1.1|80|Tue Mar 10 10:00:00 2026|Tue Mar 10 10:01:00 2026|60|doe, "
            "\"jr\"|S-1|1.2.3.4|4000|10.9.9.9\n"
            "14 TCP|10.0.0.5|50000|192.168.1.1|80|Tue Mar 10 10:00:00 2026|Tue Mar 10 10:01:00 2026|60||a~b|||"
            "02:00:00:00:00:01\n"
            "14 TCP|10.0.0.5|50000|192.168.1.1|80|Tue Mar 10 10:00:00 2026|Tue Mar 10 10:01:00 2026|60||||"
            "|02:00:00:00:00:09\n");
}

}  // namespace
}  // namespace veltor::test
