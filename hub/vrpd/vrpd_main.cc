// veltor_vrpd, the hub's query daemon.

#include <string>

#include "hub/queries/AggregateSessions.h"
#include "hub/queries/DeleteAlerts.h"
#include "hub/queries/EdgeGraph.h"
#include "hub/queries/KeySpace.h"
#include "hub/queries/MetricsSummary.h"
#include "hub/queries/QCounterGroupInfo.h"
#include "hub/queries/QCounterGroupTopper.h"
#include "hub/queries/QCounterItem.h"
#include "hub/queries/QCounterItemNG.h"
#include "hub/queries/QSessionTracker.h"
#include "hub/queries/QTopperTrend.h"
#include "hub/queries/QueryAlerts.h"
#include "hub/queries/QueryFTS.h"
#include "hub/queries/QueryResources.h"
#include "hub/queries/QuerySessions.h"
#include "hub/queries/SearchKey.h"
#include "hub/queries/TimeSlices.h"
#include "hub/queries/UpdateKey.h"
#include "hub/queries/UpdateSlice.h"
#include "hub/vrpd/QueryTable.h"
#include "hub/vrpd/VrpdMain.h"

// Fills the table on the stack and then hands it to VrpdMain, so it lives as long as that call. An
// entry is filled by position: the command, a function that makes a text from the request, the
// handler built around a query class, and for some kinds two further values. A new request kind
// needs its class's header above and an Add before the final call.
int main(int argc, char** argv) {
  // Each query library adds its request kinds to the table here.
  CQueryTable table;
  // The handler comes from one of three wrappers, Single, Merged or MergedParallel, chosen per
  // request kind. MergedParallel is used here and for the session query and session tracker
  // entries.
  table.Add({VRP::Message::COUNTER_GROUP_TOPPER_REQUEST,
             [](const VRP::Message& r) {
               // The meter is a number and has to be converted; meter 3 gives "Rcv
               // COUNTER_GROUP_TOPPER_REQUEST meter=3".
               return "Rcv COUNTER_GROUP_TOPPER_REQUEST meter=" + std::to_string(r.counter_group_topper_request().meter());
             },
             vrpd::MergedParallel<CQCounterGroupTopper>()});
  table.Add({VRP::Message::COUNTER_ITEM_REQUEST,
             [](const VRP::Message& r) {
               // Protobuf returns a default instance for a submessage that isn't set, so a request
               // without its body gives empty values here and no crash.
               return "Rcv COUNTER_ITEM_REQUEST k=" + r.counter_item_request().key().key() +
                      "g=" + r.counter_item_request().counter_group();
             },
             vrpd::Merged<CQCounterItem>()});
  // The text is fixed, so the request parameter has no name. Trailing blanks belong to the texts
  // and differ between entries: two here, one for UPDATE-SLICE, none for UPDATE-KEY.
  table.Add({VRP::Message::TOPPER_TREND_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv TOPPER_TREND  "); },
             vrpd::Merged<CQTopperTrend>()});
  table.Add({VRP::Message::COUNTER_ITEM_NG_REQUEST,
             [](const VRP::Message& r) {
               // The accessor must belong to the command of the entry. Reading
               // counter_item_request() here would compile and yield empty strings, because that
               // submessage isn't set in an NG request.
               return "Rcv COUNTER_ITEM_NG_REQUEST k=" + r.counter_item_ng_request().key().key() +
                      "g=" + r.counter_item_ng_request().counter_group();
             },
             vrpd::Merged<CQCounterItemNG>()});
  table.Add({VRP::Message::COUNTER_GROUP_INFO_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv COUNTER_GROUP_INFO_REQUEST "); },
             vrpd::Single<CQCounterGroupInfo>()});
  table.Add({VRP::Message::TIMESLICES_REQUEST, [](const VRP::Message&) { return std::string("Rcv TIME-SLICES "); },
             vrpd::Single<CTimeSlices>()});
  // The kinds that update or delete something (this one, UPDATE_KEY and DELETE_ALERTS) are
  // registered with Single, as are some of the lookups.
  table.Add({VRP::Message::UPDATE_SLICE_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv UPDATE-SLICE "); },
             vrpd::Single<CUpdateSlice>()});
  table.Add({VRP::Message::UPDATE_KEY_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv UPDATE-KEY"); },
             vrpd::Single<CUpdateKey>()});
  table.Add({VRP::Message::SEARCH_KEYS_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv SEARCH-KEYS"); },
             vrpd::Single<CSearchKey>()});
  table.Add({VRP::Message::KEYSPACE_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv KEYSPACE_REQUEST "); },
             vrpd::Merged<CKeySpace>()});
  table.Add({VRP::Message::DELETE_ALERTS_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv DELETE-ALERTS "); },
             vrpd::Single<CDeleteAlerts>()});
  table.Add({VRP::Message::METRICS_SUMMARY_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv METRICS_SUMMARY "); },
             vrpd::Single<CMetricsSummary>()});
  table.Add({VRP::Message::GRAPH_REQUEST,
             [](const VRP::Message& r) {
               // Bound by reference, so the submessage isn't copied for the sake of a text. A
               // subject key p-0050 without a label gives "k=p-0050,l=,g=" followed by the group.
               const VRP::GraphRequest& g = r.graph_request();
               return "Rcv GRAPH_REQUEST SUBJ VERTEX k=" + g.subject_key().key() + ",l=" + g.subject_key().label() +
                      ",g=" + g.counter_group();
             },
             vrpd::Merged<CEdgeGraph>()});
  // The one entry that sets the fifth value; the others leave it at its default.
  table.Add({VRP::Message::QUERY_ALERTS_REQUEST,
             [](const VRP::Message& r) { return "Rcv QUERY_ALERTS  guid = " + r.query_alerts_request().alert_group(); },
             vrpd::Merged<CQueryAlerts>(), "QUERY-ALERTS", true});
  table.Add({VRP::Message::QUERY_RESOURCES_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv QUERY_RESOURCES  "); },
             vrpd::Merged<CQueryResources>()});
  table.Add({VRP::Message::QUERY_FTS_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv QUERY-FTS "); },
             vrpd::Merged<CQueryFTS>()});
  // The fourth value is spelled like the enumerator but is a plain string, so renaming the
  // enumerator would not change it. The same holds for AGGREGATE_SESSIONS_REQUEST below.
  table.Add({VRP::Message::QUERY_SESSIONS_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv QUERY_SESSIONS_REQUEST "); },
             vrpd::MergedParallel<CQuerySessions>(), "VRP::Message::QUERY_SESSIONS_REQUEST"});
  table.Add({VRP::Message::SESSION_TRACKER_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv SESSION_TRACKER_REQUEST "); },
             vrpd::MergedParallel<CQSessionTracker>()});
  table.Add({VRP::Message::AGGREGATE_SESSIONS_REQUEST,
             [](const VRP::Message&) { return std::string("Rcv AGGREGATE_SESSIONS_REQUEST "); },
             vrpd::Merged<CAggregateSessions>(), "VRP::Message::AGGREGATE_SESSIONS_REQUEST"});
  // Comes last because the table must be complete when it is handed over; the result becomes the
  // exit status of the process.
  return VrpdMain(argc, argv, table);
}
