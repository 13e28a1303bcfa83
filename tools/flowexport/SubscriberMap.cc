#include "tools/flowexport/SubscriberMap.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/DBUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "tools/flowexport/ExportText.h"

namespace veltor::flowexport {

namespace {

// An open end, as the mappings store it.
constexpr int64_t kOpenEnd = 2222222222;

std::string NoQuotes(std::string text, bool single) {
  std::erase(text, '"');
  if (single) std::erase(text, '\'');
  return text;
}

std::string Quoted(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) text += "\"" + v + "\",";
  return text;
}

// Proc_Cursor words its own failures already (behind its fixed head); the others come from the access layer.
std::string Reason(const std::string& db, const std::exception& e) {
  if (dynamic_cast<const std::domain_error*>(&e) == nullptr) return DBUtils::DatabaseErrorText(db, e.what());
  const std::string what = e.what();
  return what.rfind(kProcCursorError, 0) == 0 ? what.substr(std::strlen(kProcCursorError)) : what;
}

}  // namespace

CSubscriberMap::CSubscriberMap() { m_memory.open(":memory:"); }

bool CSubscriberMap::BuildIPMapFlat(const std::string& db, std::string& why, BadSubnet badSubnet) {
  try {
    m_memory.executenonquery(
        "CREATE TABLE IPDR_IP_MAP_FLAT (ipaddr_from VARCHAR, ipaddr_to VARCHAR, starttime INTEGER, endtime INTEGER, "
        "Name VARCHAR, Address VARCHAR, Email VARCHAR, PhoneNumber VARCHAR, AltPhoneNumber VARCHAR, UserID VARCHAR, "
        "TerminalID VARCHAR, PRIMARY KEY (ipaddr_from, ipaddr_to, starttime, endtime))");
    // Keys of the two families have different lengths: a key matches only ranges of its own family.
    m_lookup = std::make_unique<sqlite3x::sqlite3_command>(
        m_memory,
        "SELECT IPADDR_FROM,IPADDR_TO,STARTTIME,ENDTIME, NAME,ADDRESS,EMAIL, PHONENUMBER,ALTPHONENUMBER,USERID, "
        "TERMINALID FROM IPDR_IP_MAP_FLAT WHERE (?1 BETWEEN IPADDR_FROM AND IPADDR_TO) AND length(IPADDR_FROM) = "
        "length(?1) AND (?2 BETWEEN STARTTIME AND ENDTIME)");
    sqlite3x::sqlite3_command insert(m_memory,
                                     "INSERT INTO IPDR_IP_MAP_FLAT (IPADDR_FROM,IPADDR_TO,STARTTIME,ENDTIME,NAME,ADDRESS,"
                                     "EMAIL,PHONENUMBER,ALTPHONENUMBER,USERID,TERMINALID) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    Proc_Cursor(db,
                "SELECT M.IPSUBNET, M.STARTTIME, M.ENDTIME, C.NAME, C.USERID, C.ADDRESS, C.PHONENUMBER, "
                "C.ALTPHONENUMBER, C.EMAIL, M.TERMINALID FROM IPDR_CUSTOMER_MAPPINGS M JOIN IPDR_CUSTOMERS C ON "
                "M.IPDR_CUSTOMER_ID = C.ID",
                [&](sqlite3x::sqlite3_cursor& c) {
                  const std::string subnet = c.getstring(0);
                  std::pair<std::string, std::string> range;
                  try {
                    range = CIDRToRange(subnet);
                  } catch (const std::logic_error&) {
                    range = {};  // a prefix length that is no number, or none that fits: no range either
                  }
                  if (range.first.empty()) {
                    if (badSubnet == BadSubnet::EndBuild)
                      throw std::invalid_argument("IPSUBNET " + MiscUtils::PrintableText(subnet) +
                                                  " is no IPv4 or IPv6 address or prefix");
                    VELTLOG(WARN) << "[QFS] Bad IP CIDR format in DB : " << MiscUtils::PrintableText(subnet);
                    return;
                  }
                  const int64_t end = c.getint64(2) == 0 ? kOpenEnd : c.getint64(2);
                  insert.bind(1, IPToKey(range.first));
                  insert.bind(2, IPToKey(range.second));
                  insert.bind(3, static_cast<long long>(c.getint64(1)));
                  insert.bind(4, static_cast<long long>(end));
                  insert.bind(5, NoQuotes(c.getstring(3), true));
                  insert.bind(6, NoQuotes(c.getstring(5), true));
                  insert.bind(7, NoQuotes(c.getstring(8), true));
                  insert.bind(8, NoQuotes(c.getstring(6), true));
                  insert.bind(9, NoQuotes(c.getstring(7), true));
                  insert.bind(10, NoQuotes(c.getstring(4), true));
                  // Double quotes delimit the values of the raw CSV line, which carries the terminal id; its
                  // single quotes stay as stored.
                  insert.bind(11, NoQuotes(c.getstring(9), false));
                  try {
                    insert.executenonquery();
                  } catch (const std::exception& e) {
                    insert.reset();
                    if (std::string(e.what()).find("UNIQUE constraint failed") == std::string::npos) throw;
                    VELTLOG(WARN) << "[QFS] Found duplicate IP Entry ip=" << MiscUtils::PrintableText(subnet)
                                  << " name= " << MiscUtils::PrintableText(c.getstring(3))
                                  << " Ignoring this entry, will match the first one";
                  }
                });
    return true;
  } catch (const std::exception& e) {
    why = Reason(db, e);
    VELTLOG(ERROR) << "[QFS] Proc_Cursor Error : " << why;
    return false;
  }
}

bool CSubscriberMap::LoadCustomersByUserid(const std::string& db, std::string& why) {
  try {
    Proc_Cursor(db, "SELECT NAME, USERID, ADDRESS, PHONENUMBER , ALTPHONENUMBER, EMAIL FROM IPDR_CUSTOMERS",
                [&](sqlite3x::sqlite3_cursor& c) {
                  // Double quotes delimit the values of the raw CSV line: none inside them.
                  InsertIfAbsent(m_customers, c.getstring(1),
                                 Quoted({NoQuotes(c.getstring(0), false), NoQuotes(c.getstring(2), false),
                                         NoQuotes(c.getstring(5), false), NoQuotes(c.getstring(3), false),
                                         NoQuotes(c.getstring(4), false), NoQuotes(c.getstring(1), false)}));
                });
    return true;
  } catch (const std::exception& e) {
    why = Reason(db, e);
    VELTLOG(ERROR) << "[QFS] Unable to read the customers of " << why;
    return false;
  }
}

std::string CSubscriberMap::IPMapLookup(const std::string& key, int64_t seconds) {
  if (!m_lookup) return {};
  m_lookup->bind(1, key);
  m_lookup->bind(2, static_cast<long long>(seconds));
  std::string text;
  {
    sqlite3x::sqlite3_cursor c = m_lookup->executecursor();
    if (c.step())
      text = Quoted({c.getstring(4), c.getstring(5), c.getstring(6), c.getstring(7), c.getstring(8), c.getstring(9),
                     c.getstring(10), c.getstring(2), c.getstring(3)});
  }
  m_lookup->reset();
  return text;
}

std::string CSubscriberMap::CustomerByUseridLookup(const std::string& userid) const {
  const auto found = m_customers.find(userid);
  return found == m_customers.end() ? std::string() : found->second;
}

bool LoadTestIPMapping(const std::string& path, std::vector<TestMappingEntry>& entries) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "Failed to open test IP mapping file: " << MiscUtils::PrintableText(path) << "\n";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      std::cerr << "Invalid format at line " << number << ": " << MiscUtils::PrintableText(line) << "\n"
                << "Expected format: <IP> <DD-MM-YYYY[-HH:MM]>\n";
      continue;
    }
    const std::string address = line.substr(0, blank);
    TestMappingEntry e;
    try {
      e.key = IPToKey(address);
    } catch (const std::invalid_argument&) {
      std::cerr << "Invalid IP address at line " << number << ": " << MiscUtils::PrintableText(address) << "\n";
      continue;
    }
    CVeltTime t;
    if (t.FromDDMMYYHHMM(line.substr(blank + 1).c_str())) e.seconds = t.tv_sec;
    entries.push_back(e);
  }
  return true;
}

void RunMappingTest(const std::vector<TestMappingEntry>& entries, CSubscriberMap* map) {
  std::cout << "\n=== IP Mapping Test Results ===\n"
            << "Format: IP Address | Timestamp (epoch) | Readable Time | Customer Information\n"
            << std::string(71, '-') << "\n";
  for (const TestMappingEntry& e : entries) {
    std::string info = "No subscriber database configured";
    if (map && map->loaded()) {
      info = map->IPMapLookup(e.key, e.seconds);
      if (info.empty()) info = "No mapping found";
    }
    std::cout << KeyToReadableIP(e.key) << " | " << static_cast<uint32_t>(e.seconds) << " | "
              << CVeltTime(static_cast<uint32_t>(e.seconds), 0).to_s() << " | " << info << "\n";
  }
  std::cout << "\n=== Test completed, exiting ===" << std::endl;
}

}  // namespace veltor::flowexport
