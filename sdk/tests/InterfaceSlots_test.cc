// The virtual slot of every operation of the boundary's interfaces, read from pointers to members (on the
// Itanium ABI a virtual one holds 1 + its byte offset in the table), and the layout of the plain records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/KovaObject.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorModule.h"
#include "sdk/VeltorPlugin.h"

namespace {

// Turns a pointer to a virtual method into its index in the virtual table without an object or a
// call, by reading the two words the pointer is made of. Member is deduced from the argument, so
// the operation's name must not be overloaded in its class: the address of an overloaded name
// would leave nothing to deduce from.
template <class Member>
long SlotOf(Member member) {
  // The copy below reads exactly two words, the function word and the adjustment of this. A
  // pointer to member of another size would be read short or overrun, so it stops the build here.
  static_assert(sizeof(Member) == 2 * sizeof(void*));
  uintptr_t words[2];
  // A pointer to member cannot be cast to an integer, so its bytes are copied out instead.
  memcpy(words, &member, sizeof words);
  // The flag is looked for in the low bit of the first word, where x86-64 keeps it. The 64-bit ARM
  // form of the ABI keeps it in the second word, so there a virtual method would give -1 as well.
  if ((words[0] & 1) == 0 || words[1] != 0) return -1;  // not virtual, or not in the primary table
  // Removes the flag and divides the byte offset by the size of a table entry. AddRef at slot 2
  // lies 16 bytes into the table, so its word is 17 and (17 - 1) / 8 gives 2.
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// One row of a slot table. The SLOT macro fills both texts and numbers, and name points at a
// string literal, so a row owns nothing.
struct Slot {
  const char* name;
  // The slot as built, or -1 from SlotOf, which no expected number equals, so such a row fails.
  long actual;
  long expected;
};
// Builds the printed name from the arguments as written, before any expansion, and takes the
// address of the same operation, so the two cannot drift apart. A class argument with a bare
// comma, such as a template with two parameters, would be split into two macro arguments.
#define SLOT(cls, op, n) Slot{#cls "::" #op, SlotOf(&cls::op), n}

void ExpectSlots(const std::vector<Slot>& slots) {
  // EXPECT_EQ does not end the test, so one run lists each slot that moved. An operation inserted
  // mid-interface shows up as a run of failures, each one too high, starting at the insertion
  // point.
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.name;
}

// Slots 2 to 4 belong to IKovaUnknown and are inherited by the interfaces below, which is why
// their own operations start at 5. In this ABI a virtual destructor takes two entries, which
// accounts for slots 0 and 1.
TEST(InterfaceSlots, ComponentModel) {
  ExpectSlots({
      SLOT(IKovaUnknown, AddRef, 2),
      SLOT(IKovaUnknown, Release, 3),
      SLOT(IKovaUnknown, QueryInterface, 4),
      SLOT(IKovaClassFactory, NewInstance, 5),
      SLOT(IVeltorComponentPackage, GetComponentCount, 5),
      SLOT(IVeltorComponentPackage, GetComponentCLSID, 6),
      SLOT(IVeltorComponentPackage, GetClassFactory, 7),
      // NewInstance is the last slot of a component's primary table.
      SLOT(CKovaObject<CVeltorModule>, NewInstance, 8),
  });
}

// A caller built against these headers has the slot numbers compiled in, so reordering or
// inserting an operation makes it call a different method without any link error. The group
// interfaces are the delicate case: IVeltorGroupHost ends at 15 and both derived interfaces
// continue at 16, so even an operation appended to the base would move get_TrafTableName and
// get_TimeoutSecs to 17.
TEST(InterfaceSlots, PluginInterfaces) {
  ExpectSlots({
      SLOT(IVeltorPlugin, AttachSite, 5),
      SLOT(IVeltorPlugin, DetachSite, 6),
      SLOT(IVeltorPlugin, GetPluginID, 7),
      SLOT(IVeltorProtHandler, GetProtID, 5),
      SLOT(IVeltorProtHandler, GenerateParse, 6),
      SLOT(IVeltorAccessPointHost, GetStdAPClients, 5),
      SLOT(IVeltorAccessPointHost, GetAPRange, 6),
      SLOT(IVeltorAccessPointHost, GetAPName, 7),
      SLOT(IVeltorAccessPointHost, GetAPHostProtID, 8),
      SLOT(IVeltorAccessPointClient, GetPrefAPHosts, 5),
      SLOT(IVeltorAccessPointClient, GetAPClientProtID, 6),
      SLOT(IVeltorAccessPointClient, SetupFreeAP, 7),
      SLOT(IVeltorSimpleCounter, GetAttachmentProtID, 5),
      SLOT(IVeltorSimpleCounter, Count, 6),
      SLOT(IVeltorSimpleCounter, IsFlowCounter, 7),
      SLOT(IVeltorGroupHost, get_GUID, 5),
      SLOT(IVeltorGroupHost, get_Name, 6),
      SLOT(IVeltorGroupHost, get_Description, 7),
      SLOT(IVeltorGroupHost, get_EnableTopN, 8),
      SLOT(IVeltorGroupHost, get_TopNCount, 9),
      SLOT(IVeltorGroupHost, get_BucketSizeMS, 10),
      SLOT(IVeltorGroupHost, get_TrackHiWater, 11),
      SLOT(IVeltorGroupHost, get_TrackLoWater, 12),
      SLOT(IVeltorGroupHost, GetVariableDefs, 13),
      SLOT(IVeltorGroupHost, LoadInitialData, 14),
      SLOT(IVeltorGroupHost, get_ResolverGUID, 15),
      SLOT(IVeltorCounterGroupHost, get_ResolverGUID, 15),
      SLOT(IVeltorCounterGroupHost, get_TrafTableName, 16),
      SLOT(IVeltorSessionGroupHost, get_TimeoutSecs, 16),
      SLOT(IVeltorSessionGroupHost, get_SessTableName, 17),
      SLOT(IVeltorSessionGroupHost, get_EnableTrafficMonitor, 18),
      SLOT(IVeltorSessionGroupHost, get_HandshakePackets, 19),
      SLOT(IVeltorSessionGroupHost, get_HandshakeTimeoutSecs, 20),
      SLOT(IVeltorSessionGroupHost, get_ActiveTrackAgeLimit, 21),
      SLOT(IVeltorSessionGroupHost, get_VolumeCutoffBytes, 22),
      SLOT(IVeltorFlowMonitor, GetFlowProtocol, 5),
      SLOT(IVeltorFlowMonitor, GetFlowProtocolAttribute, 6),
      SLOT(IVeltorFlowMonitor, GetFlowCounterType, 7),
      SLOT(IVeltorFlowMonitor, GetFlowCounters, 8),
      SLOT(IVeltorChannelListener, OnChannelMessage, 5),
      SLOT(IVeltorChannelListener, FlushDeferredMessages, 6),
      SLOT(IVeltorChannelListener, SetDeferredMode, 7),
      SLOT(IVeltorMessageMonitor, OnNewFlow, 5),
      SLOT(IVeltorMessageMonitor, OnResourceUpdate, 6),
      SLOT(IVeltorMessageMonitor, OnFlowAttribute, 7),
      SLOT(IVeltorMessageMonitor, OnNewFlowRecord, 8),
      SLOT(IVeltorMessageMonitor, OnFlowUpdate, 9),
      SLOT(IVeltorScriptProxy, GetScriptPath, 5),
      SLOT(IVeltorScriptProxy, LoadScript, 6),
      SLOT(IVeltorScriptProxy, GetScriptCLSID, 7),
  });
}

// Unlike most of the plug-in interfaces, these are called by the plug-ins. The Reserved entries
// hold their places in the table: dropping Reserved1 would move AddKeyLabel from 13 to 12 and
// everything after it likewise.
TEST(InterfaceSlots, ContainerDatagramLayerAndParseContext) {
  ExpectSlots({
      SLOT(IVeltorContainer, Log, 5),
      SLOT(IVeltorContainer, AddTempAccessPoint, 6),
      SLOT(IVeltorContainer, RemoveTempAccessPoint, 7),
      SLOT(IVeltorContainer, GetConfigDBPath, 8),
      SLOT(IVeltorContainer, GetPluginsConfDirectory, 9),
      SLOT(IVeltorContainer, GetPluginsDataDirectory, 10),
      SLOT(IVeltorContainer, Reserved1, 11),
      SLOT(IVeltorContainer, Reserved2, 12),
      SLOT(IVeltorContainer, AddKeyLabel, 13),
      SLOT(IVeltorContainer, GetPluginConfigFile, 14),
      SLOT(IVeltorContainer, IsHomeNetworkIP, 15),
      SLOT(IVeltorContainer, GetHomeNetworks, 16),
      SLOT(IVeltorContainer, GetContainerID, 17),
      SLOT(IVeltorContainer, GetLuaPath, 18),
      SLOT(IVeltorContainer, AddChannelListener, 19),
      SLOT(IVeltorContainer, RemoveChannelListener, 20),
      SLOT(IVeltorContainer, IsHomeNetworkIPBytes, 21),
      SLOT(IVeltorContainer, GetRunStateDirectory, 22),
      SLOT(IVeltorContainer, SetKeyDatabase, 23),
      SLOT(IVeltorContainer, GetConfigValue, 24),
      SLOT(IVeltorContainer, IsHomeNetworkIPv6, 25),

      SLOT(IVeltorDatagram, GetTimestamp, 5),
      SLOT(IVeltorDatagram, GetPacket, 6),
      SLOT(IVeltorDatagram, GetWireLength, 7),
      SLOT(IVeltorDatagram, GetCaptureLength, 8),
      SLOT(IVeltorDatagram, GetLayerCount, 9),
      SLOT(IVeltorDatagram, GetLayer, 10),
      SLOT(IVeltorDatagram, GetAdapterIndex, 11),
      SLOT(IVeltorDatagram, Parse, 12),
      SLOT(IVeltorDatagram, Count, 13),
      SLOT(IVeltorDatagram, GetFlowKey, 14),
      SLOT(IVeltorDatagram, GetLayerAt, 15),
      SLOT(IVeltorDatagram, GetLayerData, 16),
      SLOT(IVeltorDatagram, SetTimestamp, 17),
      SLOT(IVeltorDatagram, SetFlags, 18),
      SLOT(IVeltorDatagram, ClearFlags, 19),
      SLOT(IVeltorDatagram, SetPacket, 20),
      SLOT(IVeltorDatagram, SetLinkType, 21),
      SLOT(IVeltorDatagram, SetAdapterIndex, 22),
      SLOT(IVeltorDatagram, SetWireLength, 23),

      SLOT(IVeltorProtData, GetBuffer, 5),
      SLOT(IVeltorProtData, GetParentBuffer, 6),
      SLOT(IVeltorProtData, GetDatagram, 7),
      SLOT(IVeltorProtData, GetOffset, 8),
      SLOT(IVeltorProtData, GetWireLength, 9),
      SLOT(IVeltorProtData, GetProtocolID, 10),
      SLOT(IVeltorProtData, GetTrailingBytes, 11),

      SLOT(IVeltorParseContext, SetAPValue, 5),
      SLOT(IVeltorParseContext, GetAPValue, 6),
      SLOT(IVeltorParseContext, SetAPValuePair, 7),
      SLOT(IVeltorParseContext, GetAPValuePair, 8),
      SLOT(IVeltorParseContext, SetNextProtocol, 9),
      SLOT(IVeltorParseContext, GetNextProtocol, 10),
      SLOT(IVeltorParseContext, SetHeaderLength, 11),
      SLOT(IVeltorParseContext, GetHeaderLength, 12),
      SLOT(IVeltorParseContext, SetTrailer, 13),
      SLOT(IVeltorParseContext, GetTrailer, 14),
      SLOT(IVeltorParseContext, GetTimestamp, 15),
  });
}

// The alias keeps the rows short, and since SLOT prints its argument unexpanded, a failure here is
// reported as S::UpdateFlow, not under the interface's full name.
TEST(InterfaceSlots, StatsEngine) {
  using S = IVeltorStatsEngine;
  // Rows read left to right, then down, and cover 5 to 62 without a gap, so a new operation
  // belongs after AddAlertEx, at 63.
  ExpectSlots({
      SLOT(S, UpdateCounter, 5),          SLOT(S, UpdateCounterWithLen, 6),
      SLOT(S, UpdateCounter2, 7),         SLOT(S, UpdateCounter3, 8),
      SLOT(S, UpdateCounterN, 9),         SLOT(S, UpdateCounterHashed, 10),
      SLOT(S, UpdateCounterHashed2, 11),  SLOT(S, UpdateCounterBytes, 12),
      SLOT(S, UpdateCounterOne, 13),      SLOT(S, UpdateCounterBin, 14),
      SLOT(S, UpdateCounterBin2, 15),     SLOT(S, UpdateCounterBytesHashed, 16),
      SLOT(S, Reserved17, 17),            SLOT(S, UpdateKeyInfo, 18),
      SLOT(S, UpdateFlow, 19),            SLOT(S, UpdateFlowBytes, 20),
      SLOT(S, UpdateFlow2, 21),           SLOT(S, Reserved22, 22),
      SLOT(S, SetFlowDurationTV, 23),     SLOT(S, SetFlowDuration, 24),
      SLOT(S, UpdateFlowDuration, 25),    SLOT(S, UpdateFlowDurationMS, 26),
      SLOT(S, TerminateFlow, 27),         SLOT(S, SetFlowState, 28),
      SLOT(S, Reserved29, 29),            SLOT(S, Reserved30, 30),
      SLOT(S, Reserved31, 31),            SLOT(S, Reserved32, 32),
      SLOT(S, GetDatagramMark, 33),       SLOT(S, AddResourceForFlow, 34),
      SLOT(S, AddAlertBL, 35),            SLOT(S, GetCurrentTime, 36),
      SLOT(S, NewDatagram, 37),           SLOT(S, AddFlowProcCounter, 38),
      SLOT(S, ResetFlowCounter, 39),      SLOT(S, AddFlowRecord, 40),
      SLOT(S, AddAlertFull, 41),          SLOT(S, TagFlow, 42),
      SLOT(S, AddFTSDocument, 43),        SLOT(S, UpdateCounterRaw, 44),
      SLOT(S, PostMessageBackend, 45),    SLOT(S, UpdateFlowMX, 46),
      SLOT(S, SetDisposition, 47),        SLOT(S, GetEngineIndex, 48),
      SLOT(S, UpdateFlowRaw, 49),         SLOT(S, DisableReassembly, 50),
      SLOT(S, InFlowContext, 51),         SLOT(S, PostMessageFrontend, 52),
      SLOT(S, AddResource, 53),           SLOT(S, AddAlertTCA, 54),
      SLOT(S, GetInstanceID, 55),         SLOT(S, AddEdge, 56),
      SLOT(S, AddFlowEdges, 57),          SLOT(S, SetKeyAttribute, 58),
      SLOT(S, AddFlowAttribute, 59),      SLOT(S, AddEdgeBidirectional, 60),
      SLOT(S, AddFlowAuxKey, 61),         SLOT(S, AddAlertEx, 62),
  });
}

// The size alone would not notice two fields of equal width changing places, so the offsets are
// checked too.
TEST(InterfaceSlots, PlainRecordLayouts) {
  EXPECT_EQ(sizeof(IID), 16u);
  EXPECT_EQ(offsetof(IID, Data2), 4u);
  EXPECT_EQ(offsetof(IID, Data3), 6u);
  EXPECT_EQ(offsetof(IID, Data4), 8u);
  EXPECT_EQ(sizeof(DISPOSITION_CODE_T), 4u);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ((std::vector<int>{DC_LOOKUP_AP, DC_LOOKUP_AP_PAIR, DC_NEXT_PROTOCOL, DC_LAST_LAYER}),
            (std::vector<int>{0, 1, 2, 3}));
  // The size is also the stride of the published arrays: the protocol of the second record is read
  // at byte 16 + 8 = 24.
  EXPECT_EQ(sizeof(ACCPT_T), 16u);
  EXPECT_EQ(offsetof(ACCPT_T, value), 4u);
  EXPECT_EQ(offsetof(ACCPT_T, protocol), 8u);
  EXPECT_EQ(sizeof(VARDEFS_T), 40u);
  EXPECT_EQ(offsetof(VARDEFS_T, type), 4u);
  EXPECT_EQ(offsetof(VARDEFS_T, topn), 8u);
  EXPECT_EQ(offsetof(VARDEFS_T, bottomn), 10u);
  // The two 16-bit fields end at byte 12, and the pointer needs 8-byte alignment, so 4 bytes of
  // padding precede it. Three pointers from 16 on give the total of 40.
  EXPECT_EQ(offsetof(VARDEFS_T, name), 16u);
  EXPECT_EQ(offsetof(VARDEFS_T, description), 24u);
  EXPECT_EQ(offsetof(VARDEFS_T, units), 32u);
  // Both types appear in the interfaces' signatures and out-pointers, so the two sides must agree
  // on their width. A platform with a 32-bit long fails on the second check.
  EXPECT_EQ(sizeof(bool), 1u);
  EXPECT_EQ(sizeof(long), 8u);
}

}  // namespace
