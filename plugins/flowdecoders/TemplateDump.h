#pragma once
// The NetFlow v9/IPFIX template store as it outlives a run: written to the template dump file and read
// back by the next run's meter. Header-only so that the tests use the library's own code.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltor::plugins {

struct TemplateField {
  uint32_t type;
  uint32_t length;
};
// Exporter key (source port, source id or observation domain in the upper 32 bits, the exporter address in
// wire order in the lower) -> template id -> fields.
using TemplateStore = std::map<uint64_t, std::map<uint32_t, std::vector<TemplateField>>>;

struct FieldNameEntry {
  uint32_t type;
  const char* name;
};
// Names of the v9 and IPFIX field types in the dump, in type order.
constexpr FieldNameEntry kFieldNames[] = {
    {1, "IN_BYTES"},
    {2, "IN_PKTS"},
    {3, "FLOWS"},
    {4, "PROTOCOL"},
    {5, "SRC_TOS"},
    {6, "TCP_FLAGS"},
    {7, "L4_SRC_PORT"},
    {8, "IPV4_SRC_ADDR"},
    {9, "SRC_MASK"},
    {10, "INPUT_SNMP"},
    {11, "L4_DST_PORT"},
    {12, "IPV4_DST_ADDR"},
    {13, "DST_MASK"},
    {14, "OUTPUT_SNMP"},
    {15, "IPV4_NEXT_HOP"},
    {16, "SRC_AS"},
    {17, "DST_AS"},
    {18, "BGP_IPV4_NEXT_HOP"},
    {19, "MUL_DST_PKTS"},
    {20, "MUL_DST_BYTES"},
    {21, "LAST_SWITCHED"},
    {22, "FIRST_SWITCHED"},
    {23, "OUT_BYTES"},
    {24, "OUT_PKTS"},
    {25, "MIN_PKT_LNGTH"},
    {26, "MAX_PKT_LNGTH"},
    {27, "IPV6_SRC_ADDR"},
    {28, "IPV6_DST_ADDR"},
    {29, "IPV6_SRC_MASK"},
    {30, "IPV6_DST_MASK"},
    {31, "IPV6_FLOW_LABEL"},
    {32, "ICMP_TYPE"},
    {33, "MUL_IGMP_TYPE"},
    {34, "SAMPLING_INTERVAL"},
    {35, "SAMPLING_ALGORITHM"},
    {36, "FLOW_ACTIVE_TIMEOUT"},
    {37, "FLOW_INACTIVE_TIMEOUT"},
    {38, "ENGINE_TYPE"},
    {39, "ENGINE_ID"},
    {40, "TOTAL_BYTES_EXP"},
    {41, "TOTAL_PKTS_EXP"},
    {42, "TOTAL_FLOWS_EXP"},
    {43, "Vendor_Proprietary_43"},
    {44, "IPV4_SRC_PREFIX"},
    {45, "IPV4_DST_PREFIX"},
    {46, "MPLS_TOP_LABEL_TYPE"},
    {47, "MPLS_TOP_LABEL_IP_ADDR"},
    {48, "FLOW_SAMPLER_ID"},
    {49, "FLOW_SAMPLER_MODE"},
    {50, "FLOW_SAMPLER_RANDOM_INTERVAL"},
    {51, " Vendor_Proprietary_51"},
    {52, " MIN_TTL_52"},
    {53, " MAX_TTL_53"},
    {54, " IPV4_IDENT"},
    {55, " DST_TOS"},
    {56, " IN_SRC_MAC"},
    {57, " OUT_DST_MAC"},
    {58, " SRC_VLAN"},
    {59, " DST_VLAN"},
    {60, " IP_PROTOCOL_VERSION"},
    {61, " DIRECTION"},
    {62, " IPV6_NEXT_HOP"},
    {63, " BPG_IPV6_NEXT_HOP"},
    {64, " IPV6_OPTION_HEADERS"},
    {65, " Vendor_Proprietary_65"},
    {66, " Vendor_Proprietary_66"},
    {67, "Vendor_Proprietary_67"},
    {68, "Vendor_Proprietary_68"},
    {69, "Vendor_Proprietary_69"},
    {70, "MPLS_LABEL_1"},
    {71, "MPLS_LABEL_2"},
    {72, "MPLS_LABEL_3"},
    {73, "MPLS_LABEL_4"},
    {74, "MPLS_LABEL_5"},
    {75, "MPLS_LABEL_6"},
    {76, "MPLS_LABEL_7"},
    {77, "MPLS_LABEL_8"},
    {78, "MPLS_LABEL_9"},
    {79, "MPLS_LABEL_10"},
    {80, "IN_DST_MAC"},
    {81, "OUT_SRC_MAC"},
    {82, "IF_NAME"},
    {83, "IF_DESC"},
    {84, "SAMPLER_NAME"},
    {85, "IN_PERMANENT_BYTES"},
    {86, "IN_PERMANENT_PKTS"},
    {87, "Vendor_Proprietary_87"},
    {88, "FRAGMENT_OFFSET"},
    {89, "FORWARDING_STATUS"},
    {94, "NBAR_applicationDesc"},
    {95, "NBAR_applicationID"},
    {96, "NBAR_applicationName"},
    {136, "flowEndReason"},
    {148, "flowID"},
    {150, "flowStartSecs"},
    {151, "flowEndSecs"},
    {152, "flowStartMs"},
    {153, "flowEndMs"},
    {193, "nextHeaderIPv6"},
    {225, "postNATSourceIPv4Address"},
    {226, "postNATDesitnationIPv4Address"},
    {227, "postNATSourceIPv4Port"},
    {228, "postNATDestIPv4Port"},
    {230, "NAT Event Type"},
    {231, "NF_F_FWD_FLOW_DELTA_BYTES"},
    {232, "NF_F_REV_FLOW_DELTA_BYTES"},
    {233, "firewallEvent"},
    {234, "ingressVRFID"},
    {235, "egressVRFID"},
    {236, "VRFname"},
    {288, "p2p technology"},
    {289, "tunnel technology"},
    {290, "encrypted technology"},
    {302, "selectorID"},
    {304, "selectorAlgorithm"},
    {305, "samplingPacketInterval"},
    {323, "NF_F_EVENT_TIME_MSEC"},
    {346, "privateEnterpriseNumber"},
    {361, "portRangeStart"},
    {363, "portRangeCount"},
    {364, "portRangeSteps"},
    {15610, "Scope-0"},
    {15611, "Scope-System"},
    {15612, "Scope-Interface"},
    {15613, "Scope-Line-Card"},
    {15614, "Scope-Netflow_Cache"},
    {15615, "Scope-Template"},
    {32769, "Rev Type 1 Bytes"},
    {32770, "Rev Type 2 Packets"},
    {45000, "application category"},
    {45001, "application sub category"},
    {45002, "application group"},
    {45003, "application HTTP host (cisco PEN)"},
    {56701, "paloAltoAppID"},
    {56702, "paloAltoUserID"}};

// The name of a field type in the dump; "Unknown" for a type without one.
inline const char* FieldName(uint32_t type) {
  size_t low = 0, high = sizeof kFieldNames / sizeof kFieldNames[0];
  while (low < high) {
    const size_t mid = (low + high) / 2;
    if (kFieldNames[mid].type < type)
      low = mid + 1;
    else
      high = mid;
  }
  return low < sizeof kFieldNames / sizeof kFieldNames[0] && kFieldNames[low].type == type ? kFieldNames[low].name
                                                                                            : "Unknown";
}

// asctime text of the time, "-" and the microseconds (0).
inline std::string DumpTimeText(long seconds) {
  const time_t t = seconds;
  tm local{};
  localtime_r(&t, &local);
  char text[64];
  asctime_r(&local, text);
  std::string s(text);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "-000000";
}

// One block per exporter in key order; `received` holds the last receive time of an exporter's templates.
// Stops before the block or line that would take the text past `maxBytes`; false when it had to.
inline bool WriteTemplateDump(FILE* out, const TemplateStore& store, const std::map<uint64_t, long>& received,
                              long now, size_t maxBytes = SIZE_MAX) {
  size_t written = 0;
  auto put = [&](int n) {
    written += n > 0 ? static_cast<size_t>(n) : 0;
    return written <= maxBytes;
  };
  // A field line is at most 64 bytes, the lines of a template's head at most 80 each.
  auto room = [&](size_t more) { return maxBytes - written >= more && written <= maxBytes; };
  for (const auto& [key, templates] : store) {
    if (!room(256)) return false;
    put(std::fprintf(out, "Dumped at %s\n", DumpTimeText(now).c_str()));
    in_addr a;
    a.s_addr = static_cast<uint32_t>(key);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    put(std::fprintf(out, "---- Templates for Router %s Port %u -----\n", ip, static_cast<unsigned>(key >> 32)));
    const auto at = received.find(key);
    for (const auto& [id, fields] : templates) {
      if (!room(160 + 64 * fields.size())) {
        std::fflush(out);
        return false;
      }
      if (at != received.end())
        put(std::fprintf(out, "  ---- Received at %s -----\n", DumpTimeText(at->second).c_str()));
      else
        put(std::fprintf(out, "  ---- Received at unknown-timestamp -----\n"));
      put(std::fprintf(out, "  ---- Template ID %d -----\n", static_cast<int>(id)));
      int position = 1;
      for (const TemplateField& f : fields)
        put(std::fprintf(out, "      %3d%6d\t%6d\t%25s\n", position++, static_cast<int>(f.type),
                         static_cast<int>(f.length), FieldName(f.type)));
    }
  }
  std::fflush(out);
  return true;
}

// Writes the dump file on a thread of its own, off the datagram path: the meter hands over the exporters
// whose templates changed (an empty optional for one that went), the writer merges them into its copy and
// rewrites the file from it, at most `maxBytes` of text. The last failure is kept for the meter to log.
class CTemplateDumpWriter {
 public:
  struct Exporter {
    std::map<uint32_t, std::vector<TemplateField>> templates;
    long received = 0;  // 0: unknown
  };
  using Changes = std::map<uint64_t, std::optional<Exporter>>;

  CTemplateDumpWriter(std::string path, size_t maxBytes) : m_path(std::move(path)), m_maxBytes(maxBytes) {}
  ~CTemplateDumpWriter() { Stop(); }
  CTemplateDumpWriter(const CTemplateDumpWriter&) = delete;
  CTemplateDumpWriter& operator=(const CTemplateDumpWriter&) = delete;

  void Hand(Changes changes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, change] : changes) m_pending[key] = std::move(change);
    m_due = true;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    m_wake.notify_one();
  }
  // Waits until what was handed over is written.
  void Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_due && !m_writing; });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_wake.notify_one();
    }
    if (m_thread.joinable()) m_thread.join();
  }
  // The failure of the last write since the previous call; empty when there was none.
  std::string TakeError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_error, std::string());
  }
  const std::string& Path() const { return m_path; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_due || m_stop; });
      if (!m_due) break;
      Changes changes = std::move(m_pending);
      m_pending.clear();
      m_due = false;
      m_writing = true;
      lock.unlock();
      for (auto& [key, change] : changes) {
        if (change) {
          m_received[key] = change->received;
          m_store[key] = std::move(change->templates);
        } else {
          m_store.erase(key);
          m_received.erase(key);
        }
      }
      const std::string error = Write();
      lock.lock();
      if (!error.empty()) m_error = error;
      m_writing = false;
      m_idle.notify_all();
      if (m_stop && !m_due) break;
    }
  }
  std::string Write() const {
    // Only a regular file at the name itself: the run-state directory may belong to the engine's account,
    // and a tool that loads the plug-in may run as root.
    const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
      const std::string error = std::string("Dump Template DB Error ") + std::strerror(errno) + " f=" + m_path;
      if (fd >= 0) close(fd);
      return error;
    }
    std::map<uint64_t, long> received;
    for (const auto& [key, when] : m_received)
      if (when != 0) received[key] = when;
    const bool whole = WriteTemplateDump(out, m_store, received, static_cast<long>(time(nullptr)), m_maxBytes);
    std::fclose(out);
    return whole ? std::string() : "Template dump cut at " + std::to_string(m_maxBytes) + " bytes f=" + m_path;
  }

  const std::string m_path;
  const size_t m_maxBytes;
  TemplateStore m_store;  // the writer's copy
  std::map<uint64_t, long> m_received;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_idle;
  Changes m_pending;
  bool m_due = false, m_writing = false, m_stop = false;
  std::string m_error;
  std::thread m_thread;
};

// Reads a dump into the store; entries the store holds already stay as they are. Returns the lines that
// could not be read (`errors` gets their texts).
inline int ReadTemplateDump(std::istream& in, TemplateStore& store, std::vector<std::string>* errors) {
  const std::regex kExporter(R"(Templates for Router (\S+) Port (\d+))");
  const std::regex kTemplate(R"(Template ID (\d+))");
  const std::regex kField(R"(\d+\s+(\d+)\s+(\d+))");
  enum { kExpectExporter, kExpectTemplate, kExpectFields } state = kExpectExporter;
  std::map<uint32_t, std::vector<TemplateField>>* exporter = nullptr;
  std::vector<TemplateField>* fields = nullptr;
  bool keepTemplate = false;
  int failed = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    try {
      std::smatch m;
      if (line.find("Dumped at") != std::string::npos || state == kExpectExporter) {
        if (!std::regex_search(line, m, kExporter)) {
          state = kExpectExporter;
          continue;
        }
        in_addr a;
        if (inet_pton(AF_INET, m[1].str().c_str(), &a) != 1) throw std::invalid_argument("bad address " + m[1].str());
        const uint64_t key = static_cast<uint64_t>(std::stoul(m[2].str())) << 32 | a.s_addr;
        exporter = &store[key];
        state = kExpectTemplate;
      } else if (state == kExpectTemplate) {
        if (!std::regex_search(line, m, kTemplate)) continue;
        auto [it, added] = exporter->try_emplace(static_cast<uint32_t>(std::stoul(m[1].str())));
        fields = &it->second;
        keepTemplate = added;
        state = kExpectFields;
      } else if (std::regex_search(line, m, kField)) {
        if (keepTemplate)
          fields->push_back({static_cast<uint32_t>(std::stoul(m[1].str())), static_cast<uint32_t>(std::stoul(m[2].str()))});
      } else {
        state = kExpectTemplate;
      }
    } catch (const std::exception& e) {
      ++failed;
      if (errors) errors->push_back(e.what());
    }
  }
  return failed;
}

}  // namespace veltor::plugins
