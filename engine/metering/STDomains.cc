/*
 * Ties hosts keys to DNS-learned names and turns their traffic into base-domain updates and edges.
 * LoadPolicy() and OnCustomState() fill m_cidr32, whose entries sit in one recency list; m_cidr28
 * points at some of the same entries by a shorter key. BaseDomainUpdate() looks a key up in both,
 * moves a hit to the list's head and settles its base domain. OnCounterUpdate() pushes the
 * resulting record at once, while Item() holds it until End(), which then runs PostGlobalFlush()
 * to dump, evict from the tail and send the edges. The list owns the addresses; the maps hold only
 * pointers and views into them.
 */
#include "engine/metering/STDomains.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/metering/TrafDBOwner.h"

namespace cfg = veltor::utils::config;

namespace {
const GUID kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const GUID kBaseDomains = MiscUtils::ParseGUIDString("{74FE9532-EDEB-421E-BD92-B5C62E7F2346}");
const GUID kLabels = MiscUtils::ParseGUIDString("{B91A8AD4-C6B6-4FBC-E862-FF94BC204A35}");
// Base domain for a key that neither table knows.
constexpr const char* kInternet = "internet";
}  // namespace

CXSTDomains::CXSTDomains(const std::string& configFile, ITrafDBOwner* engine)
    : m_engine(engine),
      m_engineNumber(static_cast<int>(strtol(engine->InstanceId().c_str(), nullptr, 10))),
      m_homeNets(HomeNets_Init()),
      m_configFile(configFile) {
  try {
    LoadPolicy(configFile);
    m_edges = std::make_unique<CEdgeTable>(engine->HomeNetworks(), configFile);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the raw handle has to be released
    // here.
    HomeNets_Free(m_homeNets);
    throw;
  }
}

CXSTDomains::~CXSTDomains() {
  // Records that Item() built but no End() has pushed still belong to the tracker.
  for (PMS_BASE* rec : m_flushUpdates) FreePMS(rec);
  while (m_tail != nullptr) Evict(m_tail);
  HomeNets_Free(m_homeNets);
}

void CXSTDomains::LoadPolicy(const std::string& configFile) {
  const std::string dir = cfg::GetString(configFile, "/ZYDASurgeConfig/App/PluginsConfDirectory", "/usr/local/etc/veltor");
  const std::string policy = dir + "/PI-081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C.xml";
  const std::string configDb = cfg::GetString(configFile, "/ZYDASurgeConfig/App/ConfigDB", "");
  if (!MiscUtils::ValidFile(policy)) {
    VELTLOG(WARN) << "XSTDomains : basedomain.rules not found ";
    // Returns before HomeNets_Load(), so without a policy file the home networks stay as
    // HomeNets_Init() left them.
    return;
  }
  // A file that does not parse gives no rules, as before the list reader threw for it; the home networks
  // are still loaded.
  if (!cfg::IsGoodXML(policy)) {
    VELTLOG(WARN) << "XSTDomains : basedomain.rules not readable as XML: " << policy;
  } else {
    m_dump = cfg::GetBool(policy, "/VeltorPluginConfiguration/Policy/DebugDumpDatabase", false);
    const auto ks = cfg::GetStringArray(policy, "/VeltorPluginConfiguration/Policy/Rules/Rule/@k");
    const auto xs = cfg::GetStringArray(policy, "/VeltorPluginConfiguration/Policy/Rules/Rule/@x");
    // Patterns and base domains are paired by position; a surplus in the longer list is ignored.
    // File order is kept because the first match wins.
    for (size_t i = 0; i < std::min(ks.size(), xs.size()); ++i) {
      RE2::Options options;
      options.set_log_errors(false);
      auto expression = std::make_unique<RE2>(xs[i], options);
      if (!expression->ok()) {
        VELTLOG(WARN) << "XSTDomains : Invalid rule line regex=" << xs[i] << ",k=" << ks[i];
        continue;
      }
      m_rules.push_back(Rule{std::move(expression), xs[i], ks[i]});
    }
    // The attributes swap roles here: k is the address and x the name, whereas in the rules above
    // x is the pattern and k the base domain.
    const auto ips = cfg::GetStringArray(policy, "/VeltorPluginConfiguration/Policy/StaticIPRules/Rule/@k");
    const auto names = cfg::GetStringArray(policy, "/VeltorPluginConfiguration/Policy/StaticIPRules/Rule/@x");
    for (size_t i = 0; i < std::min(ips.size(), names.size()); ++i) {
      unsigned char b[4];
      if (MiscUtils::IP4ToArr(ips[i], b)) {
        auto* a = new Address();
        // Builds the same text form as the hosts keys: bytes 10, 0, 0, 5 give "0A.00.00.05", 11
        // characters. The prefix stays empty, so a static rule answers for its exact address only.
        snprintf(a->key, sizeof a->key, "%02X.%02X.%02X.%02X", b[0], b[1], b[2], b[3]);
        a->name = names[i];
        // The map key is a view of a->key, so the entry must not outlive the address. For a
        // repeated IP the first rule stays and the new address is dropped.
        if (m_cidr32.try_emplace(a->key, a).second)
          LinkHead(a);
        else
          delete a;
      }
      VELTLOG(DEBUG) << "XSTDomains : loaded staticip rule ip=" << ips[i] << ",k=" << names[i];
    }
  }
  VELTLOG(INFO) << "XSTDomains : Loaded rules count = " << m_rules.size();
  if (m_dump) {
    // In the run-state directory, not a fixed name in a shared temporary directory.
    m_dumpPath = cfg::GetString(configFile, "//App/RunStateDirectory", "/var/run/veltor") + "/base_domain.tbl";
    VELTLOG(INFO) << "XSTDomains : Option [DebugDumpDatabase  ] ENABLED output in " << m_dumpPath << " ";
  }
  HomeNets_Load(m_homeNets, configDb);
}

// Expects an address that is not in the list, since both its links are overwritten. The first
// address becomes head and tail at once.
void CXSTDomains::LinkHead(Address* a) {
  a->prev = nullptr;
  a->next = m_head;
  if (m_head != nullptr) m_head->prev = a;
  m_head = a;
  if (m_tail == nullptr) m_tail = a;
  ++m_length;
}

// A missing neighbour means the address is at that end, so the head or tail pointer moves instead.
// The maps are left alone, which lets a hit relink an address without touching them.
void CXSTDomains::Unlink(Address* a) {
  (a->prev != nullptr ? a->prev->next : m_head) = a->next;
  (a->next != nullptr ? a->next->prev : m_tail) = a->prev;
  a->next = a->prev = nullptr;
  --m_length;
}

void CXSTDomains::Evict(Address* a) {
  // Both erasures come before the delete because the map keys are views of the text inside the
  // address.
  m_cidr32.erase(std::string_view(a->key));
  if (a->prefix[0] != '\0') m_cidr28.erase(std::string_view(a->prefix));
  Unlink(a);
  delete a;
}

void CXSTDomains::OnCustomState(const timeval&, size_t length, const void* payload) {
  if (length < kNameSize + 4) return;
  const char* p = static_cast<const char*>(payload);
  int32_t count;
  memcpy(&count, p + kNameSize, sizeof count);
  if (count < 1) return;
  // No more addresses than the payload holds, and never past the producer's 32.
  const size_t held = std::min((length - kNameSize - 4) / kAddressSize, kMaxAddresses);
  // A 600-byte payload has room for (600 - 516) / 16 = 5 addresses, so a count of 20 is cut to 5.
  const size_t n = std::min(static_cast<size_t>(count), held);
  const std::string_view name(p, strnlen(p, kNameSize));
  for (size_t i = 0; i < n; ++i) {
    const char* text = p + kNameSize + 4 + kAddressSize * i;
    // The parentheses zero the key and prefix arrays, so both stay terminated after the copies
    // below, which add no terminator.
    auto* a = new Address();
    memcpy(a->key, text, strnlen(text, kAddressSize - 1));
    memcpy(a->prefix, a->key, strnlen(a->key, 10));
    // A known address keeps its first name, and a later answer does not move it in the list.
    // Replacing the name would leave a base pointer into the old text dangling.
    if (!m_cidr32.try_emplace(a->key, a).second) {
      delete a;
      ++m_dups;
      continue;
    }
    a->name.assign(name);
    LinkHead(a);
    m_cidr28.try_emplace(a->prefix, a);
  }
}

void CXSTDomains::Item(const GUID& group, CNBQueue&, const timeval& bucketTime, const char* key, size_t keyLength,
                       int meterCount, const int64_t* sums) {
  // Meter 0 of the hosts group: its bytes.
  if (meterCount > 0 && IsEqualIID(group, kHosts) && sums[0] != 0)
    if (IsBaseDomainUpdate(key)) m_flushUpdates.push_back(BaseDomainUpdate(bucketTime, key, keyLength, sums[0]));
}

void CXSTDomains::End(const GUID& group, CNBQueue& queue, const timeval& flushTime, void* flushSocket) {
  // Queued in one burst: the back ends flush their hosts at the same moment and share the feedback queue, and
  // a push spread over the walk waits whenever another back end's push in between lost its core.
  for (PMS_BASE* rec : m_flushUpdates) queue.TryPush(rec);
  // The pointers were handed to the queue; if kept, the next End() would push them again and the
  // destructor would free them.
  m_flushUpdates.clear();
  PostGlobalFlush(group, flushTime, flushSocket);
}

void CXSTDomains::OnCounterUpdate(const GUID& group, CNBQueue& queue, const timeval& time, const char* key,
                                  size_t keyLength, int, const int64_t* value) {
  if (!IsEqualIID(group, kHosts) || *value == 0) return;
  if (IsBaseDomainUpdate(key)) queue.TryPush(BaseDomainUpdate(time, key, keyLength, *value));
}

bool CXSTDomains::IsBaseDomainUpdate(const char* key) const { return !HomeNets_IsHomeKey(m_homeNets, key); }

PMS_BASE* CXSTDomains::BaseDomainUpdate(const timeval& time, const char* key, size_t keyLength, int64_t v) {
  const timeval t{time.tv_sec + 10, time.tv_usec};
  ++m_attempts;
  const std::string_view k(key, keyLength);
  Address* d = nullptr;
  // The exact address goes first, then the /28 neighbour. A key shorter than ten characters cannot
  // match a block.
  if (const auto it = m_cidr32.find(k); it != m_cidr32.end()) {
    d = it->second;
    ++m_hits32;
  } else if (const auto it28 = m_cidr28.find(k.substr(0, 10)); k.size() >= 10 && it28 != m_cidr28.end()) {
    d = it28->second;
    ++m_hits28;
  }
  const std::string keyText(k);
  const char* base = kInternet;
  if (d != nullptr) {
    // A hit on either table makes the address the most recently used; a /28 hit refreshes the
    // neighbour, not the key itself.
    Unlink(d);
    LinkHead(d);
    if (d->base == nullptr) {
      // Without a matching rule the name is its own base domain. The pointer refers to text in the
      // address or in m_rules, so neither the name nor the rules may change after this.
      d->base = d->name.c_str();
      for (const Rule& r : m_rules) {
        if (!RE2::PartialMatch(d->name, *r.expression)) continue;
        m_edges->AddEdge(kHosts, keyText, kLabels, d->name);
        m_edges->AddEdge(kLabels, d->name, kHosts, keyText);
        m_edges->AddEdge(kLabels, d->name, kBaseDomains, r.base);
        m_edges->AddEdge(kBaseDomains, r.base, kLabels, d->name);
        d->base = r.base.c_str();
        break;
      }
    }
    base = d->base;
  }
  // A minute of the per-second rate; a rate of a sum held at the top stays there.
  int64_t minute;
  // A rate of 1500 becomes 90000; rates above 153722867280912930 would overflow and are held at
  // INT64_MAX.
  if (__builtin_mul_overflow(v, int64_t{60}, &minute)) minute = v < 0 ? INT64_MIN : INT64_MAX;
  // Dotted hex IPv4 keys have 11 characters, so longer keys stay out of the dump.
  if (!d && m_dump && keyText.size() < 12) m_unmatched.push_back(Unmatched{keyText, minute});
  m_edges->AddEdge(kBaseDomains, base, kHosts, keyText);
  m_edges->AddEdge(kHosts, keyText, kBaseDomains, base);
  return NewPMS_CGU(&kBaseDomains, base, 0, &t, static_cast<uint64_t>(minute));
}

void CXSTDomains::LogStatistics() {
  VELTLOG(DEBUG) << "XSTDomains  [" << m_engineNumber << "]" << "Total=" << m_cidr32.size()
                 << " cidr28=" << m_cidr28.size() << " dups = " << m_dups;
  VELTLOG(DEBUG) << "XSTDomains  [" << m_engineNumber << "]" << " attempts=" << m_attempts << " cidr32=" << m_hits32
                 << " cidr28=" << m_hits28 << " miss=" << (m_attempts - m_hits28 - m_hits32);
  // Begin() logs and resets before the flush's items arrive, so their lookups appear in the next
  // report.
  m_dups = m_attempts = m_hits32 = m_hits28 = 0;
}

void CXSTDomains::PostGlobalFlush(const GUID& group, const timeval& t, void* flushSocket) {
  if (m_engineNumber == 0 && m_dump && IsEqualIID(group, kHosts)) DumpTables(m_dumpPath);
  if (m_cidr32.size() > kEvictAbove) {
    VELTLOG(DEBUG) << "XSTDomains  [" << m_engineNumber << "]" << " Map exceeded 500K - evicting MRUs "
                   << m_cidr32.size();
    // The tail is the address longest without a hit: 500001 addresses shrink to 400002, leaving
    // room before the next eviction.
    for (size_t i = 0; i < kEvictBatch && m_tail != nullptr; ++i) Evict(m_tail);
  }
  auto edges = std::move(m_edges);
  // A fresh table is in place before the old one is sent, as AddEdge() calls and Edges()
  // dereference m_edges unchecked.
  m_edges = std::make_unique<CEdgeTable>(m_engine->HomeNetworks(), m_configFile);
  edges->Flush(flushSocket, t, "BaseDomains");
  VELTLOG(DEBUG) << "XSTDomains  [" << m_engineNumber << "]" << " PostGlobalFlush Tunnel Maint =" << m_cidr32.size()
                 << " top level domains  ";
}

// The text belongs to the address and is valid until its eviction. This lookup neither counts as a
// hit nor changes the eviction order.
const char* CXSTDomains::NameOf(const char* key) const {
  const auto it = m_cidr32.find(key);
  return it == m_cidr32.end() ? nullptr : it->second->name.c_str();
}

bool CXSTDomains::DumpTables(const std::string& path) {
  std::string temp = path + ".XXXXXX";
  // mkstemp() writes the chosen name into temp, which the rename and unlink below rely on.
  const int fd = mkstemp(temp.data());  // O_EXCL with mode 0600: no link is followed
  FILE* out = fd < 0 ? nullptr : fdopen(fd, "w");
  if (out == nullptr) {
    VELTLOG(ERROR) << "XSTDomains : cannot write " << temp << ": " << strerror(errno);
    // Reached with an open descriptor only when fdopen() failed; otherwise fclose() closes it.
    if (fd >= 0) close(fd);
    return false;
  }
  char ip[32];
  fprintf(out, "------------ CIDR32 %lu ----------------------\n", static_cast<unsigned long>(m_cidr32.size()));
  for (const auto& [key, a] : m_cidr32)
    fprintf(out, "%s %-16ss %s %s\n", a->key, MiscUtils::ExtractIP(a->key, ip, sizeof ip), a->name.c_str(),
            a->base != nullptr ? a->base : "");
  fprintf(out, "------------ CIDR28 %lu ----------------------\n", static_cast<unsigned long>(m_cidr28.size()));
  for (const auto& [prefix, a] : m_cidr28)
    fprintf(out, "%s %-16s %s %s\n", a->prefix, MiscUtils::ExtractIP(a->key, ip, sizeof ip), a->name.c_str(),
            a->base != nullptr ? a->base : "");
  fprintf(out, "------------ UNMATCHED %lu ----------------------\n", static_cast<unsigned long>(m_unmatched.size()));
  // Largest first, with ties in arrival order. Each entry is one update, so a host can appear
  // several times.
  std::stable_sort(m_unmatched.begin(), m_unmatched.end(),
                   [](const Unmatched& a, const Unmatched& b) { return a.value > b.value; });
  for (const Unmatched& u : m_unmatched)
    fprintf(out, "%s %-16s %ld\n", u.key.c_str(), MiscUtils::ExtractIP(u.key.c_str(), ip, sizeof ip),
            static_cast<long>(u.value));
  m_unmatched.clear();
  // fclose() writes out what is still buffered, so its result must be known before the rename
  // replaces the previous dump.
  const bool written = fclose(out) == 0;
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    VELTLOG(ERROR) << "XSTDomains : cannot write " << path << ": " << strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}
