// A plug-in library built by its own CMake project from the public headers alone (tests/data/outside_plugin),
// loaded with dlopen and driven through its package exactly as the engine makes components: count, class
// identifiers, factories, NewInstance, queries, releases, then unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/SdkIds.h"
#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "sdk/VeltorModule.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using veltor::sdk::CKovaPtr;
using veltor::test::CountedParseContext;
using veltor::test::CountedTestSite;
using veltor::test::LentLayer;

const char* const kLibrary = VELTOR_OUTSIDE_PLUGIN;
const char* const kHandlerClass = "{5E1D0A11-0C0D-4E5A-9A6B-0A0B0C0D0E01}";
const char* const kGroupClass = "{5E1D0A11-0C0D-4E5A-9A6B-0A0B0C0D0E02}";
const char* const kGroupGuid = "{5E1D0A11-0C0D-4E5A-9A6B-0A0B0C0D0E03}";

std::string Take(char* text) {
  std::unique_ptr<char[]> owned(text);  // texts come as new[] copies for the receiver to delete[]
  return text ? text : "(null)";
}

template <class I>
unsigned int CountOf(I* itf) {
  itf->AddRef();
  return itf->Release();
}

struct Library {
  void* handle = nullptr;
  explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F Symbol(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

TEST(OutsidePlugin, ExportsTheEntryPointsAndTheIdentifierTable) {
  const std::string symbols = veltor::test::CommandOutput(std::string("nm -D --defined-only ") + kLibrary);
  for (const char* entry : {"VxPIGetPackage", "VxPIInit", "VxPIFini"})
    EXPECT_NE(symbols.find(std::string(" T ") + entry + "\n"), std::string::npos) << entry;
  for (const auto& id : veltor::sdk::SdkIdTable())
    EXPECT_NE(symbols.find(std::string(" R ") + id.name + "\n"), std::string::npos) << id.name;
  // The library's own package and registration stay private, and no unique symbol pins it in memory.
  EXPECT_EQ(symbols.find("VeltorRegisterComponents"), std::string::npos);
  EXPECT_EQ(symbols.find("g_veltorPackage"), std::string::npos);
  EXPECT_EQ(symbols.find(" u "), std::string::npos) << symbols;
}

// Walks the package as the engine does and checks every answer; leaves nothing held.
void DriveComponents(IVeltorComponentPackage* package) {
  unsigned int count = 0;
  ASSERT_EQ(package->GetComponentCount(&count), KOVA_S_OK);
  ASSERT_EQ(count, 2u);

  CountedTestSite* siteObject = nullptr;
  ASSERT_EQ(CountedTestSite::CreateInstance(&siteObject), KOVA_S_OK);
  CKovaPtr<IVeltorContainer> site;
  ASSERT_EQ(siteObject->QueryInterface(IID_IVeltorContainer, site.ReceiveVoid()), KOVA_S_OK);

  const char* const classes[] = {kHandlerClass, kGroupClass};
  for (unsigned int i = 0; i < count; ++i) {
    IID clsid{};
    ASSERT_EQ(package->GetComponentCLSID(i, &clsid), KOVA_S_OK);
    EXPECT_EQ(GUIDToString(clsid), classes[i]);
    CKovaPtr<IKovaClassFactory> factory;
    ASSERT_EQ(package->GetClassFactory(clsid, factory.Receive()), KOVA_S_OK);
    ASSERT_TRUE(factory);
    CKovaPtr<IKovaUnknown> unknown;
    ASSERT_EQ(factory->NewInstance(unknown.Receive()), KOVA_S_OK);
    EXPECT_EQ(CountOf(unknown.get()), 1u);
    factory.Reset();

    CKovaPtr<IVeltorPlugin> plugin;
    ASSERT_EQ(unknown.QueryInterface(IID_IVeltorPlugin, plugin), KOVA_S_OK);
    EXPECT_EQ(static_cast<void*>(plugin.get()), static_cast<void*>(unknown.get()));  // primary first
    EXPECT_EQ(CountOf(unknown.get()), 2u);
    char *shortName = nullptr, *name = nullptr, *vendor = nullptr;
    unsigned int major = 0, minor = 0;
    ASSERT_EQ(plugin->GetPluginID(&shortName, &name, &vendor, &major, &minor), KOVA_S_OK);
    EXPECT_EQ(Take(shortName), i == 0 ? "Outside handler" : "Outside group");
    EXPECT_EQ(Take(name), "A plug-in built outside the project tree.");
    EXPECT_EQ(Take(vendor), "Outside Author");
    EXPECT_EQ(major * 10 + minor, 12u);
    EXPECT_EQ(plugin->GetPluginID(&shortName, nullptr, &vendor, &major, &minor), KOVA_E_POINTER);

    // The component is counted across the boundary: it holds the site between attach and detach.
    const unsigned int siteCount = CountOf(site.get());
    ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
    EXPECT_EQ(CountOf(site.get()), siteCount + 1);
    EXPECT_EQ(plugin->AttachSite(nullptr), KOVA_E_FAIL);

    if (i == 0) {
      CKovaPtr<IVeltorProtHandler> handler;
      ASSERT_EQ(plugin.QueryInterface(IID_IVeltorProtHandler, handler), KOVA_S_OK);
      IID protocol{};
      char* protocolName = nullptr;
      ASSERT_EQ(handler->GetProtID(&protocol, &protocolName), KOVA_S_OK);
      EXPECT_TRUE(IsEqualIID(protocol, UPID_MYPROTO));
      EXPECT_EQ(Take(protocolName), "OUTSIDE");

      // Lent layers and a counted parse context from this side, read and written by the plug-in.
      struct Case {
        std::vector<unsigned char> bytes;
        long result;
        DISPOSITION_CODE_T disposition;
        int apValue;
        bool nextIsDns;
      };
      const Case cases[] = {
          {{1, 0, 0x12, 0x83}, KOVA_S_OK, DC_LOOKUP_AP, 0x1283, false},
          {{1, 1, 0, 0, 9}, KOVA_S_OK, DC_NEXT_PROTOCOL, 0, true},
          {{1, 0, 0}, KOVA_E_INVALIDARG, DC_LAST_LAYER, 0, false},
      };
      for (const Case& c : cases) {
        LentLayer layer(c.bytes, UPID_MYPROTO);
        CountedParseContext* contextObject = nullptr;
        ASSERT_EQ(CountedParseContext::CreateInstance(&contextObject), KOVA_S_OK);
        CKovaPtr<IVeltorParseContext> context;
        ASSERT_EQ(contextObject->QueryInterface(IID_IVeltorParseContext, context.ReceiveVoid()), KOVA_S_OK);
        DISPOSITION_CODE_T disposition = DC_LAST_LAYER;
        EXPECT_EQ(handler->GenerateParse(&layer, &disposition, context.get()), c.result);
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(contextObject->hasHeaderLength, c.result == KOVA_S_OK);
        EXPECT_EQ(contextObject->apValue, c.apValue);
        EXPECT_EQ(contextObject->hasNextProtocol, c.nextIsDns);
        if (c.nextIsDns) {
          EXPECT_TRUE(IsEqualIID(contextObject->nextProtocol, UPID_DNS));
        }
        EXPECT_EQ(CountOf(context.get()), 1u);  // the handler kept no reference
      }

      CKovaPtr<IVeltorAccessPointClient> client;
      ASSERT_EQ(plugin.QueryInterface(IID_IVeltorAccessPointClient, client), KOVA_S_OK);
      unsigned short hosts = 0;
      ACCPT_T* records = nullptr;
      ASSERT_EQ(client->GetPrefAPHosts(&hosts, &records), KOVA_S_OK);
      ASSERT_EQ(hosts, 2);
      EXPECT_EQ(records[0].value, 4739u);
      EXPECT_EQ(records[1].value, 9995u);
      // The plug-in's own copy of UPID_UDP carries the engine's bytes.
      EXPECT_TRUE(IsEqualIID(*records[0].protocol, UPID_UDP));
      EXPECT_NE(records[0].protocol, &UPID_UDP);

      CKovaPtr<IVeltorSimpleCounter> none;
      EXPECT_EQ(plugin.QueryInterface(IID_IVeltorSimpleCounter, none), KOVA_E_NOINTERFACE);
      EXPECT_FALSE(none);
    } else {
      CKovaPtr<IVeltorCounterGroupHost> group;
      ASSERT_EQ(plugin.QueryInterface(IID_IVeltorCounterGroupHost, group), KOVA_S_OK);
      IID guid{};
      ASSERT_EQ(group->get_GUID(&guid), KOVA_S_OK);
      EXPECT_EQ(GUIDToString(guid), kGroupGuid);
      char* text = nullptr;
      ASSERT_EQ(group->get_Name(&text), KOVA_S_OK);
      EXPECT_EQ(Take(text), "Outside traffic");
      unsigned short topN = 0;
      ASSERT_EQ(group->get_TopNCount(&topN), KOVA_S_OK);
      EXPECT_EQ(topN, 25);
      unsigned short meters = 0;
      VARDEFS_T* defs = nullptr;
      ASSERT_EQ(group->GetVariableDefs(&meters, &defs), KOVA_S_OK);
      ASSERT_EQ(meters, 2);
      EXPECT_EQ(defs[0].type, 2u);
      EXPECT_STREQ(defs[0].name, "bytes");
      EXPECT_EQ(defs[1].bottomn, 5);
      EXPECT_EQ(defs[1].name, nullptr);
      // The resolver comes from the interface's default body, compiled into the plug-in.
      IID resolver = UPID_TCP;
      ASSERT_EQ(group->get_ResolverGUID(&resolver), KOVA_S_OK);
      EXPECT_TRUE(IsNullIID(resolver));
      EXPECT_EQ(group->get_TrafTableName(&text), KOVA_E_NOTIMPL);
      // The preset key's label is the hash word the plug-in computed for it.
      ASSERT_EQ(group->LoadInitialData(site.get()), KOVA_S_OK);
      ASSERT_EQ(siteObject->labels.size(), 1u);
      EXPECT_EQ(siteObject->labels[0].key, "TOTALBW");
      EXPECT_EQ(siteObject->labels[0].label, "CE94BC07");
      EXPECT_TRUE(IsEqualIID(siteObject->labels[0].group, guid));
    }

    ASSERT_EQ(plugin->DetachSite(), KOVA_S_OK);
    EXPECT_EQ(CountOf(site.get()), siteCount);
    plugin.Reset();
    EXPECT_EQ(unknown.Detach()->Release(), 0u);  // the last reference destroys the instance
  }
  ASSERT_EQ(siteObject->logs.size(), 1u);
  EXPECT_EQ(siteObject->logs[0], "7 [OUTSIDE] attached");
}

TEST(OutsidePlugin, ComponentsAreMadeCountedAndReleasedThenTheLibraryUnloads) {
  {
    Library library(kLibrary);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    auto getPackage = library.Symbol<PFN_VxPIGetPackage>("VxPIGetPackage");
    auto fini = library.Symbol<long (*)()>("VxPIFini");
    ASSERT_NE(getPackage, nullptr);
    ASSERT_NE(fini, nullptr);
    EXPECT_EQ(getPackage(nullptr), 1);

    IVeltorComponentPackage* package = nullptr;
    ASSERT_EQ(getPackage(&package), 0);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(CountOf(package), 2u);  // the library's reference and ours
    DriveComponents(package);

    // A second call hands out the same package, filled once.
    IVeltorComponentPackage* again = nullptr;
    ASSERT_EQ(getPackage(&again), 0);
    EXPECT_EQ(again, package);
    unsigned int count = 0;
    again->GetComponentCount(&count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(package->Release(), 1u);

    // Torn down, the library makes a fresh package on the next call.
    EXPECT_EQ(fini(), KOVA_S_OK);
    ASSERT_EQ(getPackage(&package), 0);
    DriveComponents(package);
    EXPECT_EQ(package->Release(), 1u);
  }
  // Nothing pins the library: closing it unloads it, and its package went with it.
  EXPECT_EQ(dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD), nullptr);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
