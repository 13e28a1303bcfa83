#include "common/ConfigUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/tests/support/TestSupport.h"

namespace cfg = veltor::utils::config;
using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

const char* kConfig = R"(<?xml version="1.0"?>
<!-- probe context -->
<ZYDASurgeConfig>
  <App>
    <DBRoot>  /var/lib/veltor  </DBRoot>
    <Threads> 12 </Threads>
    <Hex>0x1F</Hex>
    <Empty></Empty>
    <Yes>yes</Yes><True>true</True><One>1</One>
    <No>no</No><Zero>0</Zero><False>false</False>
  </App>
  <Probes>
    <Probe id="p1"><Name>alpha</Name><Port>7001</Port><On>y</On></Probe>
    <Other/>
    <Probe id="p2"><Name>beta</Name><Port>7002</Port></Probe>
  </Probes>
</ZYDASurgeConfig>
)";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path, kConfig); }
  TempDir dir;
  std::string path = dir / "veltorProbeConfig.xml";
  std::string missing = dir / "missing.xml";
};

std::string ThrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST_F(ConfigTest, ReadsTrimmedTypedValuesByRelativeAndRootedPath) {
  EXPECT_EQ(cfg::GetString(path, "//App/DBRoot"), "/var/lib/veltor");
  EXPECT_EQ(cfg::GetString(path, "/ZYDASurgeConfig/App/DBRoot"), "/var/lib/veltor");
  EXPECT_EQ(cfg::GetInt(path, "//App/Threads", 5), 12);
  EXPECT_EQ(cfg::GetInt(path, "//App/Hex"), 31);
  for (const char* t : {"//App/Yes", "//App/True", "//App/One"}) EXPECT_TRUE(cfg::GetBool(path, t)) << t;
  for (const char* f : {"//App/No", "//App/Zero", "//App/False"}) EXPECT_FALSE(cfg::GetBool(path, f, true)) << f;
}

TEST_F(ConfigTest, DefaultsAndErrors) {
  // Element without text: the plain forms give the empty value, the others their default.
  EXPECT_EQ(cfg::GetString(path, "//App/Empty"), "");
  EXPECT_EQ(cfg::GetString(path, "//App/Empty", "x"), "x");
  EXPECT_EQ(cfg::GetInt(path, "//App/Empty"), 0);
  EXPECT_EQ(cfg::GetInt(path, "//App/Empty", 5), 5);
  EXPECT_TRUE(cfg::GetBool(path, "//App/Empty", true));
  // Missing file, missing node, another root, bad expression.
  EXPECT_EQ(cfg::GetInt(missing, "//App/Threads", 5), 5);
  EXPECT_EQ(cfg::GetString(path, "//App/Nope", "d"), "d");
  EXPECT_EQ(cfg::GetString(path, "//App/[", "d"), "d");
  EXPECT_EQ(ThrownText([&] { cfg::GetInt(missing, "//App/Threads"); }),
            "Failed to load XML file: File was not found");
  EXPECT_EQ(ThrownText([&] { cfg::GetString(path, "/OtherRoot/App/DBRoot"); }),
            "Node not found: /OtherRoot/App/DBRoot");
  EXPECT_THROW(cfg::GetString(path, "//App/["), std::exception);
  WriteFile(dir / "bad.xml", "<a><b></a>");
  EXPECT_EQ(ThrownText([&] { cfg::GetBool(dir / "bad.xml", "//a"); }).rfind("Failed to load XML file: ", 0), 0u);
  EXPECT_FALSE(cfg::IsGoodXML(dir / "bad.xml"));
  EXPECT_FALSE(cfg::IsGoodXML(missing));
  EXPECT_TRUE(cfg::IsGoodXML(path));
}

TEST_F(ConfigTest, FileErrorSaysWhyAFileDoesNotLoad) {
  WriteFile(dir / "bad.xml", "<a><b></a>");
  WriteFile(dir / "empty.xml", "");
  WriteFile(dir / "binary.xml", std::string("\x7f" "ELF\x02\x01", 6));
  EXPECT_EQ(cfg::FileError(path), "");
  EXPECT_EQ(cfg::FileError(missing), "No such file or directory");
  EXPECT_EQ(cfg::FileError(dir.path()), "not a regular file");
  EXPECT_EQ(cfg::FileError(dir / "bad.xml"), "not well-formed XML: Start-end tags mismatch at byte 8");
  EXPECT_EQ(cfg::FileError(dir / "empty.xml"), "not well-formed XML: No document element found at byte 0");
  EXPECT_EQ(cfg::FileError(dir / "binary.xml").rfind("not well-formed XML: ", 0), 0u);
}

TEST_F(ConfigTest, WholeNumbersAreWholeAndInRange) {
  EXPECT_EQ(cfg::GetWholeNumber(path, "//App/Threads", 5, 1, 64), 12);
  EXPECT_EQ(cfg::GetWholeNumber(path, "//App/Nope", 5, 1, 64), 5);
  EXPECT_EQ(cfg::GetWholeNumber(path, "//App/Empty", 5, 1, 64), 5);
  EXPECT_EQ(ThrownText([&] { cfg::GetWholeNumber(path, "//App/Hex", 5, 0, 99); }),
            "//App/Hex in " + path + ": '0x1F' is not a whole number from 0 to 99");
  EXPECT_EQ(ThrownText([&] { cfg::GetWholeNumber(path, "//App/Threads", 1, 1, 8); }),
            "//App/Threads in " + path + ": '12' is not a whole number from 1 to 8");
  EXPECT_EQ(ThrownText([&] { cfg::GetWholeNumber(missing, "//App/Threads", 1, 1, 8); }),
            "Failed to load XML file: File was not found");
}

TEST_F(ConfigTest, CountsAndWalksRepeatedElements) {
  EXPECT_EQ(cfg::GetNumChildren(path, "//Probes/Probe"), 2);
  EXPECT_EQ(cfg::GetNumChildren(path, "//Probes/Nothing"), 0);
  EXPECT_THROW(cfg::GetNumChildren(missing, "//Probes/Probe"), std::invalid_argument);
  EXPECT_EQ(cfg::GetStringArray(path, "//Probes/Probe/Name"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(cfg::GetStringArray(path, "//Probes/Probe/@id"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(cfg::GetStringArray(path, "//Probes/Nothing").empty());
  EXPECT_EQ(ThrownText([&] { cfg::GetStringArray(missing, "//Probes/Probe/Name"); }),
            "Failed to load XML file: File was not found");

  std::vector<std::string> seen;
  cfg::ForEachChild(path, "//Probes", "Probe", [&](void* node) {
    seen.push_back(cfg::GetNodeAttribute(node, "id") + ":" + cfg::GetNodeChildValue(node, "Name") + ":" +
                   std::to_string(cfg::GetNodeChildInt(node, "Port")) + ":" +
                   std::to_string(cfg::GetNodeChildBool(node, "On")) + cfg::GetNodeChildValue(node, "Absent"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"p1:alpha:7001:1", "p2:beta:7002:0"}));
  EXPECT_EQ(cfg::GetNodeChildValue(nullptr, "Name"), "");
  EXPECT_EQ(cfg::GetNodeChildInt(nullptr, "Port"), 0);

  int calls = 0;
  cfg::ForEachChild(path, "//Nothing", "Probe", [&](void*) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(cfg::ForEachChild(missing, "//Probes", "Probe", [](void*) {}), std::invalid_argument);
}

// Only the children of the given name are walked, each with its index; a missing parent is an error here,
// and what the callback throws reaches the caller.
TEST_F(ConfigTest, WalksChildrenWithTheirIndex) {
  WriteFile(dir / "flushers.xml",
            "<R><Flushers><Flusher>a</Flusher><Other/><Flusher>b</Flusher><Flusher/></Flushers>"
            "<Rule mode=\"x\"/><Rule mode=\"y\"/><Empty/></R>");
  const std::string file = dir / "flushers.xml";
  std::vector<std::string> seen;
  cfg::ForEachChildWithIndex(file, "/R/Flushers", "Flusher", [&](void* node, int i) {
    seen.push_back(std::to_string(i) + ":" + pugi::xml_node(static_cast<pugi::xml_node_struct*>(node)).child_value());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0:a", "1:b", "2:"}));
  EXPECT_EQ(ThrownText([&] { cfg::ForEachChildWithIndex(file, "/R/None", "Flusher", [](void*, int) {}); }),
            "Parent node not found: /R/None");
  EXPECT_EQ(ThrownText([&] { cfg::ForEachChildWithIndex(missing, "/R", "Flusher", [](void*, int) {}); }),
            "Failed to load XML file: File was not found");
  EXPECT_THROW(cfg::ForEachChildWithIndex(file, "/R/Flushers", "Flusher",
                                          [](void*, int) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(cfg::GetStringArray(file, "/R/Rule/@mode"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cfg::GetStringArray(file, "/R/Empty"), (std::vector<std::string>{""}));
}

// A save changes the value and nothing else of the file: declaration and its encoding, document type,
// comments, processing instructions, blanks around other values, self-closed elements, line ends.
TEST_F(ConfigTest, SetStringChangesOnlyTheValue) {
  const std::string lf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE ZYDASurgeConfig [ <!ENTITY site \"lab\"> ]>\n"
      "<!-- probe context -->\n"
      "<?veltor keep-me?>\n"
      "<ZYDASurgeConfig>\n"
      "    <App>\n"
      "      <DBRoot>  /var/lib/veltor  </DBRoot>\n"
      "      <City>Z\xC3\xBCrich</City>\n"
      "      <Empty></Empty><Blank>   </Blank><Other/>\n"
      "      <Name>alpha</Name> <!-- the probe's name -->\n"
      "    </App>\n"
      "</ZYDASurgeConfig>\n";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The file's own encoding is kept (an empty element of such a file is written self-closed).
  const std::string latin1 = replaced(replaced(replaced(lf, "UTF-8", "ISO-8859-1"), "\xC3\xBC", "\xFC"),
                                      "<Empty></Empty>", "<Empty/>");
  for (const std::string& original : {lf, crlf, latin1}) {
    const std::string empty = original.find("<Empty/>") != std::string::npos ? "<Empty/>" : "<Empty></Empty>";
    struct Step {
      const char* xpath;
      const char* value;
      std::string from, to;
    };
    std::string expected = original;
    for (const Step& step : std::vector<Step>{
             {"//App/Name", "gamma", "<Name>alpha</Name>", "<Name>gamma</Name>"},
             {"//App/Empty", "filled", empty, "<Empty>filled</Empty>"},
             {"//App/Blank", "x", "<Blank>   </Blank>", "<Blank>x</Blank>"},
             {"//App/Other", "a<b&c", "<Other/>", "<Other>a&lt;b&amp;c</Other>"},
         }) {
      WriteFile(path, expected);
      expected = replaced(expected, step.from, step.to);
      EXPECT_EQ(cfg::SetString(path, step.xpath, step.value), step.value);
      EXPECT_EQ(ReadFile(path), expected) << step.xpath;
      EXPECT_EQ(cfg::GetString(path, step.xpath), step.value);
    }
    EXPECT_EQ(cfg::GetString(path, "//App/DBRoot"), "/var/lib/veltor");
    EXPECT_EQ(cfg::GetString(path, "//App/City"), "Z\xC3\xBCrich");
  }

  // A control character would make the file no longer XML: refused, the file untouched.
  const std::string before = ReadFile(path);
  EXPECT_EQ(ThrownText([&] { cfg::SetString(path, "//App/Name", "bad\x01value"); }),
            "Value holds a control character: //App/Name");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(cfg::SetString(path, "//App/Name", "tab\there"), "tab\there");
  EXPECT_TRUE(cfg::IsGoodXML(path));
  EXPECT_THROW(cfg::SetString(path, "//App/Nope", "x"), std::invalid_argument);
}

// A directory or a device is no configuration file: a clear error, or the default, never an attempt to read it.
TEST_F(ConfigTest, PathsThatAreNotRegularFiles) {
  for (const std::string& where : {dir.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(ThrownText([&] { cfg::GetString(where, "//App/DBRoot"); }), "Failed to load XML file: Not a regular file");
    EXPECT_EQ(cfg::GetString(where, "//App/DBRoot", "dflt"), "dflt");
    EXPECT_EQ(cfg::GetInt(where, "//App/Threads", 5), 5);
    EXPECT_FALSE(cfg::IsGoodXML(where));
    EXPECT_THROW(cfg::SetString(where, "//App/DBRoot", "x"), std::invalid_argument);
    EXPECT_THROW(cfg::GetNumChildren(where, "//App"), std::invalid_argument);
  }
}

// The reads look at what they opened, not at the name beforehand: a name flipped by rename between a
// configuration and a FIFO (as the account whose tree holds the file could) gives the value or the refusal,
// and no read waits for a writer that never comes.
TEST_F(ConfigTest, ReadsNeverWaitOnAFifoSwappedInAtTheName) {
  const std::string fifo = dir / "fifo", staged = dir / "staged.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2) {
        unlink(fifo.c_str());
        mkfifo(fifo.c_str(), 0600);
        rename(fifo.c_str(), path.c_str());
      } else {
        WriteFile(staged, kConfig);
        rename(staged.c_str(), path.c_str());
      }
    }
  });
  // Until both outcomes were seen a few times each, within a generous bound.
  int values = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((values < 20 || refused < 20) && std::chrono::steady_clock::now() < deadline) {
    const std::string got = cfg::GetString(path, "//App/DBRoot", "refused");
    (got == "refused" ? refused : values) += 1;
    if (got != "refused") {
      EXPECT_EQ(got, "/var/lib/veltor");
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(values, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(ConfigTest, SetStringReportsAFileThatCannotBeWritten) {
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Root writes through file modes, so the check runs as an unprivileged user when needed.
  const int rc = veltor::test::RunInChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    try {
      cfg::SetString(path, "//App/DBRoot", "/elsewhere");
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "Failed to save XML file: " + path ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cfg::GetString(path, "//App/DBRoot"), "/var/lib/veltor");
}

// A save reads the file once without following a link at its name and puts a new file in its place: a link
// planted at the name, or flipped in and out by rename while saves run, never gets the text written through
// it, and the file keeps its mode.
TEST_F(ConfigTest, SetStringNeverWritesThroughALinkAtTheName) {
  const std::string victim = dir / "victim.xml";
  WriteFile(victim, kConfig);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string before = ReadFile(victim);

  const std::string planted = dir / "planted.xml";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  EXPECT_EQ(ThrownText([&] { cfg::SetString(planted, "//App/DBRoot", "/elsewhere"); }),
            "Failed to load XML file: Not a regular file");
  EXPECT_EQ(ReadFile(victim), before);

  cfg::SetString(path, "//App/DBRoot", "/saved");
  EXPECT_EQ(cfg::GetString(path, "//App/DBRoot"), "/saved");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A flipper renames a link and a regular file over the name in turn, for a bounded number of rounds.
  const std::string link = dir / "link.tmp", regular = dir / "regular.tmp";
  const pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    for (int round = 0; round < 5000; ++round) {
      if (symlink(victim.c_str(), link.c_str()) == 0) rename(link.c_str(), path.c_str());
      if (FILE* f = fopen(regular.c_str(), "w")) {
        fputs(kConfig, f);
        fclose(f);
        rename(regular.c_str(), path.c_str());
      }
    }
    _exit(0);
  }
  int saved = 0;
  for (int i = 0; i < 500; ++i) {
    try {
      cfg::SetString(path, "//App/DBRoot", "/through");
      ++saved;
    } catch (const std::exception&) {
      // the name was a link at the read, or was replaced meanwhile
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(flipper, &status, 0), flipper);
  EXPECT_EQ(ReadFile(victim), before) << saved << " saves";
}
