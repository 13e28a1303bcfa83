#pragma once
// Turns downloaded threat-feed files into records of the threat-feed database: a Tokyo Cabinet hash file
// mapping an indicator (domain, IPv4 address, URL without "http://", certificate SHA-1, local key) to the
// listing feed's category, a TAB and the squeezed listing line. A later store of a key replaces the record.

#include <tcadb.h>

#include <cstddef>
#include <string>

// The compiler's one open database; every parser stores through it.
extern TCADB* g_db;

namespace veltor::feeds {

enum LISTTYPE {
  kMDL = 0,
  kDNSBH = 1,
  kDShield = 3,
  kPhishTank = 4,
  kMalwareUrlDomain = 5,
  kMalwareUrlUrl = 6,
  kZeusDomain = 8,
  kZeusIP = 9,
  kTorNodes = 10,
  kAlienVault = 11,
  kLocalTSV = 12,
  kFeodoIP = 15,
  kSSLSHA1 = 17,
  kURLhaus = 18,
};

// A leading "http://" removed; anything else unchanged.
std::string RemoveScheme(const std::string& text);
// Every double quote removed.
std::string RemoveQuotes(const std::string& text);

// Each takes a squeezed line; true when it was stored or skipped for want of the feed's form, false when the
// store failed (reported on standard error).
bool Procline_MDL(const std::string& line);
bool Procline_DNSBH(const std::string& line);
bool Procline_DSHIELD(const std::string& line);
bool Procline_PHISHTANK(const std::string& line);
bool Procline_MALWAREURL_DOMAIN(const std::string& line);
bool Procline_MALWAREURL_URL(const std::string& line);
bool Procline_ZEUS_DOMAIN(const std::string& line);
bool Procline_ZEUS_IP(const std::string& line);
bool Procline_TORNODES(const std::string& line);
bool Procline_ALIENTVAULT_IPREP(const std::string& line);
bool Procline_GENERIC_String(const std::string& line, const std::string& category);
bool Procline_SSLSHA1(const std::string& line);
bool Procline_URLHAUS(const std::string& line);
bool Procline_LOCALTSV(const std::string& line);

// Records stored through g_db so far, and the database's reason for the first store that failed ("" while
// none has): a failed store is a database cut short, which the compiler ends on.
size_t StoredRecords();
const std::string& StoreFailure();

// Reads one feed file line by line into the database (between the markers when given); false when the file is
// missing or unreadable or a store failed.
bool ProcessFile(LISTTYPE type, const std::string& path, const char* beginMarker, const char* endMarker);
// Reads the operator's lists "roguelist-local-*.tsv" of a directory.
void ProcessLocalFeed(const std::string& dir);

}  // namespace veltor::feeds
