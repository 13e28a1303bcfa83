#include "engine/reassembly/LuaFileXScripts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <re2/re2.h>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "engine/reassembly/HTTPUserObject.h"
#include "engine/reassembly/PicoHTTPHeader.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"

// ---- The HTTP header class.

namespace {

constexpr const char* kNilHeader = "calling method on nil http header";

using HeaderObject = veltor::lua::Lent<const CPicoHTTPHeader>;

// The header behind `self` (then removed from the stack), or null when self is not a header object. The
// header is the HTTP object's, which may be gone once the callback that was handed it returned: a kept
// one raises a Lua error.
const CPicoHTTPHeader* Peek(lua_State* L) {
  const CPicoHTTPHeader* header = nullptr;
  if (auto* object = static_cast<HeaderObject*>(lua_touserdata(L, 1))) {
    if (lua_getmetatable(L, 1)) {
      luaL_getmetatable(L, DispatchPicoHTTPHeader::kMetatable);
      const bool isHeader = lua_rawequal(L, -1, -2);
      lua_pop(L, 2);
      if (isHeader) {
        veltor::lua::CheckMethodLoan(L, object->loan, "http header");
        header = object->object;
      }
    }
  }
  if (lua_gettop(L) >= 1) lua_remove(L, 1);
  return header;
}

const CPicoHTTPHeader& Self(lua_State* L) {
  const CPicoHTTPHeader* header = Peek(L);
  if (header == nullptr) luaL_error(L, "%s", kNilHeader);
  return *header;
}

bool IsString(lua_State* L, int position) { return lua_type(L, position) == LUA_TSTRING; }

int IsRequest(lua_State* L) {
  lua_pushboolean(L, Self(L).IsRequest());
  return 1;
}

int IsResponse(lua_State* L) {
  lua_pushboolean(L, Self(L).IsResponse());
  return 1;
}

int GetPath(lua_State* L) {
  char text[2048];
  lua_pushstring(L, Self(L).GetPath(text, sizeof text));
  return 1;
}

int GetMethod(lua_State* L) {
  char text[2048];
  lua_pushstring(L, Self(L).GetMethod(text, sizeof text));
  return 1;
}

int GetStatus(lua_State* L) {
  lua_pushnumber(L, Self(L).GetStatus());
  return 1;
}

int GetValue(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const CPicoHTTPHeader* header = Peek(L);
    CLuaUtils::CheckNotNull(header, "calling method on nil http header ");
    CLuaUtils::CheckArgsExact(L, 1, "get_value");
    const std::string name = CLuaUtils::ArgString(L, 1, "header_name");
    char value[2048];
    if (header->GetValue(name.c_str(), value, sizeof value))
      lua_pushstring(L, value);
    else
      lua_pushnil(L);
    return 1;
  });
}

int GetAllHeaders(lua_State* L) {
  const CPicoHTTPHeader& header = Self(L);
  lua_newtable(L);
  // A repeated name keeps its last value: each line overwrites the field.
  header.ForEachHeader([L](const char* name, const char* value) {
    lua_pushstring(L, value);
    lua_setfield(L, -2, name);
  });
  return 1;
}

int IsMethod(lua_State* L) {
  const CPicoHTTPHeader& header = Self(L);
  if (lua_gettop(L) != 1 || !IsString(L, 1)) return luaL_error(L, "need a string argument");
  lua_pushboolean(L, header.IsMethod(lua_tostring(L, 1)));
  return 1;
}

int MatchValue(lua_State* L) {
  const CPicoHTTPHeader& header = Self(L);
  if (lua_gettop(L) != 2 || !IsString(L, 1) || !IsString(L, 2))
    return luaL_error(L, "need two string arguments : fld, val-regex-pattern");
  lua_pushboolean(L, header.MatchValue(lua_tostring(L, 1), lua_tostring(L, 2)));
  return 1;
}

const luaL_Reg kHeaderMethods[] = {
    {"is_request", IsRequest},   {"is_response", IsResponse},        {"get_path", GetPath},
    {"get_method", GetMethod},   {"get_status", GetStatus},          {"get_value", GetValue},
    {"get_all_headers", GetAllHeaders}, {"is_method", IsMethod},     {"match_value", MatchValue},
    {nullptr, nullptr}};

}  // namespace

void DispatchPicoHTTPHeader::Register(lua_State* L) {
  veltor::lua::RegisterLentClass(L, kMetatable, "picohttp", kHeaderMethods);
}

void DispatchPicoHTTPHeader::Push(lua_State* L, const CPicoHTTPHeader* header) {
  veltor::lua::PushLent(L, kMetatable, header);
}

// ---- The surrogate.

namespace veltor::packetpipe {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The removal of an extracted file once the script's earlier requests have run. A file the script moved
// away during its call is gone already, which is no error.
struct RemoveExtracted final : CTaskScheduler::TskRequest {
  explicit RemoveExtracted(std::string path) : path(std::move(path)) {}
  CTaskScheduler::TskResponse* Execute() override {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      VELTLOG(ERROR) << "[LUASURRFILEX]" << " unable to remove " << path << " : " << std::strerror(errno);
    return nullptr;
  }
  std::string path;
};

// Part headers longer than this are not a form's: the cut is not made.
constexpr long kMaxPartHeader = 2048;

void PushHeaderOrNil(lua_State* L, const CPicoHTTPHeader* header) {
  if (header)
    DispatchPicoHTTPHeader::Push(L, header);
  else
    lua_pushnil(L);
}

}  // namespace

CLuaSurrogateFileX::CLuaSurrogateFileX(const std::string& scriptPath, const std::string& searchPath, int stage)
    : CLuaFlowScript(scriptPath, searchPath, stage) {
  if (!DiscoverKind("filex_monitor")) throw std::invalid_argument("Not a Filter LuaSurrogate");
}

CLuaSurrogateFileX::~CLuaSurrogateFileX() { DetachSite(); }

bool CLuaSurrogateFileX::AttachSite(IVeltorContainer* container) {
  Base_AttachSite(container, [this](lua_State* L) {
    DispatchBuffer::Register(L);
    DispatchPicoHTTPHeader::Register(L);
    DispatchSessKey::Register(L);
    DispatchEngine::Register(L);
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("filex_monitor");
    m_filterFlow = sub.ref_fn("filter_flow");
    m_filter = sub.ref_fn("filter");
    m_onFile = sub.ref_fn("onfile_http");
    m_payloadRaw = sub.ref_fn("onpayload_raw");
    m_payloadHttp = sub.ref_fn("onpayload_http");
    m_terminate = sub.ref_fn("onterminateflow");
    return true;
  });
  DeferShadowMessages();
  return true;
}

bool CLuaSurrogateFileX::DetachSite() {
  Base_DetachSite();
  return true;
}

void CLuaSurrogateFileX::DisableCalls() {
  VELTLOG(WARN) << "[LUASURRFILEX]" << "Disabling lua calls  because onload() returned false ";
  m_filterFlow = m_filter = m_onFile = m_payloadRaw = m_payloadHttp = m_terminate = -1;
}

bool CLuaSurrogateFileX::FilterFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_filterFlow < 0 || !m_state) return true;
  PushCall(m_filterFlow, engine, ts, flowKey);
  return CallForBoolean(3, "filter_flow : must return a boolean value");
}

bool CLuaSurrogateFileX::Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                const CPicoHTTPHeader& header) {
  if (m_filter < 0 || !m_state) return true;
  PushCall(m_filter, engine, ts, flowKey);
  DispatchPicoHTTPHeader::Push(m_state, &header);
  const bool wanted = CallForBoolean(4, "filter: must return a boolean value");
  veltor::lua::EndLoans(m_state);  // the header goes with its HTTP object
  return wanted;
}

void CLuaSurrogateFileX::OnPayloadRaw(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                      int direction, int64_t consumed, const unsigned char* bytes, uint64_t length) {
  if (m_payloadRaw < 0 || !m_state) return;
  PushCall(m_payloadRaw, engine, ts, flowKey);
  lua_pushnumber(m_state, direction);
  lua_pushnumber(m_state, static_cast<lua_Number>(consumed));
  DispatchBuffer::Push(m_state, bytes, bytes ? length : 0);
  const bool called = SafeCall(m_state, 6, 0, 0, nullptr);
  veltor::lua::EndLoans(m_state);  // the caller frees the bytes next
  if (called) lua_settop(m_state, 0);
}

bool CLuaSurrogateFileX::OnPayloadHttp(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                       const std::string& filePath, CXHTTPUserObject& object, int direction,
                                       uint64_t offset, const unsigned char* bytes, uint64_t length) {
  if (m_payloadHttp < 0 || !m_state) return true;
  PushCall(m_payloadHttp, engine, ts, flowKey);
  lua_pushlstring(m_state, filePath.data(), filePath.size());
  DispatchPicoHTTPHeader::Push(m_state, &object.Header());
  PushHeaderOrNil(m_state, object.GetPartnerHeader());
  lua_pushnumber(m_state, direction);
  lua_pushnumber(m_state, static_cast<lua_Number>(offset));
  DispatchBuffer::Push(m_state, bytes, bytes ? length : 0);
  const bool called = SafeCall(m_state, 9, 1, 0, nullptr);
  veltor::lua::EndLoans(m_state);  // the caller frees the bytes next, and the headers go with their objects
  if (!called) return true;
  // Only an explicit false stops the body.
  const bool keep = !(lua_isboolean(m_state, -1) && !lua_toboolean(m_state, -1));
  lua_settop(m_state, 0);
  return keep;
}

bool CLuaSurrogateFileX::CallOnFile(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                    const std::string& path, const CXHTTPUserObject& object, uint64_t length,
                                    bool partial) {
  PushCall(m_onFile, engine, ts, flowKey);
  lua_pushlstring(m_state, path.data(), path.size());
  PushHeaderOrNil(m_state, object.GetPartnerHeader());
  DispatchPicoHTTPHeader::Push(m_state, &object.Header());
  lua_pushnumber(m_state, static_cast<lua_Number>(length));
  lua_pushboolean(m_state, partial);
  const bool called = SafeCall(m_state, 8, 0, 0, nullptr);
  veltor::lua::EndLoans(m_state);  // the headers go with their HTTP objects
  if (!called) return false;
  lua_settop(m_state, 0);
  return true;
}

bool CLuaSurrogateFileX::OnFileHTTP(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                    const std::string& filePath, CXHTTPUserObject& object) {
  if (m_onFile < 0 || !m_state) return true;
  const bool partial = object.Partial() || object.RolledBytes() != 0 || !object.Finished();
  if (!CallOnFile(engine, ts, flowKey, filePath, object, object.ChunkBytes(), partial)) return false;
  uint64_t size = 0;
  const std::string part = CutFirstPart(filePath, object.Header(), &size);
  if (part.empty()) return true;
  const bool called = CallOnFile(engine, ts, flowKey, part, object, size, false);
  // Queued after the script's own requests of that call, so a copy or move it asked for runs first.
  if (!TryQueueRemove(part) && unlink(part.c_str()) != 0 && errno != ENOENT)
    VELTLOG(WARN) << "[LUASURRFILEX]" << " unable to remove the multipart file " << part << " : "
                  << std::strerror(errno);
  return called;
}

std::string CLuaSurrogateFileX::CutFirstPart(const std::string& path, const CPicoHTTPHeader& header,
                                             uint64_t* size) {
  if (!header.IsMethod("post")) return {};
  char type[512];
  static const RE2 kBoundary("boundary=(\\S+)");
  std::string boundary;
  if (!header.GetValue("Content-Type", type, sizeof type) || !RE2::PartialMatch(type, kBoundary, &boundary))
    return {};
  File in(fopen(path.c_str(), "rbe"));
  if (!in) return {};
  const long start = MiscUtils::Seek_To_Pattern(in.get(), boundary.data(), boundary.size());
  const long headerEnd = start ? MiscUtils::Seek_To_Pattern(in.get(), "\r\n\r\n", 4) : 0;
  if (start == 0 || headerEnd == 0 || headerEnd - start > kMaxPartHeader) return {};
  const long next = MiscUtils::Seek_To_Pattern(in.get(), boundary.data(), boundary.size());
  const long begin = headerEnd + 4;
  // Up to the "\r\n--" before the next boundary; without one, to the end of the file.
  const long end = next ? std::max(begin, next - 4) : 0;

  char block[kMaxPartHeader + 1] = {};
  if (!MiscUtils::ReadFileRange(in.get(), block, kMaxPartHeader, start, headerEnd)) return {};
  std::string cut = path + "_mp";
  {
    // A new file only, never through a link, readable by us alone, as the extracted files are.
    const int fd = open(cut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      VELTLOG(WARN) << "[LUASURRFILEX]" << " unable to create the multipart file " << cut << " : "
                    << std::strerror(errno);
      return {};
    }
    File out(fdopen(fd, "wb"));
    if (!out) {
      close(fd);
      unlink(cut.c_str());
      return {};
    }
    const bool copied = MiscUtils::WriteFileRange(in.get(), out.get(), begin, end);
    if (!copied || fflush(out.get()) != 0 || ferror(out.get())) {
      VELTLOG(WARN) << "[LUASURRFILEX]" << " unable to write the multipart file " << cut;
      out.reset();
      unlink(cut.c_str());
      return {};
    }
  }
  struct stat st {};
  *size = stat(cut.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

  static const RE2 kFileName("filename=\"(\\S+)\"");
  std::string name;
  if (RE2::PartialMatch(block, kFileName, &name)) {
    static const RE2 kNotWord("\\W");
    RE2::GlobalReplace(&name, kNotWord, "_");
    const std::string named = path + "_" + name;
    // Never over another file: a name that is taken (or too long) keeps "_mp".
    if (renameat2(AT_FDCWD, cut.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0)
      cut = named;
    else
      VELTLOG(WARN) << "[LUASURRFILEX]" << " keeping " << cut << ", unable to rename it to " << named << " : "
                    << std::strerror(errno);
  }
  return cut;
}

void CLuaSurrogateFileX::OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_terminate < 0 || !m_state) return;
  PushCall(m_terminate, engine, ts, flowKey);
  if (SafeCall(m_state, 3, 0, 0, nullptr)) lua_settop(m_state, 0);
}

bool CLuaSurrogateFileX::TryQueueRemove(const std::string& path) {
  auto request = std::make_unique<RemoveExtracted>(path);
  if (!TryPushAsyncRequest(request.get())) return false;
  request.release();
  return true;
}

}  // namespace veltor::packetpipe
