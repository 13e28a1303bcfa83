// Packet and layer objects of the Lua bindings over datagrams of a real capture, walked by the built
// plug-in libraries through the plug-in host, judged by tshark's decoding of the same frames; and the
// setters' effect on the datagram.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "lua/tests/support/LuaTestState.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins::test;
using veltor::test::CommandOutput;
using veltor::test::HostTree;
using veltor::test::LuaTestState;

namespace {

// A host directory holding the three built libraries and their XML data. It has to exist before a
// CXPlugInManager is made from its config.
struct PluginTree {
  PluginTree() : tree({}) {
    for (const char* name : {"protodecoders", "sessionmeter", "countgroups"})
      CommandOutput(std::string("install -m 0755 '" VELTOR_PLUGIN_DIR "/lib") + name + ".so' '" + tree.libDir + "'");
    // The quote closes before *.xml so that the shell expands the pattern; the directory parts
    // stay quoted in case they contain spaces.
    CommandOutput("cp '" VELTOR_PLUGIN_DIR "/data/'*.xml '" + tree.dataDir + "'");
  }
  HostTree tree;
};

// tshark's name of each protocol the libraries decode.
const std::map<std::string, std::string> kNames = {
    {GUIDToString(UPID_ETHERNET2), "eth"}, {GUIDToString(UPID_IP), "ip"},   {GUIDToString(UPID_IPV6), "ipv6"},
    {GUIDToString(UPID_TCP), "tcp"},       {GUIDToString(UPID_UDP), "udp"}, {GUIDToString(UPID_ICMP), "icmp"},
};

// What the script sees of a packet: one line per layer "name pos-from-end total first-byte top-bit".
const char* kWalk = R"(
  local p = packet
  local s, us = p:timestamp()
  local out = {string.format('%d.%06d %d %d', s, us, p:wire_length(), p:capture_length())}
  for i = 0, p:num_layers() - 1 do
    local l = p:get_layer(i)
    local found = p:find_layer(l:protocol_id())
    out[#out + 1] = string.format('%s %d %d %d %s %s', l:protocol_id(), l:layer_bytes(), l:total_bytes(),
        l:getbyte(0), tostring(l:testbit(0)), tostring(found:layer_bytes() <= l:layer_bytes()))
    assert(l:rawbytes():size() == l:layer_bytes() and l:packet():num_layers() == p:num_layers())
    assert(l:flowkey() == p:flowid():key())
  end
  local k = p:flowid()
  out[#out + 1] = k:protocol() .. ' ' .. k:ipa_readable() .. ' ' .. k:porta_readable() .. ' ' ..
      k:ipz_readable() .. ' ' .. k:portz_readable()
  return table.concat(out, '\n')
)";

// Takes each frame through the datagram, the plug-in walk and the Lua script, and compares the
// script's lines with two tshark runs: the decoded layers and a list of header fields. Without
// tshark there is nothing to judge by, so the test is skipped.
TEST(LuaPacket, PacketsAndLayersAgreeWithTshark) {
  const std::string path = CapturePath("ns-traffic.pcap");
  const std::vector<TsharkFrame> decoded = TsharkDecode(path);
  if (decoded.empty()) GTEST_SKIP() << "tshark is not available";
  std::istringstream fields(CommandOutput(
      "tshark -r '" + path + "' -T fields -E separator=' ' -e frame.time_epoch -e frame.len -e frame.cap_len "
      "-e ip.proto -e ipv6.nxt -e ip.src -e ipv6.src -e ip.dst -e ipv6.dst -e tcp.srcport -e udp.srcport "
      "-e tcp.dstport -e udp.dstport 2>/dev/null"));
  // Construction order matters: the manager is made from the tree's config and the context from
  // the manager. Destruction runs the other way, so the directory outlives both.
  PluginTree t;
  CXPlugInManager manager(t.tree.config, -1);
  CXPlugInContext context(&manager, 3);
  Capture capture = ReadCapture(path);
  // The frame index is used for both lists below, so their counts have to agree before the loop
  // starts.
  ASSERT_EQ(capture.frames.size(), decoded.size());
  LuaTestState lua;
  int walked = 0, keyed = 0;
  for (size_t n = 0; n < capture.frames.size(); ++n) {
    SCOPED_TRACE("frame " + std::to_string(n + 1));
    Frame& f = capture.frames[n];
    auto d = std::make_unique<CXDatagram>(capture.linkType, 0, 0, f.header, f.bytes.data());
    // The bytes belong to the vector in the capture's frame. The ownership flag is cleared so that
    // the datagram does not claim them as its own.
    d->ClearFlags(CXDatagram::kOwnsPacket);
    // Parsing comes before the script runs, as the script steps through the layers that the walk
    // has found.
    ASSERT_EQ(d->Parse(&context), KOVA_S_OK);
    DispatchPacket::Push(lua.L, d.get());
    // lua_setglobal pops the pushed object, so the Lua stack does not grow from frame to frame,
    // and the script sees the current packet under the same name.
    lua_setglobal(lua.L, "packet");
    std::istringstream lines(lua.Eval(kWalk));

    // The packet line: tshark's time stamp (to the microsecond) and lengths.
    std::string time, wire, cap, proto4, proto6, src4, src6, dst4, dst6, tsp, usp, tdp, udp;
    std::string fieldLine;
    std::getline(fields, fieldLine);
    std::istringstream(fieldLine) >> time;
    std::vector<std::string> w;
    // The stream has its own copy of the line, so fieldLine can be reused for the single words.
    // Empty columns vanish here, which leaves w[0] to w[2] as time, length and captured length.
    for (std::istringstream in(fieldLine); in >> fieldLine;) w.push_back(fieldLine);
    std::string line;
    std::getline(lines, line);
    // tshark may print more than six decimals. find + 7 keeps the point and six digits: in
    // "1700.123456789" the point is at 4, and the first 11 characters are "1700.123456".
    EXPECT_EQ(line, time.substr(0, time.find('.') + 7) + " " + w[1] + " " + w[2]);

    // One line per layer, in tshark's order of the protocols the libraries decode.
    size_t layer = 0;
    std::string keyLine;
    while (std::getline(lines, line)) {
      // Layer lines begin with the brace of the protocol id. The first line without one is the
      // flow key, which ends the script's output.
      if (line[0] != '{') {
        keyLine = line;
        break;
      }
      std::istringstream parts(line);
      std::string guid, bytes, total, first, bit, found;
      parts >> guid >> bytes >> total >> first >> bit >> found;
      // Stops the test before the index below can run past tshark's list when the walk finds more
      // layers than tshark does.
      ASSERT_LT(layer, decoded[n].layers.size());
      const TsharkProto& expected = decoded[n].layers[layer++];
      // An id missing from kNames is compared as it stands, so the failure message shows which
      // protocol came up.
      EXPECT_EQ(kNames.count(guid) ? kNames.at(guid) : guid, expected.name);
      EXPECT_EQ(std::stoi(bytes), expected.size) << expected.name;
      // The total is the wire length of the whole frame, the same for every layer of it.
      EXPECT_EQ(total, w[1]);
      EXPECT_EQ(std::stoi(first), f.bytes[expected.pos]);
      // testbit counts from the most significant bit, so bit 0 is mask 0x80. An IPv4 layer
      // starting with 0x45 gives 69 and false.
      EXPECT_EQ(bit, (f.bytes[expected.pos] & 0x80) ? "true" : "false");
      // The script compares sizes with <= because a lookup by protocol id may return another layer
      // when a protocol occurs twice in a packet; that layer must not be larger than this one.
      EXPECT_EQ(found, "true");
    }
    if (layer >= 3) ++walked;

    // The flow key's endpoints are tshark's two, in either order.
    if (layer >= 3 && (decoded[n].layers[2].name == "tcp" || decoded[n].layers[2].name == "udp")) {
      const bool v6 = decoded[n].layers[1].name == "ipv6";
      // The fields tshark printed, by position (empty ones are skipped by >>): time len caplen proto src dst sp dp.
      ASSERT_EQ(w.size(), 8u) << fieldLine;
      // Two hex digits and the null. The field is a protocol number below 256, so TCP gives "06"
      // and UDP "11", as the key prints them.
      char proto[3];
      snprintf(proto, sizeof proto, "%02X", std::stoi(w[3]));
      // Address and port are paired per endpoint, source with source port. The key orders
      // endpoints by its own rule, so the comparison below accepts both orders but no mixed pairs.
      const std::string a = w[4] + " " + w[6], z = w[5] + " " + w[7];
      ++keyed;
      EXPECT_TRUE(keyLine == std::string(proto) + " " + a + " " + z || keyLine == std::string(proto) + " " + z + " " + a)
          << keyLine << (v6 ? " (IPv6)" : "");
    }
  }
  // Lower bounds keep the test from passing on a capture in which hardly any frame reached a
  // transport layer or a key comparison.
  EXPECT_GE(walked, 24);
  EXPECT_GE(keyed, 24);
}

// The datagram is not parsed here, so no plug-in host is needed; the setters work on the packet's
// header, flags and bytes alone.
TEST(LuaPacket, SettersChangeTheDatagram) {
  Capture capture = ReadCapture(CapturePath("ns-traffic.pcap"));
  Frame& f = capture.frames[0];
  CXDatagram d(capture.linkType, 0, 0, f.header, f.bytes.data());
  d.ClearFlags(CXDatagram::kOwnsPacket);
  LuaTestState lua;
  DispatchPacket::Push(lua.L, &d);
  lua_setglobal(lua.L, "packet");

  ASSERT_EQ(lua.Run("packet:set_timestamp(1700000000, 250)"), "");
  // The two numbers are joined as integers, not as a decimal fraction: 250 microseconds show as
  // ".250" and an omitted second argument as ".0".
  EXPECT_EQ(lua.Eval("local s, us = packet:timestamp() return s .. '.' .. us"), "1700000000.250");
  ASSERT_EQ(lua.Run("packet:set_timestamp(1700000001)"), "");
  EXPECT_EQ(lua.Eval("local s, us = packet:timestamp() return s .. '.' .. us"), "1700000001.0");
  EXPECT_EQ(lua.ErrorOf("packet:set_timestamp()"), "set_timestamp : expected 1 to 2 args, got 0 args.");
  EXPECT_EQ(lua.ErrorOf("packet:set_timestamp('x')"), "tv_sec : expected number in arg 1 got  string");

  for (int policy = 0; policy <= 6; ++policy) {
    d.SetFlags(0x3FF);  // every disposition bit set before, so that the clearing shows
    ASSERT_EQ(lua.Run("packet:set_packetstore_policy(" + std::to_string(policy) + ")"), "");
    // Policy 3, for example, must leave 0x408 in the low eleven bits: of bits 0 to 9 just bit 3
    // survives, and bit 10 is set as well.
    EXPECT_EQ(d.Flags() & 0x7FF, 0x400u | (1u << policy)) << policy;
  }
  // Kept to show that the three refused calls below leave the flags untouched.
  const uint32_t before = d.Flags();
  EXPECT_EQ(lua.ErrorOf("packet:set_packetstore_policy(7)"),
            "invalid arg ( expecting value 0..6 for ignore..flowcap_10M) ");
  EXPECT_EQ(lua.ErrorOf("packet:set_packetstore_policy(-1)"),
            "invalid arg ( expecting value 0..6 for ignore..flowcap_10M) ");
  EXPECT_EQ(lua.ErrorOf("packet:set_packetstore_policy()"), "expecting 1 argument (flags) ");
  EXPECT_EQ(d.Flags(), before);

  // The whole string becomes the packet; an empty one is refused and changes nothing.
  ASSERT_EQ(lua.Run("packet:set_packet(5, 6, 101, string.rep('\\69', 60))"), "");
  // Lua reads \69 as a decimal escape, so the packet is 60 bytes of value 69. Offset 59 is the
  // last one, which proves that the string arrived in full.
  EXPECT_EQ(lua.Eval("return packet:wire_length() .. ' ' .. packet:capture_length() .. ' ' .. "
                     "packet:rawbytes():size() .. ' ' .. packet:rawbytes():hval_8(59)"),
            "60 60 60 69");
  EXPECT_EQ(lua.Eval("local s, us = packet:timestamp() return s .. '.' .. us"), "5.6");
  EXPECT_EQ(d.LinkType(), 101);
  EXPECT_EQ(lua.ErrorOf("packet:set_packet(1, 2, 1, '')"), "set_packet : empty packet contents string ");
  // Still 60: the refused call has not replaced the packet set before it.
  EXPECT_EQ(lua.Eval("return packet:wire_length()"), "60");
  EXPECT_EQ(lua.ErrorOf("packet:set_packet(1, 2, 1)"), "set_packet : expected 4 args, got 3 args.");
  EXPECT_EQ(lua.ErrorOf("packet:set_packet(1, 2, {}, 'x')"),
            "datalink type (DLT) : expected number in arg 3 got  table");

  // Argument errors of the layer lookups. Passing num_layers() as index tests the first position
  // past the end, whatever the number of layers is.
  const struct {
    const char* call;
    const char* error;
  } errors[] = {
      {"packet:get_layer()", "missing argument(s)"},
      {"packet:get_layer(packet:num_layers())", "layer index out of bounds or invalid "},
      {"packet:get_layer(-1)", "layer index out of bounds or invalid "},
      {"packet:find_layer()", "missing argument(s)"},
      {"packet:find_layer('{nope}')", "invalid guid"},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.call), e.error) << e.call;
  // A well-formed id that no layer carries is no error and gives nil, unlike the malformed one in
  // the table.
  EXPECT_EQ(lua.Eval("return packet:find_layer('{00000000-0000-0000-0000-000000000001}')"), "nil");
}

}  // namespace
