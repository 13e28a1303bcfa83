// Context information, log tails and the node's certificates.
#include <czmq.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/SliceTime.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "common/VeltTimeWindow.h"
#include "cplane/LogTail.h"
#include "cplane/RecordLine.h"
#include "cplane/hub/DBUtils.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubHandlers.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::hub {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

// Looked at between two du runs, not during one, so a single large directory can take longer than
// this.
constexpr int kDuLimitSecs = 20;

// `pathName` is the directory's suffix: "east" for context_east and "0" for context0. An empty
// request or "all" takes every context, so here, unlike in GetContextConfigFile, an empty name
// does not mean the default one.
bool ContextWanted(const std::string& requested, const std::string& pathName) {
  return requested.empty() || requested == "all" || requested == pathName ||
         ((requested == "default" || requested == "context0") && pathName == "0");
}

// Adds the sizes already summed in metrics_summary to a du of the slices newer than the last
// summed one. With 5000000 bytes summed up to slice 40, and slices 41 and 42 measured at 12 and 8
// units, the result is 5000000 + 20 * 1024 = 5020480. Failures are logged and their part is left
// out, so the total may be too low but the context is still reported.
int64_t DiskBytes(const std::string& dbRoot, const std::string& catalogue) {
  int64_t total = 0;
  std::vector<std::string> dirs;
  try {
    // A sum over no rows is one row holding NULL, which sqlite3_column_int64 reads as 0.
    DBUtils::L_cursor_throw(catalogue,
                            "select sum(metric_value) from metrics_summary where metric_name='dataslices'",
                            [&](sqlite3_stmt* st) { return (total += sqlite3_column_int64(st, 0)), true; });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "InfoContext " << e.what();
  }
  try {
    // With an empty summary max() is NULL, and a comparison with NULL would select nothing; IFNULL
    // turns it into 0, so all slices with a positive id are measured.
    DBUtils::L_cursor_throw(
        catalogue,
        "select name, status, operinstance from slices where id > IFNULL( (select max(slice_id) from metrics_summary),0)",
        [&](sqlite3_stmt* st) {
          const auto text = [st](int i) {
            // SQLite returns a null pointer for a NULL column, and a std::string must not be built
            // from one.
            const unsigned char* t = sqlite3_column_text(st, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
          };
          const std::string status = text(1);
          // Slices in status "oper" lie one level deeper, below their instance:
          // meters/oper/<operinstance>/<name> against meters/<status>/<name>.
          dirs.push_back(status == "oper" ? proc::MkPath({dbRoot, "meters", "oper", text(2), text(0)})
                                          : proc::MkPath({dbRoot, "meters", status, text(0)}));
          return true;
        });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "InfoContext " << e.what();
  }
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& dir : dirs) {
    VELTLOG(DEBUG) << "InfoContext " << "Digging into du command (SLOW WARNING) " << "du -s  " << dir;
    std::string out;
    proc::RunPopen2(std::vector<std::string>{"du", "-s", dir}, out);
    try {
      // du prints the count, a tab and the path; stoll stops at the tab, so "12" becomes 12 * 1024
      // = 12288 bytes. Empty output makes stoll throw, and the directory then adds nothing.
      total += std::stoll(out) * 1024;
    } catch (const std::exception&) {
      VELTLOG(ERROR) << "Error getting disk size stoll=" << dbRoot;
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The cast drops fractions, so 20.9 s still counts as 20 and the loop goes on; it stops from
    // 21 s. The sum so far is returned as the size, and only the log tells that it is partial.
    if (took.count() > kDuLimitSecs) {
      VELTLOG(WARN) << "Stopping du command for INFO_CONTEXT taking too long max=" << kDuLimitSecs
                    << " already took=" << took.count();
      break;
    }
  }
  return total;
}

// The flushes the context's flush daemon began and did not store whole: the lines it left as
// <DBRoot>/run/backend_states/<instance>/flush-<probe>.lost (the flush daemon's BegunFlush.h), in name order.
void AddLostFlushes(const std::string& dbRoot, VRP::ContextInfoResponse::Item& item) {
  std::vector<std::string> records;
  proc::L_files_in_directory(proc::MkPath({dbRoot, "run", "backend_states"}), "^flush-.*\\.lost$", 1,
                             [&](const std::string& path) {
                               records.push_back(path);
                               return true;
                             });
  // A directory scan promises no order. Whole paths are compared as text, so instance first and
  // probe second, and instance "10" comes before "2".
  std::sort(records.begin(), records.end());
  for (const std::string& path : records)
    if (std::string line = veltor::cplane::ReadRecordLine(path, "InfoContext "); !line.empty())
      item.add_lost_flushes(std::move(line));
}

// One context's item. The name comes from the path below the node's configuration root, so a "context"
// elsewhere in the root's own path does not count.
void CollectContext(const std::string& path, const std::string& searchRoot, const VRP::ContextInfoRequest& request,
                    VRP::ContextInfoResponse& response) {
  // The added slash keeps root /cfg/hub1 from accepting /cfg/hub10/... as its own. A path outside
  // the root leaves `below` empty, which the match below refuses.
  const std::string below = path.compare(0, searchRoot.size() + 1, searchRoot + "/") == 0
                                ? path.substr(searchRoot.size() + 1)
                                : std::string();
  std::string name;
  // The whole rest must match, so veltorHubConfig.xml.bak is refused. `\S+` takes at least one
  // character, which makes name[0] below valid.
  if (!RE2::FullMatch(below, "context(\\S+)/veltorHubConfig\\.xml", &name)) {
    VELTLOG(WARN) << "InfoContext:  Ignoring outside file " << path;
    return;
  }
  // Only one underscore goes: context_east gives "east", and context__a gives "_a", the name it
  // was created with.
  if (name[0] == '_') name.erase(0, 1);
  if (!ContextWanted(request.context_name(), name)) return;
  VRP::ContextInfoResponse::Item* item = response.add_items();
  item->set_version(VELTOR_VERSION_TEXT);
  item->set_context_name(name == "0" ? "default" : name);
  item->set_config_file(path);
  // The defaults are set before the file is read, so an exception further down leaves an item with
  // sound values next to its error text.
  item->set_initialized(false);
  item->set_running(false);
  item->set_disk_bytes(0);
  // A context whose file is damaged is reported in its own item; the others are still listed.
  try {
    const std::string dbRoot = config::GetString(path, "/ZYDASurgeConfig/App/DBRoot");
    const std::string catalogue = config::GetString(path, "/ZYDASurgeConfig/App/TrafficDBRoot") + "/METASLICE.SQDB";
    const std::string flushdPid = config::GetString(path, "/ZYDASurgeConfig/StatsEngine/PidFile");
    const std::string vrpdPid = config::GetString(path, "/ZYDASurgeConfig/Server/PidFile");
    VELTLOG(DEBUG) << "CONTEXT_INFO_REQUEST " << " checking=" << dbRoot;
    const bool haveCatalogue = MiscUtils::ValidFile(catalogue);
    // The size is worked out only on request, since it may run du for many seconds.
    if (request.get_size_on_disk() && MiscUtils::ValidDir(dbRoot) && haveCatalogue)
      item->set_disk_bytes(DiskBytes(dbRoot, catalogue));
    // Both daemons must run; the IPDR daemon does not count. The arguments in /proc/<pid>/cmdline
    // end in a NUL byte, so the pattern takes only an argument that ends in the program's name.
    // This test relies on the PID files, unlike DaemonRunning.
    const bool running = proc::IsPIDMatchCmdline(flushdPid, "veltor_flushd\\0") &&
                         proc::IsPIDMatchCmdline(vrpdPid, "veltor_vrpd\\0");
    item->set_running(running);
    VELTLOG(INFO) << (running ? "Context running = true " : "Context running = FALSE ") << "fpid=" << flushdPid
                  << " vrpd=" << vrpdPid;
    if (haveCatalogue) {
      VELTLOG(DEBUG) << "Checking TimeInterval from metaslice";
      CVeltTimeWindow window;
      // A catalogue without this table leaves the window at its default, and the context is still
      // reported as initialized.
      if (DBUtils::HasTable(catalogue, "SLICES")) {
        // What the slices hold: their records' own times, which begin before the first flush's stamp.
        DBUtils::L_cursor_throw(catalogue, veltor::slicetime::CSliceSpan::OfFile(catalogue).CoverSql(),
                                [&](sqlite3_stmt* st) {
                                  // Column 0 is the start and column 1 the end, both in whole
                                  // seconds.
                                  window = CVeltTimeWindow(
                                      CVeltTime(static_cast<uint32_t>(sqlite3_column_int64(st, 0)), 0),
                                      CVeltTime(static_cast<uint32_t>(sqlite3_column_int64(st, 1)), 0));
                                  return true;
                                });
      }
      CPBufUtils::SetTimeInterval(item->mutable_data_window(), window);
      item->set_initialized(true);
    }
    // Outside the catalogue test, so lost flushes are reported even for a context that has no
    // catalogue yet.
    AddLostFlushes(dbRoot, *item);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "InfoContext " << path << " : " << e.what();
    item->set_error_text(e.what());
  }
}

// A certificate that cannot be loaded is logged and skipped, so one bad file does not spoil the
// list.
void AppendNode(const std::string& certFile, VRP::DomainNodeType type, VRP::NodeConfigResponse& response) {
  zcert_t* cert = zcert_load(certFile.c_str());
  if (cert == nullptr) {
    VELTLOG(WARN) << "NodeConfig: cannot load certificate " << certFile;
    return;
  }
  VRP::NodeConfigResponse::Node* node = type == VRP::HUB ? response.add_hubs() : response.add_probes();
  // zcert_meta gives null for an entry the certificate lacks; it is sent as an empty string.
  const char* id = zcert_meta(cert, "node-id");
  const char* description = zcert_meta(cert, "node-description");
  node->set_node_id(id ? id : "");
  node->set_node_type(type);
  node->set_description(description ? description : "");
  node->set_public_key(zcert_public_txt(cert));
  // The metadata and key texts belong to the certificate, so it is destroyed only after the node
  // has copied them.
  zcert_destroy(&cert);
}

}  // namespace

VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_INFO_RESPONSE);
  VRP::ContextInfoResponse* response = reply.mutable_context_info_response();
  const VRP::ContextInfoRequest in = request.context_info_request();
  const std::string root =
      config::GetString(context.configFile, "/ZYDASurgeConfig/Node/ConfigRoot") + "/" + context.nodeId;
  VELTLOG(DEBUG) << "CONTEXT_INFO_REQUEST " << " ctx name=" << in.context_name() << " cfgroot=" << root;
  VELTLOG(DEBUG) << "CONTEXT_INFO_REQUEST " << " get_size_on_disk =" << (in.get_size_on_disk() ? 1 : 0);
  // A requested name that fits no directory gives a reply without items, not an error.
  proc::L_files_in_directory_log(root, "veltorHubConfig\\.xml", 1, [&](const std::string& path) {
    CollectContext(path, root, in, *response);
    return true;
  });
  return reply;
}

VRP::Message LogRequest(const VRP::Message& request, const task_context_t& context) {
  const VRP::LogRequest& in = request.log_request();
  // The lambda lets the shared log code find a context's file by the hub's own naming rule, so an
  // unknown context fails here as in the other handlers.
  const std::string dir = veltor::cplane::LogDirectory(
      in, context, [&](const std::string& name) { return GetContextConfigFile(name, context); });
  return veltor::cplane::ReadLogTail(dir, in);
}

// Two independent parts: the list of known nodes, when asked for, and one answer for each
// authorization question. A request may use both.
VRP::Message NodeConfig(const VRP::Message& request, const task_context_t&) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_NODE_CONFIG_RESPONSE);
  VRP::NodeConfigResponse* response = reply.mutable_node_config_response();
  const VRP::NodeConfigRequest& in = request.node_config_request();
  const std::string dir = config::GetString(GFLAGS_config_file, "/ZYDASurgeConfig/Node/ConfigRoot") + "/client_certs";
  if (request.has_node_config_request() && in.list_nodes()) {
    proc::L_files_in_directory(dir, "hub\\d+.cert$", 0, [&](const std::string& f) {
      AppendNode(f, VRP::HUB, *response);
      return true;
    });
    proc::L_files_in_directory(dir, "probe\\w+.cert$", 0, [&](const std::string& f) {
      AppendNode(f, VRP::PROBE, *response);
      return true;
    });
  }
  for (const VRP::NameValue& question : in.get_params()) {
    const char* pattern = question.name() == "checkprobeauth" ? "probe\\w+.cert$"
                          : question.name() == "checkhubauth" ? "hub\\w+.cert$"
                                                              : nullptr;
    // A question of another name gets no entry in the reply.
    if (pattern == nullptr) continue;
    VRP::NameValue* answer = response->add_param_values();
    // The answer repeats question and key, as in "checkhubauth:<key>", so the caller can match
    // answers to questions.
    answer->set_name(question.name() + ":" + question.value());
    // Refusal is the starting value; only a certificate whose public key text equals the
    // question's value changes it. An empty directory or unreadable certificates therefore leave
    // it refused.
    answer->set_value("NOT AUTHORIZED");
    proc::L_files_in_directory(dir, pattern, 0, [&](const std::string& f) {
      if (zcert_t* cert = zcert_load(f.c_str())) {
        if (question.value() == zcert_public_txt(cert)) answer->set_value("AUTHORIZED OK");
        zcert_destroy(&cert);
      }
      return true;
    });
  }
  return reply;
}

}  // namespace veltor::domain::hub
