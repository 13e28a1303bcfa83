// The probe agent's tools and monitoring through the built agent and router: file download from the
// outgoing directory, node tools, hello, statistics, logs, packet-store slices, subscriptions, packet
// extraction and search, and the IDS and ping tool starts. The packet tools, Snort and the ping tool are
// stand-ins written into the context's bin directory; they record their arguments and do the real work with
// tcpdump, mergecap and tshark where there is one.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "idl/PBufUtils.h"
#include "cplane/probe/tests/ProbeAgentFixture.h"
#include "engine/pipeline/RunStatsFiles.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

// The exact figures below depend on this capture: the 364 sessions of the grep test, the keys and
// time of its first TCP packet, and the hosts and ports in the filters. Another capture means new
// figures in those tests.
const std::string kCapture = std::string(VELTOR_SOURCE_DIR) + "/scripts/example/example.pcap";

// Program and arguments are separate words, so a path needs no quoting. A non-zero status only
// records a failure, since EXPECT does not leave the function. The caller still gets whatever was
// printed and goes on with it.
std::string Shell(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(veltor::utils::proc::RunPopen2(args, out), 0) << out;
  return out;
}

// A final newline adds no empty entry, while blank lines in between are kept: "a\n\nb\n" gives
// three entries. Tests that count lines or index into recorded arguments rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both ends are whole seconds. The microseconds are set although they are zero, so that the fields
// are present in the message.
void SetWindow(VRP::TimeInterval& window, int64_t from, int64_t to) {
  window.mutable_from()->set_tv_sec(from);
  window.mutable_from()->set_tv_usec(0);
  window.mutable_to()->set_tv_sec(to);
  window.mutable_to()->set_tv_usec(0);
}

// Files of the directory whose names begin with `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // A directory that is not there gives an empty list instead of an exception, so a check that
  // nothing was left behind also passes when the directory was never made.
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename());
  return names;
}

// Every test starts with a running agent and router and one context, ctx1, whose paths are kept in
// the members. Helpers build a request, send it and hand back the raw reply, so a test can check a
// success and an error in the same way.
class ProbeToolsTest : public ProbeAgentTest {
 protected:
  void SetUp() override {
    // These two are set before the base SetUp runs, so that it starts with them in place.
    binOnPath = true;
    agentLogName = "cp_probe-001.log";
    ProbeAgentTest::SetUp();
    // A failed ASSERT in the base SetUp ends only that function. Without this check the context
    // would be created against an agent that may not be up.
    if (HasFatalFailure()) return;
    ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
    cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
    run = DataRoot("ctx1") + "/run";
    outgoing = run + "/files/outgoing";
  }

  // A stand-in program of the bin directory.
  void Program(const std::string& name, const std::string& text) {
    const std::string path = bin + "/" + name;
    // The old file is removed first, so the text goes into a new one. If the name were a symbolic
    // link, writing through it would change the program it points to, and a running script would
    // have its own text changed under it.
    fs::remove(path);
    WriteFile(path, text);
    // The mode is replaced, not added to: 0750, so the script can be executed whatever mode
    // WriteFile left.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Arguments a stand-in recorded, one a line.
  std::vector<std::string> Recorded(const std::string& name) { return Lines(ReadAll(bin + "/" + name + ".args")); }
  // The shell's printf repeats its format for each argument, which gives one line per argument.
  // The redirection truncates, so only the last run is on record. A script that appends further
  // lines to the record, as the extraction tool does with the file mode, must do so after this
  // fragment.
  std::string Recorder(const std::string& name) {
    return "printf '%s\\n' \"$@\" > " + bin + "/" + name + ".args\n";
  }

  VRP::Message Msg(VRP::Message_Command command) {
    VRP::Message msg;
    msg.set_command(command);
    return msg;
  }
  // A null context leaves the field unset, which the agent answers differently from a name it does
  // not know; the file test checks both errors.
  VRP::Message File(const std::string& name, int64_t offset, bool del = false, const char* context = "ctx1") {
    VRP::Message msg = Msg(VRP::Message_Command_FILE_REQUEST);
    msg.mutable_file_request()->set_file_name(name);
    msg.mutable_file_request()->set_offset(offset);
    if (context) msg.mutable_file_request()->set_context_name(context);
    msg.mutable_file_request()->set_delete_after(del);
    return Send(msg);
  }
  // The whole file through chunked requests, as a client fetches it.
  std::string Fetch(const std::string& name) {
    std::string data;
    // Each round asks for the offset the last reply named. The loop ends at the end-of-file flag
    // or at a reply of another kind, so it counts on next_offset moving forward while there is
    // more to read.
    for (int64_t offset = 0;;) {
      const VRP::Message reply = File(name, offset);
      EXPECT_EQ(reply.command(), VRP::Message_Command_FILE_RESPONSE) << reply.ShortDebugString().substr(0, 300);
      // ASSERT cannot be used in a function that returns a value, so the wrong kind of reply is
      // caught by hand. What was read so far goes back to the caller, whose comparison then fails.
      if (reply.command() != VRP::Message_Command_FILE_RESPONSE) return data;
      EXPECT_LE(reply.file_response().data().size(), 65536u);
      data += reply.file_response().data();
      if (reply.file_response().eof()) return data;
      offset = reply.file_response().next_offset();
    }
  }
  // Empty input leaves the field unset, so the tools that take only arguments see a request
  // without input data.
  VRP::Message Tool(VRP::RunToolRequest_NodeTool tool, const std::string& args, const std::string& input = "") {
    VRP::Message msg = Msg(VRP::Message_Command_RUNTOOL_REQUEST);
    msg.mutable_run_tool_request()->set_context_name("ctx1");
    msg.mutable_run_tool_request()->set_tool(tool);
    msg.mutable_run_tool_request()->set_args(args);
    if (!input.empty()) msg.mutable_run_tool_request()->set_input_data(input);
    return Send(msg);
  }
  // The path is a pointer so that no path at all differs from a path that leads nowhere; the snort
  // test uses both.
  VRP::Message StartTool(const std::string& tool, const std::string* pcapPath = nullptr) {
    VRP::Message msg = StartRequest("ctx1");
    msg.mutable_context_start_request()->set_run_tool(tool);
    if (pcapPath) msg.mutable_context_start_request()->set_pcap_path(*pcapPath);
    return Send(msg);
  }
  // The configuration's element text, set in place.
  void SetKey(const std::string& element, const std::string& value) {
    std::string text = ReadAll(cfg);
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    const size_t at = text.find(open);
    ASSERT_NE(at, std::string::npos) << element;
    const size_t end = text.find(close, at);
    text.replace(at + open.size(), end - at - open.size(), value);
    WriteFile(cfg, text);
  }

  std::string cfg, run, outgoing;
};

// Checks the chunk arithmetic at its edges first, then the delete flag, then the names that lead
// out of the directory. The order matters: the delete step uses up "exact", and the later requests
// still need "big".
TEST_F(ProbeToolsTest, FileRequestServesChunksAndNothingOutsideItsDirectory) {
  // Creating a context does not make the outgoing directory, so the first request fails on the
  // directory before the name is looked at.
  ExpectError(File("x", 0), "File not found. Err=no outgoing directory");
  fs::create_directories(outgoing);
  // The sizes pick the two endings of a file: 150000 is two chunks of 65536 and a rest of 18928,
  // while 65536 is exactly one chunk.
  std::string big(150000, '\0'), exact(65536, '\0');
  // The value moves by 7 a byte and by one more every 256 bytes, so neighbouring 256-byte blocks
  // differ: index 0 gives 0, and index 256 gives 1792 + 1, which is 1 in the low byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 256);
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 13);
  WriteFile(outgoing + "/big", big);
  WriteFile(outgoing + "/exact", exact);
  // A full chunk does not report the end even when nothing follows it. "exact" at 0 returns 65536
  // bytes with eof false, and only the request at 65536, with no bytes, returns eof and next
  // offset -1. "big" ends in a short chunk, 131072 + 18928 = 150000, which reports the end itself.
  // Braces or a leading slash around the name reach the same file.
  const struct {
    std::string name;
    int64_t offset;
    size_t bytes;
    bool eof;
    int64_t next;
  } chunks[] = {{"big", 0, 65536, false, 65536},      {"big", 65536, 65536, false, 131072},
                {"big", 131072, 18928, true, -1},     {"exact", 0, 65536, false, 65536},
                {"exact", 65536, 0, true, -1},        {"{big}", 131072, 18928, true, -1},
                {"/big", 0, 65536, false, 65536}};
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.name + "@" + std::to_string(c.offset));
    const VRP::Message reply = File(c.name, c.offset);
    ASSERT_EQ(reply.command(), VRP::Message_Command_FILE_RESPONSE) << reply.ShortDebugString().substr(0, 300);
    const VRP::FileResponse& r = reply.file_response();
    // The reply repeats the name as it was asked for, "{big}" and not "big".
    EXPECT_EQ(r.file_name(), c.name);
    EXPECT_EQ(r.data().size(), c.bytes);
    EXPECT_EQ(r.eof(), c.eof);
    EXPECT_EQ(r.next_offset(), c.next);
    // The names other than "exact" are spellings of "big".
    const std::string& whole = c.name == "exact" ? exact : big;
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both binary
    // strings.
    EXPECT_TRUE(r.data() == whole.substr(static_cast<size_t>(c.offset), c.bytes));
  }
  EXPECT_TRUE(Fetch("big") == big);

  // The delete flag removes the file with the reply that reaches its end, not before.
  EXPECT_FALSE(File("exact", 0, true).file_response().eof());
  // The full first chunk did not reach the end, so a client that stops here and asks again later
  // still finds the file.
  EXPECT_TRUE(fs::exists(outgoing + "/exact"));
  // This reply carries no bytes, but it is the one that reaches the end, so it is the one that
  // removes the file.
  EXPECT_TRUE(File("exact", 65536, true).file_response().eof());
  EXPECT_FALSE(fs::exists(outgoing + "/exact"));

  // Ways out: "..", a link to a file elsewhere, and a sibling whose name begins with the directory's.
  WriteFile(run + "/files/secret", "s");
  fs::create_directories(run + "/files/outgoing2");
  // This path begins with the text of the outgoing directory's path, so a prefix comparison that
  // ignores the separator after "outgoing" would let it through.
  WriteFile(run + "/files/outgoing2/f", "f");
  fs::create_symlink(run + "/files/secret", outgoing + "/link");
  const std::string alert = "SECURITY ALERT - can only do FileRequest within the sandbox directory f=";
  // The message names the canonical path, not the name in the request: the name is resolved first
  // and the result is held against the directory. That is why the link is refused with its
  // target's path.
  ExpectError(File("../secret", 0), alert + fs::canonical(run + "/files/secret").string());
  ExpectError(File("link", 0), alert + fs::canonical(run + "/files/secret").string());
  ExpectError(File("../outgoing2/f", 0), alert + fs::canonical(run + "/files/outgoing2/f").string());
  // A name that resolves to nothing fails while it is being resolved, so the error is not the
  // alert.
  ExpectError(File("none", 0), "realpath() cannot convert to canonical");
  ExpectError(File("big", -1), "Failure in seek to position : -1");
  ExpectError(File("big", 0, false, nullptr), "file request for probe needs context name");
  ExpectError(File("big", 0, false, "nosuch"), "Not found context [nosuch] ");
}

// Covers the requests that only report about the node: the greeting, and the information pairs
// that each tool name selects.
TEST_F(ProbeToolsTest, HelloAndToolInformation) {
  const VRP::Message hello = Send(Msg(VRP::Message_Command_HELLO_REQUEST));
  ASSERT_EQ(hello.command(), VRP::Message_Command_HELLO_RESPONSE) << hello.ShortDebugString();
  EXPECT_EQ(hello.hello_response().node_id(), MiscUtils::GetHostName());
  EXPECT_EQ(hello.hello_response().greeting(), "hello from probe  exec, ready to serve");
  EXPECT_TRUE(RE2::FullMatch(hello.hello_response().local_time(),
                             R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})"))
      << hello.hello_response().local_time();
  EXPECT_TRUE(hello.hello_response().is_primary());
  EXPECT_FALSE(hello.hello_response().has_station_id());

  // The script answers for the real query tool, so the summary is a known text and the option it
  // was called with can be checked.
  Program("veltor_bgpquery", "#!/bin/sh\n" + Recorder("veltor_bgpquery") + "echo \"routes: 12\"\n");
  WriteFile(run + "/TemplateDump.1", "template one\n");
  WriteFile(run + "/TemplateDump.2", "template two\n");
  // A file without the TemplateDump prefix, to show that it stays out of the reply.
  WriteFile(run + "/Other", "x");
  const auto info = [&](const std::string& tool) {
    VRP::Message msg = Msg(VRP::Message_Command_TOOL_INFO_REQUEST);
    msg.mutable_tool_info_request()->set_context_name("ctx1");
    msg.mutable_tool_info_request()->set_tool_name(tool);
    const VRP::Message reply = Send(msg);
    EXPECT_EQ(reply.command(), VRP::Message_Command_TOOL_INFO_RESPONSE) << reply.ShortDebugString();
    // A map makes the comparison independent of the order in which the agent lists the pairs,
    // which for files may follow the directory.
    std::map<std::string, std::string> pairs;
    for (const auto& pair : reply.tool_info_response().info()) pairs[pair.name()] = pair.value();
    return pairs;
  };
  // The value is the tool's whole output, with its final newline.
  EXPECT_EQ(info("bgp-receiver"), (std::map<std::string, std::string>{{"BGP Route Database Summary", "routes: 12\n"}}));
  EXPECT_EQ(Recorded("veltor_bgpquery"), std::vector<std::string>{"-s"});
  EXPECT_EQ(info("netflow-template-db"),
            (std::map<std::string, std::string>{{"TemplateDatabase : DB  TemplateDump.1", "template one\n"},
                                                {"TemplateDatabase : DB  TemplateDump.2", "template two\n"}}));
  // An unknown tool name is not an error: the reply is of the normal kind and holds no pairs.
  EXPECT_TRUE(info("other").empty());
}

// Follows a request's argument string into the program's argument list: which words the agent
// adds, which it refuses, how an input file takes the place of its marker, and what is left after
// success and failure. No shell reads the string at any point.
TEST_F(ProbeToolsTest, RunToolRunsOneProgramWithOneArgumentPerWord) {
  const VRP::Message ping = Tool(VRP::RunToolRequest_NodeTool_PING, "127.0.0.1");
  ASSERT_EQ(ping.command(), VRP::Message_Command_RUNTOOL_RESPONSE) << ping.ShortDebugString();
  EXPECT_EQ(ping.run_tool_response().context_name(), "ctx1");
  // The request names only the address, so the count of one packet comes from the agent.
  EXPECT_NE(ping.run_tool_response().output().find("1 packets transmitted, 1 received"), std::string::npos)
      << ping.run_tool_response().output();

  // The words of a DF request are dropped: the output is compared with a plain "df -h", which
  // "--all" or a single path would change.
  const VRP::Message df = Tool(VRP::RunToolRequest_NodeTool_DF, "--all /etc/passwd");
  ASSERT_EQ(df.command(), VRP::Message_Command_RUNTOOL_RESPONSE) << df.ShortDebugString();
  // Used space moves while other programs write; the header and the mount points do not.
  const auto mounts = [](const std::string& text) {
    std::vector<std::string> points;
    // Takes what follows the last space, so the heading "Mounted on" gives "on" on both sides and
    // takes part in the comparison like the other lines.
    for (const std::string& line : Lines(text)) points.push_back(line.substr(line.rfind(' ') + 1));
    return points;
  };
  const std::string expected = Shell({"df", "-h"});
  // Splits at runs of blanks, because the column widths of the heading follow the widest value
  // below it and may change between the two runs.
  const auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  EXPECT_EQ(words(Lines(df.run_tool_response().output()).at(0)), words(Lines(expected).at(0)));
  EXPECT_EQ(mounts(df.run_tool_response().output()), mounts(expected));

  // A shell separator and a command are words for ping, which refuses them; nothing else runs.
  const std::string mark = domain->Dir() + "/marker";
  for (const std::string& words : {"127.0.0.1;touch " + mark, "127.0.0.1 ; touch " + mark, "$(touch " + mark + ")"})
    ExpectError(Tool(VRP::RunToolRequest_NodeTool_PING, words), "ping failed");
  EXPECT_FALSE(fs::exists(mark));
  // An option is refused in front of the address, after it, and with its value attached. The
  // expected text stops at the dash that the three options share.
  for (const char* words : {"-f 127.0.0.1", "127.0.0.1 -s 65000", "-i0 127.0.0.1"})
    ExpectError(Tool(VRP::RunToolRequest_NodeTool_PING, words), "RUNTOOL PING takes host names and addresses only: -");
  // TOP is a value of the request's enumeration that the agent does not run.
  ExpectError(Tool(VRP::RunToolRequest_NodeTool_TOP, ""), "Unsupported RUNTOOL");

  // The input file: private, in the context's run-state directory, named twice, and gone after the reply.
  Program("veltor_bgpquery",
          "#!/bin/sh\n" + Recorder("veltor_bgpquery") + "stat -c %a \"$2\"\ncat \"$2\"\n");
  // Both markers are replaced by the same path, and the two blanks after "-g" make no empty
  // argument, which gives the four arguments checked below. The script prints the mode and the
  // content of the file while it exists, hence "600" before the input line.
  const VRP::Message bgp = Tool(VRP::RunToolRequest_NodeTool_BGPQUERY, "-f TOOL_INPUT_FILE -g  TOOL_INPUT_FILE", "10.0.0.0/8\n");
  ASSERT_EQ(bgp.command(), VRP::Message_Command_RUNTOOL_RESPONSE) << bgp.ShortDebugString();
  EXPECT_EQ(bgp.run_tool_response().output(), "600\n10.0.0.0/8\n");
  const std::vector<std::string> args = Recorded("veltor_bgpquery");
  // Ends the test before the indexing below could run past a shorter list.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-f");
  EXPECT_EQ(args[3], args[1]);
  EXPECT_EQ(fs::path(args[1]).parent_path(), fs::path(run));
  EXPECT_EQ(fs::path(args[1]).filename().string().rfind("qbgp.prefixes.", 0), 0u) << args[1];
  // The script could read the file during the run, so its absence now shows that the agent removed
  // it once the tool had ended.
  EXPECT_FALSE(fs::exists(args[1]));

  Program("veltor_geoquery", "#!/bin/sh\n" + Recorder("veltor_geoquery") + "echo geo\n");
  // Blanks at either end and between the addresses separate words and make none of their own. The
  // database directory in the recorded arguments is added by the agent, ahead of the caller's
  // words.
  ASSERT_EQ(Tool(VRP::RunToolRequest_NodeTool_GEOQUERY, "  8.8.8.8   1.1.1.1 ").run_tool_response().output(), "geo\n");
  EXPECT_EQ(Recorded("veltor_geoquery"),
            (std::vector<std::string>{"-b", bin + "/../plugins/data", "8.8.8.8", "1.1.1.1"}));

  // A failing tool is an error with what it said, and its input file goes as well.
  Program("veltor_geoquery", "#!/bin/sh\necho 'no database here' >&2\nexit 3\n");
  // The script writes only to standard error, so the text in the message shows that this stream is
  // collected as well, together with the exit status.
  ExpectError(Tool(VRP::RunToolRequest_NodeTool_GEOQUERY, "TOOL_INPUT_FILE", "x"),
              "veltor_geoquery failed (status 3): no database here");
  EXPECT_TRUE(Named(run, "qgeo.prefixes.").empty());
}

// Writes the statistics files with the same classes the engine uses and compares the reply with
// sums worked out by hand. The files and the engine process are separate matters: statistics can
// be available while nothing runs.
TEST_F(ProbeToolsTest, ProbeStatsReadsTheEngineFilesWrittenByItsOwnWriters) {
  const auto stats = [&]() {
    VRP::Message msg = Msg(VRP::Message_Command_PROBE_STATS_REQUEST);
    msg.mutable_probe_stats_request()->set_context("ctx1");
    const VRP::Message reply = Send(msg);
    EXPECT_EQ(reply.command(), VRP::Message_Command_PROBE_STATS_RESPONSE) << reply.ShortDebugString();
    return reply.probe_stats_response();
  };
  VRP::ProbeStatsResponse offline = stats();
  EXPECT_EQ(offline.context(), "ctx1");
  EXPECT_EQ(offline.engine_status(), "VELTOROFFLINE");
  EXPECT_EQ(offline.stats_available(), 0);
  for (double value : {offline.cpu_engine(), offline.cpu_total(), offline.mem_engine(), offline.mem_used(),
                       offline.mem_installed(), offline.drop_percent(), offline.engine_drops()})
    EXPECT_EQ(value, 0);
  // With no files the counters are left unset, not sent as zero, so a reader can tell no data from
  // an idle engine.
  EXPECT_FALSE(offline.has_bytes());
  EXPECT_FALSE(offline.has_packets());
  EXPECT_FALSE(offline.has_capture_file());
  EXPECT_FALSE(offline.running());

  CSystemStats system(run + "/system.stats");
  ASSERT_TRUE(system.Save());
  // The comparison uses a copy read back from the file, so it is made with the values as they
  // stand there and not with those still in memory.
  CSystemStats written(run + "/system.stats");
  ASSERT_TRUE(written.Load());
  // Two capture stages: 10 of 200 and 5 of 0 dropped (the second adds no percentage); then 1 of 3.
  const struct {
    // The percentage is taken over the gauge and not over the packet count. The second row shows
    // it: 7 packets but a gauge of 0, so its 5 drops add nothing and nothing is divided by zero.
    int instance;
    uint64_t packets, bytes, droppedPcap, droppedVeltor, gauge;
    std::string capfile;
  } pipes[] = {{0, 200, 30000, 10, 4, 200, "/data/a.pcap"}, {1, 7, 700, 5, 2, 0, "/data/a.pcap"},
               {2, 3, 300, 1, 0, 3, "/data/a.pcap"}};
  for (const auto& p : pipes) {
    CInputFilterStats file(CInputFilterStats::PathFor(run, p.instance));
    file.m_packets = p.packets;
    file.m_bytesCap = p.bytes;
    file.m_droppedPcap = p.droppedPcap;
    file.m_droppedVeltor = p.droppedVeltor;
    file.m_packetGauge = p.gauge;
    file.m_capFile = p.capfile;
    ASSERT_TRUE(file.Save());
  }
  VRP::ProbeStatsResponse online = stats();
  EXPECT_EQ(online.engine_status(), "VELTOR");
  EXPECT_EQ(online.stats_available(), 1);
  EXPECT_EQ(online.spare_4(), 0);
  EXPECT_EQ(online.cpu_engine(), written.m_cpuVeltor);
  EXPECT_EQ(online.cpu_total(), written.m_cpuTotal);
  EXPECT_EQ(online.mem_engine(), written.m_memVeltor);
  EXPECT_EQ(online.mem_used(), written.m_memUsed);
  EXPECT_EQ(online.mem_installed(), written.m_memInstalled);
  // Keeps the comparisons above from passing on an empty file, where both sides would be zero.
  EXPECT_GT(online.mem_installed(), 0);
  EXPECT_EQ(online.drop_percent(), 5 + 33);  // 10 * 100 / 200, and 1 * 100 / 3 with the remainder dropped
  // The engine's own drops are summed over the three files, 4 + 2 + 0, and are apart from the
  // capture drops in the percentage. Bytes are 30000 + 700 + 300 and packets 200 + 7 + 3.
  EXPECT_EQ(online.engine_drops(), 6);
  EXPECT_EQ(online.bytes(), 31000);
  EXPECT_EQ(online.packets(), 210);
  EXPECT_EQ(online.capture_file(), "/data/a.pcap");
  EXPECT_FALSE(online.running());

  const std::string pidFile = run + "/veltor.pid";
  ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
  // The PID file has to hold something before the running state is asked for; the reply to the
  // start does not promise that it is already written.
  ASSERT_TRUE(WaitForContent(pidFile));
  EXPECT_TRUE(stats().running());
  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
}

// Reads two engine logs through filters and limits, then follows them across an append and a
// roll-over. The steps build on each other, because the follow request carries the file and
// position of the first reply throughout.
TEST_F(ProbeToolsTest, LogRequestFollowsTheNewestLogOfAKind) {
  const std::string logs = domain->Dir() + "/log/probe0/context_ctx1";
  const auto log = [&](const VRP::LogRequest& req) {
    VRP::Message msg = Msg(VRP::Message_Command_LOG_REQUEST);
    *msg.mutable_log_request() = req;
    return Send(msg);
  };
  const auto ask = [](const std::string& context, const std::string& type) {
    VRP::LogRequest req;
    req.set_context_name(context);
    req.set_log_type(type);
    return req;
  };
  const auto lines = [](const VRP::Message& reply) {
    return std::vector<std::string>(reply.log_response().lines().begin(), reply.log_response().lines().end());
  };
  WriteFile(logs + "/veltor-000.log", "old run\n");
  const std::string text =
      "a 1\n\n   \nI Version 8 start\nb 2\nc 3\n\t\nI Version 8 start\nd 4\ne 5\nf 6\ng 7\nh 8\n";
  WriteFile(logs + "/veltor-001.log", text);
  // Both files were written within moments of each other. An hour between their times leaves no
  // doubt which is the newest.
  fs::last_write_time(logs + "/veltor-000.log", fs::last_write_time(logs + "/veltor-001.log") - std::chrono::hours(1));

  VRP::LogRequest req = ask("ctx1", "veltor");
  VRP::Message reply = log(req);
  ASSERT_EQ(reply.command(), VRP::Message_Command_LOG_RESPONSE) << reply.ShortDebugString();
  EXPECT_EQ(reply.log_response().context_name(), "ctx1");
  EXPECT_EQ(reply.log_response().log_file(), logs + "/veltor-001.log");
  // The position is a byte offset and stands at the end of the file, although the reply leaves out
  // the blank lines in between.
  EXPECT_EQ(reply.log_response().file_position(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(lines(reply).size(), 10u);  // blank lines never count

  // The filter and the last run choose the lines first, and the limit then keeps the end of what
  // is left. In the last case the final run starts at the second "I Version 8 start", the filter
  // leaves d to h, and a limit of 2 gives g and h. The fourth case is empty because a, b and c
  // belong to the earlier run.
  const struct {
    std::string filter;
    int64_t max;
    bool lastRun;
    std::vector<std::string> lines;
  } cases[] = {{"", 3, false, {"f 6", "g 7", "h 8"}},
               {"[aceg] ", 1000, false, {"a 1", "c 3", "e 5", "g 7"}},
               {"", 1000, true, {"I Version 8 start", "d 4", "e 5", "f 6", "g 7", "h 8"}},
               {"[a-c] ", 1000, true, {}},
               {"^[a-h] ", 2, true, {"g 7", "h 8"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    VRP::LogRequest one = req;
    one.set_filter(c.filter);
    one.set_max_lines(c.max);
    one.set_last_run(c.lastRun);
    EXPECT_EQ(lines(log(one)), c.lines);
  }

  // Following: the position of a reply reads only what came since; after a roll-over the new file whole.
  VRP::LogRequest follow = req;
  follow.set_log_file(reply.log_response().log_file());
  follow.set_file_position(reply.log_response().file_position());
  VRP::Message same = log(follow);
  // Nothing was added, so the reply has no lines and the position stays where it was.
  EXPECT_TRUE(lines(same).empty());
  EXPECT_EQ(same.log_response().file_position(), reply.log_response().file_position());
  // The follow request still holds the old position, so only the two appended lines are past it.
  std::ofstream(logs + "/veltor-001.log", std::ios::app) << "i 9\nj 10\n";
  EXPECT_EQ(lines(log(follow)), (std::vector<std::string>{"i 9", "j 10"}));
  WriteFile(logs + "/veltor-002.log", "new 1\nnew 2\n");
  fs::last_write_time(logs + "/veltor-002.log", fs::last_write_time(logs + "/veltor-001.log") + std::chrono::hours(1));
  // The request names the old file and a position beyond the length of the new one. Applying that
  // position to the new file would return nothing, so both lines coming back shows that it is
  // dropped when the file changes.
  const VRP::Message rolled = log(follow);
  EXPECT_EQ(rolled.log_response().log_file(), logs + "/veltor-002.log");
  EXPECT_EQ(lines(rolled), (std::vector<std::string>{"new 1", "new 2"}));

  // The type is a name prefix, not a pattern; a filter that is no pattern is an error.
  ExpectError(log(ask("ctx1", "v.ltor")), "could not find a log file");
  ExpectError(log(ask("ctx1", ".*")), "could not find a log file");
  VRP::LogRequest bad = req;
  bad.set_filter("(unclosed");
  ExpectError(log(bad), "Invalid log filter (unclosed");

  // The agent's own log, in the node's folder of the log directory.
  VRP::LogRequest own = ask("domain", "cp");
  own.set_filter("REGISTRATION SUCCESS");
  const VRP::Message agentLog = log(own);
  EXPECT_EQ(agentLog.log_response().log_file(), ProbeLog());
  ASSERT_FALSE(lines(agentLog).empty()) << agentLog.ShortDebugString();
}

// Takes the catalogue through its states: not there, without rows, with rows, and not a database
// at all.
TEST_F(ProbeToolsTest, PcapSlicesListsTheCatalogueAndMeasuresTheSlices) {
  const auto slices = [&](bool window) {
    VRP::Message msg = Msg(VRP::Message_Command_PCAP_SLICES_REQUEST);
    msg.mutable_pcap_slices_request()->set_context_name("ctx1");
    msg.mutable_pcap_slices_request()->set_get_total_window(window);
    return Send(msg);
  };
  ExpectError(slices(false), "cannot read the slice catalogue");
  const std::string caps = DataRoot("ctx1") + "/caps";
  const std::string db = caps + "/METASLICE.SQDB";
  Shell({"sqlite3", db, "CREATE TABLE SLICES (ID INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, FIRST_TS INTEGER, LAST_TS INTEGER);"});
  // A catalogue without rows is a valid answer with a window of 0 to 0, not an error.
  VRP::Message empty = slices(true);
  ASSERT_EQ(empty.command(), VRP::Message_Command_TIMESLICES_RESPONSE) << empty.ShortDebugString();
  EXPECT_EQ(empty.time_slices_response().total_window().from().tv_sec(), 0);
  EXPECT_EQ(empty.time_slices_response().total_window().to().tv_sec(), 0);
  EXPECT_EQ(slices(false).time_slices_response().slices_size(), 0);

  Shell({"sqlite3", db,
         "INSERT INTO SLICES VALUES (1, 's1', 'active', 1000, 2000), (2, 's2', 'archive', 3000, 4000),"
         " (3, 's3', 'active', 0, 500);"});
  fs::create_directories(caps + "/active");
  // s1 and s3 get files and s2 gets none, so the list has to tell a slice in the catalogue from
  // one on the disk. The directory of a slice is named after its status.
  WriteFile(caps + "/active/s1", std::string(150001, 's'));
  WriteFile(caps + "/active/s3", "");
  const VRP::Message window = slices(true);
  // The window starts at 1000 although s3 starts at 0: a start of zero does not count towards the
  // total. The list below still shows s3 with its own 0.
  EXPECT_EQ(window.time_slices_response().total_window().from().tv_sec(), 1000);
  EXPECT_EQ(window.time_slices_response().total_window().to().tv_sec(), 4000);
  // A request for the window returns the window alone, without the slices.
  EXPECT_EQ(window.time_slices_response().slices_size(), 0);

  const VRP::Message list = slices(false);
  ASSERT_EQ(list.time_slices_response().slices_size(), 3) << list.ShortDebugString();
  // du counts in units of 1024 bytes and prints the number first; stoll stops at the tab behind
  // it.
  const auto du = [](const std::string& path) { return std::stoll(Shell({"du", "-s", path})) * 1024; };
  const struct {
    std::string name, status;
    int64_t from, to;
    bool available;
  } expected[] = {{"s1", "active", 1000, 2000, true}, {"s2", "archive", 3000, 4000, false}, {"s3", "active", 0, 500, true}};
  for (int i = 0; i < 3; ++i) {
    const auto& s = list.time_slices_response().slices(i);
    const auto& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name(), e.name);
    EXPECT_EQ(s.status(), e.status);
    EXPECT_EQ(s.path(), caps + "/" + e.status + "/" + e.name);
    EXPECT_EQ(s.available(), e.available);
    EXPECT_EQ(s.time_interval().from().tv_sec(), e.from);
    EXPECT_EQ(s.time_interval().to().tv_sec(), e.to);
    // An absent slice leaves the size unset. The empty s3 does have one, so a size of zero is not
    // the same as no file.
    EXPECT_EQ(s.has_disk_size(), e.available);
    if (e.available) { EXPECT_EQ(s.disk_size(), du(s.path())); }
  }
  EXPECT_GE(list.time_slices_response().slices(0).disk_size(), 150001);

  // sqlite opens a file without reading it and notices at the first query that it is no database,
  // so this reaches another point of failure than the absent file above.
  WriteFile(db, "this is no database, just text long enough to be looked at as one by sqlite......");
  ExpectError(slices(false), "cannot read the slice catalogue");
}

TEST_F(ProbeToolsTest, SubscribeCtlIsRelayedToTheEngineControlSocket) {
  VRP::Message sub = Msg(VRP::Message_Command_STAB_PUBSUB_CTL);
  sub.mutable_subscribe_ctl()->set_context("ctx1");
  sub.mutable_subscribe_ctl()->set_ctl(VRP::SubscribeCtl_CtlType_CT_SUBSCRIBE);
  sub.mutable_subscribe_ctl()->set_stabber(VRP::SubscribeCtl_StabberType_ST_ALERT);
  {
    // A stand-in engine control socket answering one request.
    VRP::CZmqContext zmq;
    // Declared after the context and so destroyed before it. Ending a ZeroMQ context waits for its
    // open sockets, so the other order could block.
    VRP::CZmqSocket socket(zmq.get(), ZMQ_REP);
    socket.Bind(("ipc://" + run + "/csk").c_str());
    VRP::Message seen;
    // The socket passes to this thread and is not touched outside it until the join. ZeroMQ
    // sockets must not be used by two threads at once.
    std::thread engine([&] {
      VRP::RecvWithTimeout(socket.get(), seen, 30);
      VRP::Message answer;
      CPBufUtils::MkOKResponse(answer, VRP::Message_Command_STAB_PUBSUB_CTL, "subscribed");
      VRP::Send(socket.get(), answer);
    });
    const VRP::Message reply = SendAsync(sub);
    // The thread fills `seen`, so the join has to come before the checks that read it.
    engine.join();
    ExpectOk(reply, "subscribed");
    EXPECT_EQ(seen.subscribe_ctl().stabber(), VRP::SubscribeCtl_StabberType_ST_ALERT);
    EXPECT_EQ(seen.subscribe_ctl().context(), "ctx1");
  }
  // The handler's own bound (10 seconds) is no longer than the requester's, so it runs asynchronously.
  ExpectError(SendAsync(sub), "Timeout");
}

// Adds working scripts for extraction and merging to the context. The agent's calls can then be
// checked twice, by the recorded arguments and by comparing the result with one made directly from
// the same capture.
class ProbePacketToolsTest : public ProbeToolsTest {
 protected:
  void SetUp() override {
    ProbeToolsTest::SetUp();
    if (HasFatalFailure()) return;
    // The extraction tool: the filter file's expression over the example capture, as tcpdump writes it.
    Program("veltor_dpitool", "#!/bin/sh\n" + Recorder("veltor_dpitool") + "stat -c %a \"$4\" >> " + bin +
                                  "/veltor_dpitool.args\nexec tcpdump -r " + kCapture + " -w \"$5\" -F \"$4\"\n");
    // The merge is the built tool itself, behind a recorder of its arguments. The tool's log in /tmp names
    // this test's tree, which tells it from the logs of tools other tests run meanwhile.
    Program("veltor_ixmgtool", "#!/bin/sh\n" + Recorder("veltor_ixmgtool") + VELTOR_BIN_DIR
                                   "/veltor_ixmgtool \"$@\"\nrc=$?\ngrep -l -F -- '" + outgoing +
                                   "' /tmp/Velt.log.* 2>/dev/null | xargs -r rm -f\nexit $rc\n");
  }
  // The defaults are set before `fill` runs, so a test may replace any of them. The time window
  // only has to reach the tool as arguments: the script records it and filters by the expression
  // alone.
  VRP::Message Pcap(const std::function<void(VRP::PcapRequest&)>& fill) {
    VRP::Message msg = Msg(VRP::Message_Command_PCAP_REQUEST);
    VRP::PcapRequest* req = msg.mutable_pcap_request();
    req->set_context_name("ctx1");
    SetWindow(*req->mutable_time_interval(), 1798333860, 1798333870);
    fill(*req);
    return Send(msg);
  }
  // Each call writes the same path, so an expected file must be used before the next one is made.
  std::string Expected(const std::string& filter) {
    const std::string path = domain->Dir() + "/expected.pcap";
    Shell({"tcpdump", "-r", kCapture, "-w", path, filter});
    return path;
  }
};

// Runs through both ways of delivery, inside the reply and as a file to fetch, and then through
// the refusals. The file listings taken around the refusals show that a failed request leaves
// nothing in either directory.
TEST_F(ProbePacketToolsTest, PcapRequestExtractsInlineOrIntoTheOutgoingDirectory) {
  const std::string filter = "tcp port 8080 and host 10.77.0.2";
  const VRP::Message inline_ = Pcap([&](VRP::PcapRequest& r) {
    r.set_maxbytes(1048576);
    r.set_filter(filter);
  });
  ASSERT_EQ(inline_.command(), VRP::Message_Command_PCAP_RESPONSE) << inline_.ShortDebugString().substr(0, 400);
  const VRP::PcapResponse& got = inline_.pcap_response();
  const std::string expected = Expected(filter);
  EXPECT_TRUE(got.contents() == ReadAll(expected));
  // A capture file's header alone is 24 bytes, so more than that means the filter really let
  // packets through; two empty captures would compare equal too.
  EXPECT_GT(got.contents().size(), 24u);
  // The number is the size of the file, headers included. The last line of capinfos holds it
  // behind a label column 21 characters wide.
  EXPECT_EQ(std::to_string(got.num_bytes()) + " bytes", Lines(Shell({"capinfos", "-M", "-s", expected})).back().substr(21));
  EXPECT_EQ(got.sha1(), Shell({"sha1sum", expected}).substr(0, 40));
  EXPECT_EQ(got.context_name(), "ctx1");
  EXPECT_EQ(got.format(), VRP::LIBPCAP);
  EXPECT_EQ(got.compress_type(), VRP::UNCOMPRESSED);
  EXPECT_EQ(got.time_interval().from().tv_sec(), 1798333860);
  EXPECT_FALSE(got.has_save_file());
  // The tool's arguments; the filter file was private, in the run-state directory, and is gone.
  const std::vector<std::string> args = Recorded("veltor_dpitool");
  // Six arguments from the agent and a seventh line that the script appends, the mode of the
  // filter file.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], cfg);
  EXPECT_EQ(args[1], "1798333860");
  EXPECT_EQ(args[2], "1798333870");
  EXPECT_EQ(fs::path(args[3]).parent_path(), fs::path(run));
  EXPECT_EQ(fs::path(args[4]).parent_path(), fs::path(outgoing));
  EXPECT_EQ(args[5], "1048576");
  EXPECT_EQ(args[6], "600");
  EXPECT_FALSE(fs::exists(args[3]));
  // The agent had to make the directory for the tool's result. It is there and empty, so an inline
  // result does not stay behind as a file.
  EXPECT_TRUE(fs::is_empty(outgoing));

  // With a prefix the file stays and is fetched in chunks.
  const VRP::Message saved = Pcap([](VRP::PcapRequest& r) {
    r.set_save_file("abc");
    r.set_filter("tcp");
  });
  ASSERT_EQ(saved.command(), VRP::Message_Command_PCAP_RESPONSE) << saved.ShortDebugString().substr(0, 400);
  // Six characters between the prefix and the ending keep requests with the same prefix apart.
  EXPECT_TRUE(RE2::FullMatch(saved.pcap_response().save_file(), R"(abc.{6}\.pcap)")) << saved.pcap_response().save_file();
  EXPECT_FALSE(saved.pcap_response().has_contents());
  const std::string all = Expected("tcp");
  const std::string fetched = Fetch(saved.pcap_response().save_file());
  // More than 196608 bytes, so the fetch takes at least four requests and joins the pieces.
  EXPECT_GT(fetched.size(), 3u * 65536);
  WriteFile(domain->Dir() + "/fetched.pcap", fetched);
  Shell({"cmp", all, domain->Dir() + "/fetched.pcap"});
  EXPECT_EQ(saved.pcap_response().sha1(), Shell({"sha1sum", all}).substr(0, 40));

  const VRP::Message bare = Pcap([](VRP::PcapRequest& r) {
    r.set_save_file("abc");
    r.set_format(VRP::LIBPCAPNOFILEHEADER);
  });
  // In this format the requested prefix is not used, and the name begins with "pcap." instead.
  EXPECT_EQ(bare.pcap_response().save_file().rfind("pcap.", 0), 0u) << bare.ShortDebugString().substr(0, 300);
  EXPECT_EQ(bare.pcap_response().format(), VRP::LIBPCAPNOFILEHEADER);

  // Taken after the successful requests, whose files stay, so the later comparison shows only what
  // the refused ones add.
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outgoing)) names.insert(e.path().filename());
    return names;
  }();
  // With the inline request of 1048576 above, the first two rows fix the limit: one byte more is
  // refused, and so is a request that sets neither a size nor a file prefix.
  const struct {
    std::function<void(VRP::PcapRequest&)> fill;
    std::string error;
  } refusals[] = {
      {[](VRP::PcapRequest&) {}, "Pcap: max bytes too big for return by protobuf, max 1MB"},
      {[](VRP::PcapRequest& r) { r.set_maxbytes(1048577); }, "Pcap: max bytes too big for return by protobuf, max 1MB"},
      {[](VRP::PcapRequest& r) {
         r.set_maxbytes(1000);
         r.set_format(VRP::MORVAT);
       },
       "Pcap: Unknown file format - Expecting LIBPCAP/LIBPCAPNOFILEHEADER"},
      {[](VRP::PcapRequest& r) { r.set_save_file("../up"); }, "Pcap: file name prefix must not hold '/'"},
      {[](VRP::PcapRequest& r) {
         r.set_save_file("m");
         r.add_merge_pcap_files("../../x.pcap");
       },
       "Pcap: merge input must be a file name"},
      // A tool that fails is an error with its own words, and leaves nothing behind.
      {[](VRP::PcapRequest& r) {
         r.set_maxbytes(1000);
         r.set_filter("tcp and and");
       },
       "veltor_dpitool failed (status 1): "},
  };
  for (const auto& r : refusals) ExpectError(Pcap(r.fill), r.error);
  // A tool that ends well but leaves no capture: no reply describes a file that is not there.
  Program("veltor_dpitool", "#!/bin/sh\nexit 0\n");
  // The tool reports success, so only a look at the result file can find this case.
  ExpectError(Pcap([](VRP::PcapRequest& r) { r.set_maxbytes(1000); }), "veltor_dpitool left no result file " + outgoing);
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(outgoing)) after.insert(e.path().filename());
  EXPECT_EQ(after, before);
  // The filter file goes after failures too, not only after an extraction that worked.
  EXPECT_TRUE(Named(run, "Dpi.filter.").empty());
}

// Extracts two parts, merges them twice and expects the same result both times; only the fate of
// the inputs differs.
TEST_F(ProbePacketToolsTest, PcapMergeKeepsOrDeletesItsInputs) {
  std::vector<std::string> parts;
  for (const char* filter : {"host 10.77.0.13", "host 10.77.0.12"}) {
    const VRP::Message part = Pcap([&](VRP::PcapRequest& r) {
      r.set_save_file("part");
      r.set_filter(filter);
    });
    ASSERT_EQ(part.command(), VRP::Message_Command_PCAP_RESPONSE) << part.ShortDebugString().substr(0, 300);
    parts.push_back(part.pcap_response().save_file());
  }
  const std::string expected = domain->Dir() + "/merged.pcap";
  // mergecap's frames under the tool's file header (snapshot length 65535).
  Shell({"mergecap", "-F", "pcap", "-w", expected + ".tmp", outgoing + "/" + parts[0], outgoing + "/" + parts[1]});
  Shell({"editcap", "-F", "pcap", "-s", "65535", expected + ".tmp", expected});
  // Keeping comes before deleting, because the second round needs the inputs that the first one
  // left.
  for (bool deleteInputs : {false, true}) {
    SCOPED_TRACE(deleteInputs);
    const VRP::Message merged = Pcap([&](VRP::PcapRequest& r) {
      r.set_save_file("merged");
      for (const std::string& p : parts) r.add_merge_pcap_files(p);
      r.set_delete_merged_files(deleteInputs);
    });
    ASSERT_EQ(merged.command(), VRP::Message_Command_PCAP_RESPONSE) << merged.ShortDebugString().substr(0, 300);
    EXPECT_EQ(merged.pcap_response().sha1(), Shell({"sha1sum", expected}).substr(0, 40));
    // The inputs are passed as bare names below the directory given with "-r", while the output
    // has its full path. The order of the inputs is that of the request.
    const std::vector<std::string> args = Recorded("veltor_ixmgtool");
    EXPECT_EQ(args, (std::vector<std::string>{"-r", outgoing, parts[0], parts[1], "-o",
                                              outgoing + "/" + merged.pcap_response().save_file()}));
    for (const std::string& p : parts) EXPECT_EQ(fs::exists(outgoing + "/" + p), !deleteInputs) << p;
  }
}

// Follows a search from the pattern to the tool's arguments, and from the lines of the tool's
// result file to sessions and hits. The script finds its output path as the last argument, or as
// the one before "-flowcut" when that is given.
TEST_F(ProbePacketToolsTest, GrepRequestTurnsToolLinesIntoSessions) {
  // One line per TCP packet of the example capture, a flow key built from tshark's fields, and one line
  // whose key is too short to be a flow.
  Program("veltor_greptool", "#!/usr/bin/python3\n"
                             "import subprocess, sys\n"
                             "open('" + bin + "/veltor_greptool.args', 'w').write(''.join(a + '\\n' for a in sys.argv[1:]))\n"
                             "out = sys.argv[sys.argv.index('-flowcut') - 1 if '-flowcut' in sys.argv else -1]\n"
                             "fields = subprocess.run(['tshark', '-r', '" + kCapture + "', '-Y', 'tcp', '-T', 'fields',"
                             " '-e', 'frame.time_epoch', '-e', 'ip.src', '-e', 'tcp.srcport', '-e', 'ip.dst',"
                             " '-e', 'tcp.dstport'], capture_output=True, text=True, check=True).stdout\n"
                             "ip = lambda a: '.'.join('%02X' % int(x) for x in a.split('.'))\n"
                             "with open(out, 'w') as f:\n"
                             "  f.write('1798333860 short rest\\n')\n"
                             "  for line in fields.splitlines():\n"
                             "    t, a, pa, z, pz = line.split('\\t')\n"
                             "    f.write('%d 06A:%s:p-%04X_%s:p-%04X hit %s\\n' % (int(float(t)), ip(a), int(pa), ip(z), int(pz), t))\n");
  const auto grep = [&](const std::function<void(VRP::GrepRequest&)>& fill) {
    VRP::Message msg = Msg(VRP::Message_Command_GREP_REQUEST);
    VRP::GrepRequest* req = msg.mutable_grep_request();
    req->set_context_name("ctx1");
    SetWindow(*req->mutable_time_interval(), 100, 200);
    fill(*req);
    return Send(msg);
  };
  // Blanks, both kinds of quotes and a shell substitution in one pattern, which must arrive as one
  // unchanged argument.
  const std::string pattern = "say \"hello world\" it's; $(x)";
  const VRP::Message reply = grep([&](VRP::GrepRequest& r) {
    // Both kinds are set. The text pattern is used and the hex one is dropped, as the six recorded
    // arguments show.
    r.set_pattern_ascii(pattern);
    r.set_pattern_hex("414243");
  });
  ASSERT_EQ(reply.command(), VRP::Message_Command_GREP_RESPONSE) << reply.ShortDebugString().substr(0, 300);
  const VRP::GrepResponse& got = reply.grep_response();
  EXPECT_EQ(got.context_name(), "ctx1");
  EXPECT_EQ(got.probe_id(), "probe0");
  // The script writes a line for each of 364 TCP packets, and no limit was set, so 100 is the
  // agent's own. The short key at the top of the file is skipped, which is why session 0 is the
  // first packet.
  ASSERT_EQ(got.sessions_size(), 100);
  ASSERT_EQ(got.hits_size(), 100);
  const VRP::SessionT& first = got.sessions(0);
  EXPECT_EQ(first.session_key(), "06A:0A.4D.00.0B:p-A8F0_0A.4D.00.01:p-1F90");
  EXPECT_EQ(first.session_id(), "0:0");
  EXPECT_EQ(first.time_interval().from().tv_sec(), 1798333860);
  EXPECT_EQ(first.time_interval().to().tv_sec(), 1798333860);
  EXPECT_EQ(first.source_ip().key(), "0A.4D.00.0B");
  EXPECT_EQ(first.dest_ip().key(), "0A.4D.00.01");
  EXPECT_EQ(first.source_port().key(), "p-A8F0");
  EXPECT_EQ(first.dest_port().key(), "p-1F90");
  EXPECT_EQ(first.protocol().key(), "06");
  EXPECT_EQ(first.probe_id(), "probe0");
  // A hit is the rest of the line behind the key, with its leading blank kept.
  EXPECT_EQ(got.hits(0), " hit 1798333860.921311000");
  std::vector<std::string> args = Recorded("veltor_greptool");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], cfg);
  EXPECT_EQ(args[1], "100");
  EXPECT_EQ(args[2], "200");
  EXPECT_EQ(args[3], "-asc");
  EXPECT_EQ(args[4], "say \"hello world\" it's; $(x)");
  EXPECT_EQ(fs::path(args[5]).parent_path(), fs::path(run));

  // The other pattern kinds, the limit and the flow cut.
  fs::create_directories(run + "/files");
  WriteFile(run + "/files/pattern.bin", "ABC");
  // Each row names the arguments expected from the fourth on and the number of sessions. The last
  // raises the limit to 1000, above the 364 lines there are, so all of them come back. It must
  // stay last, because the check after the loop reads its arguments.
  const struct {
    std::function<void(VRP::GrepRequest&)> fill;
    std::vector<std::string> pattern;
    int sessions;
  } kinds[] = {
      {[](VRP::GrepRequest& r) {
         r.set_pattern_hex("414243");
         r.set_maxitems(3);
       },
       {"-bin", "414243"}, 3},
      {[&](VRP::GrepRequest& r) { r.set_pattern_file(run + "/files/pattern.bin"); }, {"-file", run + "/files/pattern.bin"}, 100},
      {[](VRP::GrepRequest& r) {
         r.set_flowcut(4096);
         r.set_maxitems(1000);
       },
       {}, 364},
  };
  for (const auto& k : kinds) {
    const VRP::Message one = grep(k.fill);
    ASSERT_EQ(one.command(), VRP::Message_Command_GREP_RESPONSE) << one.ShortDebugString().substr(0, 300);
    EXPECT_EQ(one.grep_response().sessions_size(), k.sessions);
    args = Recorded("veltor_greptool");
    // Compares only as many arguments as the row lists; the row with no pattern compares nothing
    // here.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 3 + static_cast<long>(k.pattern.size())),
              k.pattern);
  }
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"-flowcut", "4096"}));

  const VRP::Message digests = grep([](VRP::GrepRequest& r) {
    r.add_md5list("d41d8cd98f00b204e9800998ecf8427e");
    r.add_md5list("900150983cd24fb0d6963f7d28e17f72");
  });
  ASSERT_EQ(digests.command(), VRP::Message_Command_GREP_RESPONSE);
  args = Recorded("veltor_greptool");
  EXPECT_EQ(args[3], "-md5list");
  // The digests travel in a file named by this argument, and the file is gone once the reply is
  // there.
  EXPECT_FALSE(fs::exists(args[4]));
  EXPECT_TRUE(Named(run, "Grep.").empty());

  // A pattern file must be one of the context's own files.
  WriteFile(run + "/files-other", "x");
  // A file outside the context, a path that starts inside and leaves through "..", and a file that
  // does not exist. The second would pass a comparison of the unresolved path.
  for (const std::string& file : {std::string("/etc/passwd"), run + "/files/../files-other", run + "/files/none"})
    ExpectError(grep([&](VRP::GrepRequest& r) { r.set_pattern_file(file); }), "Grep: the pattern file must be a file in");
  Program("veltor_greptool", "#!/bin/sh\necho 'store is locked' >&2\nexit 2\n");
  ExpectError(grep([](VRP::GrepRequest& r) { r.set_pattern_ascii("x"); }), "veltor_greptool failed (status 2): store is locked");
  EXPECT_TRUE(Named(run, "Grep.").empty());
}

// A stand-in for a program that detaches: records its arguments, forks, and the child writes its PID file
// and waits to be killed; the parent exits at once.
std::string DetachingProgram(const std::string& record, const std::string& pidFileCode) {
  // The child points its three standard descriptors at /dev/null, since an inherited pipe would
  // stay open and keep its reader waiting. The PID is written under another name and renamed, so
  // no reader finds a half-written file. `pidFileCode` is a Python expression, which lets one
  // caller take the path from the arguments and another give a fixed one.
  return "#!/usr/bin/python3\n"
         "import os, sys, time\n"
         "open('" + record + "', 'w').write(''.join(a + '\\n' for a in sys.argv[1:]))\n"
         "if os.fork() > 0:\n"
         "  sys.exit(0)\n"
         "os.setsid()\n"
         "for fd in (0, 1, 2):\n"
         "  os.dup2(os.open('/dev/null', os.O_RDWR), fd)\n"
         "pid_file = " + pidFileCode + "\n"
         "open(pid_file + '.new', 'w').write(str(os.getpid()))\n"
         "os.rename(pid_file + '.new', pid_file)\n"
         "while True:\n"
         "  time.sleep(60)\n";
}

// Starts each tool, starts it again and tries to delete the context while it runs. The second
// start is answered with an OK and a different text, not with an error.
TEST_F(ProbeToolsTest, IdsAndPingToolsStartOnceAndBlockTheContextsRemoval) {
  WriteFile(domain->Dir() + "/snort.conf", "");
  std::string text = ReadAll(cfg);
  // The 12 is the length of the closing tag, which is put back behind the new element.
  text.replace(text.find("</IDSAlerts>"), 12, "<SnortConfigFile>" + domain->Dir() + "/snort.conf</SnortConfigFile></IDSAlerts>");
  WriteFile(cfg, text);
  Program("snort", DetachingProgram(bin + "/snort.args", "sys.argv[sys.argv.index('--pid-path') + 1] + '/snort.pid'"));
  Program("veltor_bulkping", DetachingProgram(bin + "/veltor_bulkping.args", "'" + run + "/veltor_bulkping.pid'"));

  // Quotes, a semicolon and blanks in the names: each path must still arrive as one argument.
  const std::string capture = domain->Dir() + "/cap 'one'; x.pcap";
  const std::string captures = domain->Dir() + "/caps \"dir\"";
  fs::copy_file(kCapture, capture);
  fs::create_directories(captures);
  const std::vector<std::string> common = {"-D", "-A", "unsock", "-l", run, "-c", domain->Dir() + "/snort.conf",
                                           "--create-pidfile", "--pid-path", run};
  // A file is passed with "-r" and a directory with "--pcap-dir", so the agent looks at what the
  // path is.
  const struct {
    std::string pcapPath;
    std::vector<std::string> tail;
  } starts[] = {{capture, {"-r", capture}}, {captures, {"--pcap-dir", captures}}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.pcapPath);
    // Without this, the second round would find the PID of the first, already killed process and
    // not wait for the new one.
    fs::remove(run + "/snort.pid");
    ExpectOk(StartTool("snort", &s.pcapPath), "Successfully started tool [snort] in context:  ctx1");
    ASSERT_TRUE(WaitForContent(run + "/snort.pid"));
    const pid_t pid = std::stoi(ReadAll(run + "/snort.pid"));
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), s.tail.begin(), s.tail.end());
    // A script's command line begins with its interpreter, so the program is at index 1 and the
    // agent's arguments start at 2.
    std::vector<std::string> args = Cmdline(pid);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[1], bin + "/snort");  // found through the search path
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), expected);
    ExpectOk(StartTool("snort", &s.pcapPath), "Snort is already running ");
    ExpectError(Delete("ctx1", true), "Cannot delete running context, stop it first");
    kill(pid, SIGKILL);
    // The next round's start must not find this process still running, or it would be answered
    // with "already running".
    ASSERT_TRUE(WaitGone(pid));
  }
  const std::string nowhere = domain->Dir() + "/none";
  // Clears the record of the rounds above, so that its absence after the next two requests shows
  // that snort was not run.
  fs::remove(bin + "/snort.args");
  ExpectError(StartTool("snort", &nowhere), "Error running snort : Invalid pcap_path specified as input  ");
  ExpectError(StartTool("zudadar"), "Expecting run_tool = snort");
  EXPECT_FALSE(fs::exists(bin + "/snort.args"));
  // A parent that fails is a failed start, with its words.
  Program("snort", "#!/bin/sh\necho 'snort: bad configuration' >&2\nexit 1\n");
  ExpectError(StartTool("snort"), "snort failed (status 1): snort: bad configuration");

  ExpectOk(StartTool("bulkping"), "Successfully started tool [bulkping] in context:  ctx1");
  ASSERT_TRUE(WaitForContent(run + "/veltor_bulkping.pid"));
  const pid_t ping = std::stoi(ReadAll(run + "/veltor_bulkping.pid"));
  std::vector<std::string> args = Cmdline(ping);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{bin + "/veltor_bulkping", "-demon", cfg}));
  ExpectOk(StartTool("bulkping"), "veltor_bulkping  is already running ");
  ExpectError(Delete("ctx1", false), "Cannot delete running context, stop it first");
  ExpectOk(Stop("ctx1", "bulkping"), "Successfully stopped  context tool [bulkping]  ctx1@probe0");
  EXPECT_TRUE(WaitGone(ping));
  // Both tools have ended by now, so the same request that was refused above goes through. The
  // test itself never removed the PID file of the killed snort, and it does not stand in the way.
  ExpectOk(Delete("ctx1", true), "Reset context successfully. Cleaned out data from : ctx1");
}

// Four clients ask for the same tool at once. The script needs half a second before its PID file
// exists, so an agent that only looked for that file would start it more than once.
TEST_F(ProbeToolsTest, OverlappingStartsStartAToolOnce) {
  // The stand-in takes its time before it detaches, so that the starts overlap.
  Program("veltor_bulkping", "#!/usr/bin/python3\n"
                             "import os, sys, time\n"
                             "open('" + bin + "/starts', 'a').write('start\\n')\n"
                             "time.sleep(0.5)\n"
                             "child = os.fork()\n"
                             "if child > 0:\n"
                             "  open('" + run + "/veltor_bulkping.pid', 'w').write(str(child))\n"
                             "  sys.exit(0)\n"
                             "os.setsid()\n"
                             "for fd in (0, 1, 2):\n"
                             "  os.dup2(os.open('/dev/null', os.O_RDWR), fd)\n"
                             "while True:\n"
                             "  time.sleep(60)\n");
  std::vector<std::thread> clients;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> texts(4);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      VRP::Message msg = StartRequest("ctx1");
      msg.mutable_context_start_request()->set_run_tool("bulkping");
      // Any reply other than an OK gives an empty text here, which fails the comparison below.
      texts[static_cast<size_t>(i)] = SendAsync(msg).ok_response().message();
    });
  for (auto& c : clients) c.join();
  // The script adds a line on every run, so this counts the runs and not just the replies.
  EXPECT_EQ(Lines(ReadAll(bin + "/starts")).size(), 1u);
  // Which client comes first is open. Sorting puts the one success in front, since an upper-case
  // letter sorts before a lower-case one.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Successfully started tool [bulkping] in context:  ctx1",
                                             "veltor_bulkping  is already running ", "veltor_bulkping  is already running ",
                                             "veltor_bulkping  is already running "}));
  ExpectOk(Stop("ctx1", "bulkping"), "Successfully stopped  context tool [bulkping]  ctx1@probe0");
}

// Takes the socket path through three states: nothing there, a bound socket, and a socket file
// whose owner has gone.
TEST_F(ProbeToolsTest, PipeEofSendsExactlyTheEndOfInputDatagram) {
  const std::string path = run + "/alerts";
  ExpectError(StartTool("pipeeof"), "EOPPIPE (snort/veltor)  argument not a valid unix socket: " + path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts out zeroed and the last byte is left alone, so the path is always
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ExpectOk(StartTool("pipeeof"), "Successfully sent VELTOR_PIPEEOF");
  char buffer[64];
  // A local datagram is queued with the receiver by the time the send returns, so it must be here
  // once the reply is. Not waiting turns a lost datagram into a failure instead of a hang.
  const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // A failed receive gives -1, which becomes an empty string and not a huge length. The buffer is
  // longer than the 14 bytes expected, so extra bytes would show.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0))), "VELTOR_PIPEEOF");
  // Closing does not remove the socket file, which is what the last request needs: the path is
  // still a socket, but connecting to it fails.
  close(fd);
  // A socket file nobody reads any more: the connect error comes back.
  ExpectError(StartTool("pipeeof"), "Error : PIPEEOF Snort/Veltor  connect ()");
}

}  // namespace
}  // namespace veltor::test
