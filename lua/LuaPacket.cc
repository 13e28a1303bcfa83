// The packet, layer and flow-key classes front-end scripts see the current packet through.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"

using U = CLuaUtils;
using veltor::lua::TakeSelf;

namespace {

// Twice the length at which DispatchSessKey::Push refuses a key, so a key somewhat too long
// arrives there uncut and is refused, not silently shortened.
constexpr size_t kFlowKeyBuffer = 256;

// ---- Packet.

IVeltorDatagram* Datagram(lua_State* L) {
  // Packets and layers are taken and pushed through the lent variants of the class helpers, unlike
  // the engine and session key objects.
  IVeltorDatagram* datagram = veltor::lua::TakeLent<IVeltorDatagram>(L, DispatchPacket::kMetatable, "packet");
  U::CheckNotNull(datagram, "packet: ");
  return datagram;
}

// Datagram runs inside the guard and takes the packet off the stack, so the bodies count and index
// only the script's own arguments. They report bad input by throwing, which is why they need the
// guard around them.
template <typename Body>
int PacketMethod(lua_State* L, Body body) {
  return U::GuardedCall(L, [&](lua_State* L) { return body(L, Datagram(L)); });
}

int PacketTimestamp(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned int seconds = 0, microseconds = 0;
    d->GetTimestamp(&seconds, &microseconds);
    lua_pushnumber(L, seconds);
    lua_pushnumber(L, microseconds);
    // Two results, seconds first: a script reads them as local sec, usec = packet:timestamp().
    return 2;
  });
}

int PacketRawBytes(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned char* data = nullptr;
    unsigned int length = 0;
    d->GetPacket(&data, &length);
    // A null pointer is paired with length 0, whatever length was reported, so the buffer never
    // claims bytes that are not there.
    DispatchBuffer::Push(L, data, data ? length : 0);
    return 1;
  });
}

int PacketWireLength(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned int length = 0;
    d->GetWireLength(&length);
    lua_pushnumber(L, length);
    return 1;
  });
}

int PacketCaptureLength(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned int length = 0;
    d->GetCaptureLength(&length);
    lua_pushnumber(L, length);
    return 1;
  });
}

int PacketNumLayers(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned short count = 0;
    d->GetLayerCount(&count);
    lua_pushnumber(L, count);
    return 1;
  });
}

int PacketFindLayer(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    if (lua_gettop(L) != 1) throw std::runtime_error("missing argument(s)");
    IID protocol{};
    // lua_isstring also accepts numbers, so it is the parse that turns away text which is no GUID.
    // The check comes first because lua_tostring gives null for values such as tables.
    if (!lua_isstring(L, 1) || !MiscUtils::ParseGUIDString(lua_tostring(L, 1), protocol))
      throw std::runtime_error("invalid guid");
    IVeltorProtData* layer = nullptr;
    // A protocol the packet does not have is an ordinary answer and gives nil, so scripts can test
    // the result. get_layer treats a bad index as an error instead.
    if (d->GetLayer(protocol, &layer) != 0 || layer == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    DispatchProtData::Push(L, layer);
    return 1;
  });
}

int PacketGetLayer(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    if (lua_gettop(L) != 1) throw std::runtime_error("missing argument(s)");
    unsigned short count = 0;
    d->GetLayerCount(&count);
    // lua_tonumber gives 0 for something that is no number, which would pass as the first layer;
    // the lua_isnumber test below rules that out.
    const double index = lua_tonumber(L, 1);
    IVeltorProtData* layer = nullptr;
    // The index counts from 0, and writing the test as !(index >= 0) also refuses NaN. Fractions
    // are cut off: in a packet of 3 layers 2.5 gives layer 2, and 3 is refused. The layer is
    // fetched only after the range tests pass.
    if (!lua_isnumber(L, 1) || !(index >= 0) || index >= count ||
        d->GetLayerAt(static_cast<int>(index), &layer) != 0 || layer == nullptr)
      throw std::runtime_error("layer index out of bounds or invalid ");
    DispatchProtData::Push(L, layer);
    return 1;
  });
}

int PacketSetTimestamp(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    const int n = U::CheckArgsRange(L, 1, 2, "set_timestamp");
    const long seconds = U::ArgNumber(L, 1, "tv_sec");
    // Without a second argument the microseconds become 0; the packet's earlier fraction is not
    // kept.
    const long microseconds = n == 2 ? U::ArgNumber(L, 2, "tv_usec") : 0;
    d->SetTimestamp(static_cast<unsigned>(seconds), static_cast<unsigned>(microseconds));
    return 0;
  });
}

int PacketSetStorePolicy(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    if (lua_gettop(L) != 1) throw std::runtime_error("expecting 1 argument (flags) ");
    const double value = lua_tonumber(L, 1);
    if (!lua_isnumber(L, 1) || !(value > -1) || value >= 7)
      throw std::runtime_error("invalid arg ( expecting value 0..6 for ignore..flowcap_10M) ");
    const int policy = static_cast<int>(value);
    // The low ten bits are cleared first so that an earlier policy does not stay set beside the
    // new one. One bit is then set for the policy, together with 0x400: policy 2 gives 0x400 | 0x4
    // = 0x404, and policy 6 gives 0x440.
    d->ClearFlags(0x3FF);
    d->SetFlags(0x400 | (1 << policy));
    return 0;
  });
}

int PacketFlowId(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    char key[kFlowKeyBuffer] = {};
    d->GetFlowKey(key, sizeof key);
    // Ends the text even if the key filled the whole buffer, because Push measures it with strlen.
    key[sizeof key - 1] = '\0';
    // The script gets a session key object with its own methods, whereas a layer's flowkey returns
    // plain text.
    DispatchSessKey::Push(L, key);
    return 1;
  });
}

int PacketOriginId(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    unsigned int index = 0;
    d->GetAdapterIndex(&index);
    lua_pushnumber(L, index);
    return 1;
  });
}

int PacketSetPacket(lua_State* L) {
  return PacketMethod(L, [](lua_State* L, IVeltorDatagram* d) {
    U::CheckArgsExact(L, 4, "set_packet");
    const long seconds = U::ArgNumber(L, 1, "tv_sec");
    const long microseconds = U::ArgNumber(L, 2, "tv_usec");
    const long linkType = U::ArgNumber(L, 3, "datalink type (DLT)");
    // Read as a binary string with its size, since packet bytes may contain zeros.
    const std::string bytes = U::ArgBinaryString(L, 4, "packet contents string ");
    // All arguments are read and checked before the first setter runs, so a refused call leaves
    // the packet as it was.
    if (bytes.empty()) throw std::invalid_argument("set_packet : empty packet contents string ");
    d->SetPacket(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    d->SetTimestamp(static_cast<unsigned>(seconds), static_cast<unsigned>(microseconds));
    d->SetLinkType(static_cast<unsigned short>(linkType));
    return 0;
  });
}

// The script-side names of the packet methods. The null pair ends the list and must stay last.
const luaL_Reg kPacketMethods[] = {
    {"timestamp", PacketTimestamp},
    {"rawbytes", PacketRawBytes},
    {"wire_length", PacketWireLength},
    {"capture_length", PacketCaptureLength},
    {"num_layers", PacketNumLayers},
    {"find_layer", PacketFindLayer},
    {"get_layer", PacketGetLayer},
    {"set_timestamp", PacketSetTimestamp},
    {"set_packetstore_policy", PacketSetStorePolicy},
    {"flowid", PacketFlowId},
    {"originid", PacketOriginId},
    {"set_packet", PacketSetPacket},
    {nullptr, nullptr},
};

// ---- ProtData.

IVeltorProtData* Layer(lua_State* L) {
  IVeltorProtData* layer = veltor::lua::TakeLent<IVeltorProtData>(L, DispatchProtData::kMetatable, "layer");
  U::CheckNotNull(layer, "pdata: ");
  return layer;
}

// The layer counterpart of PacketMethod: the layer is taken off the stack inside the guard before
// the body runs.
template <typename Body>
int LayerMethod(lua_State* L, Body body) {
  return U::GuardedCall(L, [&](lua_State* L) { return body(L, Layer(L)); });
}

int LayerTotalBytes(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    int length = 0;
    // This is the length the layer itself reports. layer_bytes gives the size of the buffer
    // instead, and the two come from different calls.
    p->GetWireLength(&length);
    lua_pushnumber(L, length);
    return 1;
  });
}

std::pair<const unsigned char*, int> Bytes(IVeltorProtData* p) {
  unsigned char* data = nullptr;
  int length = 0;
  p->GetBuffer(&data, &length);
  // Callers use the length as a size_t or as a limit, and -1 cast to size_t would be a huge size.
  // A missing buffer or a negative length therefore becomes a null pointer with length 0.
  if (data == nullptr || length < 0) return {nullptr, 0};
  return {data, length};
}

int LayerBytes(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    lua_pushnumber(L, Bytes(p).second);
    return 1;
  });
}

int LayerProtocolId(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    IID protocol{};
    p->GetProtocolID(&protocol);
    char text[128];
    // Lua copies the text, so the local buffer may go out of scope afterwards.
    lua_pushstring(L, MiscUtils::FormatUUIDRegistry(protocol, text, sizeof text));
    return 1;
  });
}

int LayerRawBytes(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    const auto [data, length] = Bytes(p);
    DispatchBuffer::Push(L, data, static_cast<size_t>(length));
    return 1;
  });
}

int LayerPacket(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    IVeltorDatagram* datagram = nullptr;
    p->GetDatagram(&datagram);
    // A layer without a packet gives nil here, while flowkey throws in the same case.
    if (datagram == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    DispatchPacket::Push(L, datagram);
    return 1;
  });
}

// The position argument (the last one) within `limit`.
long Position(lua_State* L, long limit) {
  if (lua_gettop(L) != 1) throw std::runtime_error("expecting 1 arguments ");
  const double value = lua_tonumber(L, -1);
  if (!(value > -1) || value >= static_cast<double>(limit)) throw std::runtime_error("outofbounds error ");
  return static_cast<long>(value);
}

int LayerTestBit(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    const auto [data, length] = Bytes(p);
    // The limit is in bits, so the buffer has to be fetched first: a layer of 20 bytes has
    // positions 0 to 159.
    const long bit = Position(L, 8L * length);
    // Bits are numbered from the most significant bit of the first byte. Bit 10 is in byte 10 / 8
    // = 1 with mask 0x80 >> 2 = 0x20.
    lua_pushboolean(L, (data[bit / 8] & (0x80 >> (bit % 8))) != 0);
    return 1;
  });
}

int LayerGetByte(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    const auto [data, length] = Bytes(p);
    const long offset = Position(L, length);
    lua_pushnumber(L, data[offset]);
    return 1;
  });
}

int LayerFlowKey(lua_State* L) {
  return LayerMethod(L, [](lua_State* L, IVeltorProtData* p) {
    IVeltorDatagram* datagram = nullptr;
    p->GetDatagram(&datagram);
    if (datagram == nullptr) throw std::runtime_error("missing datagram for layer. bug.");
    // The same buffer handling as in flowid, but the result is pushed as text and so does not meet
    // the session key class's length limit.
    char key[kFlowKeyBuffer] = {};
    datagram->GetFlowKey(key, sizeof key);
    key[sizeof key - 1] = '\0';
    lua_pushstring(L, key);
    return 1;
  });
}

const luaL_Reg kLayerMethods[] = {
    {"total_bytes", LayerTotalBytes}, {"layer_bytes", LayerBytes}, {"protocol_id", LayerProtocolId},
    {"rawbytes", LayerRawBytes},      {"packet", LayerPacket},     {"testbit", LayerTestBit},
    {"getbyte", LayerGetByte},        {"flowkey", LayerFlowKey},   {nullptr, nullptr},
};

// ---- SessKey.

const CSessKeyParser* Key(lua_State* L) { return TakeSelf<CSessKeyParser>(L, DispatchSessKey::kMetatable); }

// A part of the key, or an empty text for a key of no known form.
int PushPart(lua_State* L, const char* part) {
  // lua_pushstring turns a null pointer into nil, so missing parts are replaced with an empty text
  // and scripts can join the result without a test.
  lua_pushstring(L, part ? part : "");
  return 1;
}

using Readable = const char* (CSessKeyParser::*)(char*, size_t) const;

template <Readable Fn>
int ReadablePart(lua_State* L) {
  // The method is a template argument, so each use is a plain function that fits the method table.
  // The form is tested before the parser is asked for a readable part.
  return U::GuardedCall(L, [](lua_State* L) {
    const CSessKeyParser* key = Key(L);
    char text[128] = {};
    if (key->form == 0) return PushPart(L, "");
    return PushPart(L, (key->*Fn)(text, sizeof text));
  });
}

template <const char* CSessKeyParser::*Part>
int RawPart(lua_State* L) {
  // Reads a stored part directly through a member pointer, with no formatting. A part that is null
  // comes out as an empty text through PushPart.
  const CSessKeyParser* key = Key(L);
  return PushPart(L, key->form == 0 ? "" : key->*Part);
}

int KeyId(lua_State* L) {
  const CSessKeyParser* key = Key(L);
  char text[128] = {};
  // Unlike the part methods, a key of no known form still gives its original text here, not an
  // empty one.
  return PushPart(L, key->form == 0 ? key->key : key->KeyText(text, sizeof text));
}

int KeyFlowType(lua_State* L) {
  const CSessKeyParser* key = Key(L);
  // A key of no form keeps its text whole, so its letter is still in place.
  const char letter[2] = {key->form ? key->form : (key->key[0] && key->key[1] ? key->key[2] : '\0'), '\0'};
  return PushPart(L, letter);
}

void Column(std::string& line, const char* text, int width) {
  char cell[160];
  // The width is a minimum: shorter text is padded with spaces on the right, longer text is kept
  // and moves the later columns. One cell holds at most 159 characters.
  snprintf(cell, sizeof cell, "%-*s", width, text);
  line += cell;
}

int KeyToS(lua_State* L) {
  return U::GuardedCall(L, [](lua_State* L) {
    const CSessKeyParser* key = Key(L);
    if (key->form == 0) return PushPart(L, "");
    char a[128], b[128], c[128];
    std::string line;
    Column(line, key->ProtocolReadable(), 5);
    // The buffer can be used again for each column because Column has copied the text into the
    // line before the next call.
    Column(line, key->IPAReadable(a, sizeof a), 16);
    Column(line, key->PortAReadable(a, sizeof a), 6);
    Column(line, key->IPZReadable(a, sizeof a), 16);
    Column(line, key->PortZReadable(a, sizeof a), 6);
    switch (key->form) {
      case 'C':
      case 'D':
        Column(line, key->NetflowRouterReadable(a, sizeof a), 16);
        // Form D has no interface texts but still gets two blank cells of 8, so its lines keep the
        // width of form C: at least 49 + 16 + 8 + 8 = 81 characters.
        Column(line, key->form == 'C' ? key->IfIndexInReadable(b, sizeof b) : "", 8);
        Column(line, key->form == 'C' ? key->IfIndexOutReadable(c, sizeof c) : "", 8);
        break;
      case 'E':
        Column(line, key->NetflowRouterReadable(a, sizeof a), 16);
        Column(line, key->NatIPReadable(b, sizeof b), 16);
        Column(line, key->NatPortReadable(c, sizeof c), 6);
        break;
      case 'G':
      case 'H':
        Column(line, key->NetflowRouterReadable(a, sizeof a), 16);
        break;
      default:
        break;
    }
    lua_pushstring(L, line.c_str());
    return 1;
  });
}

// Not a ReadablePart, which would only leave out form 0: the interface is formatted for form C
// alone, as in to_s, and other forms give an empty text.
int KeyIfIndexInReadable(lua_State* L) {
  return U::GuardedCall(L, [](lua_State* L) {
    const CSessKeyParser* key = Key(L);
    char text[64] = {};
    return PushPart(L, key->form == 'C' ? key->IfIndexInReadable(text, sizeof text) : "");
  });
}

int KeyIfIndexOutReadable(lua_State* L) {
  return U::GuardedCall(L, [](lua_State* L) {
    const CSessKeyParser* key = Key(L);
    char text[64] = {};
    return PushPart(L, key->form == 'C' ? key->IfIndexOutReadable(text, sizeof text) : "");
  });
}

int KeyProtocol(lua_State* L) { return RawPart<&CSessKeyParser::protocol>(L); }

// "id" and "key" are two names for one function. The raw and readable versions of a part are
// separate entries built from the two templates.
const luaL_Reg kKeyMethods[] = {
    {"id", KeyId},
    {"key", KeyId},
    {"protocol", KeyProtocol},
    {"ipa", RawPart<&CSessKeyParser::ipa>},
    {"ipa_readable", ReadablePart<&CSessKeyParser::IPAReadable>},
    {"porta", RawPart<&CSessKeyParser::porta>},
    {"porta_readable", ReadablePart<&CSessKeyParser::PortAReadable>},
    {"ipz", RawPart<&CSessKeyParser::ipz>},
    {"ipz_readable", ReadablePart<&CSessKeyParser::IPZReadable>},
    {"portz", RawPart<&CSessKeyParser::portz>},
    {"portz_readable", ReadablePart<&CSessKeyParser::PortZReadable>},
    {"netflow_router", RawPart<&CSessKeyParser::router>},
    {"netflow_ifindex_in", RawPart<&CSessKeyParser::ifin>},
    {"netflow_ifindex_out", RawPart<&CSessKeyParser::ifout>},
    {"to_s", KeyToS},
    {"flow_type", KeyFlowType},
    {"netflow_router_readable", ReadablePart<&CSessKeyParser::NetflowRouterReadable>},
    {"netflow_ifindex_in_readable", KeyIfIndexInReadable},
    {"netflow_ifindex_out_readable", KeyIfIndexOutReadable},
    {nullptr, nullptr},
};

}  // namespace

void DispatchPacket::Register(lua_State* L) {
  veltor::lua::RegisterLentClass(L, kMetatable, "packet", kPacketMethods);
}
void DispatchPacket::Push(lua_State* L, IVeltorDatagram* datagram) {
  veltor::lua::PushLent(L, kMetatable, datagram);
}

void DispatchProtData::Register(lua_State* L) {
  veltor::lua::RegisterLentClass(L, kMetatable, "pdata", kLayerMethods);
}
void DispatchProtData::Push(lua_State* L, IVeltorProtData* layer) { veltor::lua::PushLent(L, kMetatable, layer); }
// Passes a loan chosen by the caller on to PushLent; the overload without it leaves that argument
// out.
void DispatchProtData::Push(lua_State* L, IVeltorProtData* layer, uint64_t loan) {
  veltor::lua::PushLent(L, kMetatable, layer, loan);
}

void DispatchSessKey::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "sesskey", kKeyMethods); }
void DispatchSessKey::Push(lua_State* L, const char* key) {
  // The limit leaves room for the terminator in the parser's own key field. The check runs before
  // the userdata is created, and lua_error does not return, so a null or overlong key never
  // reaches Parse.
  if (key == nullptr || strlen(key) >= sizeof(CSessKeyParser::key)) {
    lua_pushstring(L, "session key of 128 characters or more");
    lua_error(L);
  }
  CSessKeyParser* parser = static_cast<CSessKeyParser*>(lua_newuserdata(L, sizeof(CSessKeyParser)));
  // lua_newuserdata returns raw memory, so the parser must be constructed in place before Parse is
  // called on it. Lua owns that memory.
  new (parser) CSessKeyParser();
  parser->Parse(key);
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
}

// Has to run on a state before objects are pushed to it. DispatchSessKey::Push, for one, looks its
// metatable up by name and would otherwise find nil, leaving a key without methods.
void RegisterVeltorClasses(lua_State* L) {
  DispatchRE2::Register(L);
  DispatchAC::Register(L);
  DispatchBuffer::Register(L);
  DispatchContainer::Register(L);
  DispatchEngine::Register(L);
  DispatchPacket::Register(L);
  DispatchProtData::Register(L);
  DispatchSessKey::Register(L);
}
