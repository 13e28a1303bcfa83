/*
 * Answers geo, AS name and BGP route requests on a ZeroMQ ROUTER socket. RunGeoServer reads the
 * configuration into Sopt, gives up root, claims the PID file, detaches if asked, loads the data
 * and only then binds. Serve then waits for requests, the reload deadline and a stop signal in one
 * loop; HandleOneRequest receives a message, has Dispatch fill the reply and sends it back by its
 * labels. Requests and reloads take turns on the same thread, so the loaded data needs no lock
 * between them. The start-up steps depend on their order.
 */
#include "tools/geo/GeoServer.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <time.h>
#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"
#include "tools/geo/BGPQueryHandler.h"
#include "tools/geo/GeoServerData.h"

namespace veltor::geo {

namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

// The exit status of every start that is refused or fails, from wrong arguments to a failed bind.
constexpr int kRefused = 255;
constexpr int kStopLingerMs = 1000;
constexpr int kMajor = 8, kMinor = 0, kBuild = 3027;
constexpr const char* kName = "veltor_geoserver";

struct Options {
  std::string user, logDir, logFile, logLevel;
  int logRotateCount = 5;
  std::string pidFile, zmqConnection, baseDir, bgpRoutesDir;
  int reloadSecs = 3600;
};
// Filled by ReadConfiguration before the server detaches; the request loop and Dispatch only read
// it.
Options Sopt;

void print_usage() {
  std::printf("veltor network traffic analytics, geo lookup server. (c) the veltor developers\n");
  std::printf("Usage : veltor_geoserver [ --version ] [-demon | -nodemon ]  config-file \n");
  std::printf(
      "\nPreloads GeoIP Country/ASN databases from GeoServer/BaseDir and answers\nIPLookupRequest / "
      "ASNLookupRequest / BGPQueryRequest VRP queries over\nZeroMQ on GeoServer/ZmqConnection. Checks BaseDir "
      "every\nGeoServer/ReloadSecs for a newer incoming_* data file. BGP queries\nread *_routes.db.sqlite3 under "
      "GeoServer/BGPRoutesDir.\n");
  std::printf("\n");
  std::fflush(stdout);
}

// A key that is absent takes the default given beside it. The ZeroMQ address alone has none, so an
// empty one is refused at the end.
void ReadConfiguration(const std::string& file) {
  Sopt.user = config::GetString(file, "//App/User", "veltor.veltor");
  Sopt.logDir = config::GetString(file, "//Logging/Logdir", "/usr/local/var/log/veltor-geo");
  Sopt.logFile = Sopt.logDir + "/" + config::GetString(file, "//Logging/GeoLogfile", "gs-???.log");
  Sopt.logLevel = config::GetString(file, "//Logging/GeoLoglevel", "INFO");
  // The log names number their files with three digits.
  Sopt.logRotateCount = static_cast<int>(config::GetWholeNumber(file, "//Logging/GeoLogRotateCount", 5, 1, 999));
  Sopt.zmqConnection = config::GetString(file, "//GeoServer/ZmqConnection");
  Sopt.baseDir = config::GetString(file, "//GeoServer/BaseDir", "/usr/local/share/veltor-geo/plugins");
  Sopt.bgpRoutesDir = config::GetString(file, "//GeoServer/BGPRoutesDir", "/usr/local/var/ramdisk");
  // 0 or less turns reloading off; the bound keeps the deadline's nanoseconds within 64 bits.
  Sopt.reloadSecs = static_cast<int>(config::GetWholeNumber(file, "//GeoServer/ReloadSecs", 3600, INT32_MIN, INT32_MAX));
  Sopt.pidFile = config::GetString(file, "//GeoServer/PidFile", "/usr/local/var/run/veltor_geoserver.pid");
  if (Sopt.zmqConnection.empty())
    throw std::invalid_argument("Missing //GeoServer/ZmqConnection in config file " + file);
}

// The monotonic clock does not jump when the system time is set, so neither the reload deadline
// nor the measured load time is disturbed.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before the multiplication, which could overflow where tv_sec has 32 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A command code the schema does not name is kept among the message's unknown fields, and the command then
// reads as its default, HELLO_REQUEST: true (and the code) when such a code was sent.
bool SentUnknownCommand(const VRP::Message& request, int64_t& code) {
  // A command that the schema names was parsed into the field itself, so there is nothing to
  // search for.
  if (request.has_command()) return false;
  using google::protobuf::internal::WireFormatLite;
  const std::string& unknown = request.unknown_fields();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  bool sent = false;
  // ReadTag gives 0 at the end of the bytes and also on a broken tag, so both end the loop.
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    // Field 1 as a varint is where the command travels. The bytes 08 E7 07 show it: 08 is field 1
    // with wire type 0, and E7 07 is 103 + 7 * 128 = 999. If several are present, the last one
    // counts.
    if (WireFormatLite::GetTagFieldNumber(tag) == 1 &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t v = 0;
      if (!in.ReadVarint64(&v)) break;
      code = static_cast<int64_t>(v);
      sent = true;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      // Bytes that cannot be skipped end the search; a code found before them still counts.
      break;
    }
  }
  return sent;
}

// The code is passed in separately because request.command() reads as HELLO_REQUEST for a code
// outside the schema.
void Refuse(const VRP::Message& request, VRP::Message& reply, int64_t code) {
  VELTLOG(ERROR) << "[REQ] Unknown command received code = " << code;
  CPBufUtils::MkErrorResponse(reply, request, "veltor_geoserver: unsupported command");
  // Set after MkErrorResponse, so that the reply carries the code that was really sent.
  reply.mutable_error_response()->set_original_command(code);
}

void Dispatch(const CGeoServerData& data, const VRP::Message& request, VRP::Message& reply) {
  // Must come before the switch: an unknown code reads as HELLO_REQUEST there and would be
  // answered with a greeting.
  if (int64_t code = 0; SentUnknownCommand(request, code)) {
    Refuse(request, reply, code);
    return;
  }
  switch (request.command()) {
    case VRP::Message::HELLO_REQUEST: {
      reply.set_command(VRP::Message::HELLO_RESPONSE);
      auto* hello = reply.mutable_hello_response();
      hello->set_node_id(kName);
      hello->set_station_id(request.hello_request().station_id());
      hello->set_greeting("hello from veltor_geoserver");
      hello->set_local_time_secs(CVeltTime::now_tv_sec());
      break;
    }
    case VRP::Message::IP_LOOKUP_REQUEST: {
      reply.set_command(VRP::Message::IP_LOOKUP_RESPONSE);
      const auto& req = request.ip_lookup_request();
      auto* resp = reply.mutable_ip_lookup_response();
      resp->mutable_details()->Reserve(req.addresses_size());
      // Each address gets one entry, in the order of the request and with duplicates kept. An
      // address that is not found still has its entry, holding the address alone, so the client
      // can match answers by position.
      for (const std::string& addr : req.addresses()) {
        auto* d = resp->add_details();
        d->set_address(addr);
        // A colon is all that selects the IPv6 lookup; the text is not otherwise checked here.
        const bool v6 = addr.find(':') != std::string::npos;
        const char* first;
        const char* second;
        // The two pointers have no value until a lookup answers true, so they are read only inside
        // the branch. Either may then be null, which a protobuf text setter must not be given.
        if (!req.skip_country() && data.LookupCountry(addr.c_str(), v6, &first, &second)) {
          d->set_country_code(first ? first : "");
          d->set_country_name(second ? second : "");
        }
        if (!req.skip_asn() && data.LookupASN(addr.c_str(), v6, &first, &second)) {
          d->set_asn(first ? first : "");
          d->set_as_name(second ? second : "");
        }
      }
      break;
    }
    case VRP::Message::ASN_LOOKUP_REQUEST: {
      reply.set_command(VRP::Message::ASN_LOOKUP_RESPONSE);
      auto* resp = reply.mutable_asn_lookup_response();
      // As with addresses, an unknown number keeps its entry, without label and description.
      for (int64_t asn : request.asn_lookup_request().as_numbers()) {
        auto* d = resp->add_details();
        d->set_as_number(asn);
        // Points into the loaded data. The texts are copied into the reply at once, before a
        // reload can run.
        if (const CGeoServerData::ASName* known = data.FindASName(asn)) {
          d->set_label(known->label);
          d->set_description(known->description);
        }
      }
      break;
    }
    case VRP::Message::BGP_QUERY_REQUEST:
      // Set here because HandleBGPQuery leaves the command alone.
      reply.set_command(VRP::Message::BGP_QUERY_RESPONSE);
      HandleBGPQuery(data, Sopt.bgpRoutesDir, request, reply);
      break;
    // Codes that the schema names but this server does not serve, such as a response sent as a
    // request.
    default:
      Refuse(request, reply, request.command());
  }
}

// Each exchange builds its request and reply on an arena whose first block stays from one request to the
// next: a reply of a thousand entries then costs no heap allocation per entry or text.
class CRequestArena {
 public:
  CRequestArena() : m_block(kBlockSize) {}
  // The options point into m_block, so this object must outlive the arena made from them, and two
  // arenas must not use it at the same time.
  google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions options;
    options.initial_block = m_block.data();
    options.initial_block_size = m_block.size();
    // A message that outgrows the first block goes on in heap blocks starting at this size, which
    // are freed with the arena.
    options.start_block_size = kBlockSize;
    return options;
  }

 private:
  // 1 << 20 is 1048576 bytes, allocated once for the life of the request loop.
  static constexpr size_t kBlockSize = 1 << 20;
  std::vector<char> m_block;
};

// One complete exchange. Standard exceptions are caught in here, so a request that fails to parse
// or to be answered does not end the server.
void HandleOneRequest(void* socket, const CGeoServerData& data, CRequestArena& block,
                      std::vector<std::string>& labels) {
  // Owns both messages below: they end with it and must not be deleted.
  google::protobuf::Arena arena(block.Options());
  auto* request = google::protobuf::Arena::CreateMessage<VRP::Message>(&arena);
  auto* reply = google::protobuf::Arena::CreateMessage<VRP::Message>(&arena);
  // The vector is reused between requests; labels of the previous peer left in it would lead the
  // reply astray.
  labels.clear();
  try {
    VRP::RecvWithLabel(socket, *request, labels);
    VELTLOG(DEBUG) << "Rcv " << VRP::CommandName(request->command()) << " from " << VRP::LabelStackHex(labels);
    Dispatch(data, *request, *reply);
    VRP::SendWithLabel(socket, *reply, labels);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "S/R dispatch error = " << e.what();
    // A new message, since the reply may already be partly filled when the exception comes.
    VRP::Message error;
    CPBufUtils::MkErrorResponse(error, *request, std::string("Error handling VRP Request : ") + e.what());
    // Sending can fail again, for instance when the labels were never received; that is only
    // logged, and the loop takes the next request.
    try {
      VRP::SendWithLabel(socket, error, labels);
    } catch (const std::exception& e2) {
      VELTLOG(ERROR) << "S/R dispatch error = " << e2.what();
    }
  }
}

// Serves until SIGTERM (with -demon; in the foreground until the process is ended).
void Serve(void* socket, CGeoServerData& data) {
  // Widened first: even 2147483647 seconds give about 2.1e18 nanoseconds, under the 64-bit limit
  // of about 9.2e18.
  const int64_t period = static_cast<int64_t>(Sopt.reloadSecs) * 1000000000;
  int64_t deadline = MonotonicNs() + period;
  CRequestArena block;
  std::vector<std::string> labels;
  const int stopFd = proc::StopSignalFd();
  while (!proc::StopRequested()) {
    // -1 waits without limit, which applies when reloading is off.
    long timeout = -1;
    if (Sopt.reloadSecs >= 1) {
      const int64_t remaining = deadline - MonotonicNs();
      // Rounded down, so the wait does not overshoot the deadline: 2500000 ns left gives 2 ms, and
      // the remaining 500000 ns give 0, a poll that returns at once.
      timeout = remaining < 1000000 ? 0 : static_cast<long>(remaining / 1000000);
    }
    // An entry with a null socket makes ZeroMQ watch the plain descriptor, so a stop wakes the
    // same wait as a request. Without a descriptor only the first entry is passed.
    zmq_pollitem_t items[2] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
    const int rc = zmq_poll(items, stopFd >= 0 ? 2 : 1, timeout);
    if (rc < 0) {
      // EINTR just means that a signal arrived; the loop condition then looks at the stop request
      // again.
      if (zmq_errno() != EINTR) VELTLOG(ERROR) << "zmq_poll error err=" << zmq_strerror(zmq_errno());
      continue;
    }
    // Checked again after the wait, so a stop is obeyed before another request is taken.
    if (proc::StopRequested()) break;
    // At most one request per pass, so a steady stream of them cannot keep the reload below from
    // being reached.
    if (rc > 0 && (items[0].revents & ZMQ_POLLIN)) HandleOneRequest(socket, data, block, labels);
    if (Sopt.reloadSecs > 0 && MonotonicNs() >= deadline) {
      data.CheckReload();
      // Counted from the end of the check, so a slow reload is still followed by a full period of
      // serving.
      deadline = MonotonicNs() + period;
    }
  }
  VELTLOG(INFO) << "veltor_geoserver : SIGTERM received, stopping";
}

}  // namespace

int RunGeoServer(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--version") {
    std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--help") {
    print_usage();
    return 0;
  }
  // Exactly the mode and the configuration file must follow the program name.
  if (argc != 3) {
    print_usage();
    return kRefused;
  }
  const std::string mode = argv[1];
  const std::string configFile = argv[2];
  if (!MiscUtils::ValidFile(configFile)) {
    print_usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", MiscUtils::PrintableText(configFile).c_str());
    return kRefused;
  }
  if (const std::string why = config::FileError(configFile); !why.empty()) {
    std::fprintf(stderr, "Invalid config file %s: %s\n", MiscUtils::PrintableText(configFile).c_str(), why.c_str());
    return kRefused;
  }
  if (mode != "-demon" && mode != "-nodemon") {
    print_usage();
    return kRefused;
  }
  const bool detach = mode == "-demon";
  if (detach && configFile[0] != '/') {
    std::fprintf(stderr, "Specify full pathnames with -demon : %s \n", MiscUtils::PrintableText(configFile).c_str());
    return kRefused;
  }
  // Stays null when not started as root: the configured user then has no effect and no privileges
  // are dropped.
  std::unique_ptr<CResourcePerms> perms;
  try {
    ReadConfiguration(configFile);
    if (CResourcePerms::Root()) perms = std::make_unique<CResourcePerms>(Sopt.user);
  } catch (const std::exception& e) {
    // The reader's errors name the key, not the file (ours name both).
    const std::string what = e.what();
    // Adds the file name only where the message lacks it, so that it is not printed twice.
    const std::string why = what.find(configFile) == std::string::npos ? configFile + ": " + what : what;
    std::fprintf(stderr, "veltor_geoserver: %s\n", MiscUtils::PrintableText(why).c_str());
    return kRefused;
  }
  // Dropped before anything is read or made, so the server never serves as root.
  if (perms && !perms->DropPrivileges()) return kRefused;

  if (proc::RecordedInstance(Sopt.pidFile, "veltor_geoserver\\0", 3) != 0) {
    std::fprintf(stderr, "veltor_geoserver: already running pidfile=%s \n", Sopt.pidFile.c_str());
    // The server's own log is not open yet, so the system log gets the message as well.
    syslog(LOG_ERR, "veltor_geoserver: failed to start already running pidfile=%s", Sopt.pidFile.c_str());
    return kRefused;
  }
  // The logger opens by name after the detach, where nobody would see a FIFO there hold the start for ever.
  const std::string logFile = CLogUtils::GetFirst(Sopt.logFile.c_str(), Sopt.logRotateCount);
  if (const std::string why = MiscUtils::OutputFileError(logFile); !why.empty()) {
    std::fprintf(stderr, "veltor_geoserver: cannot open the log %s: %s\n", MiscUtils::PrintableText(logFile).c_str(),
                 why.c_str());
    return kRefused;
  }
  // Made before the detach, so that a PID file that cannot be made ends the start where it is seen, and with
  // the detached server's mask; filled once the socket is bound.
  if (detach) umask(proc::kDaemonUmask);
  // Declared outside the try block because it is filled after the bind and removed on every later
  // way out.
  proc::CPidFile pid;
  try {
    pid = proc::CPidFile(Sopt.pidFile);
  } catch (const proc::PidFileError& e) {
    std::fprintf(stderr, "veltor_geoserver: %s\n", e.what());
    return kRefused;
  }
  if (detach) {
    try {
      proc::WatchStopSignal();  // SIGTERM ends the request loop, and the server in order after it
    } catch (const std::exception& e) {
      std::fprintf(stderr, "veltor_geoserver: %s\n", e.what());
      return kRefused;
    }
    proc::daemonize();
  }

  // From here on messages go to the log; the steps before could report only to standard error or
  // the system log.
  InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(Sopt.logLevel.c_str()));
  VELTLOG(INFO) << "veltor network traffic analytics";
  VELTLOG(INFO) << "(c) the veltor developers";
  SURGELOG.info("Version  : %d.%d.%d", kMajor, kMinor, kBuild);
  VELTLOG(INFO) << "veltor_geoserver : VRP query server for GeoIP Country/ASN lookups";

  const int64_t start = MonotonicNs();
  // Loads the data before the socket exists, so the first request already finds it.
  CGeoServerData data(Sopt.baseDir);
  std::ostringstream elapsed;
  // Nanoseconds to milliseconds; the stream keeps six significant digits, so 2345678000 ns is
  // shown as 2345.68.
  elapsed << static_cast<double>(MonotonicNs() - start) / 1000000.0;
  VELTLOG(INFO) << "Preloaded GeoIP data in " << elapsed.str() << " ms : " << "country_prefixes="
                << static_cast<long>(data.CountryPrefixCount()) << " asn_prefixes="
                << static_cast<long>(data.ASNPrefixCount()) << " asn_names=" << static_cast<long>(data.ASNNameCount());

  try {
    // Declared before the socket, so the socket is closed first: ending a context waits for its
    // sockets.
    VRP::CZmqContext context;
    if (Sopt.zmqConnection.rfind("ipc://", 0) == 0)
      MiscUtils::EnsureDirExists_P(MiscUtils::Dirname(Sopt.zmqConnection.substr(6)));
    VRP::CZmqSocket socket(context.get(), ZMQ_ROUTER);
    if (zmq_bind(socket.get(), Sopt.zmqConnection.c_str()) != 0) {
      // errno is turned into text first, as the logging after it could change it.
      const std::string why = CPrintErrno(errno).text();
      VELTLOG(ERROR) << "GEOSRV ROUTER zmq_bind() on " << Sopt.zmqConnection << " failed err = " << why;
      std::fprintf(stderr, "veltor_geoserver: cannot bind %s: %s\n", Sopt.zmqConnection.c_str(), why.c_str());
      // The file was made before the bind, so a failed start has to take it away again.
      pid.Remove();
      return kRefused;
    }
    // Filled only after the bind, and after the detach, so the number is that of the serving
    // process and its presence means that the address is held.
    pid.Fill();
    VELTLOG(INFO) << "PID " << static_cast<int>(getpid()) << " written to file " << Sopt.pidFile;
    VELTLOG(INFO) << "veltor_geoserver ready : ROUTER bind() on " << Sopt.zmqConnection
                  << " reload_secs=" << Sopt.reloadSecs;
    // Readiness is reported only once the address is bound and the PID is written.
    proc::ReportDaemonReady();
    Serve(socket.get(), data);
    // A reply to a peer that no longer reads must not hold the context's end.
    socket.SetOption(ZMQ_LINGER, kStopLingerMs);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "GEOSRV start-up failed : " << e.what();
    std::fprintf(stderr, "veltor_geoserver: %s\n", e.what());
    pid.Remove();
    return kRefused;
  }
  // The socket and context have ended with the block above, so the PID file goes only after the
  // address was given up.
  pid.Remove();
  VELTLOG(INFO) << "veltor_geoserver ended";
  return 0;
}

}  // namespace veltor::geo
