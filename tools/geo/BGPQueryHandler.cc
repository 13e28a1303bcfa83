/*
 * Answers one BGP query from SQLite route databases. HandleBGPQuery checks the request, settles on
 * one database file, opens it and adds a route to the reply for each matching row, its AS path
 * split into hops that carry a name where the server data has one. A summary branches off early
 * and visits the listed databases one after another instead. Problems with a query come back as
 * the error text of the response, while trouble with a single database of a summary goes to the
 * log and leaves the other peers' entries in place.
 */
#include "tools/geo/BGPQueryHandler.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "tools/geo/RouteDB.h"

namespace veltor::geo {

namespace {

using Response = VRP::BGPQueryResponse;

// Walks serialized protobuf fields and tells whether one has the given number. A tag holds the
// number above three bits of wire type, so the tag byte 0x08 is field 1 as a varint. Empty input,
// or bytes that break off before the field is met, give false.
bool HasUnknownField(const std::string& unknown, int number) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  // ReadTag returns 0 at the end of the data, which ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == number) return true;
    // The value must be consumed here, or the next ReadTag would take its bytes for a tag.
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return false;
}

// Adds one hop per piece of the space-separated path, in path order. In "64500  64501", with two
// spaces, the pieces are 0 to 5, an empty one at 6, and 7 to 12; the empty one adds no hop. A
// number without a known name still gets its hop, with label and description unset.
void fill_aspath(const CGeoServerData& data, const std::string& aspath, Response::Route& route) {
  size_t pos = 0;
  while (pos < aspath.size()) {
    size_t end = aspath.find(' ', pos);
    // The last piece has no space after it; taking the end of the text makes pos pass the size
    // below and stops the loop.
    if (end == std::string::npos) end = aspath.size();
    if (end > pos) {
      auto* hop = route.add_hops();
      hop->set_as_number(LeadingNumber(aspath.substr(pos, end - pos)));
      std::string label, description;
      if (data.LookupASNName(hop->as_number(), label, description)) {
        hop->set_label(label);
        hop->set_description(description);
      }
    }
    pos = end + 1;
  }
}

// The target repeats what the client asked for, so that it can match routes to its questions: for
// an AS or best-match query it differs from the prefix found.
void add_route(const CGeoServerData& data, Response& resp, const std::string& query, const std::string& prefix,
               const std::string& aspath) {
  auto* route = resp.add_routes();
  route->set_target(query);
  route->set_prefix(prefix);
  fill_aspath(data, aspath, *route);
}

// Runs one statement with text parameters and hands every (PREFIX, ASPATH) row on.
template <typename Fn>
void ForEachRoute(sqlite3x::sqlite3_connection& con, const std::string& sql, const std::vector<std::string>& params,
                  Fn&& fn) {
  sqlite3x::sqlite3_command cmd(con, sql);
  // SQLite numbers statement parameters from 1, not 0.
  for (size_t i = 0; i < params.size(); ++i) cmd.bind(static_cast<int>(i + 1), params[i]);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) fn(cur.getstring(0), cur.getstring(1));
}

// Runs one statement per address family, sized to the number of prefixes it binds. The row's own
// prefix serves as the target, and a prefix without a row adds nothing to the response.
void query_exact(const CGeoServerData& data, sqlite3x::sqlite3_connection& con,
                 const std::vector<std::string>& prefixes, Response& resp) {
  for (auto& [family, texts] : group_prefixes_by_family(prefixes))
    ForEachRoute(con, ExactPrefixStatement(family, texts.size()), texts,
                 [&](const std::string& p, const std::string& a) { add_route(data, resp, p, p, a); });
}

void query_summary(const CGeoServerData& data, const std::string& routesDir, bool firstTwenty, Response& resp) {
  // Only a regular file is read: a FIFO standing there would hold the server's one thread.
  std::string status = "Veltor BGP Route Receiver status file not found";
  if (MiscUtils::ValidFile(kReceiverStatusFile)) {
    try {
      status = MiscUtils::File2String(kReceiverStatusFile);
    } catch (const std::exception&) {
      // Unreadable counts as not found; the summary goes on.
    }
  }
  resp.set_collector_status(status);
  std::vector<std::string> paths;
  std::string pattern;
  ListRouteDatabases(routesDir, paths, pattern);
  for (const auto& path : paths) {
    auto* peer = resp.add_peer_summaries();
    // Named before anything can fail, so a database that cannot be read still shows up as a peer,
    // without counts.
    peer->set_peer(peer_from_path(routesDir, path));
    // A link is reported by the peer it points to and is not opened.
    if (MiscUtils::ValidSymlink(path)) {
      try {
        peer->set_link_target(peer_from_path(routesDir, MiscUtils::RealPath(path)));
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "BGPQuery: summary failed for " << path << " err=" << e.what();
      }
      continue;
    }
    if (!MiscUtils::ValidFile(path)) {
      VELTLOG(ERROR) << "BGPQuery: summary failed for " << path << " err=not a regular file";
      continue;
    }
    // Caught per database: counts already set stay in the entry and the loop goes on with the next
    // path.
    try {
      sqlite3x::sqlite3_connection con;
      OpenRouteDatabase(con, path);
      peer->set_ipv4_prefixes(con.executeint64(kCountV4Statement));
      peer->set_ipv6_prefixes(con.executeint64(kCountV6Statement));
      if (firstTwenty)
        ForEachRoute(con, kFirstTwentyStatement, {}, [&](const std::string& p, const std::string& a) {
          auto* route = peer->add_sample_routes();
          route->set_target(p);
          route->set_prefix(p);
          fill_aspath(data, a, *route);
        });
      for (const auto& [asn, n] : CountRoutesByFirstAs(con)) {
        auto* c = peer->add_first_as_counts();
        c->set_as_number(asn);
        c->set_count(n);
        std::string label, description;
        if (data.LookupASNName(asn, label, description)) {
          c->set_label(label);
          c->set_description(description);
        }
      }
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "BGPQuery: summary failed for " << path << " err=" << e.what();
    }
  }
}

}  // namespace

void HandleBGPQuery(const CGeoServerData& data, const std::string& routesDir, const VRP::Message& request,
                    VRP::Message& reply) {
  const VRP::BGPQueryRequest& req = request.bgp_query_request();
  // The mutable accessor creates the response, so even a query that finds nothing is answered with
  // one.
  Response& resp = *reply.mutable_bgp_query_response();
  // A type number outside the enum does not decode into query_type: it stays among the unknown fields.
  const bool unknownType = HasUnknownField(req.unknown_fields(), 1);
  if (!req.has_query_type() && !unknownType) {
    resp.set_error("missing query_type");
    return;
  }
  // For an unset field query_type() returns the enum's default, so unknownType is tested first to
  // keep an undecoded number from passing as a real type. A summary returns before the router and
  // the targets are checked, as it uses neither.
  if (!unknownType && req.query_type() == VRP::BGPQueryRequest::SUMMARY) {
    query_summary(data, routesDir, req.include_samples(), resp);
    return;
  }
  if (!req.router().empty() && !ValidRouter(req.router())) {
    resp.set_error("invalid router");
    return;
  }
  const bool bestMatch = !unknownType && req.query_type() == VRP::BGPQueryRequest::BEST_MATCH;
  // One bad target refuses the whole request before any database is looked for.
  for (const auto& p : req.targets())
    // A best match reads the length as one of its family's; any other query matches the text as given.
    if (!safe_token(p) || (bestMatch && !PrefixLengthFits(parse_target(p)))) {
      resp.set_error("invalid prefix");
      return;
    }
  std::string dbfile;
  // Time 0 means the current database: the router's own, or the first one listed when no router is
  // named. Another time needs a router, since rotated databases are looked up per router; without
  // one dbfile stays empty and the query ends in the error below.
  if (req.time() == 0) {
    dbfile = req.router().empty() ? std::string() : CurrentRouteDatabase(routesDir, req.router());
    if (req.router().empty()) {
      std::vector<std::string> list;
      std::string pattern;
      ListRouteDatabases(routesDir, list, pattern);
      if (!list.empty()) dbfile = list.front();
    }
    if (!dbfile.empty() && (access(dbfile.c_str(), R_OK) != 0 || !MiscUtils::ValidFile(dbfile))) dbfile.clear();
  } else if (!req.router().empty()) {
    bool failed = false;
    std::string pattern;
    dbfile = RotatedRouteDatabase(routesDir, req.router(), req.time(), failed, pattern);
    // Opening a FIFO would hold the server's one thread until a writer came.
    if (!dbfile.empty() && !MiscUtils::ValidFile(dbfile)) dbfile.clear();
  }
  if (dbfile.empty()) {
    resp.set_error("unable to find a routes database");
    return;
  }
  // Set before opening, so that an error while reading still tells which database it concerns.
  resp.set_route_db(dbfile);
  try {
    sqlite3x::sqlite3_connection con;
    OpenRouteDatabase(con, dbfile);
    std::vector<std::string> targets(req.targets().begin(), req.targets().end());
    switch (unknownType ? 0 : req.query_type()) {
      case VRP::BGPQueryRequest::PREFIX:
        query_exact(data, con, targets, resp);
        break;
      case VRP::BGPQueryRequest::ASN:
        // Each AS number is searched once per family, so two numbers run four statements. A number
        // given twice has its routes added twice.
        for (int64_t asn : req.as_numbers()) {
          const std::string a = std::to_string(asn);
          auto [inside, atEnd] = AsPatterns(a);
          for (IpFamily f : {IPV4, IPV6})
            ForEachRoute(con, AsStatement(f), {inside, atEnd},
                         [&](const std::string& p, const std::string& path) { add_route(data, resp, a, p, path); });
        }
        break;
      case VRP::BGPQueryRequest::BEST_MATCH:
        // A target that no route matches adds nothing; the client knows it by its absence from the
        // routes.
        for (const auto& t : targets) {
          RouteRow best;
          if (BestMatchRoute(con, parse_target(t), best)) add_route(data, resp, t, best.prefix, best.aspath);
        }
        break;
      default:
        resp.set_error("unsupported query_type");
        return;
    }
  } catch (const std::exception& e) {
    // Routes added before the exception remain in the response beside the error text.
    resp.set_error(e.what());
    VELTLOG(ERROR) << "BGPQuery: " << e.what();
  }
}

}  // namespace veltor::geo
