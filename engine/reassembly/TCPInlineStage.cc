#include "engine/reassembly/TCPInlineStage.h"

#include <linux/magic.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/FlowKeys.h"
#include "common/PrintErrno.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"

namespace veltor::packetpipe {

namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr uint32_t kHeldFragment = 0x10000;
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

CXHTTPStream* StreamOf(const CXTCPFlow* f, int dir) { return static_cast<CXHTTPStream*>(f->GetUserBuffer(dir)); }

}  // namespace

int IsTmpfsDirectory(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return -1;
  return fs.f_type == TMPFS_MAGIC ? 1 : 0;
}

const FilterStatField CFilterTCPInline::kFields[] = {
    {"total", 8},        {"prunes", 8},        {"mastersize", 8},     {"tailclosed", 8},
    {"tailhalfclosed", 8}, {"tailexpire", 8},  {"tailactive", 8},     {"taildisable", 8},
    {"luaskipflow", 8},  {"luaskipobject", 8}, {"uopops", 8},         {"passhdrfilter", 8},
    {"passflowfilter", 8}, {"expire-tail-size", 8}, {"overbuffered", 8}, {"inflatebound", 8},
    {"write-failed", 8}, {nullptr, 0},
};

const GUID CFilterTCPInline::kFileResourceGroup = {
    0x9781DB2C, 0x4F7F, 0x4F7F, {0xA7, 0xE8, 0x2B, 0x1A, 0x9A, 0x7B, 0xE7, 0x1A}};

CFilterTCPInline::CFilterTCPInline(const std::string& config, uint16_t id)
    : CPacketFilter(serial_in_order), configfile(config), stageid(id) {
  shardmask = static_cast<uint8_t>(id >> 8);
  shardindex = static_cast<uint8_t>(id & 0xFF);
  logprefix = "[TCPINLINE-" + std::to_string(id) + "] ";
  statspage = scratchpage;
  LoadConfig();
  // A connection's segments are taken in capture order: a slab that overtook the one before it would find
  // its flows not yet made (their bytes ignored) or already ended, and a body would be lost. A stage that
  // extracts nothing lets slabs pass as they come.
  keep_take_order(extractenabled);
  std::snprintf(stagename, sizeof stagename, "TCPInline-%02X-%02X", shardmask, shardindex);
  pagename = LastingStageName(stagename);
}

void CFilterTCPInline::LoadConfig() {
  namespace cfg = veltor::utils::config;
  const std::string& c = configfile;
  const bool flowtrack = cfg::GetBool(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/Enabled", true);
  hiwater = static_cast<uint64_t>(static_cast<int64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/HiWater", 1000)));
  lowater = static_cast<uint64_t>(static_cast<int64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/LoWater", 500)));
  if (lowater >= hiwater) {
    VELTLOG(ERROR) << "Error in config file TCPFlowTrack : Lowater cant be greater than Hiwater";
    extractenabled = false;
    return;
  }
  if (!flowtrack) {
    VELTLOG(INFO) << logprefix << " TCPFlowTrack>Enabled = FALSE ; this means File Extraction is also disabled";
    extractenabled = false;
    return;
  }
  extractenabled = cfg::GetBool(c, "ZYDASurgeConfig/Reassembly/FileExtraction/Enabled", false);
  autodelete = cfg::GetBool(c, "ZYDASurgeConfig/Reassembly/FileExtraction/AutoDelete", true);
  const std::string dir = cfg::GetString(c, "ZYDASurgeConfig/Reassembly/FileExtraction/RamfsDir", "");
  chunksize = static_cast<uint64_t>(static_cast<int64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/FileExtraction/ChunkSizeMB", 5))) << 20;
  VELTLOG(INFO) << logprefix << "ChunkSize = " << chunksize << "  fAutoDelete  " << (autodelete ? 1 : 0);
  const int64_t buffered = cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/FileExtraction/MaxBufferedBytes", 1 << 20);
  if (buffered < static_cast<int64_t>(kMinBuffered)) {
    VELTLOG(ERROR) << logprefix << "FileExtraction MaxBufferedBytes must be at least " << kMinBuffered << ", using "
                   << kMinBuffered;
    maxbuffered = kMinBuffered;
  } else {
    maxbuffered = static_cast<uint64_t>(buffered);
  }
  if (!extractenabled) {
    VELTLOG(INFO) << "FilterTCPInline : Disabled ";
    return;
  }
  const std::string context = g_strContextName;
  if (dir.empty()) {
    VELTLOG(FATAL) << logprefix << "Missing config FileExtraction>RamfsDir - need a tmpfs partition ";
    throw std::domain_error("Bad configuration : FileExtraction>RamfsDir ");
  }
  if (!MiscUtils::ValidDir(dir)) {
    VELTLOG(ERROR) << logprefix
                   << "Missing 'tmpfs' partition for feature [Reassembly>FileExtraction],use 'veltorctl_probe createramfs'    ";
    VELTLOG(FATAL) << logprefix << "Need a tmpfs partition mounted at " << dir;
    if (MiscUtils::HasTTY()) {
      std::fprintf(stderr, "DEVHELP : *** ERROR : MISSING_RAMFS_PARTITION\n");
      std::fprintf(stderr, "DEVHELP : File Extraction LUA needs a 'tmpfs' partition  \n");
      std::fprintf(stderr, "DEVHELP : Create a 'tmpfs' partition and mount it here -> %s\n", dir.c_str());
      std::fprintf(stderr, "DEVHELP : Steps to create a tmpfs (40MB) \n");
      std::fprintf(stderr, "DEVHELP : ------------------------------ \n");
      std::fprintf(stderr, "DEVHELP : veltorctl_probe  createramfs probe0 [%s] \n", context.c_str());
      std::fprintf(stderr, "DEVHELP : ------------------------------ \n");
      std::fprintf(stderr, "DEVHELP : for more check 'veltorctl_probe help createramfs'\n");
      std::fprintf(stderr, "%s", kReset);
      std::fflush(stderr);
    }
    throw std::domain_error("Missing tmpfs partition (needed for file extraction) " + dir);
  }
  ramfsdir = MiscUtils::RealPath(dir);
  VELTLOG(INFO) << "FilterTCPInline : Checking file system type of " << ramfsdir;
  // The directory's own file system decides, not a listing of mount points that merely names it.
  const int tmpfs = IsTmpfsDirectory(ramfsdir);
  if (tmpfs < 0) {
    VELTLOG(ERROR) << logprefix << "FilterTCPInline : Need a tmpfs filesystem err=" << CPrintErrno(errno).text()
                   << "create using [veltorctl_probe createramfs] " << " ) ";
    if (MiscUtils::HasTTY()) {
      std::fprintf(stderr, "DEVHELP : File Extraction LUA needs a 'tmpfs' partition  \n");
      std::fprintf(stderr, "DEVHELP : Create one mounted on %s \n", ramfsdir.c_str());
      std::fprintf(stderr, "DEVHELP : Example to create a tmpfs (40MB) for context [%s]\n", context.c_str());
      std::fprintf(stderr, "DEVHELP : veltorctl_probe  createramfs probe0 [%s] \n", context.c_str());
      std::fflush(stderr);
    }
    throw std::domain_error("Missing tmpfs file system needed for file extraction (see error log for details)  ");
  }
  if (tmpfs == 0) {
    if (MiscUtils::HasTTY()) {
      std::fprintf(stderr, "%s", kRed);
      std::fprintf(stderr, "DEVHELP : Directory not a 'tmpfs' partition  \n");
      std::fprintf(stderr, "DEVHELP : Create one mounted on %s\n", ramfsdir.c_str());
      std::fprintf(stderr, "DEVHELP : Example to create a tmpfs (40MB) \n");
      std::fprintf(stderr, "DEVHELP : Example to create a tmpfs (40MB) for context [%s]\n", context.c_str());
      std::fprintf(stderr, "DEVHELP : veltorctl_probe  createramfs probe0 [%s] \n", context.c_str());
      std::fprintf(stderr, "%s", kReset);
      std::fflush(stderr);
    }
    VELTLOG(FATAL) << logprefix << "FilterTCPInline : Wrong file system type for " << ramfsdir
                   << " need a tmpfs file system. Quitting  ";
    throw std::domain_error(
        "Missing tmpfs file system needed for File Extraction. To create use 'veltorctl_probe createramfs' (see error "
        "log for more) ");
  }
  VELTLOG(INFO) << logprefix << "File extract contents in tmpfs mounted on " << ramfsdir;
}

CFilterTCPInline::~CFilterTCPInline() {
  // No slab is left to carry records now: FinishFlow counts and drops them.
  statsengine.SetDatagram(nullptr);
  statspage = scratchpage;
  while (mru.oldest != nullptr) FinishFlow(mru.oldest);
  scripts.clear();
}

void CFilterTCPInline::LoadLuaScripts(IVeltorContainer* container) {
  scriptsloaded = true;
  if (IFlowScriptDiscovery* discovery = FlowScriptDiscovery()) {
    try {
      scripts = discovery->FindFileXScripts(configfile, shardindex, container);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logprefix << "Filter [" << stagename << "] Error Loading Lua for TCP Inline = " << e.what();
      scripts.clear();
    }
  }
  hashonly = !scripts.empty();
  for (const auto& script : scripts)
    if (script->WantsFiles()) {
      hashonly = false;
      VELTLOG(INFO) << logprefix << "Full streaming disabled. Alteast one script  wants full files= ";
    }
  VELTLOG(INFO) << logprefix << "Filter [" << stagename << "] Lua File Extraction script count = " << scripts.size();
  if (hashonly)
    VELTLOG(INFO) << logprefix << "Full streaming mode - hash calculations. There are no LUA scripts that want full files";
}

CPipeContext* CFilterTCPInline::Process(CPipeContext& slab) {
  contextname = slab.Name() ? slab.Name() : "";
  statsengine.SetName(slab.Name());
  if (!scriptsloaded) {
    LoadLuaScripts(slab.PluginContext().Site());
    if (scripts.empty()) {
      VELTLOG(INFO) << logprefix << "No File Extraction scripts found. Disabling feature ";
      extractenabled = false;
      return &slab;
    }
    if (!extractenabled && MiscUtils::HasTTY()) {
      std::fprintf(stderr, "DEVHELP : Found File Extraction LUA scripts but feature is disabled\n");
      std::fprintf(stderr, "DEVHELP : Check Reassembly>FileExtraction>Enabled in %s\n", configfile.c_str());
      std::fflush(stderr);
      VELTLOG(WARN) << logprefix << "Found File Extraction Scripts, but feature disabled in probe config file ";
    }
  }
  if (!extractenabled) return &slab;
  // Whatever the first datagram is, the results the scripts' tasks brought ride on it.
  if (slab.DatagramCount() > 0) statsengine.SetDatagram(slab.DatagramAt(0));
  ServiceScripts(scripts, &statsengine);
  statspage = slab.GetFilterStats(pagename, kFields);
  if (statspage == nullptr) statspage = scratchpage;
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & kHeldFragment) continue;
    ProcessDatagram(d, i);
  }
  if (slab.EndOfInput()) {
    // The last records of the run ride on the last datagram, or on one made for them.
    if (!flowindex.empty())
      statsengine.SetDatagram(EndOfInputCarrier(slab, static_cast<uint64_t>(mru.newest->tvlast.tv_sec)));
    PruneAll();
  }
  statspage[kMasterSize] = flowindex.size();
  statspage[kExpireTailSize] = static_cast<uint64_t>(expiretailsize);
  statsengine.SetFlow(nullptr);
  statsengine.SetDatagram(nullptr);
  statspage = scratchpage;
  return &slab;
}

void CFilterTCPInline::ProcessDatagram(CXDatagram* d, size_t /*index*/) {
  if ((d->Flags() & CXDatagram::kFlowHashPresent) && (d->m_flowHash & shardmask) != shardindex) return;
  FlowFrame frame;
  if (!FindTCPFrame(*d, frame)) return;
  const unsigned char* ip = frame.ip;
  const unsigned char* tcp = frame.transport;
  const char* keybuf = TCPFlowKey(*d, frame);
  const size_t keylen = SessKeyLength(keybuf);
  const uint32_t hash = DatagramFlowHash(*d, keybuf, keylen);
  if ((hash & shardmask) != shardindex) return;

  statsengine.SetDatagram(d);

  const uint8_t tcpflags = tcp[13];
  const timeval ts = DatagramTime(d);
  CXTCPFlow* f;
  if (auto it = flowindex.find({hash, std::string_view(keybuf, keylen)}); it != flowindex.end()) {
    f = it->second;
    if (f != mru.newest) {
      mru.Unlink(f);
      mru.PushNewest(f);
    }
  } else {
    if (!(tcpflags & kSyn)) return;
    void* memory = scalable_malloc(sizeof(CXTCPFlow));
    void* resp = scalable_malloc(sizeof(CXHTTPStream));
    void* req = scalable_malloc(sizeof(CXHTTPStream));
    if (!CheckAlloc(memory && resp && req ? memory : nullptr, nullptr, "NEWFLOW", sizeof(CXTCPFlow))) {
      scalable_free(memory), scalable_free(resp), scalable_free(req);
      return;
    }
    f = new (memory) CXTCPFlow(keybuf, hash, ts);
    f->SetUserBuffer(CXTCPFlow::STREAM_DIR_RESP, new (resp) CXHTTPStream());
    f->SetUserBuffer(CXTCPFlow::STREAM_DIR_REQ, new (req) CXHTTPStream());
    flowindex.emplace(std::make_pair(hash, std::string_view(f->key, keylen)), f);
    mru.PushNewest(f);
    Count(kTotal);
    ExpireTail(d->m_seconds);
    if (flowindex.empty()) {
      VELTLOG(INFO) << "TCPFINLINE EXPIRE_TAIL cleaned up all items size = 0 ";
      return;
    }
    // The tail walk may have taken the new flow itself (when it was the only one).
    if (flowindex.find({hash, std::string_view(keybuf, keylen)}) == flowindex.end()) return;
    bool accepted = scripts.empty();
    for (const auto& script : scripts)
      if (script->FilterFlow(&statsengine, f->tvlast, f->key)) {
        accepted = true;
        break;
      }
    if (accepted) {
      Count(kPassFlowFilter);
    } else {
      f->flags |= FLOWF_SKIPFX;
      Count(kLuaSkipFlow);
    }
  }

  if ((tcpflags & (kSyn | kAck)) == kSyn)
    f->SetHeaders(ip, tcp);
  else if ((tcpflags & (kSyn | kAck)) == (kSyn | kAck))
    f->InitSeqFromSynAck(ip, tcp);
  const auto dir = f->DirectionOf(ip, tcp);
  f->UpdateTCPState(tcpflags);
  f->tvlast = ts;

  if (!(f->flags & FLOWF_SKIPFX)) {
    if (Be16(tcp) != 80 && Be16(tcp + 2) != 80) {
      f->flags |= FLOWF_SKIPFX;
    } else {
      f->AddSegment(ip, tcp, d);
      f->tvlast = ts;
      if (f->GetBufferedBytes(dir) > maxbuffered) {
        // Bytes that never become contiguous, or a wait that never ends, must not grow without bound.
        f->flags |= FLOWF_SKIPFX;
        f->DropBuffers();
        Count(kOverBuffered);
        VELTLOG(INFO) << "FSTREAMER Buffered bytes above " << maxbuffered << " skipping " << f->key;
      }
      while (!(f->flags & FLOWF_SKIPFX)) {
        const uint64_t before = f->Stream(dir).seekpos;
        const uint64_t n = f->GetContiguousBytes(dir);
        if (n == 0) {
          if (f->GetFragmentCount(dir) > kMaxFragments) {
            f->flags |= FLOWF_SKIPFX;
            VELTLOG(INFO) << "FSTREAMER Out of order threshold " << kMaxFragments << " skipping " << f->key;
          }
          break;
        }
        try {
          MatchHTTP(f, n, dir);
        } catch (const std::runtime_error& e) {
          VELTLOG(WARN) << logprefix << " State error " << e.what() << " skipping " << f->key;
          f->flags |= FLOWF_SKIPFX;
        }
        if (f->Stream(dir).seekpos == before) break;
      }
    }
  }

  if (flowindex.size() > hiwater) {
    Prune();
    Count(kPrunes);
    if (flowindex.find({hash, std::string_view(keybuf, keylen)}) == flowindex.end()) return;
  }
  if (f->tcpstate == CXTCPFlow::TS_CLOSED && f != mru.oldest) {
    mru.Unlink(f);
    mru.PushOldest(f);
  }
}

void CFilterTCPInline::ExpireTail(uint64_t now) {
  const int c = expiretailsize;
  int removed = 0, examined = 0;
  for (CXTCPFlow* g = mru.oldest; g != nullptr && examined < c; ++examined) {
    CXTCPFlow* newer = g->mrunewer;
    const int64_t idle = static_cast<int64_t>(now) - g->tvlast.tv_sec;
    bool remove = true;
    if (idle > static_cast<int64_t>(idletimeout)) {
      Count(kTailExpire);
    } else if (g->flags & FLOWF_SKIPFX) {
      Count(kTailDisable);
    } else if (g->tcpstate == CXTCPFlow::TS_CLOSED) {
      Count(kTailClosed);
    } else if (g->tcpstate >= 4 && g->tcpstate <= 7) {
      remove = idle > static_cast<int64_t>(idletimeout / 4);
      if (remove) Count(kTailHalfClosed);
    } else {
      Count(kTailActive);
      remove = false;
    }
    if (remove) {
      FinishFlow(g);
      ++removed;
    }
    g = newer;
  }
  if (removed == c)
    expiretailsize = std::min(2 * c, 16384);
  else
    expiretailsize = c <= 3 ? 1 : c / 2;
}

void CFilterTCPInline::Prune() {
  VELTLOG(DEBUG) << "FSTREAMER Pruning flows hiwater=" << hiwater << ", lowater=" << lowater;
  if (mru.count <= lowater) return;
  for (uint64_t n = mru.count - lowater; n > 0 && mru.oldest != nullptr; --n) FinishFlow(mru.oldest);
}

void CFilterTCPInline::PruneAll() {
  lowater = 0;
  Prune();
}

void CFilterTCPInline::FinishFlow(CXTCPFlow* f) {
  statsengine.SetFlow(f);
  CXHTTPStream* resp = StreamOf(f, CXTCPFlow::STREAM_DIR_RESP);
  CXHTTPStream* req = StreamOf(f, CXTCPFlow::STREAM_DIR_REQ);
  auto dispatch = [&](CXHTTPUserObject* o, int dir) {
    try {
      Dispatch_Delete_UO(f, o, dir);
    } catch (const std::runtime_error& e) {
      VELTLOG(ERROR) << logprefix << "Exception in DispatchDeleteUO msg= " << e.what();
    }
  };
  if (resp != nullptr && req != nullptr) {
    while (resp->Size() > 0 && req->Size() > 0) {
      CXHTTPUserObject* request = req->PopOldest();
      CXHTTPUserObject* response = nullptr;
      try {
        response = resp->pop_newest(request);
      } catch (const std::runtime_error& e) {
        VELTLOG(ERROR) << logprefix << "Exception in DispatchDeleteUO msg= " << e.what();
        delete request;
        break;
      }
      dispatch(response, 2);
    }
    for (auto [stream, dir] : {std::pair{resp, int(CXTCPFlow::STREAM_DIR_RESP)}, std::pair{req, int(CXTCPFlow::STREAM_DIR_REQ)}})
      while (CXHTTPUserObject* o = stream->PopOldest()) {
        o->NameFromPartner();
        if (o->ChunkBytes() == 0)
          delete o;
        else
          dispatch(o, dir);
      }
  }
  for (const auto& script : scripts) script->OnTerminateFlow(&statsengine, f->tvlast, f->key);
  for (int dir : {CXTCPFlow::STREAM_DIR_RESP, CXTCPFlow::STREAM_DIR_REQ})
    if (CXHTTPStream* s = StreamOf(f, dir)) s->~CXHTTPStream();  // the flow frees the memory
  mru.Unlink(f);
  flowindex.erase({f->keyhash, std::string_view(f->key, SessKeyLength(f->key))});
  f->~CXTCPFlow();
  scalable_free(f);
  statsengine.SetFlow(nullptr);
}

}  // namespace veltor::packetpipe
