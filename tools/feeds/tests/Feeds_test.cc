// mkfeeddb and veltor_feedlookup as built programs on feed directories written in each feed's published
// layout, the database read back with tchmgr.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

// One finished program run. Both programs return -1 for a refusal, and an exit status keeps eight
// bits, so the tests expect 255 there; -1 here means that the command did not exit normally.
struct Result {
  int status;
  std::string out, err;
};

using Records = std::map<std::string, std::string>;

class Feeds : public ::testing::Test {
 protected:
  // Goes through the shell: the caller quotes the arguments itself, and the output paths stand in
  // single quotes, so no path may hold one. The two output files are overwritten by each run,
  // hence they are read back before returning. Standard input is /dev/null, so a program that
  // reads it sees the end at once instead of hanging the test.
  Result Run(const std::string& program, const std::string& args) {
    const std::string out = dir / "stdout", err = dir / "stderr";
    const int rc = system((std::string(VELTOR_BIN_DIR) + "/" + program + " " + args + " >'" + out + "' 2>'" + err +
                           "' </dev/null")
                              .c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
  }
  // Reads one record per line and splits at the first tab, so the tabs inside a value survive:
  // "k", tab, "DSHIELD", tab, "061..." gives key "k" and the rest as the value. A line without a
  // tab becomes both key and value, since npos + 1 is 0.
  Records List(const std::string& db) {
    Records out;
    std::istringstream in(CommandOutput("tchmgr list -pv '" + db + "'"));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }
  // The feeds directory is not made by the fixture; each test calls mkdir before its first Write.
  void Write(const std::string& name, const std::string& text) { WriteFile(feeds + "/" + name, text); }

  // Must stay declared before feeds, whose initializer reads it.
  TempDir dir;
  std::string feeds = dir / "feeds";
};

// One run over all feeds at once, because the rules between files matter as much as each layout:
// which file wins a shared key, which names are ignored and what an existing database keeps.
TEST_F(Feeds, EveryFeedCompilesToTheKeysAndValuesOfItsLayout) {
  mkdir(feeds.c_str(), 0755);
  // Both subdirectories get a feed file below, but the records of "0" are expected in the database
  // and "4" must be neither read nor mentioned.
  mkdir((feeds + "/0").c_str(), 0755);
  mkdir((feeds + "/4").c_str(), 0755);
  // Two hosts come out of these five lines. A carriage return left on the last one would make a
  // further key, which the size comparison below catches.
  Write("dns-blackhole.txt", "# DNS blackhole\nevil.example.com\ntwo words\n   # indented comment\nzeus.example.com\r\n");
  // The quoted field with a comma tests the category, which ends at that comma: "Trojan, dropper"
  // gives MDL:Trojan, while the value keeps the whole row. The row of four fields leaves no
  // record.
  Write("malware-domain-list.txt",
        "\"2024/01/01_00:00\",\"bad.example.net\",\"192.0.2.1\",\"host.example\",\"Trojan, dropper\",\"x\"\n"
        "\"a\",\"b\",\"c\",\"d\"\n");
  Write("dshield.txt", "061.177.000.000\t061.177.255.255\t16\tCHINANET\nnot-an-address 1 2\n");
  Write("phish-tank.txt", "phish_id,url,phish_detail_url\n123,\"http://phish.example/a,b\",http://detail/123\n"
                          "124,https://secure.example/login,http://detail/124\n");
  Write("malware-url-domains.txt", "mal.example.org,extra\n");
  Write("malware-url-urls.txt", "http://mal.example.org/x.exe,a,b,c,\"trojan\"\nshort,row\n");
  Write("zeustracker-domains.txt", "zeus.example.com\n");
  // The second address is also in feodotracker-ips.txt, and the record of that feed is the one
  // expected to remain.
  Write("zeustracker-ips.txt", "198.51.100.1\n198.51.100.2\n");
  Write("tornodes.txt", "junk|a|b|c|d|e\n<!-- __BEGIN_TOR_NODE_LIST__ //-->\n203.0.113.9|relay|9001|0|Fast|x\n"
                        "<!-- __END_TOR_NODE_LIST__ //-->\n203.0.113.10|late|1|2|3|4\n");
  // The packed and the plain copy hold different addresses, .50 and .99, so the database shows
  // which of them was read. The source file lies outside the feeds directory to keep it from being
  // picked up itself.
  WriteFile(dir / "reputation.generic", "203.0.113.50#4#2#Malicious Host#CN##0,0#11\n");
  CommandOutput("gzip -c '" + (dir / "reputation.generic") + "' > '" + feeds + "/reputation.generic.gz'");
  Write("reputation.generic", "203.0.113.99#4#2#older copy#CN##0,0#11\n");
  Write("feodotracker-ips.txt", "198.51.100.2\nhttp://feodo.example/gate\n");
  // The second column is the key, with its letter case kept.
  Write("sslblacklist.csv", "# Listingdate,SHA1,Listingreason\n2024-01-01 00:00:00,AbCdEf0123456789,Dridex C&C\n");
  Write("urlhaus-active.csv", "\"1\",\"2024-01-01\",\"https://haus.example/p\",\"online\",\"malware_download\"\n"
                              "\"2\",\"2024-01-02\",\"http://haus.example/q\",\"online\",\"malware_download\"\n");
  // Local lists are chosen by name. The next two files differ from the accepted form in one point
  // each, the upper-case extension and the text before "roguelist", and must be ignored. The row
  // "ONLY" lacks a third field and leaves no record.
  Write("roguelist-local-a.tsv", "LOCALCAT\tlocal.example\tnote one\nONLY\ttwo\n");
  Write("roguelist-local-b.TSV", "UPPER\tupper.example\tx\n");
  Write("x-roguelist-local-c.tsv", "PREFIX\tprefix.example\tx\n");
  // A plain file with a digit for its name, where "0" is a directory; its host must not be stored.
  Write("1", "plain.example\n");
  // Large enough to make the progress line grow: three dots are expected for this file, where the
  // small ones show one.
  std::string many;
  for (int i = 0; i < 40000; ++i) many += "host" + std::to_string(i) + ".zeus.example\n";
  Write("0/zeustracker-domains.txt", many);
  // The key is in the top directory's dns-blackhole.txt and zeustracker-domains.txt too. Its DNSBH
  // record at the end proves that "0" is compiled after them.
  Write("0/dns-blackhole.txt", "zeus.example.com\n");
  Write("4/dns-blackhole.txt", "four.example\n");

  // The output database exists beforehand: a key that no feed names must survive, and a key that a
  // feed names must be replaced.
  const std::string db = dir / "incoming_1_AllRogueList.tch";
  CommandOutput("tchmgr create '" + db + "' && tchmgr put '" + db + "' keep.example 'OLD\tkept' && tchmgr put '" + db +
                "' evil.example.com 'OLD\tgone'");
  // The trailing slash is deliberate; the check for "//" in the output below depends on it.
  const Result r = Run("mkfeeddb", "'" + feeds + "/' '" + db + "'");
  ASSERT_EQ(r.status, 0) << r.err;

  Records expected = {
      {"keep.example", "OLD\tkept"},
      {"evil.example.com", "DNSBH:evil.example.com\tevil.example.com"},
      {"zeus.example.com", "DNSBH:zeus.example.com\tzeus.example.com"},  // the subdirectory "0" wrote it last
      {"bad.example.net", "MDL:Trojan\t\"2024/01/01_00:00\",\"bad.example.net\",\"192.0.2.1\",\"host.example\","
                          "\"Trojan, dropper\",\"x\""},
      {"61.177.0.0", "DSHIELD\t061.177.000.000 061.177.255.255 16 CHINANET"},
      {"url", "PHISH-TANK\tphish_id,url,phish_detail_url"},
      {"phish.example/a,b", "PHISH-TANK\t123,\"http://phish.example/a,b\",http://detail/123"},
      {"https://secure.example/login", "PHISH-TANK\t124,https://secure.example/login,http://detail/124"},
      {"mal.example.org", "MALWARE-DOMAIN\tmal.example.org,extra"},
      {"http://mal.example.org/x.exe", "MALWARE:trojan\thttp://mal.example.org/x.exe,a,b,c,\"trojan\""},
      {"198.51.100.1", "ZeUS-C&C\t198.51.100.1"},
      {"198.51.100.2", "FEODO-TRACKER-IP\t198.51.100.2"},
      {"203.0.113.9", "TOR-NODE\t203.0.113.9|relay|9001|0|Fast|x"},
      {"203.0.113.50", "ALIENVAULT\t203.0.113.50#4#2#Malicious Host#CN##0,0#11"},
      {"feodo.example/gate", "FEODO-TRACKER-IP\thttp://feodo.example/gate"},
      {"AbCdEf0123456789", "SSL_SHA1_BLACKLIST\t2024-01-01 00:00:00,AbCdEf0123456789,Dridex C&C"},
      {"https://haus.example/p",
       "URLHAUS:\t\"1\",\"2024-01-01\",\"https://haus.example/p\",\"online\",\"malware_download\""},
      {"haus.example/q", "URLHAUS:\t\"2\",\"2024-01-02\",\"http://haus.example/q\",\"online\",\"malware_download\""},
      {"local.example", "LOCALCAT\tLOCALCAT local.example note one"},
  };
  for (int i = 0; i < 40000; ++i) {
    const std::string host = "host" + std::to_string(i) + ".zeus.example";
    expected[host] = "ZeUS-C&C\t" + host;
  }
  // There are 19 fixed records and 40000 hosts, 40019 in all. Equal sizes together with the loop
  // over the expected keys rule out extra records, and "(absent)" lets a missing key fail by name
  // instead of throwing from at().
  const Records got = List(db);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [key, value] : expected) EXPECT_EQ(got.count(key) ? got.at(key) : "(absent)", value) << key;
  for (const char* absent : {"four.example", "plain.example", "upper.example", "prefix.example", "203.0.113.99",
                             "203.0.113.10", "two"})
    EXPECT_EQ(got.count(absent), 0u) << absent;

  // The line of a small file, with its single dot before the count.
  const auto line = [&](const std::string& file, int entries) {
    return "Processing File " + feeds + file + "." + std::to_string(entries) + " entries\n";
  };
  // The counts are of entries, not of stored records: malware-domain-list.txt reports 2 although
  // its short row leaves nothing in the database.
  for (const std::string& l :
       {line("/dns-blackhole.txt", 3), line("/malware-domain-list.txt", 2), line("/dshield.txt", 2),
        line("/phish-tank.txt", 3), line("/tornodes.txt", 2), line("/reputation.generic", 1),
        line("/roguelist-local-a.tsv", 2), "Processing File " + feeds + "/0/zeustracker-domains.txt..." +
        "40000 entries\n", std::string("Self-Testing blacklist\n")})
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
  EXPECT_EQ(r.out.find("//"), std::string::npos) << r.out;
  // A feed missing from "0" is reported, which shows that the directory was searched; "4" must not
  // appear even as skipped.
  EXPECT_NE(r.err.find("Skipping blacklist " + feeds + "/0/dshield.txt cant find \n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(feeds + "/4"), std::string::npos) << r.err;
  // The compressed copy replaced the older one.
  EXPECT_FALSE(ReadFile(feeds + "/reputation.generic").find("older") != std::string::npos);

  struct Lookup {
    std::string key;
    std::string out, err;
  };
  const Lookup lookups[] = {
      {"61.177.0.0", "Blacklist category of 61.177.0.0 is DSHIELD\t061.177.000.000 061.177.255.255 16 CHINANET\n", ""},
      {"haus.example/q", "Blacklist category of haus.example/q is " + expected["haus.example/q"] + "\n", ""},
      {"http://haus.example/q", "", "Not found\n"},
      {"EVIL.example.com", "", "Not found\n"},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.key);
    const Result f = Run("veltor_feedlookup", "'" + db + "' '" + l.key + "'");
    // An absent key also exits with 0, so the text on stderr is what tells it from a hit.
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, l.out);
    EXPECT_EQ(f.err, l.err);
  }
}

TEST_F(Feeds, UsageAndDatabasesThatCannotBeOpened) {
  mkdir(feeds.c_str(), 0755);
  // The usage text prints argv[0], which is the full path that Run puts into the command.
  const std::string bin = VELTOR_BIN_DIR;
  // The text path is never created, as its name alone must cause the refusal; the garbage file
  // exists and must come through unchanged.
  const std::string garbage = dir / "garbage.tch", text = dir / "list.txt";
  WriteFile(garbage, std::string(512, 'g'));
  struct Case {
    std::string program, args;
    int status;
    std::string err;
  };
  // Every output refusal names the file and says why; none makes a file.
  const Case outputs[] = {
      {"mkfeeddb", "'" + feeds + "'", 255, "Usage : " + bin + "/mkfeeddb bl-directory output-db \n"},
      {"mkfeeddb", "a b c", 255, "Usage : " + bin + "/mkfeeddb bl-directory output-db \n"},
      {"mkfeeddb", "'" + feeds + "' '" + (dir / "nodir/x.tch") + "'", 255,
       "Unable to open the output db file " + (dir / "nodir/x.tch") + ": its directory " + (dir / "nodir") +
           " does not exist\n"},
      {"mkfeeddb", "'" + feeds + "' '" + (dir / "fifo.tch") + "'", 255,
       "Unable to open the output db file " + (dir / "fifo.tch") + ": not a regular file\n"},
      {"mkfeeddb", "'" + feeds + "' '" + garbage + "'", 255,
       "Unable to open the output db file " + garbage + ": it is not a Tokyo Cabinet database\n"},
      {"mkfeeddb", "'" + feeds + "' '" + text + "'", 255,
       "Unable to open the output db file " + text +
           ": the name must end in .tch (the hash database readers open), .tcb, .tcf or .tct\n"},
      {"veltor_feedlookup", "one", 255, "Usage : " + bin + "/veltor_feedlookup test-db key  \n"},
      {"veltor_feedlookup", "'" + (dir / "missing.tch") + "' k", 255,
       "Unable to open the output db file " + (dir / "missing.tch") + " : No such file or directory\n"},
      // A FIFO that nobody writes would hold the library's open for ever.
      {"veltor_feedlookup", "'" + (dir / "fifo.tch") + "' k", 255,
       "Unable to open the output db file " + (dir / "fifo.tch") + " : not a regular file\n"},
      {"veltor_feedlookup", "'" + feeds + "' k", 255, "Unable to open the output db file " + feeds + " : not a regular file\n"},
      {"veltor_feedlookup", "'" + garbage + "' k", 255,
       "Unable to open the output db file " + garbage + " : it is not a Tokyo Cabinet hash database (.tch)\n"},
  };
  // Made before the loop and asserted, since without the FIFO its cases would meet a missing file
  // instead.
  ASSERT_EQ(mkfifo((dir / "fifo.tch").c_str(), 0600), 0);
  // With a feed present, no mkfeeddb refusal in the table can come from an empty directory.
  Write("zeustracker-domains.txt", "evil.example\n");
  for (const Case& c : outputs) {
    SCOPED_TRACE(c.program + " " + c.args);
    const Result r = Run(c.program, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  for (const char* name : {"missing.tch", "nodir", "list.txt"}) EXPECT_FALSE(std::filesystem::exists(dir / name));
  EXPECT_EQ(ReadFile(garbage), std::string(512, 'g'));

  // Nothing to compile makes no database: a directory without any feed file, or feeds of which no line
  // could be stored.
  CommandOutput("rm '" + feeds + "/zeustracker-domains.txt'");
  Result r = Run("mkfeeddb", "'" + feeds + "' '" + (dir / "empty.tch") + "'");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "mkfeeddb: " + feeds + " holds no feed file; no database made\n");
  Write("dns-blackhole.txt", "two words\n");
  r = Run("mkfeeddb", "'" + feeds + "' '" + (dir / "empty.tch") + "'");
  EXPECT_EQ(r.status, 255);
  // Searched for rather than compared whole, so other messages about the feed may stand beside it.
  EXPECT_NE(r.err.find("mkfeeddb: no entry of the feed files in " + feeds + " could be read; no database made\n"),
            std::string::npos)
      << r.err;
  // Both runs named this path, so one check covers them.
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.tch"));
}

}  // namespace
}  // namespace veltor::test
