// The Buffer class (bytes the engine lends to a callback) and the Container class (the script's site).
#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"

using veltor::lua::TakeSelf;

namespace {

// ---- Buffer.

struct BufferObject {
  uint64_t size;
  const unsigned char* data;
  uint64_t loan;  // the state's loan number when the object was pushed
};

// The bytes may be freed once the call that lent them returns: an object a script kept reads nothing.
BufferObject* Self(lua_State* L) {
  auto* buffer = TakeSelf<BufferObject>(L, DispatchBuffer::kMetatable);
  veltor::lua::CheckMethodLoan(L, buffer->loan, "buffer");
  return buffer;
}

int BufferSize(lua_State* L) {
  BufferObject* buffer = Self(L);
  lua_pushnumber(L, static_cast<lua_Number>(buffer->size));
  return 1;
}

// The big-endian unsigned value of `width` bytes at argument 1.
int BufferValue(lua_State* L, unsigned width) {
  return CLuaUtils::GuardedCall(L, [width](lua_State* L) {
    BufferObject* buffer = Self(L);
    if (lua_gettop(L) < 1) throw std::runtime_error("missing argument(s)");
    const double offset = lua_tonumber(L, 1);
    if (!(offset >= 0) || offset + width > static_cast<double>(buffer->size))
      throw std::runtime_error("offset out of bounds");
    const unsigned char* p = buffer->data + static_cast<uint64_t>(offset);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | p[i];
    lua_pushnumber(L, value);
    return 1;
  });
}

int BufferValue8(lua_State* L) { return BufferValue(L, 1); }
int BufferValue16(lua_State* L) { return BufferValue(L, 2); }
int BufferValue24(lua_State* L) { return BufferValue(L, 3); }
int BufferValue32(lua_State* L) { return BufferValue(L, 4); }

// The whole buffer, or the range of arguments 1 and 2 when exactly two are given.
std::pair<const unsigned char*, uint64_t> Range(lua_State* L, const BufferObject* buffer) {
  if (lua_gettop(L) != 2) return {buffer->data, buffer->size};
  const auto offset = static_cast<uint64_t>(static_cast<int64_t>(lua_tonumber(L, 1)));
  const auto length = static_cast<uint64_t>(static_cast<int64_t>(lua_tonumber(L, 2)));
  if (offset > buffer->size || length > buffer->size - offset)
    throw std::runtime_error("offset + size out of bounds");
  return {buffer->data + offset, length};
}

int BufferHexdump(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const auto [data, length] = Range(L, Self(L));
    std::vector<char> text((length + 15) / 16 * 79 + 2);
    HexDumpToString(data, length, text.data(), text.size());
    lua_pushstring(L, text.data());
    return 1;
  });
}

int BufferToString(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const auto [data, length] = Range(L, Self(L));
    lua_pushlstring(L, reinterpret_cast<const char*>(data), length);
    return 1;
  });
}

std::string Bytes(const BufferObject* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer->data), buffer->size);
}

int BufferAppend(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    BufferObject* buffer = Self(L);
    if (lua_gettop(L) < 1) throw std::runtime_error("missing argument(s) : filename");
    if (!lua_isstring(L, 1))
      throw std::runtime_error(std::string("wrong argument type. Expecting string, got ") +
                               lua_typename(L, lua_type(L, -1)));
    lua_pushboolean(L, MiscUtils::AppendBuffer(Bytes(buffer), lua_tostring(L, 1)));
    return 1;
  });
}

int BufferWrite(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    BufferObject* buffer = Self(L);
    if (lua_gettop(L) < 2) throw std::runtime_error("missing argument(s) : filename offset ");
    if (!lua_isstring(L, 1))
      throw std::runtime_error(std::string("wrong argument type. Expecting string, got ") +
                               lua_typename(L, lua_type(L, 1)));
    if (!lua_isnumber(L, 2))
      throw std::runtime_error(std::string("wrong argument type. Expecting number, got ") +
                               lua_typename(L, lua_type(L, 2)));
    const long offset = static_cast<long>(lua_tonumber(L, 2));
    lua_pushboolean(L, MiscUtils::WriteBuffer(Bytes(buffer), lua_tostring(L, 1), offset));
    return 1;
  });
}

const luaL_Reg kBufferMethods[] = {
    {"size", BufferSize},          {"length", BufferSize},        {"hval_8", BufferValue8},
    {"hval_16", BufferValue16},    {"hval_24", BufferValue24},    {"hval_32", BufferValue32},
    {"hexdump", BufferHexdump},    {"tostring", BufferToString},  {"appendtofile", BufferAppend},
    {"writetofile", BufferWrite},  {nullptr, nullptr},
};

// ---- Container.

IVeltorContainer* Site(lua_State* L) {
  IVeltorContainer* site = *TakeSelf<IVeltorContainer*>(L, DispatchContainer::kMetatable);
  if (site == nullptr) throw std::runtime_error("no container");
  return site;
}

// new[] texts the container hands out.
struct ArrayDelete {
  void operator()(char* p) const { delete[] p; }
};
using OwnedText = std::unique_ptr<char, ArrayDelete>;

int ContainerLog(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    const std::string prefix = "[" + CLuaUtils::ScriptSource(L) + "] ";
    if (lua_gettop(L) == 2 && lua_isnumber(L, 1) && lua_isstring(L, 2))
      site->Log(static_cast<unsigned>(static_cast<int>(lua_tonumber(L, 1))), (prefix + lua_tostring(L, 2)).c_str());
    else
      site->Log(4, (prefix + "Parameter error: Must be log(int level, string msg)").c_str());
    return 0;
  });
}

int ContainerHomeNets(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    int count = 0;
    int* addresses = nullptr;
    int* masks = nullptr;
    site->GetHomeNetworks(&count, &addresses, &masks);
    std::unique_ptr<int[]> ownAddresses(addresses), ownMasks(masks);
    lua_createtable(L, count, 0);
    for (int i = 0; i < count; ++i) {
      lua_createtable(L, 2, 0);
      lua_pushnumber(L, static_cast<uint32_t>(addresses[i]));
      lua_rawseti(L, -2, 1);
      lua_pushnumber(L, static_cast<uint32_t>(masks[i]));
      lua_rawseti(L, -2, 2);
      lua_rawseti(L, -2, i + 1);
    }
    return 1;
  });
}

int PushOwned(lua_State* L, char* text) {
  OwnedText owned(text);
  if (owned) lua_pushstring(L, owned.get());
  else lua_pushnil(L);
  return 1;
}

int ContainerConfPath(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    char* path = nullptr;
    Site(L)->GetPluginsConfDirectory(&path);
    return PushOwned(L, path);
  });
}

int ContainerDataPath(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    char* path = nullptr;
    Site(L)->GetPluginsDataDirectory(&path);
    return PushOwned(L, path);
  });
}

IID GuidArg(lua_State* L, int position) {
  IID guid{};
  if (!lua_isstring(L, position) || !MiscUtils::ParseGUIDString(lua_tostring(L, position), guid))
    throw std::runtime_error("invalid guid");
  return guid;
}

int ContainerCreateKey(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    if (lua_gettop(L) < 3) throw std::runtime_error("missing argument(s)");
    const IID group = GuidArg(L, 1);
    const std::string key = CLuaUtils::ArgString(L, 2, "createkey");
    const std::string label = CLuaUtils::ArgString(L, 3, "createkey");
    const std::string description = lua_gettop(L) >= 4 ? CLuaUtils::ArgString(L, 4, "createkey") : "";
    site->AddKeyLabel(group, key.c_str(), label.c_str(), description.c_str());
    return 0;
  });
}

int ContainerPrepareConfig(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    if (lua_gettop(L) < 2) throw std::runtime_error("missing argument(s)");
    const IID plugin = GuidArg(L, 1);
    const std::string name = CLuaUtils::ArgString(L, 2, "prepare_config");
    char* path = nullptr;
    if (site->GetPluginConfigFile(plugin, name.c_str(), &path) != 0) {
      delete[] path;
      throw std::runtime_error("lua host returned failed");
    }
    return PushOwned(L, path);
  });
}

int ContainerIsHomeNet(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    if (lua_gettop(L) != 1)
      throw std::runtime_error("is_homenet() missing arguments. Either a 32-bit IPv4 or a IP address string ");
    bool home = false;
    if (lua_type(L, 1) == LUA_TNUMBER) {
      site->IsHomeNetworkIP(static_cast<uint32_t>(static_cast<int64_t>(lua_tonumber(L, 1))), &home);
    } else if (lua_type(L, 1) != LUA_TSTRING) {
      throw std::runtime_error("Wrong type :  expecting a number or a string ");
    } else {
      const std::string text = lua_tostring(L, 1);
      if (text.find(':') != std::string::npos) {
        unsigned char address[16];
        if (inet_pton(AF_INET6, text.c_str(), address) != 1)
          throw std::runtime_error("is_homenet(): invalid ipv6 address " + text);
        site->IsHomeNetworkIPv6(address, &home);
      } else {
        unsigned char address[4];
        if (!MiscUtils::IP4ToArr(text, address))
          throw std::runtime_error("is_homenet(): invalid ipv4 address " + text);
        site->IsHomeNetworkIPBytes(address, &home);
      }
    }
    lua_pushboolean(L, home);
    return 1;
  });
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

unsigned char HexPair(const char* p) { return static_cast<unsigned char>(HexNibble(p[0]) << 4 | HexNibble(p[1])); }

int ContainerIsHomeNetKey(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    IVeltorContainer* site = Site(L);
    const std::string key = CLuaUtils::ArgString(L, 1, "IP address in veltor key format");
    bool home = false;
    if (key.size() == 11) {
      const unsigned char address[4] = {HexPair(&key[0]), HexPair(&key[3]), HexPair(&key[6]), HexPair(&key[9])};
      site->IsHomeNetworkIPBytes(address, &home);
    } else if (key.size() == 32) {
      unsigned char address[16];
      for (int i = 0; i < 16; ++i) address[i] = HexPair(&key[2 * i]);
      site->IsHomeNetworkIPv6(address, &home);
    } else {
      throw std::runtime_error("is_homenet_key(): not an IPv4 or IPv6 veltor key " + key);
    }
    lua_pushboolean(L, home);
    return 1;
  });
}

const luaL_Reg kContainerMethods[] = {
    {"log", ContainerLog},
    {"get_homenets", ContainerHomeNets},
    {"get_configpath", ContainerConfPath},
    {"get_datapath", ContainerDataPath},
    {"createkey", ContainerCreateKey},
    {"prepare_config", ContainerPrepareConfig},
    {"is_homenet", ContainerIsHomeNet},
    {"is_homenet_key", ContainerIsHomeNetKey},
    {nullptr, nullptr},
};

}  // namespace

std::string DispatchBuffer::Bytes(lua_State* L, int index) {
  const auto* buffer = static_cast<const BufferObject*>(luaL_checkudata(L, index, kMetatable));
  veltor::lua::CheckLoan(L, buffer->loan, "buffer");
  if (!buffer->data || buffer->size == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer->data), buffer->size);
}

void DispatchBuffer::Register(lua_State* L) {
  veltor::lua::RegisterLentClass(L, kMetatable, "buffer", kBufferMethods);
}
void DispatchBuffer::Push(lua_State* L, const unsigned char* data, size_t length) {
  veltor::lua::PushObject(L, kMetatable, BufferObject{length, data, *veltor::lua::LoanCell(L)});
}

void DispatchContainer::Register(lua_State* L) {
  veltor::lua::RegisterClass(L, kMetatable, "container", kContainerMethods);
}
void DispatchContainer::Push(lua_State* L, IVeltorContainer* container) {
  veltor::lua::PushObject(L, kMetatable, container);
}
