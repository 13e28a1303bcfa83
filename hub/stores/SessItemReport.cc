// The report lines of a flow record, for the flow export tool.

#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "common/FlowKeys.h"
#include "common/VeltTime.h"
#include "hub/stores/SessItem.h"

namespace dbz::bumpz {

namespace {

// The tag values the reports show, compiled once for the process.
struct TagPatterns {
  RE2 natip{"\\[natip\\]([\\d\\.]+)"};
  RE2 natport{"\\[natport\\](\\d+)"};
  // Takes ASCII letters, digits and underscores only, so user.one is shown as user.
  RE2 username{"\\[username\\](\\w+)"};
  RE2 addts{"\\[addts\\](\\d+)"};
  RE2 delts{"\\[delts\\](\\d+)"};
  RE2 deviceip{"\\[deviceip\\]([\\d\\.]+)"};
  // The outer group is the whole 17-character text. PartialMatch is given one argument and fills
  // it from that group; the repeated inner group is ignored.
  RE2 mac{"\\[mac\\]((..:){5}..)"};
};
// The static is built at the first call, once even when several threads arrive together, so no
// report line pays for compiling the patterns again.
const TagPatterns& Patterns() {
  static const TagPatterns p;
  return p;
}

// Empty text or 0 stands for an absent tag.
struct TagValues {
  std::string natip, natport, user, device, mac;
  uint64_t add = 0, del = 0;
};

// Each value is searched for on its own, so the tags may come in any order. The first match of a
// repeated tag counts, and a missing tag leaves its field at the default.
TagValues ReadTags(const std::string& tags) {
  const TagPatterns& p = Patterns();
  TagValues v;
  RE2::PartialMatch(tags, p.natip, &v.natip);
  RE2::PartialMatch(tags, p.natport, &v.natport);
  RE2::PartialMatch(tags, p.username, &v.user);
  RE2::PartialMatch(tags, p.deviceip, &v.device);
  RE2::PartialMatch(tags, p.mac, &v.mac);
  std::string n;
  if (RE2::PartialMatch(tags, p.addts, &n)) v.add = strtoull(n.c_str(), nullptr, 10);
  n.clear();
  if (RE2::PartialMatch(tags, p.delts, &n)) v.del = strtoull(n.c_str(), nullptr, 10);
  return v;
}

// A missing option and an empty one read alike.
std::string Option(const CYSessItem::ReportOptions& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : it->second;
}

// The readable parts of the item's flow key.
struct Readable {
  std::string protocol, ipA, portA, ipZ, portZ;
  bool v4 = true;
};

// Puts the item's fields back into a flow key text so that CSessKeyParser can give the readable
// parts. The length of ip_a alone picks the letter for both addresses: 0A.00.00.01 has 11
// characters and gives A, while every other length, 0 included, gives B.
Readable ReadableParts(const CYSessItem& item) {
  Readable r;
  r.v4 = item.ip_a.size() == 11;
  std::ostringstream key;
  key << item.protocol << (r.v4 ? "A:" : "B:") << item.ip_a << ":" << item.port_a << "_" << item.ip_z << ":"
      << item.port_z;
  CSessKeyParser parser;
  parser.Parse(key.str().c_str());
  char buf[128];
  r.protocol = parser.ProtocolReadable();
  // Each result is copied into its string before the next call reuses buf.
  r.ipA = parser.IPAReadable(buf, sizeof buf);
  r.portA = parser.PortAReadable(buf, sizeof buf);
  r.ipZ = parser.IPZReadable(buf, sizeof buf);
  r.portZ = parser.PortZReadable(buf, sizeof buf);
  return r;
}

std::string TimeText(int64_t seconds) { return CVeltTime(static_cast<uint32_t>(seconds), 0).to_s_vshort(); }

// The start and end the NAT lines show: the tags' add and delete times when both are set.
void Span(const CYSessItem& item, const TagValues& t, int64_t& from, int64_t& to) {
  // One time alone is not used: add 1000 without a delete time leaves the record's own start and
  // end, while add 1000 and delete 1090 show a span of 90 seconds.
  if (t.add != 0 && t.del != 0) {
    from = static_cast<int64_t>(t.add);
    to = static_cast<int64_t>(t.del);
  } else {
    from = item.time_from_sec;
    to = item.time_to_sec;
  }
}

// RFC 4180: a field with a comma, a quote or a line end is quoted, its quotes doubled; others as they are.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  // The text a"b comes out as "a""b".
  std::string q = "\"";
  for (char c : text) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// A setw width holds for the next value only and is a minimum, so a longer value pushes the rest
// of the line to the right. std::left stays set on the caller's stream, hence the std::right at
// the end. The tags have no fixed length and so come last.
void CYSessItem::PrintFull(std::ostream& out) const {
  const Readable r = ReadableParts(*this);
  out << std::left << std::setw(6) << r.protocol << std::setw(16) << r.ipA << std::setw(8) << r.portA
      << std::setw(16) << r.ipZ << std::setw(8) << r.portZ << std::setw(30) << TimeText(time_from_sec)
      << std::setw(30) << TimeText(time_to_sec) << std::setw(8) << static_cast<uint32_t>(time_to_sec - time_from_sec)
      << std::setw(12) << az_bytes << std::setw(12) << za_bytes << tags << std::right << "\n";
  out.flush();
}

void CYSessItem::PrintTrai(std::ostream& out, const ReportOptions& options) const {
  const Readable r = ReadableParts(*this);
  const TagValues t = ReadTags(tags);
  int64_t from = 0, to = 0;
  Span(*this, t, from, to);
  // 40 columns hold the longest plain IPv6 text, 39 characters, and a space.
  const int w = r.v4 ? 18 : 40;
  // One column more than the name but at least 6: a 3-letter name gets 6, a 7-letter name 8.
  const int pw = static_cast<int>(r.protocol.size()) + 1 < 6 ? 6 : static_cast<int>(r.protocol.size()) + 1;
  const std::string user = t.user.empty() ? Option(options, "userid") : t.user;
  // The MAC comes from the tags alone here; without one the column stays blank and does not fall
  // back to the device address.
  const std::string last = Option(options, "mac-in-deviceid") == "true" ? t.mac : t.device;
  out << std::left << std::setw(pw) << r.protocol << std::setw(w) << r.ipA << std::setw(8) << r.portA << std::setw(w)
      << r.ipZ << std::setw(8) << r.portZ << std::setw(30) << TimeText(from) << std::setw(30) << TimeText(to)
      << std::setw(8) << (to - from) << std::setw(28) << user << std::setw(14) << Option(options, "subscriberid")
      << std::setw(16) << t.natip << std::setw(12) << t.natport << std::setw(15) << last << std::right << "\n";
  out.flush();
}

void CYSessItem::PrintRawCSV(std::ostream& out, const ReportOptions& options) const {
  const Readable r = ReadableParts(*this);
  const TagValues t = ReadTags(tags);
  int64_t from = 0, to = 0;
  Span(*this, t, from, to);
  const std::string user = t.user.empty() ? Option(options, "userid") : t.user;
  const std::string mac = t.mac.empty() ? Option(options, "mac") : t.mac;
  // An empty or all-zero MAC counts as none, and the device address is shown instead. The test
  // follows the choice above, so an all-zero MAC in the tags is not replaced by the option's.
  const bool showMac = Option(options, "mac-in-deviceid") == "true" && !mac.empty() && mac != "00:00:00:00:00:00";
  // The braced list owns copies of the strings until the loop ends, so temporaries such as
  // TimeText(from) stay valid.
  for (const std::string& field :
       {r.protocol, r.ipA, r.portA, r.ipZ, r.portZ, TimeText(from), TimeText(to), std::to_string(to - from), user,
        Option(options, "subscriberid"), t.natip, t.natport, showMac ? mac : t.device})
    out << CsvField(field) << ",";
}

}  // namespace dbz::bumpz
