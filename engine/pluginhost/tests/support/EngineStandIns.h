/*
 * Lets code that expects a host container, a protocol layer or a parse context run without an
 * engine, and keeps what such code reports in public members that a test reads afterwards. One
 * site body is laid over two bases, so the same answers serve both reference-counting forms. Texts
 * leave as fresh arrays that the caller must release, while a layer's bytes stay with the layer.
 * The parse context pairs its stored results with flags, so a getter fails until its setter has
 * run.
 */
#pragma once
// Engine-side objects for tests of the plug-in boundary, until the host's own exist. CTestSite<Base> is a
// plug-in site that answers its paths from fixed texts, records logs and key labels and refuses the rest;
// it sits on either counting form: CountedTestSite is a counted component, LentTestSite a lent object whose
// Release answers 1. LentLayer is a lent protocol layer over bytes; CountedParseContext records a handler's
// results.

#include <cstring>
#include <string>
#include <vector>

#include "engine/pluginhost/KovaLent.h"
#include "sdk/KovaObject.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::test {

// Holds its own copies, so an entry stays readable after the caller's strings are gone.
struct KeyLabel {
  IID group;
  std::string key, label, description;
};

// The extra byte carries the terminator: "/var/veltor/run" has 15 characters and takes 16 bytes.
// The array comes from new[], so whoever receives it frees it with delete[].
inline char* FreshText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Base must declare the container methods overridden here and supply the reference counting.
// Nothing is locked, so one thread at a time may log or add labels.
template <class Base>
class CTestSite : public Base {
 public:
  std::vector<std::string> logs;
  std::vector<KeyLabel> labels;

  // Levels above 9 are stored as 9, which keeps the prefix at one digit and starts the message at
  // index 2: level 12 with "x" gives "9 x". A refused null message leaves no entry.
  long Log(unsigned int level, const char* message) override {
    if (!message) return KOVA_E_INVALIDARG;
    logs.push_back(std::to_string(level > 9 ? 9 : level) + " " + message);
    return KOVA_S_OK;
  }
  long AddTempAccessPoint(const IID&, int, const IID&) override { return KOVA_E_FAIL; }
  long RemoveTempAccessPoint(const IID&, int) override { return KOVA_E_FAIL; }
  long GetConfigDBPath(char** path) override { return Text(path, "/var/veltor/VELTORCONFIG.SQDB"); }
  long GetPluginsConfDirectory(char** path) override { return Text(path, "/var/veltor/config"); }
  long GetPluginsDataDirectory(char** path) override { return Text(path, "/var/veltor/data"); }
  long Reserved1() override { return KOVA_S_OK; }
  long Reserved2() override { return KOVA_S_OK; }
  // A null key is refused because std::string cannot be built from null. A null label or
  // description is stored as empty text, and a repeated key adds another entry instead of
  // replacing the first.
  long AddKeyLabel(const IID& group, const char* key, const char* label, const char* description) override {
    if (!key) return KOVA_E_INVALIDARG;
    labels.push_back({group, key, label ? label : "", description ? description : ""});
    return KOVA_S_OK;
  }
  long GetPluginConfigFile(const IID&, const char*, char**) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIP(unsigned int, bool* home) override { return Flag(home); }
  // Zero-length arrays are still real allocations, so the caller must delete[] both even though
  // the count is 0.
  long GetHomeNetworks(int* count, int** addresses, int** masks) override {
    if (!count || !addresses || !masks) return KOVA_E_POINTER;
    *count = 0;
    *addresses = new int[0];
    *masks = new int[0];
    return KOVA_S_OK;
  }
  long GetContainerID(unsigned long* id) override {
    if (!id) return KOVA_E_POINTER;
    *id = 7;
    return KOVA_S_OK;
  }
  long GetLuaPath(char** path) override { return Text(path, "/var/veltor/config/lua/?.lua;"); }
  // No listener is kept and no number is handed out, which is why the removal below refuses
  // whatever number it gets.
  long AddChannelListener(IVeltorChannelListener*, int*) override { return KOVA_E_NOTIMPL; }
  long RemoveChannelListener(int) override { return KOVA_E_INVALIDARG; }
  long IsHomeNetworkIPBytes(const unsigned char*, bool* home) override { return Flag(home); }
  long GetRunStateDirectory(char** path) override { return Text(path, "/var/veltor/run"); }
  long SetKeyDatabase(const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  // The path is checked but not looked up, so different settings get the same answer. With both
  // pointers null, the path's error is the one returned.
  long GetConfigValue(const char* path, char** value) override {
    if (!path) return KOVA_E_INVALIDARG;
    return Text(value, "");
  }
  long IsHomeNetworkIPv6(const unsigned char*, bool* home) override { return Flag(home); }

 private:
  // Tests the out pointer before allocating, so a refused call leaves no array behind.
  static long Text(char** out, const char* text) {
    if (!out) return KOVA_E_POINTER;
    *out = FreshText(text);
    return KOVA_S_OK;
  }
  // The home-network questions share this answer and never read the address, so even a null
  // address gets false with KOVA_S_OK.
  static long Flag(bool* out) {
    if (!out) return KOVA_E_POINTER;
    *out = false;
    return KOVA_S_OK;
  }
};

// Holds only the interface map; the container's methods come from CTestSite, which CountedTestSite
// lays over it.
class CountedSiteRoot : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorContainer {
 public:
  BEGIN_KOVA_MAP(CountedSiteRoot)
  KOVA_INTERFACE_ENTRY(IVeltorContainer)
  END_KOVA_MAP()
};

using CountedTestSite = CKovaObject<CTestSite<CountedSiteRoot>>;
using LentTestSite = CTestSite<veltor::sdk::CKovaLent<IVeltorContainer, 1>>;

// A lent protocol layer over a byte buffer.
class LentLayer : public veltor::sdk::CKovaLent<IVeltorProtData, 0> {
 public:
  LentLayer(std::vector<unsigned char> bytes, const IID& protocol) : m_bytes(std::move(bytes)), m_protocol(protocol) {}
  // The pointer leads into the layer's own vector: it is good only while the layer lives, and a
  // write through it changes what later calls see.
  long GetBuffer(unsigned char** data, int* length) override {
    if (!data || !length) return KOVA_E_POINTER;
    *data = m_bytes.data();
    *length = static_cast<int>(m_bytes.size());
    return KOVA_S_OK;
  }
  // Having no parent is reported as success with null and 0, so callers must test the pointer, not
  // just the status.
  long GetParentBuffer(unsigned char** data, int* length) override {
    if (!data || !length) return KOVA_E_POINTER;
    *data = nullptr;
    *length = 0;
    return KOVA_S_OK;
  }
  long GetDatagram(IVeltorDatagram** datagram) override {
    if (!datagram) return KOVA_E_POINTER;
    *datagram = nullptr;
    return KOVA_S_OK;
  }
  // Offset and wire length use the same 42, so they agree with each other: a 10-byte layer reports
  // offset 42 and wire length 52.
  long GetOffset(int* offset) override { return Int(offset, 42); }
  long GetWireLength(int* length) override { return Int(length, static_cast<int>(m_bytes.size()) + 42); }
  long GetProtocolID(IID* protocol) override {
    if (!protocol) return KOVA_E_POINTER;
    *protocol = m_protocol;
    return KOVA_S_OK;
  }
  long GetTrailingBytes(int* count) override { return Int(count, 0); }

 private:
  static long Int(int* out, int value) {
    if (!out) return KOVA_E_POINTER;
    *out = value;
    return KOVA_S_OK;
  }
  std::vector<unsigned char> m_bytes;
  IID m_protocol;
};

// The flags tell a result of 0 from one that was never set, and a second call to a setter replaces
// the first value.
class ParseContextRoot : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorParseContext {
 public:
  BEGIN_KOVA_MAP(ParseContextRoot)
  KOVA_INTERFACE_ENTRY(IVeltorParseContext)
  END_KOVA_MAP()

  bool hasAPValue = false, hasNextProtocol = false, hasHeaderLength = false;
  int apValue = 0, headerLength = 0;
  IID nextProtocol = {};

  long SetAPValue(int value) override {
    apValue = value;
    hasAPValue = true;
    return KOVA_S_OK;
  }
  long GetAPValue(int* value) override { return Get(hasAPValue, value, apValue); }
  // Pairs are not recorded. A decoder that ignores this status, as Ports in TestDecoders.h does,
  // still returns KOVA_S_OK, but its ports cannot be read back here.
  long SetAPValuePair(int, int) override { return KOVA_E_NOTIMPL; }
  long GetAPValuePair(int*, int*) override { return KOVA_E_FAIL; }
  long SetNextProtocol(const IID& protocol) override {
    nextProtocol = protocol;
    hasNextProtocol = true;
    return KOVA_S_OK;
  }
  long GetNextProtocol(IID* protocol) override { return Get(hasNextProtocol, protocol, nextProtocol); }
  long SetHeaderLength(int length) override {
    headerLength = length;
    hasHeaderLength = true;
    return KOVA_S_OK;
  }
  long GetHeaderLength(int* length) override { return Get(hasHeaderLength, length, headerLength); }
  long SetTrailer(const IID&, unsigned int) override { return KOVA_E_NOTIMPL; }
  long GetTrailer(int*) override { return KOVA_E_NOTIMPL; }
  long GetTimestamp(long*, long*) override { return KOVA_E_FAIL; }

 private:
  // When the flag is clear, the caller's variable keeps its old value.
  template <class V>
  static long Get(bool set, V* out, const V& value) {
    if (!set) return KOVA_E_FAIL;
    *out = value;
    return KOVA_S_OK;
  }
};
using CountedParseContext = CKovaObject<ParseContextRoot>;

}  // namespace veltor::test
