/*
 * Holds the engine's constant lookup tables and the two functions that search them. Both maps
 * order their C-string keys by content through CStrLess, so a caller's own buffer finds an entry
 * although its pointer differs from the stored literal. The functions differ on a miss: one
 * returns null, the other hands its argument back.
 */
#include "engine/StaticTables.h"

// The header's extern declaration gives this const table external linkage; without that include it
// would be private to this file.
const std::map<const char*, const char*, CStrLess> g_mapMimeExtensions = {
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"text/javascript", ".js"},
    {"text/css", ".css"},
    {"text/plain", ".txt"},
    {"text/html", ".html"},
    {"text/xml", ".xml"},
    {"application/javascript", ".js"},
    {"application/json", ".json"},
    {"application/pdf", ".pdf"},
    {"application/x-shockwave-flash", ".swf"},
    {"application/x-javascript", ".js"},
    {"application/x-msi", ".msi"},
    {"application/octetstream", ".bin"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpg"},
    {"video/x-ms-wmv", ".wmv"},
    {"video/x-ms-asf", ".asf"},
};

// The keywords of the IANA registry, except 04 ("IP") and 3D ("ANYHOS").
const std::map<const char*, const char*, CStrLess> g_mapIPProtocolNames = {
    {"00", "HOPOPT"},     {"01", "ICMP"},       {"02", "IGMP"},       {"03", "GGP"},
    {"04", "IP"},         {"05", "ST"},         {"06", "TCP"},        {"07", "CBT"},
    {"08", "EGP"},        {"09", "IGP"},        {"0C", "PUP"},        {"10", "CHAOS"},
    {"11", "UDP"},        {"12", "MUX"},        {"14", "HMP"},        {"15", "PRM"},
    {"1B", "RDP"},        {"1C", "IRTP"},       {"1D", "ISO-TP4"},    {"1E", "NETBLT"},
    {"21", "DCCP"},       {"29", "IPv6"},       {"2B", "IPv6-Route"}, {"2C", "IPv6-Frag"},
    {"2E", "RSVP"},       {"2F", "GRE"},        {"32", "ESP"},        {"33", "AH"},
    {"36", "NARP"},       {"3A", "IPv6-ICMP"},  {"3B", "IPv6-NoNxt"}, {"3C", "IPv6-Opts"},
    {"3D", "ANYHOS"},     {"3E", "CFTP"},       {"42", "RVD"},        {"43", "IPPC"},
    {"58", "EIGRP"},      {"59", "OSPFIGP"},    {"5B", "LARP"},       {"5C", "MTP"},
    {"5E", "IPIP"},       {"61", "ETHERIP"},    {"66", "PNNI"},       {"67", "PIM"},
    {"68", "ARIS"},       {"69", "SCPS"},       {"6A", "QNX"},        {"73", "L2TP"},
    {"76", "STP"},        {"78", "UTI"},        {"84", "SCTP"},       {"85", "FC"},
    {"88", "UDPLite"},
};

const CKeyFormatRegex g_keyFormatRegex;

const double g_dCardinalityBias = 0.72;

// The match covers the whole string, so "text/html" gives ".html" while "text/html; charset=utf-8"
// gives null. The argument must not be null, since strcmp reads it.
const char* MimeExtension(const char* contentType) {
  const auto it = g_mapMimeExtensions.find(contentType);
  return it == g_mapMimeExtensions.end() ? nullptr : it->second;
}

// "06" gives "TCP". On a miss the result is the caller's own pointer, so it lives only as long as
// that buffer.
const char* IPProtocolName(const char* hexNumber) {
  const auto it = g_mapIPProtocolNames.find(hexNumber);
  return it == g_mapIPProtocolNames.end() ? hexNumber : it->second;
}
