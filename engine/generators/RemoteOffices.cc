/*
 * Meters flows that have an end in a known branch and flags peers outside the organisation's
 * whitelist. Load builds address maps from three SQLite tables; ProcessDatagram decodes the flow
 * key, looks up both ends with FindBranch and calls Side for an end that lies in a branch. Side
 * writes counters and tags, and asks FirstInSlice whether the alert is still due. Init must finish
 * before workers start, since the maps have no lock; the reported-flow table is shared through
 * atomics.
 */
#include "engine/generators/RemoteOffices.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

const GUID CRemoteOffices::kDefaultSessionGroup = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
const GUID CRemoteOffices::kBranchGroup = MiscUtils::ParseGUIDString("{664D68BF-5544-43CE-A895-50F2E179EA5A}");
const GUID CRemoteOffices::kOrgGroup = MiscUtils::ParseGUIDString("{3A597F63-29C0-44AF-A7EF-641897D68693}");
const GUID CRemoteOffices::kAlertGroup = MiscUtils::ParseGUIDString("{5E97C3A3-41DB-4E34-92C3-87C904FAB83E}");

namespace {

constexpr const char* kTag = "[REMOTEOFFICE] ";
constexpr const char* kBadIP = " Branch IP not in correct format ";


// A whole decimal number, false for anything else.
bool Decimal(const std::string& text, long& out) {
  // strtol reads nothing from an empty text and leaves end on the terminator, which would pass as
  // 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // A number too big for long comes back clamped to the type's limit, which the callers' range
  // checks then refuse.
  out = std::strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool CRemoteOffices::CROOrg::IsWhitelisted(uint32_t address, uint16_t port) const {
  if (whitelistIPs.find(CIPv4Range{address, 0, true}) == whitelistIPs.end()) return false;
  return whitelistPorts.empty() || whitelistPorts.find(CPortRange{port, 0, true}) != whitelistPorts.end();
}

// The slice length must be positive because FirstInSlice divides by it.
CRemoteOffices::CRemoteOffices(int sliceSeconds)
    : m_sliceSeconds(sliceSeconds > 0 ? sliceSeconds : 60),
      m_reported(new std::atomic<uint64_t>[kReportedCells]) {
  // Zero marks a free cell, and new[] on its own need not zero the atomics.
  for (size_t i = 0; i < kReportedCells; ++i) m_reported[i].store(0, std::memory_order_relaxed);
}

bool CRemoteOffices::ParseIPv4Range(const std::string& given, CIPv4Range& out) {
  const std::string text = given.find('/') == std::string::npos ? given + "/32" : given;
  const std::vector<std::string> parts = SplitTokens(text, "/");
  long prefix = 0;
  in_addr address{};
  // A prefix outside 1 to 32, or a block whose end does not fit 32 bits, names no range of this form.
  if (parts.size() != 2 || !Decimal(parts[1], prefix) || prefix < 1 || prefix > 32 ||
      inet_pton(AF_INET, parts[0].c_str(), &address) != 1) {
    VELTLOG(ERROR) << kTag << kBadIP << given << " ignoring ";
    return false;
  }
  const uint32_t host = ntohl(address.s_addr);
  const uint64_t size = uint64_t{1} << (32 - prefix);
  out.low = static_cast<uint32_t>(host & ~(size - 1));
  out.high = out.low + size;
  out.point = false;
  if (out.high > 0xFFFFFFFFull) {
    VELTLOG(ERROR) << kTag << kBadIP << given << " ignoring ";
    return false;
  }
  return true;
}

bool CRemoteOffices::ParsePortRange(const std::string& text, CPortRange& out) {
  out.point = false;
  if (text.find('~') != std::string::npos) {
    const std::vector<std::string> ends = SplitTokens(text, "~");
    long from = 0, to = 0;
    if (ends.size() != 2 || !Decimal(ends[0], from) || !Decimal(ends[1], to) || from < 0 || to > 65535) {
      VELTLOG(ERROR) << kTag << "Key Set Range not in correct format" << text;
      return false;
    }
    if (to < from) {
      VELTLOG(ERROR) << kTag << "Key Set Range not in correct format (from > to ) " << text;
      return false;
    }
    out.low = static_cast<uint16_t>(from);
    out.high = static_cast<uint32_t>(to);
    return true;
  }
  long port = 0;
  if (!Decimal(text, port) || port < 0 || port > 65535) {
    VELTLOG(ERROR) << kTag << "Key Set Range not in correct format" << text;
    return false;
  }
  // A single port has low equal to high and still matches, because RangeLess also wants the
  // range's low to be under the point: for port 80 neither side is less than the other, so find
  // succeeds.
  out.low = static_cast<uint16_t>(port);
  out.high = static_cast<uint32_t>(port);
  return true;
}

bool CRemoteOffices::IPv4KeyToNumber(std::string_view key, uint32_t& out) {
  if (key.size() != 11) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int hi = Hex(key[i * 3]), lo = Hex(key[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 3 && key[i * 3 + 2] != '.')) return false;
    n = (n << 8) | static_cast<uint32_t>(hi * 16 + lo);
  }
  out = n;
  return true;
}

void CRemoteOffices::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CRemoteOffices::Init(ConfigConnection& config) {
  m_orgs.clear();
  m_branches.clear();
  m_ownedBranches.clear();
  try {
    Load(config);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Error configuring remote offices  (may have to quit) " << e.what();
    throw;
  }
}

void CRemoteOffices::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(10000);
  // One transaction spans the three reads, so branches and whitelists are matched against
  // organisations from the same database state.
  sqlite3x::sqlite3_transaction transaction(db);
  {
    sqlite3x::sqlite3_command cmd(db, " SELECT id, code FROM RO_ORGS ; ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      auto org = std::make_unique<CROOrg>();
      org->id = cur.getint64(0);
      org->code = cur.getstring(1);
      m_orgs.emplace(org->id, std::move(org));
    }
    VELTLOG(INFO) << kTag << "Created " << m_orgs.size() << " remote office orgs ";
  }
  // Usable only once m_orgs is filled, which is why the organisations are read first.
  auto orgOf = [&](int64_t id, const char* table, int64_t row) -> CROOrg* {
    const auto it = m_orgs.find(id);
    if (it != m_orgs.end()) return it->second.get();
    VELTLOG(ERROR) << kTag << table << " row " << row << " names no organisation (ro_org_id " << id << "), ignoring ";
    return nullptr;
  };
  {
    sqlite3x::sqlite3_command cmd(db, " SELECT id, ro_org_id, code, ips FROM RO_BRANCHES ; ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      CROOrg* org = orgOf(cur.getint64(1), "RO_BRANCHES", cur.getint64(0));
      if (org == nullptr) continue;
      auto branch = std::make_unique<CROBranch>();
      branch->id = cur.getint64(0);
      branch->code = cur.getstring(2);
      branch->key = org->code + "_" + branch->code;
      branch->org = org;
      for (const std::string& piece : SplitTokens(cur.getstring(3), ",")) {
        CIPv4Range range;
        if (!ParseIPv4Range(piece, range)) continue;
        // A block that overlaps an earlier one is equivalent under RangeLess, so emplace leaves
        // the first branch in place. The raw pointer stays good because moving the unique_ptr
        // below does not move the branch itself.
        m_branches.emplace(range, branch.get());
        VELTLOG(INFO) << kTag << "RO_BRANCH: " << " Branch IP added for [" << branch->code << "] : " << range.low
                      << " to  " << range.high;
      }
      m_ownedBranches.push_back(std::move(branch));
    }
  }
  {
    sqlite3x::sqlite3_command cmd(db, " SELECT id, ro_org_id, ips, apps FROM RO_WHITELISTS ; ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      CROOrg* org = orgOf(cur.getint64(1), "RO_WHITELISTS", cur.getint64(0));
      if (org == nullptr) continue;
      for (const std::string& piece : SplitTokens(cur.getstring(2), ",")) {
        CIPv4Range range;
        if (!ParseIPv4Range(piece, range)) continue;
        org->whitelistIPs.insert(range);
        VELTLOG(INFO) << kTag << "RO_BRANCH: " << " Whitelist IP " << range.low << " to " << range.high;
      }
      for (const std::string& piece : SplitTokens(cur.getstring(3), ",")) {
        CPortRange range;
        if (!ParsePortRange(piece, range)) continue;
        org->whitelistPorts.insert(range);
        VELTLOG(INFO) << kTag << "RO_BRANCH: " << " Whitelist ports " << range.low << " to " << range.high;
      }
    }
  }
}

const CRemoteOffices::CROBranch* CRemoteOffices::FindBranch(uint32_t address) const {
  const auto it = m_branches.find(CIPv4Range{address, 0, true});
  return it == m_branches.end() ? nullptr : it->second;
}

// Claims a cell for this flow, side and slice. The value packs slice + 1 into the top 16 bits, the
// side into bit 47 and the hash into the rest; the + 1 keeps it from being 0, the mark of a free
// cell. With 60-second slices, second 125 falls in slice 2 and gets tag 3.
bool CRemoteOffices::FirstInSlice(uint64_t flowHash, int side, int64_t seconds) const {
  const uint64_t slice = static_cast<uint64_t>(seconds / m_sliceSeconds);
  const uint64_t hash = flowHash & ((uint64_t{1} << 47) - 1);
  const uint64_t value = (((slice & 0x7FFF) + 1) << 48) | (static_cast<uint64_t>(side) << 47) | hash;
  const uint64_t tag = value >> 48;
  for (int i = 0; i < kProbes; ++i) {
    // The side is part of the index, so the two sides of a flow start in neighbouring cells. The
    // mask wraps correctly only while kReportedCells is a power of two. Hash 5 with side 1 tries
    // cells 11 to 18.
    std::atomic<uint64_t>& cell = m_reported[(hash * 2 + static_cast<uint64_t>(side) + i) & (kReportedCells - 1)];
    uint64_t held = cell.load(std::memory_order_relaxed);
    for (;;) {
      if (held == value) {
        m_alerts.repeated.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (held != 0 && (held >> 48) == tag) break;  // another flow of this slice
      // A free cell, or one left by another slice, is taken over, so no sweep is needed between
      // slices. If another worker changes the cell first, held is refreshed and the tests run
      // again; a worker that lost the race to the same flow then finds its own value and does not
      // raise.
      if (cell.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
        m_alerts.raised.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
    }
  }
  // The probed cells all hold other flows of this slice. The alert goes out anyway, though it may
  // repeat, and the log line comes with the 1st, the 10001st and so on.
  const uint64_t unheld = m_alerts.unheld.fetch_add(1, std::memory_order_relaxed);
  if (unheld % 10000 == 0)
    VELTLOG(WARN) << kTag << "whitelist alerts of this slice fill the reported-flow set: " << unheld + 1
                  << " raised without it";
  m_alerts.raised.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void CRemoteOffices::Side(CXDatagram& datagram, const char* flowKey, size_t flowLength, uint64_t flowHash, int side,
                          const CROBranch& b, const int64_t meters[3], uint32_t peer, uint16_t peerPort) const {
  CLocalStatsEngine engine(&datagram, side == 0 ? "temp2" : "temp3");
  static const int kMeters[3] = {0, 1, 2};
  const long values[3] = {static_cast<long>(meters[0]), static_cast<long>(meters[1]), static_cast<long>(meters[2])};
  const std::string& org = b.org->code;
  engine.UpdateCounterN(kBranchGroup, static_cast<int>(b.key.size()), b.key.c_str(), 3, kMeters, values);
  engine.UpdateCounterN(kOrgGroup, static_cast<int>(org.size()), org.c_str(), 3, kMeters, values);
  const timeval tv = veltor::generators::TimeOf(datagram);
  auto append = [&](PMS_BASE* rec) {
    if (rec) datagram.Records().push_back(rec);
  };
  append(NewPMS_SAUXK_Len(&kDefaultSessionGroup, &tv, flowKey, flowLength, 0, b.key.data(), b.key.size()));
  append(NewPMS_SAUXK_Len(&kDefaultSessionGroup, &tv, flowKey, flowLength, 1, org.data(), org.size()));
  // The counters and tags above apply to a branch flow whoever the peer is; a whitelisted peer
  // ends here, before the violation counts, alert and tag.
  if (b.org->IsWhitelisted(peer, peerPort)) return;
  engine.UpdateCounter(kBranchGroup, b.key.c_str(), 3, 1);
  engine.UpdateCounter(kOrgGroup, org.c_str(), 3, 1);
  if (FirstInSlice(flowHash, side, static_cast<int64_t>(datagram.m_seconds))) {
    char key[128];
    // Leaves room for the terminator: a flow key over 127 bytes is cut.
    const size_t n = flowLength < sizeof key - 1 ? flowLength : sizeof key - 1;
    std::memcpy(key, flowKey, n);
    key[n] = '\0';
    append(NewPMS_ALERT_UPDATE_BL(&tv, &kAlertGroup, 1, key, b.key.c_str(), "bad activity detected from branch"));
  }
  static const char kViolate[] = "WHITELIST_VIOLATE";
  append(NewPMS_SAUXK_Len(&kDefaultSessionGroup, &tv, flowKey, flowLength, 2, kViolate, sizeof kViolate - 1));
}

void CRemoteOffices::ProcessDatagram(CXDatagram& datagram) const {
  CMeterAccumulator& view = datagram.Meters();
  veltor::generators::GroupRef sessions{kDefaultSessionGroup, -1};
  const uint16_t block = BlockIn(view, sessions.In(view));
  if (block == CMeterAccumulator::kNone || view.KeyCount(block) == 0) return;
  const CMeterAccumulator::Record& flow = view.KeyAt(block, 0);
  const std::string_view key = KeyOf(flow);
  // Form A and its IPv4 relatives: "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050"; other flows are left alone.
  if (key.size() < 41 || (key[2] != 'A' && key[2] != 'C' && key[2] != 'E' && key[2] != 'G')) return;
  uint32_t a = 0, z = 0;
  if (!IPv4KeyToNumber(key.substr(4, 11), a) || !IPv4KeyToNumber(key.substr(23, 11), z)) return;
  auto port = [&](size_t at) {
    uint32_t p = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = Hex(key[at + i]);
      if (h < 0) return -1;
      p = p * 16 + static_cast<uint32_t>(h);
    }
    return static_cast<int>(p);
  };
  // The length check above keeps these fixed offsets in range: addresses at 4 and 23, ports at 18
  // and 37. In the sample key, 9C40 reads as 40000 and 0050 as 80.
  if (key.substr(15, 3) != ":p-" || key[22] != '_' || key.substr(34, 3) != ":p-") return;
  const int pa = port(18), pz = port(37);
  if (pa < 0 || pz < 0) return;
  const uint64_t flowHash = veltor::MurmurHash64A(key.data(), key.size(), 0x465CF14);
  // A meter whose mask bit is not set counts as 0, whatever its slot holds.
  const int64_t m0 = (flow.mask & 1u) ? flow.values[0] : 0, m1 = (flow.mask & 2u) ? flow.values[1] : 0;
  if (const CROBranch* b = FindBranch(a)) {
    // The last two meters swap with the end being metered, so a branch sees the flow from its own
    // side. With m0 = 100 and m1 = 40, end a gets 140, 40, 100 and end z gets 140, 100, 40.
    const int64_t meters[3] = {m0 + m1, m1, m0};
    Side(datagram, key.data(), key.size(), flowHash, 0, *b, meters, z, static_cast<uint16_t>(pz));
  }
  // Not an else: when both ends lie in branches, both are metered, and each is checked with the
  // other as its peer.
  if (const CROBranch* b = FindBranch(z)) {
    const int64_t meters[3] = {m0 + m1, m0, m1};
    Side(datagram, key.data(), key.size(), flowHash, 1, *b, meters, a, static_cast<uint16_t>(pa));
  }
}
