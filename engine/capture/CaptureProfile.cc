#include "engine/capture/CaptureProfile.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/capture/PacketSocket.h"

namespace veltor::packetpipe {
namespace cfg = veltor::utils::config;

namespace {

constexpr const char* kRingSelect =
    "SELECT ProfileName,Description,RowStatus,Adapter,          SnapLen,PromiscuousMode,FilterExpression,"
    "           HasFakeTimestamp,AddEthernetFCS,           RX_BlockCountExponent, EnableERSPAN FROM   "
    "VELTOR_CAPTURE_PROFILES WHERE  LOWER(RowStatus)=\"active\" LIMIT 1 OFFSET ?  ;";
constexpr const char* kAfpSelect =
    "SELECT ProfileName,Description,RowStatus,Adapter,          SnapLen,PromiscuousMode,FilterExpression,"
    "           HasFakeTimestamp,AddEthernetFCS,           RX_BlockCountExponent, AF_FanoutGroupID, EnableERSPAN  "
    "FROM   VELTOR_CAPTURE_PROFILES WHERE  LOWER(RowStatus)=\"active\" LIMIT 1 OFFSET ?  ;";
constexpr const char* kPcapSelect =
    "SELECT ProfileName,Description,RowStatus,Adapter,          SnapLen,ReadTimeoutMS,PromiscuousMode,"
    "FilterExpression,HasFakeTimestamp FROM   VELTOR_CAPTURE_PROFILES WHERE  LOWER(RowStatus)=\"active\"  LIMIT 1 "
    "OFFSET ?;";

bool IsTrue(const std::string& text) { return strcasecmp(text.c_str(), "true") == 0; }

void ReadTimerJump(const std::string& configPath, CaptureProfile& p) {
  p.configDB = cfg::GetString(configPath, "/ZYDASurgeConfig/App/ConfigDB", "");
  p.maxJumpForwardSecs = cfg::GetInt(configPath, "/ZYDASurgeConfig/TimerJump/MaxJumpForwardSecs", 600);
  p.ignoreJumpOnStartup = cfg::GetBool(configPath, "/ZYDASurgeConfig/TimerJump/IgnoreJumpOnStartup", true);
}

// Column 9 as a block exponent the head can make a ring of; the default, with a warning, for NULL, for
// anything but a whole number and for an exponent whose ring cannot be made (negative, or more bytes than a
// ring size holds).
int ReadBlockExponent(sqlite3x::sqlite3_cursor& cursor, bool afp, const std::string& tag) {
  constexpr int kDefault = kDefaultBlockExponent;
  const std::string who = afp ? tag : std::string("FilterRXRing : ");
  if (cursor.isnull(9)) {
    VELTLOG(WARN) << who << "RX_BlockCountExponent is NULL in the capture profile, taking " << kDefault;
    return kDefault;
  }
  const std::string text = cursor.getstring(9);
  std::string error = "not a whole number";
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && errno == 0 && value >= INT_MIN && value <= INT_MAX) {
    const int exponent = static_cast<int>(value);
    AfpRingGeometry afpRing;
    RxRingGeometry rxRing;
    if (afp ? MakeAfpRingGeometry(getpagesize(), exponent, afpRing, error)
            : MakeRxRingGeometry(getpagesize(), exponent, rxRing, error))
      return exponent;
  }
  VELTLOG(WARN) << who << "RX_BlockCountExponent '" << text << "' of the capture profile is out of range (" << error
                << "), taking " << kDefault;
  return kDefault;
}

void ReadRingRow(const std::string& configPath, int instance, CaptureHeadKind kind, const std::string& tag,
                 CaptureProfile& p) {
  const bool afp = kind == CaptureHeadKind::AFPacket;
  // Read-only: a profile lookup must never leave an empty database where the path pointed at nothing.
  sqlite3x::sqlite3_connection db(p.configDB, SQLITE_OPEN_READONLY);
  sqlite3x::sqlite3_command cmd(db, afp ? kAfpSelect : kRingSelect);
  cmd.bind(1, instance);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  if (cursor.step()) {
    p.rowFound = true;
    p.adapter = ApplyInterfaceOverride(configPath, cursor.getstring(3), tag);
    p.filterText = cursor.getstring(6);
    p.addFcs = IsTrue(cursor.getstring(8));
    if (afp) {
      p.fanoutGroup = cursor.getint(10);
      SURGELOG.debug("%sWill Join try to join Fanout Group with ID = %d", tag.c_str(), p.fanoutGroup);
    }
    p.blockExponent = ReadBlockExponent(cursor, afp, tag);
    if (afp)
      SURGELOG.debug("%sNumber of blocks = %d", tag.c_str(), 1 << (p.blockExponent & 31));
    else
      SURGELOG.debug("FilterRXRing : Number of blocks = %d", 1 << (p.blockExponent & 31));
    p.erspan = IsTrue(cursor.getstring(afp ? 11 : 10));
    if (p.erspan)
      VELTLOG(INFO) << (afp ? "AF_PACKET: Interface " : "RX_RING: Interface ") << p.adapter
                    << " ERSPAN mode enabled,  will decapsulate at the filter level itself ";
    p.instance = instance;
    p.linkType = LinkTypeForAdapter(p.adapter, tag);
  }
  cursor.close();
  cmd.finalize();
  db.close();
}

void ReadPcapRow(int instance, CaptureProfile& p) {
  // Read-only: a profile lookup must never leave an empty database where the path pointed at nothing.
  sqlite3x::sqlite3_connection db(p.configDB, SQLITE_OPEN_READONLY);
  sqlite3x::sqlite3_command cmd(db, kPcapSelect);
  cmd.bind(1, instance);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  if (cursor.step()) {
    p.rowFound = true;
    p.adapter = cursor.getstring(3);
    p.snapLen = cursor.getint(4);
    p.readTimeoutMs = cursor.getint(5);
    p.promiscuous = IsTrue(cursor.getstring(6));
    p.filterText = cursor.getstring(7);
    p.fakeTimestamp = IsTrue(cursor.getstring(8));
  }
  p.instance = instance;
  cursor.close();
  cmd.finalize();
  db.close();
}

}  // namespace

void ReadSlabSettings(const std::string& configPath, const std::string& label, int inflightDefault,
                      CaptureProfile& p) {
  p.grain = cfg::GetInt(configPath, "/ZYDASurgeConfig/Tuning/GrainSize", 64);
  SURGELOG.debug("%sGrain size = %d", label.c_str(), p.grain);
  p.inflight = cfg::GetInt(configPath, "/ZYDASurgeConfig/Tuning/InflightTokens", inflightDefault);
  SURGELOG.debug("%sInflight size = %d", label.c_str(), p.inflight);
  // Without a slab a capture stage has nothing to fill and its pipe would stand still.
  if (p.inflight < 1) {
    VELTLOG(ERROR) << label << "InflightTokens = " << p.inflight << ", a capture stage needs at least one slab";
    throw std::domain_error("InflightTokens must be at least 1");
  }
}

std::string ApplyInterfaceOverride(const std::string& configPath, const std::string& adapter,
                                   const std::string& tag) {
  namespace proc = veltor::utils::proc;
  const std::string path = proc::MkPath({proc::Dirname(configPath), "interface"});
  if (!MiscUtils::ValidFile(path)) return adapter;
  std::string name;
  try {
    name = MiscUtils::File2String(path.c_str());
  } catch (const std::exception& e) {
    VELTLOG(WARN) << tag << "Interface file " << path << " cannot be read: " << e.what();
    return adapter;
  }
  if (name.empty()) return adapter;
  VELTLOG(WARN) << tag << "RX_RING: Overriding interface name with  " << name << " specified in file " << path;
  return name;
}

int LinkTypeForAdapter(const std::string& adapter, const std::string& tag) {
  if (adapter.find("ppp") == std::string::npos) return kLinkEthernet;
  VELTLOG(WARN) << tag << "Interface " << adapter << " looks like a PPP interface, expecting raw IP packets ";
  return kLinkRawIP;
}

std::unique_ptr<CShmTrail> SetupPacketTrail(const std::string& configPath, const std::string& configDB,
                                            const std::string& tag) {
  const int megabytes = cfg::GetInt(configPath, "ZYDASurgeConfig/Logging/PacketTrailMB", 0);
  if (megabytes > 0) {
    VELTLOG(WARN) << tag << "Packet Trail (Shared Memory) enabled, could slow down Veltor sz=" << megabytes;
    return std::make_unique<CShmTrail>(configDB, static_cast<size_t>(megabytes), SHMTRAIL_CREATE);
  }
  if (megabytes == 0) CShmTrail(configDB, 0, SHMTRAIL_REMOVE);
  return nullptr;
}

CaptureProfile LoadRingCaptureProfile(const std::string& configPath, int instance, CaptureHeadKind kind,
                                      const std::string& tag, std::unique_ptr<CShmTrail>& trail) {
  const bool afp = kind == CaptureHeadKind::AFPacket;
  CaptureProfile p;
  ReadSlabSettings(configPath, afp ? tag : std::string("RXRing : "), 8, p);
  if (afp && p.grain < 256) {
    VELTLOG(WARN) << tag << "GrainSize parameter for TPACKET_V3 AF_PACKET Is too small val=" << p.grain
                  << " automatically bringing up to minimum size 256 ";
    p.grain = 256;
  }
  ReadTimerJump(configPath, p);
  try {
    ReadRingRow(configPath, instance, kind, tag, p);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << tag << "SQL Error while reading Capture Profile: DB Path = " << p.configDB
                   << " Message = " << e.what();
    throw std::runtime_error(std::string("SQL Error while reading Capture Profile: ") + e.what());
  }
  trail = SetupPacketTrail(configPath, p.configDB, tag);
  VELTLOG(INFO) << tag << "Successfully Loaded Capture Profiles  from config DB" << p.configDB;
  return p;
}

CaptureProfile LoadPcapCaptureProfile(const std::string& configPath, int instance,
                                      std::unique_ptr<CShmTrail>& trail) {
  CaptureProfile p;
  p.configDB = cfg::GetString(configPath, "/ZYDASurgeConfig/App/ConfigDB", "");
  ReadSlabSettings(configPath, "Libpcap : ", 8, p);
  trail = SetupPacketTrail(configPath, p.configDB, "");
  try {
    ReadPcapRow(instance, p);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error while reading Capture Profile: DB Path = " << p.configDB
                   << " Message = " << e.what();
    return p;
  }
  VELTLOG(INFO) << "Successfully Loaded Capture Profiles  from config DB" << p.configDB;
  return p;
}

}  // namespace veltor::packetpipe
