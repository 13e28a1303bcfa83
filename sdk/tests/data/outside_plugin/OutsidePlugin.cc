// Two components of an outside plug-in library: a protocol handler reached through UDP ports, and a counter
// group definition that leaves the resolver to the interface's default.
#include <cstring>

#include "sdk/VeltorEngine.h"
#include "sdk/VeltorHash.h"
#include "sdk/VeltorPlugin.h"
#include "sdk/VeltorPluginMain.h"

namespace {

const IID CLSID_OutsideHandler = {0x5E1D0A11, 0x0C0D, 0x4E5A, {0x9A, 0x6B, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x01}};
const IID CLSID_OutsideGroup = {0x5E1D0A11, 0x0C0D, 0x4E5A, {0x9A, 0x6B, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x02}};
const IID GUID_OutsideGroup = {0x5E1D0A11, 0x0C0D, 0x4E5A, {0x9A, 0x6B, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x03}};

char* Fresh(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = new char[size];
  memcpy(copy, text, size);
  return copy;
}

// The site a component holds between AttachSite and DetachSite, with its one reference.
class SiteHold {
 public:
  long Attach(IVeltorContainer* site) {
    if (!site) return KOVA_E_FAIL;
    site->AddRef();
    Detach();
    m_site = site;
    return KOVA_S_OK;
  }
  void Detach() {
    if (m_site) m_site->Release();
    m_site = nullptr;
  }
  IVeltorContainer* get() const { return m_site; }
  ~SiteHold() { Detach(); }

 private:
  IVeltorContainer* m_site = nullptr;
};

long PluginID(const char* shortName, char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  if (!s || !n || !v || !major || !minor) return KOVA_E_POINTER;
  *s = Fresh(shortName);
  *n = Fresh("A plug-in built outside the project tree.");
  *v = Fresh("Outside Author");
  *major = 1;
  *minor = 2;
  return KOVA_S_OK;
}

ACCPT_T g_hosts[] = {{0, 4739, &UPID_UDP}, {0, 9995, &UPID_UDP}};

class COutsideHandler : public CKovaObjectRootEx<CKovaSingleThreadModel>,
                        public IVeltorPlugin,
                        public IVeltorProtHandler,
                        public IVeltorAccessPointClient,
                        public IKovaClassFactory {
 public:
  BEGIN_KOVA_MAP(COutsideHandler)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override {
    long hr = m_site.Attach(site);
    if (hr != KOVA_S_OK) return hr;
    site->Log(7, "[OUTSIDE] attached");
    return KOVA_S_OK;
  }
  long DetachSite() override {
    m_site.Detach();
    return KOVA_S_OK;
  }
  long GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) override {
    return PluginID("Outside handler", s, n, v, major, minor);
  }

  long GetProtID(IID* protocol, char** name) override {
    if (!protocol || !name) return KOVA_E_POINTER;
    *protocol = UPID_MYPROTO;
    *name = Fresh("OUTSIDE");
    return KOVA_S_OK;
  }
  // A 4-byte header: a version byte, a flag byte and a 16-bit port in network order that selects the next
  // handler.
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override {
    if (!layer || !disposition || !context) return KOVA_E_POINTER;
    unsigned char* data = nullptr;
    int length = 0;
    if (layer->GetBuffer(&data, &length) != KOVA_S_OK || length < 4) return KOVA_E_INVALIDARG;
    context->SetHeaderLength(4);
    if (data[1] & 1) {
      context->SetNextProtocol(UPID_DNS);
      *disposition = DC_NEXT_PROTOCOL;
    } else {
      context->SetAPValue((data[2] << 8) | data[3]);
      *disposition = DC_LOOKUP_AP;
    }
    return KOVA_S_OK;
  }

  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    *count = sizeof g_hosts / sizeof g_hosts[0];
    *records = g_hosts;
    return KOVA_S_OK;
  }
  long GetAPClientProtID(IID* protocol) override {
    if (!protocol) return KOVA_E_POINTER;
    *protocol = UPID_MYPROTO;
    return KOVA_S_OK;
  }
  long SetupFreeAP(IVeltorProtData*, bool* taken) override {
    if (!taken) return KOVA_E_POINTER;
    *taken = false;
    return KOVA_S_OK;
  }

 private:
  SiteHold m_site;
};

VARDEFS_T g_meters[] = {{0, 2, 10, 0, "bytes", "Total bytes", "Bytes"}, {1, 4, 0, 5, nullptr, nullptr, nullptr}};

class COutsideGroup : public CKovaObjectRootEx<CKovaSingleThreadModel>,
                      public IVeltorPlugin,
                      public IVeltorCounterGroupHost,
                      public IKovaClassFactory {
 public:
  BEGIN_KOVA_MAP(COutsideGroup)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorCounterGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override { return m_site.Attach(site); }
  long DetachSite() override {
    m_site.Detach();
    return KOVA_S_OK;
  }
  long GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) override {
    return PluginID("Outside group", s, n, v, major, minor);
  }

  long get_GUID(IID* guid) override { return Out(guid, GUID_OutsideGroup); }
  long get_Name(char** name) override { return Text(name, "Outside traffic"); }
  long get_Description(char** description) override { return Text(description, "Traffic seen by the outside plug-in"); }
  long get_EnableTopN(bool* enable) override { return Out(enable, true); }
  long get_TopNCount(unsigned short* count) override { return Out<unsigned short>(count, 25); }
  long get_BucketSizeMS(unsigned int* ms) override { return Out(ms, 60000u); }
  long get_TrackHiWater(unsigned int* mark) override { return Out(mark, 2000u); }
  long get_TrackLoWater(unsigned int* mark) override { return Out(mark, 1000u); }
  long GetVariableDefs(unsigned short* count, VARDEFS_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    *count = sizeof g_meters / sizeof g_meters[0];
    *records = g_meters;
    return KOVA_S_OK;
  }
  // The preset key carries the hash word the engine computes for it in its label.
  long LoadInitialData(IVeltorContainer* site) override {
    if (!site) return KOVA_E_POINTER;
    char label[16];
    unsigned int word = veltor::KeyHashWord("TOTALBW", 7);
    const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) label[i] = hex[(word >> (28 - 4 * i)) & 0xF];
    label[8] = '\0';
    return site->AddKeyLabel(GUID_OutsideGroup, "TOTALBW", label, "All traffic");
  }
  long get_TrafTableName(char**) override { return KOVA_E_NOTIMPL; }

 private:
  template <class V>
  static long Out(V* out, V value) {
    if (!out) return KOVA_E_POINTER;
    *out = value;
    return KOVA_S_OK;
  }
  static long Text(char** out, const char* text) {
    if (!out) return KOVA_E_POINTER;
    *out = Fresh(text);
    return KOVA_S_OK;
  }
  SiteHold m_site;
};

}  // namespace

long VeltorRegisterComponents(CVeltorModule& package) {
  long hr = package.RegisterComponent<COutsideHandler>(CLSID_OutsideHandler);
  if (hr != KOVA_S_OK) return hr;
  return package.RegisterComponent<COutsideGroup>(CLSID_OutsideGroup);
}
