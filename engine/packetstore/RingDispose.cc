/*
 * Decides for each datagram how much of it the packet store keeps, by setting disposition flags on
 * it. Load runs once from the constructor and turns the configuration into a default mode and at
 * most one rule per mode slot. Process then walks a slab and calls Mark for datagrams without an
 * explicit disposition, and Mark takes the first matching rule or else the default. The slot index
 * ties kModeWords, kModeBits and m_rules together, so the three must keep the same order.
 */
#include "engine/packetstore/RingDispose.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The list a key selects; an unreadable file selects nothing, as every other key then takes its default.
std::vector<std::string> ReadList(const std::string& configFile, const char* xpath) {
  try {
    return cfg::GetStringArray(configFile, xpath);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CQFilterRingMark::CQFilterRingMark(const std::string& configFile) { Load(configFile); }

// The default mode and m_storeOn are set only once the mode word is accepted, so the early returns
// leave both untouched and read no rules.
void CQFilterRingMark::Load(const std::string& configFile) {
  if (Lower(cfg::GetString(configFile, "/ZYDASurgeConfig/Ring/Enabled", "")) == "false") {
    VELTLOG(WARN) << "Ring file is disabled by user, all packets will be discarded after analysis";
    return;
  }
  if (cfg::GetString(configFile, "/ZYDASurgeConfig/App/VeltorMode", "TAP") == "NETFLOW_TAP") {
    if (!cfg::GetBool(configFile, "//Ring/EnableDDosNetflowTapTrail", false)) {
      VELTLOG(WARN) << "Ring file is disabled in NETFLOW_TAP mode, all packets will be discarded after analysis";
      return;
    }
    VELTLOG(INFO) << "Feature: EnableDDosNetflowTapTrail.  Ring file now ENABLE in NETFLOW_TAP mode ";
  }
  const std::string mode = Lower(cfg::GetString(configFile, "/ZYDASurgeConfig/Ring/DefaultMode", ""));
  uint32_t bits = 0;
  if (mode == "noop" || mode == "ignore") {
    bits = disposition::kIgnore;
  } else {
    for (int i = 0; i < kSlots; ++i)
      if (mode == kModeWords[i]) bits = kModeBits[i];
  }
  if (bits == 0) {
    VELTLOG(ERROR) << "Ring: Unknown Ring DefaultMode " << mode
                   << " expecting (FULL,HEADERS,NOOP,FLOWCAP10M,FLOWCAP1M,FLOWCAP100K,FLOWCAP10K) ";
    VELTLOG(WARN) << "Ring: Will disable ring and startup. Will ignore rule chain.";
    return;
  }
  m_defaultMode = bits;
  m_storeOn = true;

  const std::vector<std::string> modes = ReadList(configFile, "/ZYDASurgeConfig/Ring/RuleChain/Rule/@mode");
  const std::vector<std::string> texts = ReadList(configFile, "/ZYDASurgeConfig/Ring/RuleChain/Rule");
  // Mode and text are paired by their position in the two lists, up to the end of the shorter one.
  // One accepted rule is enough to switch the chain on.
  for (size_t i = 0; i < modes.size() && i < texts.size(); ++i)
    if (AddRule(modes[i], texts[i])) m_rulesActive = true;
  if (!m_rulesActive)
    VELTLOG(INFO) << "Ring: No rules in rule chain. All packets will be treated with the default mode";
  // Nothing can be kept: no writer, and no pass phrase needed.
  if (!m_rulesActive && m_defaultMode == disposition::kIgnore) m_storeOn = false;
}

// Whitespace is removed before the length test, so an expression spread over several lines counts
// by its visible characters. Fewer than 8 of them are passed over without a log line, as for an
// empty element.
bool CQFilterRingMark::AddRule(const std::string& modeWord, const std::string& expression) {
  const std::string mode = Lower(modeWord);
  std::string text;
  for (char c : expression)
    if (!isspace(static_cast<unsigned char>(c))) text.push_back(c);
  if (text.size() < 8) return false;
  std::unique_ptr<IConstraintsBase> rule;
  try {
    rule = CCmdKeyConstraintsGroup::Parse(text);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Ring: Error processing rule chain expression " << e.what();
    return false;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (mode != kModeWords[i]) continue;
    // A later rule for the same mode replaces the earlier one, since a slot holds a single rule.
    m_rules[i] = std::move(rule);
    VELTLOG(INFO) << "Ring: Activated rule chain for mode " << mode;
    return true;
  }
  VELTLOG(ERROR) << "Ring: Unknown rulechain (expecting full,flowcap1m,100k,10k,headers,ignore) " << mode;
  return false;
}

uint32_t CQFilterRingMark::Mark(CXDatagram& datagram) const {
  // Only the ignore flag is cleared; other flags set earlier remain and are part of the returned
  // value.
  datagram.ClearFlags(disposition::kIgnore);
  if (m_rulesActive) {
    const CMeterAccumulator& keys = datagram.Meters();
    // Slot order decides between rules, not their order in the configuration: if slots 1 and 3
    // both match, slot 1 wins.
    for (int i = 0; i < kSlots; ++i) {
      if (m_rules[i] && m_rules[i]->Match(keys)) {
        datagram.SetFlags(static_cast<int>(kModeBits[i]));
        return datagram.Flags();
      }
    }
  }
  datagram.SetFlags(static_cast<int>(m_defaultMode));
  return datagram.Flags();
}

CPipeContext* CFilterRingDispose::Process(CPipeContext& slab) {
  const size_t n = slab.DatagramCount();
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    // An explicit disposition set earlier stands, and neither rules nor default touch it.
    if (!(d->Flags() & disposition::kExplicit)) m_chain.Mark(*d);
  }
  return &slab;
}

}  // namespace veltor::packetpipe
