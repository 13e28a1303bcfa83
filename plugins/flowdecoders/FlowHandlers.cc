/*
 * Holds the constant identities that turn the one CPIFlowHandler template into a NetFlow and an
 * SFLOW handler. Each identity is a template argument, and GetPrefAPHosts gives callers the
 * address of its port table, not a copy, so the tables have to stay static.
 */
#include "plugins/flowdecoders/FlowHandlers.h"

#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// The NetFlow table ends in an all-zero record that its count leaves out.
const ACCPT_T kNetflowPorts[] = {
    {0, 2055, &UPID_UDP}, {0, 2056, &UPID_UDP}, {0, 2057, &UPID_UDP}, {0, 4739, &UPID_UDP},
    {0, 5111, &UPID_UDP}, {0, 9500, &UPID_UDP}, {0, 9993, &UPID_UDP}, {0, 0, nullptr},
};
// No closing zero record here, so the count of 1 covers the whole table.
const ACCPT_T kSFlowPorts[] = {{0, 6343, &UPID_UDP}};

}  // namespace

// The 7 is kept by hand: a port added before the zero record is not claimed until this count rises
// with it.
const FlowHandlerIdentity kNetflowHandlerId = {&UPID_NETFLOW,
                                               "Netflow",
                                               "NetFlow Protocol Handler",
                                               "Capable of dissection and handoff of the NetFlow protocol)",
                                               "Attached site to NetFlow Protocol Plugin",
                                               kNetflowPorts,
                                               7};
const FlowHandlerIdentity kSFlowHandlerId = {&UPID_SFLOW,
                                             "SFlow",
                                             "SFLOW Protocol Handler",
                                             "Capable of dissection and handoff of the SFLOW protocol)",
                                             "Attached site to SFlow Protocol Plugin",
                                             kSFlowPorts,
                                             1};

}  // namespace veltor::plugins
