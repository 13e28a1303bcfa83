#pragma once
// What the DPI tool adds to the engine's key-constraint strings ("{guid}=k1,k2" terms joined by "&" or
// "|"): the test that lets a string take the fast pipeline (it ends with an allow term of a host, port or
// flow group), and the block-bitmap rules such a string implies for the packet-store reader, so that blocks
// which cannot hold a matching packet are skipped undecrypted. The rules only ever narrow what the
// per-datagram test would find: a string whose rules could skip a matching packet gives none.

#include <string>

#include "tools/probe/RingRFile.h"

namespace veltor::packetpipe {

constexpr const char* kHostsGroupGuid = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
constexpr const char* kPortsGroupGuid = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
constexpr const char* kFlowsGroupGuid = "{99A78737-4B41-4387-8F31-8077DB917336}";

// Whether the string ends with an allow term of one of the seven host, port and flow groups.
bool IsFastConstraint(const std::string& constraint);

// The rules of a fast string; empty (every block passes) for any other.
BlockBitmapRuleList ParseBlockBitmapRules(const std::string& constraint);

}  // namespace veltor::packetpipe
