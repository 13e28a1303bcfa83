#pragma once
// Remote offices: organisations whose branches are known by their IPv4 blocks (RO_ORGS, RO_BRANCHES,
// RO_WHITELISTS). A datagram whose flow has an end in a branch meters the flow's bytes into the branch and
// its organisation, tags the flow with both, and checks the other end against the organisation's
// whitelist; a peer that is not whitelisted raises "bad activity detected from branch" and tags the flow
// "WHITELIST_VIOLATE". The alert is raised once per flow and side in a flush slice (the meters and tags
// stay per datagram), so a busy branch without a whitelist does not flood its alert group. Loaded once;
// the maps are then only read, and the reported-flow set is a fixed table of atomic cells.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"

class CXDatagram;

class CRemoteOffices {
 public:
  static const GUID kDefaultSessionGroup, kBranchGroup, kOrgGroup, kAlertGroup;

  // [low, high) of IPv4 numbers, or a point (a looked-up address); ports likewise.
  struct CIPv4Range {
    uint32_t low = 0;
    uint64_t high = 0;
    bool point = false;
  };
  struct CPortRange {
    uint16_t low = 0;
    uint32_t high = 0;
    bool point = false;
  };
  template <typename R>
  struct RangeLess {
    bool operator()(const R& a, const R& b) const {
      if (a.point) return a.low < b.low;
      return a.high <= b.low && a.low < b.low;
    }
  };
  struct CROOrg {
    int64_t id = 0;
    std::string code;
    std::set<CIPv4Range, RangeLess<CIPv4Range>> whitelistIPs;
    std::set<CPortRange, RangeLess<CPortRange>> whitelistPorts;
    bool IsWhitelisted(uint32_t address, uint16_t port) const;
  };
  struct CROBranch {
    int64_t id = 0;
    std::string code;
    std::string key;  // "<org code>_<branch code>"
    const CROOrg* org = nullptr;
  };

  // Counters of the reported-flow set (shared by all workers).
  struct AlertCounts {
    std::atomic<uint64_t> raised{0};
    std::atomic<uint64_t> repeated{0};  // not raised again in the same slice
    std::atomic<uint64_t> unheld{0};    // the set had no room: raised without being remembered
  };

  // `sliceSeconds`: the flush slice within which a flow's alert is raised once (60 when 0 or less).
  explicit CRemoteOffices(int sliceSeconds = 60);
  // Loads the three tables; logs "Error configuring remote offices  (may have to quit) " and throws on a
  // database error. Bad rows and pieces are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void ProcessDatagram(CXDatagram& datagram) const;
  bool Empty() const { return m_branches.empty(); }
  const CROBranch* FindBranch(uint32_t address) const;
  const AlertCounts& Alerts() const { return m_alerts; }
  size_t OrgCount() const { return m_orgs.size(); }

  // "a.b.c.d" or "a.b.c.d/p" (p 1 to 32, the block inside 32 bits); false, logged, otherwise.
  static bool ParseIPv4Range(const std::string& text, CIPv4Range& out);
  // "p" or "from~to" (from not above to); false, logged, otherwise.
  static bool ParsePortRange(const std::string& text, CPortRange& out);
  // The number of a dotted upper-case hexadecimal key "0A.01.02.03"; false for any other text.
  static bool IPv4KeyToNumber(std::string_view key, uint32_t& out);

 private:
  static constexpr size_t kReportedCells = 8192;
  static constexpr int kProbes = 8;

  void Load(veltor::generators::ConfigConnection& config);
  // Side A or B of a flow whose end lies in branch b: meters, tags and, unless the peer is whitelisted,
  // the alert.
  void Side(CXDatagram& datagram, const char* flowKey, size_t flowLength, uint64_t flowHash, int side,
            const CROBranch& b, const int64_t meters[3], uint32_t peer, uint16_t peerPort) const;
  // True when the alert of this flow and side has not been raised in the datagram's slice yet.
  bool FirstInSlice(uint64_t flowHash, int side, int64_t seconds) const;

  int m_sliceSeconds;
  std::map<int64_t, std::unique_ptr<CROOrg>> m_orgs;
  std::vector<std::unique_ptr<CROBranch>> m_ownedBranches;
  std::map<CIPv4Range, const CROBranch*, RangeLess<CIPv4Range>> m_branches;
  mutable std::unique_ptr<std::atomic<uint64_t>[]> m_reported;
  mutable AlertCounts m_alerts;
};
