#pragma once
// veltor_geoserver: the geo node's lookup server. One thread answers HELLO, IP lookup, ASN lookup and BGP
// query requests on a ROUTER socket from CGeoServerData and the BGP route databases, and checks the data
// directory for newer files every //GeoServer/ReloadSecs seconds.

namespace veltor::geo {

// The whole program: returns its exit status (255 for every refusal at start).
int RunGeoServer(int argc, char** argv);

}  // namespace veltor::geo
