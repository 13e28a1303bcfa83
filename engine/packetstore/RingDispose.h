#pragma once
// The packet store's rule chain and the stage that applies it: per datagram, how much of it the store keeps
// (the storage disposition bits of the flags word). The chain is loaded once from the probe's configuration
// file and only read afterwards, so any number of workers share it without locks.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/metering/KeyConstraints.h"
#include "engine/pipeline/GenericStages.h"

class CXDatagram;

namespace veltor::packetpipe {

// Storage disposition bits of a datagram's flags word.
namespace disposition {
constexpr uint32_t kIgnore = 0x1;
constexpr uint32_t kFull = 0x2;
constexpr uint32_t kHeaders = 0x4;
constexpr uint32_t kFlowcap1M = 0x8;
constexpr uint32_t kFlowcap100K = 0x10;
constexpr uint32_t kFlowcap10K = 0x20;
constexpr uint32_t kFlowcap10M = 0x40;
constexpr uint32_t kExplicit = 0x400;
// Set on a datagram that the store must pass over whatever its disposition.
constexpr uint32_t kStoreExcluded = 0x4000;
}  // namespace disposition

// Base of per-datagram marking filters.
class CQFilter {
 public:
  virtual ~CQFilter() = default;
  // Marks one datagram; returns its new flags word.
  virtual uint32_t Mark(CXDatagram& datagram) const = 0;
};

class CQFilterRingMark final : public CQFilter {
 public:
  static constexpr int kSlots = 7;
  // The modes in precedence order and the bit each gives.
  static constexpr const char* kModeWords[kSlots] = {"full",       "flowcap10m", "flowcap1m", "flowcap100k",
                                                     "flowcap10k", "headers",    "ignore"};
  static constexpr uint32_t kModeBits[kSlots] = {0x2, 0x40, 0x8, 0x10, 0x20, 0x4, 0x1};

  // An empty chain, then Load(configFile). A missing or unreadable file leaves the store off.
  explicit CQFilterRingMark(const std::string& configFile);
  CQFilterRingMark(const CQFilterRingMark&) = delete;
  CQFilterRingMark& operator=(const CQFilterRingMark&) = delete;

  // Clears the ignore bit and ORs one mode: the first rule in precedence order that matches the datagram's
  // metered keys, else the default mode. Allocates nothing.
  uint32_t Mark(CXDatagram& datagram) const override;
  // True when the rule was taken (the last rule given for a mode replaces an earlier one).
  bool AddRule(const std::string& mode, const std::string& expression);
  void Load(const std::string& configFile);

  bool RulesActive() const { return m_rulesActive; }
  uint32_t DefaultMode() const { return m_defaultMode; }
  // Whether the store is on: neither switched off nor refused by its default mode. An off store keeps
  // nothing, so the packet pipe then builds no writer.
  bool StoreOn() const { return m_storeOn; }

 private:
  bool m_rulesActive = false;
  bool m_storeOn = false;
  uint32_t m_defaultMode = disposition::kIgnore;
  std::unique_ptr<IConstraintsBase> m_rules[kSlots];
};

// The disposition stage: parallel; marks every datagram of a slab that carries no explicit disposition.
class CFilterRingDispose final : public CPacketFilter {
 public:
  explicit CFilterRingDispose(const std::string& configFile) : CPacketFilter(parallel), m_chain(configFile) {}
  const char* name() const override { return "RingDispose"; }
  CPipeContext* Process(CPipeContext& slab) override;
  const CQFilterRingMark& Chain() const { return m_chain; }

 private:
  CQFilterRingMark m_chain;
};

}  // namespace veltor::packetpipe
