/*
 * Gives the tests two lookup tables over the generated classes: one makes an empty message from
 * its dotted type name, the other ties an envelope command to its body's field number and type and
 * can create that body inside a given envelope. The type name joins them, since
 * EnvelopeBody::typeName has the form of the keys in AllVrpTypes and can be handed to MakeVrp.
 * Each table is built on first use and then shared, read-only, by all callers. The macros let the
 * compiler check class, command and accessor names, but field numbers are plain literals that
 * nothing here checks.
 */
#pragma once
// The VRP schema as the tests know it: every generated message class, and the envelope's command codes with
// the body field and body type that each one travels in.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "idl/vrp.pb.h"

namespace veltor::test {

// Every message class: 98 top level and 23 nested (outer and inner name joined by an underscore).
#define VRP_MESSAGE_TYPES(X)                                                                                  \
  X(Message) X(HelloRequest) X(HelloResponse) X(OKResponse) X(ErrorResponse) X(Timestamp) X(TimeInterval)       \
  X(StatsTuple) X(StatsArray) X(MeterValues) X(MeterInfo) X(KeyT) X(KeyT_NameValueT) X(KeyT_PercentileT)        \
  X(KeyStats) X(CounterGroupT) X(CounterGroupT_Crosskey) X(NameValue) X(ConfigBlob)                             \
  X(CounterGroupTopperRequest) X(CounterGroupTopperResponse) X(TopperTrendRequest) X(TopperTrendResponse)       \
  X(CounterItemRequest) X(CounterItemNGRequest) X(CounterItemResponse) X(SearchKeysRequest)                     \
  X(SearchKeysResponse) X(UpdateKeyRequest) X(KeySpaceRequest) X(KeySpaceRequest_KeySpace) X(KeySpaceResponse)  \
  X(CounterGroupInfoRequest) X(CounterGroupInfoResponse) X(TimeSlicesRequest) X(TimeSlicesResponse)             \
  X(TimeSlicesResponse_SliceT) X(TimeSlicesResponse_PoolT) X(MetricsSummaryRequest) X(MetricsSummaryResponse)   \
  X(SubscribeCtl) X(ProbeStatsRequest) X(ProbeStatsResponse) X(SessionT) X(AlertT) X(ResourceT) X(DocumentT)    \
  X(DocumentT_Flow) X(VertexGroupT) X(EdgeGraphT) X(QuerySessionsRequest) X(QuerySessionsResponse)              \
  X(SessionTrackerRequest) X(SessionTrackerResponse) X(AggregateSessionsRequest) X(AggregateSessionsResponse)   \
  X(AggregateSessionsResponse_KeyTCount) X(AggregateSessionsResponse_TagGroup) X(QueryAlertsRequest)            \
  X(QueryAlertsResponse) X(DeleteAlertsRequest) X(QueryResourcesRequest) X(QueryResourcesResponse)              \
  X(QueryFTSRequest) X(QueryFTSResponse) X(AggregateResourcesRequest) X(AggregateResourcesResponse)             \
  X(AggregateResourcesResponse_KeyTCount) X(PcapRequest) X(PcapResponse) X(GrepRequest) X(GrepResponse)         \
  X(PcapSlicesRequest) X(DDosReportRequest) X(DDosReportResponse) X(GraphRequest) X(GraphResponse)              \
  X(UpdateSliceRequest) X(LogRequest) X(LogResponse) X(ContextCreateRequest) X(ContextDeleteRequest)            \
  X(ContextStartRequest) X(ContextStopRequest) X(ContextInfoRequest) X(ContextInfoResponse)                     \
  X(ContextInfoResponse_Item) X(ContextConfigRequest) X(ContextConfigRequest_LuaConfig) X(ContextConfigResponse) \
  X(ContextConfigResponse_Layer) X(DomainRequest) X(DomainResponse) X(DomainResponse_Node)                      \
  X(DomainResponse_DomainService) X(NodeConfigRequest) X(NodeConfigRequest_IntelFeed) X(NodeConfigResponse)     \
  X(NodeConfigResponse_Node) X(AsyncRequest) X(AsyncResponse) X(FileRequest) X(FileResponse) X(RunToolRequest)  \
  X(RunToolResponse) X(ToolInfoRequest) X(ToolInfoResponse) X(HAControlRequest) X(HAControlResponse)            \
  X(IPLookupRequest) X(IPLookupResponse) X(IPLookupResponse_IPDetails) X(ASNLookupRequest) X(ASNLookupResponse) \
  X(ASNLookupResponse_ASNDetails) X(BGPQueryRequest) X(BGPQueryResponse) X(BGPQueryResponse_Route)              \
  X(BGPQueryResponse_ASHop) X(BGPQueryResponse_PeerSummary) X(BGPQueryResponse_PeerASCount)

using MessageMaker = std::function<std::unique_ptr<google::protobuf::MessageLite>()>;

// Makers keyed by the dotted type name that the runtime reports ("VRP.KeyT.NameValueT").
inline const std::vector<std::pair<std::string, MessageMaker>>& AllVrpTypes() {
  // Initialized once, even when several threads make the first call. The static is only a pointer
  // and the vector behind it is never deleted, so the table can still be used by code that runs
  // while other statics are being destroyed.
  static const auto* types = [] {
    auto* v = new std::vector<std::pair<std::string, MessageMaker>>;
// Adds one entry per class. A temporary message is made just to ask for its name, which turns the
// C++ spelling into the schema's: KeyT_NameValueT is stored under "VRP.KeyT.NameValueT". The
// lambda captures nothing, since the class is pasted into its text, and each call of it allocates
// a new message. The closing semicolon belongs to the macro because the entries of the type list
// follow one another without a separator.
#define VRP_TYPE_MAKER(T) \
  v->emplace_back(VRP::T().GetTypeName(), [] { return std::unique_ptr<google::protobuf::MessageLite>(new VRP::T); });
    // Expands the whole type list into a row of emplace_back statements, so the vector keeps the
    // order of the list and begins with the envelope class itself.
    VRP_MESSAGE_TYPES(VRP_TYPE_MAKER)
#undef VRP_TYPE_MAKER
    return v;
  }();
  return *types;
}

// Returns a new, empty message that the caller owns. The name has to match exactly, with the
// package and with dots for nested types: "VRP.KeyT.NameValueT" is found, "KeyT" and
// "VRP.KeyT_NameValueT" are not.
inline std::unique_ptr<google::protobuf::MessageLite> MakeVrp(const std::string& typeName) {
  // A linear search, which is enough for a table of this size. Binding by reference avoids copying
  // a string and a std::function for each entry passed over.
  for (const auto& [name, make] : AllVrpTypes())
    if (name == typeName) return make();
  // An unknown name is reported as null and not by an exception, so the caller has to test the
  // result before using it.
  return nullptr;
}

// One command code and the envelope body it carries. Commands without a body have field 0; the two body
// fields that no command names have command 0.
struct EnvelopeBody {
  // The enumerator's value as an int. A search by command has to leave out 0, which marks the rows
  // without a command and occurs more than once.
  int command;
  // The enumerator's own spelling, such as "HELLO_REQUEST", made by the preprocessor. It points to
  // a string literal, so it stays valid for the whole run.
  const char* commandName;
  // Protobuf field numbers start at 1, so the 0 of a command without a body cannot be taken for a
  // real field.
  int field;
  const char* typeName;
  // Calls the envelope's mutable_ accessor, which creates the body if it is absent and marks it as
  // present, so even a call that only looks changes what gets serialized. The envelope keeps
  // ownership of the returned message, and the pointer must not outlive it. For commands without a
  // body the function is empty and calling it throws std::bad_function_call, so test it first.
  std::function<google::protobuf::MessageLite*(VRP::Message&)> body;
};

// The row for HELLO_REQUEST becomes its enum value, "HELLO_REQUEST", 2, "VRP.HelloRequest" (two
// adjacent literals joined) and a lambda that calls mutable_hello_request(). Only cmd and field
// are used as code, so a misspelling there fails to compile. The number and the type are just
// data: a wrong one compiles and shows up only when a test compares it with the schema.
#define VRP_BODY(cmd, num, type, field)                                                   \
  {VRP::Message::cmd, #cmd, num, "VRP." #type,                                            \
   [](VRP::Message& m) -> google::protobuf::MessageLite* { return m.mutable_##field(); }}
// The nullptr makes an empty std::function, which tests as false; that and field 0 are how a
// caller recognizes a command without a body.
#define VRP_NO_BODY(cmd) {VRP::Message::cmd, #cmd, 0, "", nullptr}
// For a body field that exists in the envelope without a command of its own. Its accessor works
// like that of any other row, but command 0 must not be set on an envelope on the strength of this
// row.
#define VRP_NO_COMMAND(num, type, field) \
  {0, "", num, "VRP." #type, [](VRP::Message& m) -> google::protobuf::MessageLite* { return m.mutable_##field(); }}

// The rows are not sorted by field number (33 and 34 come before 30), so look entries up by
// comparing values and not by binary search or by index.
inline const std::vector<EnvelopeBody>& EnvelopeBodies() {
  // This table and VRP_MESSAGE_TYPES are kept separately. A new command with a new body class
  // needs an entry in both: with a row here alone the code still compiles, but MakeVrp returns
  // null for that type name.
  static const std::vector<EnvelopeBody> table = {
      VRP_BODY(HELLO_REQUEST, 2, HelloRequest, hello_request),
      VRP_BODY(HELLO_RESPONSE, 3, HelloResponse, hello_response),
      VRP_BODY(OK_RESPONSE, 4, OKResponse, ok_response),
      VRP_BODY(ERROR_RESPONSE, 5, ErrorResponse, error_response),
      VRP_BODY(COUNTER_GROUP_TOPPER_REQUEST, 6, CounterGroupTopperRequest, counter_group_topper_request),
      VRP_BODY(COUNTER_GROUP_TOPPER_RESPONSE, 7, CounterGroupTopperResponse, counter_group_topper_response),
      VRP_BODY(COUNTER_ITEM_REQUEST, 8, CounterItemRequest, counter_item_request),
      VRP_BODY(COUNTER_ITEM_RESPONSE, 9, CounterItemResponse, counter_item_response),
      VRP_BODY(PCAP_REQUEST, 14, PcapRequest, pcap_request),
      VRP_BODY(PCAP_RESPONSE, 15, PcapResponse, pcap_response),
      VRP_BODY(SEARCH_KEYS_REQUEST, 18, SearchKeysRequest, search_keys_request),
      VRP_BODY(SEARCH_KEYS_RESPONSE, 19, SearchKeysResponse, search_keys_response),
      VRP_BODY(COUNTER_GROUP_INFO_REQUEST, 20, CounterGroupInfoRequest, counter_group_info_request),
      VRP_BODY(COUNTER_GROUP_INFO_RESPONSE, 21, CounterGroupInfoResponse, counter_group_info_response),
      VRP_BODY(SESSION_TRACKER_REQUEST, 33, SessionTrackerRequest, session_tracker_request),
      VRP_BODY(SESSION_TRACKER_RESPONSE, 34, SessionTrackerResponse, session_tracker_response),
      VRP_BODY(UPDATE_KEY_REQUEST, 30, UpdateKeyRequest, update_key_request),
      VRP_NO_BODY(UPDATE_KEY_RESPONSE),
      VRP_BODY(QUERY_SESSIONS_REQUEST, 31, QuerySessionsRequest, query_sessions_request),
      VRP_BODY(QUERY_SESSIONS_RESPONSE, 32, QuerySessionsResponse, query_sessions_response),
      VRP_BODY(PROBE_STATS_REQUEST, 37, ProbeStatsRequest, probe_stats_request),
      VRP_BODY(PROBE_STATS_RESPONSE, 38, ProbeStatsResponse, probe_stats_response),
      VRP_BODY(QUERY_ALERTS_REQUEST, 43, QueryAlertsRequest, query_alerts_request),
      VRP_BODY(QUERY_ALERTS_RESPONSE, 44, QueryAlertsResponse, query_alerts_response),
      VRP_BODY(QUERY_RESOURCES_REQUEST, 47, QueryResourcesRequest, query_resources_request),
      VRP_BODY(QUERY_RESOURCES_RESPONSE, 48, QueryResourcesResponse, query_resources_response),
      VRP_BODY(GREP_REQUEST, 51, GrepRequest, grep_request),
      VRP_BODY(GREP_RESPONSE, 52, GrepResponse, grep_response),
      VRP_BODY(KEYSPACE_REQUEST, 67, KeySpaceRequest, key_space_request),
      VRP_BODY(KEYSPACE_RESPONSE, 68, KeySpaceResponse, key_space_response),
      VRP_BODY(TOPPER_TREND_REQUEST, 55, TopperTrendRequest, topper_trend_request),
      VRP_BODY(TOPPER_TREND_RESPONSE, 56, TopperTrendResponse, topper_trend_response),
      VRP_BODY(STAB_PUBSUB_CTL, 59, SubscribeCtl, subscribe_ctl),
      VRP_BODY(QUERY_FTS_REQUEST, 60, QueryFTSRequest, query_fts_request),
      VRP_BODY(QUERY_FTS_RESPONSE, 61, QueryFTSResponse, query_fts_response),
      VRP_BODY(TIMESLICES_REQUEST, 62, TimeSlicesRequest, time_slices_request),
      VRP_BODY(TIMESLICES_RESPONSE, 63, TimeSlicesResponse, time_slices_response),
      VRP_BODY(DELETE_ALERTS_REQUEST, 64, DeleteAlertsRequest, delete_alerts_request),
      VRP_BODY(METRICS_SUMMARY_REQUEST, 65, MetricsSummaryRequest, metrics_summary_request),
      VRP_BODY(METRICS_SUMMARY_RESPONSE, 66, MetricsSummaryResponse, metrics_summary_response),
      VRP_BODY(PCAP_SLICES_REQUEST, 69, PcapSlicesRequest, pcap_slices_request),
      VRP_NO_BODY(SERVICE_REQUEST),
      VRP_NO_BODY(SERVICE_RESPONSE),
      VRP_NO_BODY(CONFIG_REQUEST),
      VRP_NO_BODY(CONFIG_RESPONSE),
      VRP_BODY(LOG_REQUEST, 105, LogRequest, log_request),
      VRP_BODY(LOG_RESPONSE, 106, LogResponse, log_response),
      VRP_BODY(CONTEXT_CREATE_REQUEST, 108, ContextCreateRequest, context_create_request),
      VRP_BODY(CONTEXT_DELETE_REQUEST, 109, ContextDeleteRequest, context_delete_request),
      VRP_BODY(CONTEXT_START_REQUEST, 110, ContextStartRequest, context_start_request),
      VRP_BODY(CONTEXT_STOP_REQUEST, 111, ContextStopRequest, context_stop_request),
      VRP_BODY(CONTEXT_INFO_REQUEST, 114, ContextInfoRequest, context_info_request),
      VRP_BODY(CONTEXT_INFO_RESPONSE, 115, ContextInfoResponse, context_info_response),
      VRP_BODY(CONTEXT_CONFIG_REQUEST, 112, ContextConfigRequest, context_config_request),
      VRP_BODY(CONTEXT_CONFIG_RESPONSE, 113, ContextConfigResponse, context_config_response),
      VRP_BODY(DOMAIN_REQUEST, 116, DomainRequest, domain_request),
      VRP_BODY(DOMAIN_RESPONSE, 117, DomainResponse, domain_response),
      VRP_BODY(NODE_CONFIG_REQUEST, 118, NodeConfigRequest, node_config_request),
      VRP_BODY(NODE_CONFIG_RESPONSE, 119, NodeConfigResponse, node_config_response),
      VRP_BODY(ASYNC_REQUEST, 120, AsyncRequest, async_request),
      VRP_BODY(ASYNC_RESPONSE, 121, AsyncResponse, async_response),
      VRP_BODY(FILE_REQUEST, 122, FileRequest, file_request),
      VRP_BODY(FILE_RESPONSE, 123, FileResponse, file_response),
      VRP_NO_BODY(SUBSYSTEM_INIT),
      VRP_NO_BODY(SUBSYSTEM_EXIT),
      VRP_BODY(GRAPH_REQUEST, 130, GraphRequest, graph_request),
      VRP_BODY(GRAPH_RESPONSE, 131, GraphResponse, graph_response),
      VRP_BODY(AGGREGATE_SESSIONS_REQUEST, 140, AggregateSessionsRequest, aggregate_sessions_request),
      VRP_BODY(AGGREGATE_SESSIONS_RESPONSE, 141, AggregateSessionsResponse, aggregate_sessions_response),
      VRP_BODY(RUNTOOL_REQUEST, 144, RunToolRequest, run_tool_request),
      VRP_BODY(RUNTOOL_RESPONSE, 145, RunToolResponse, run_tool_response),
      VRP_BODY(HA_CONTROL_REQUEST, 150, HAControlRequest, ha_control_request),
      VRP_BODY(HA_CONTROL_RESPONSE, 151, HAControlResponse, ha_control_response),
      VRP_NO_BODY(DOMAIN_PING),
      VRP_BODY(TOOL_INFO_REQUEST, 152, ToolInfoRequest, tool_info_request),
      VRP_BODY(TOOL_INFO_RESPONSE, 153, ToolInfoResponse, tool_info_response),
      VRP_BODY(DDOS_REPORT_REQUEST, 154, DDosReportRequest, ddos_report_request),
      VRP_BODY(DDOS_REPORT_RESPONSE, 155, DDosReportResponse, ddos_report_response),
      VRP_BODY(UPDATE_SLICE_REQUEST, 156, UpdateSliceRequest, update_slice_request),
      VRP_BODY(COUNTER_ITEM_NG_REQUEST, 157, CounterItemNGRequest, counter_item_ng_request),
      VRP_BODY(IP_LOOKUP_REQUEST, 158, IPLookupRequest, ip_lookup_request),
      VRP_BODY(IP_LOOKUP_RESPONSE, 159, IPLookupResponse, ip_lookup_response),
      VRP_BODY(ASN_LOOKUP_REQUEST, 160, ASNLookupRequest, asn_lookup_request),
      VRP_BODY(ASN_LOOKUP_RESPONSE, 161, ASNLookupResponse, asn_lookup_response),
      VRP_BODY(BGP_QUERY_REQUEST, 162, BGPQueryRequest, bgp_query_request),
      VRP_BODY(BGP_QUERY_RESPONSE, 163, BGPQueryResponse, bgp_query_response),
      VRP_NO_COMMAND(142, AggregateResourcesRequest, aggregate_resources_request),
      VRP_NO_COMMAND(143, AggregateResourcesResponse, aggregate_resources_response),
  };
  // The reference is to the one shared table, so callers may keep it or pointers to its rows
  // without copying. Unlike the vector in AllVrpTypes, this one is destroyed at program exit.
  return table;
}

#undef VRP_BODY
#undef VRP_NO_BODY
#undef VRP_NO_COMMAND

}  // namespace veltor::test
