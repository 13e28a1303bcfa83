#pragma once
// The geo server's answer to one BGP_QUERY_REQUEST: routes of exact prefixes, of an AS, the most specific
// route covering each target, or the summary of every route database under the routes directory. Errors go
// into the response's error text; the reply's command is left as the caller set it. Keeps no state; runs on
// the server's request thread.

#include <string>

#include "idl/vrp.pb.h"
#include "tools/geo/GeoServerData.h"

namespace veltor::geo {

void HandleBGPQuery(const CGeoServerData& data, const std::string& routesDir, const VRP::Message& request,
                    VRP::Message& reply);

}  // namespace veltor::geo
