#include "tools/probe/DpiRules.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <vector>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "engine/metering/KeyConstraints.h"

namespace veltor::packetpipe {

namespace {

// The host-key groups whose terms the fast pipeline meters.
const char* const kHostGuids[] = {kHostsGroupGuid,
                                  "{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}",
                                  "{889900CC-0063-11A5-8380-FEBDBABBDBEA}",
                                  "{9F5AD3A9-C74D-46D8-A8A8-DCDD773730BA}",
                                  "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}"};

const RE2& FastPattern() {
  static const RE2 re(
      "({4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}|{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}|"
      "{889900CC-0063-11A5-8380-FEBDBABBDBEA}|{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}|"
      "{9F5AD3A9-C74D-46D8-A8A8-DCDD773730BA}|{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}|"
      "{99A78737-4B41-4387-8F31-8077DB917336})=[^&|]*$");
  return re;
}

// An IPv4 host key exactly ("0A.00.00.01"): the bitmap index holds nothing else, so any other text (a
// range, "*", an IPv6 key) cannot be turned into a rule that keeps every matching packet.
bool HostAddress(const std::string& key, uint32_t& address) {
  if (key.size() != 11 || key[2] != '.' || key[5] != '.' || key[8] != '.') return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (i % 3 != 2 && !isxdigit(static_cast<unsigned char>(key[i]))) return false;
  address = ntohl(HexIP4KeyToUInt(key.c_str()));
  return true;
}

bool PortNumber(const std::string& key, uint16_t& port) {
  if (key.size() != 6 || key.compare(0, 2, "p-") != 0) return false;
  for (size_t i = 2; i < 6; ++i)
    if (!isxdigit(static_cast<unsigned char>(key[i]))) return false;
  port = ntohs(PortKeyToUInt16(key.c_str()));
  return true;
}

bool IsHostGuid(const std::string& guid) {
  for (const char* g : kHostGuids)
    if (guid == g) return true;
  return false;
}

}  // namespace

bool IsFastConstraint(const std::string& constraint) { return RE2::PartialMatch(constraint, FastPattern()); }

BlockBitmapRuleList ParseBlockBitmapRules(const std::string& constraint) {
  BlockBitmapRuleList rules;
  static const RE2 conversation(
      "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}=(\\S+)&{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}=(\\S+)&"
      "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}=(\\S+),(\\S+)");
  std::string a1, a2, p1, p2;
  if (RE2::FullMatch(constraint, conversation, &a1, &a2, &p1, &p2)) {
    BlockBitmapRule rule;
    if (!HostAddress(a1, rule.address1) || !HostAddress(a2, rule.address2) || !PortNumber(p1, rule.port1) ||
        !PortNumber(p2, rule.port2))
      return {};
    // The port term asks for either port, the host terms for both hosts: one rule per port.
    const uint16_t second = rule.port2;
    rule.port2 = 0;
    rule.mask = 7;
    rules.push_back(rule);
    rule.port1 = second;
    rules.push_back(rule);
    return rules;
  }
  if (!IsFastConstraint(constraint)) return {};
  const std::vector<std::string> pieces = SplitTokens(constraint, "=");
  if (pieces.size() != 2) return {};
  const std::string& guid = pieces[0];
  const std::vector<std::string> items = SplitTokens(pieces[1], ",");
  if (items.empty()) return {};
  if (guid == kFlowsGroupGuid) {
    static const RE2 ipv4Flow("^(06A|11A):");
    CSessKeyParser parser;
    for (const std::string& item : items) {
      BlockBitmapRule rule;
      // A flow of another protocol or form matches packets that no address rule would let through.
      if (!RE2::PartialMatch(item, ipv4Flow) || !parser.Parse(item.c_str()) || !HostAddress(parser.ipa, rule.address1) ||
          !HostAddress(parser.ipz, rule.address2) || !PortNumber(parser.porta, rule.port1) ||
          !PortNumber(parser.portz, rule.port2))
        return {};
      rule.mask = 15;
      rules.push_back(rule);
    }
    return rules;
  }
  if (guid == kPortsGroupGuid) {
    for (const std::string& item : items) {
      BlockBitmapRule rule;
      if (!PortNumber(item, rule.port1)) return {};
      rule.mask = 4;
      rules.push_back(rule);
    }
    return rules;
  }
  // Any other text before the "=" (earlier terms, perhaps joined by "|") says nothing about every match.
  if (!IsHostGuid(guid)) return {};
  for (const std::string& item : items) {
    BlockBitmapRule rule;
    if (!HostAddress(item, rule.address1)) return {};
    rule.mask = 1;
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace veltor::packetpipe
