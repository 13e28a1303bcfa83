#pragma once
// The component package of a plug-in library and the library's exported entry points. The engine resolves
// VxPIGetPackage by name, asks the package for its components and makes each one through its factory:
// GetComponentCount; per index GetComponentCLSID, GetClassFactory, the factory's NewInstance, then
// QueryInterface for the interface it needs and Release of what it no longer needs.

#include <new>
#include <vector>

#include "sdk/KovaBase.h"
#include "sdk/KovaObject.h"
#include "sdk/VeltorIds.h"

class IVeltorComponentPackage : public IKovaUnknown {
 public:
  // The number of registered components.
  virtual long GetComponentCount(unsigned int* count) = 0;
  // The class identifier of the index-th component in registration order; KOVA_E_INVALIDARG for an index
  // not below the count, KOVA_E_POINTER for a null out-pointer.
  virtual long GetComponentCLSID(unsigned int index, IID* clsid) = 0;
  // The factory of a class with one reference added; a class that is not registered gives 0 and null.
  virtual long GetClassFactory(const IID& clsid, IKovaClassFactory** factory) = 0;
};

// One package per library, created on first use and kept in a library-wide pointer (VeltorPluginMain.h).
// Each entry is a class identifier and the factory that serves it, an instance of that class holding one
// reference of the list.
class CVeltorModule : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorComponentPackage {
 public:
  BEGIN_KOVA_MAP(CVeltorModule)
  KOVA_INTERFACE_ENTRY(IVeltorComponentPackage)
  END_KOVA_MAP()

  ~CVeltorModule() override { Clear(); }

  long GetComponentCount(unsigned int* count) override {
    if (!count) return KOVA_E_POINTER;
    *count = static_cast<unsigned int>(m_components.size());
    return KOVA_S_OK;
  }
  long GetComponentCLSID(unsigned int index, IID* clsid) override {
    if (index >= m_components.size()) return KOVA_E_INVALIDARG;
    if (!clsid) return KOVA_E_POINTER;
    *clsid = m_components[index].clsid;
    return KOVA_S_OK;
  }
  // An identifier that is not registered succeeds with a null factory: callers test the pointer too.
  long GetClassFactory(const IID& clsid, IKovaClassFactory** factory) override {
    if (!factory) return KOVA_E_POINTER;
    *factory = nullptr;
    for (const Entry& e : m_components) {
      if (IsEqualIID(e.clsid, clsid)) {
        e.factory->AddRef();
        *factory = e.factory;
        break;
      }
    }
    return KOVA_S_OK;
  }

  // Registers `object` as the factory of `clsid`; KOVA_E_NOINTERFACE when it is not a class factory.
  long RegisterModule(const IID& clsid, IKovaUnknown* object) {
    if (!object) return KOVA_E_POINTER;
    IKovaClassFactory* factory = nullptr;
    if (object->QueryInterface(IID_IKovaClassFactory, reinterpret_cast<void**>(&factory)) != KOVA_S_OK || !factory)
      return KOVA_E_NOINTERFACE;
    try {
      m_components.push_back(Entry{clsid, factory});
    } catch (const std::bad_alloc&) {
      factory->Release();
      return KOVA_E_POINTER;
    }
    return KOVA_S_OK;
  }

  // Releases the factory of the first entry for `clsid` and removes that entry, the others keeping their
  // order; KOVA_S_OK also when no entry matches.
  long UnregisterModule(const IID& clsid) {
    for (auto it = m_components.begin(); it != m_components.end(); ++it) {
      if (!IsEqualIID(it->clsid, clsid)) continue;
      IKovaClassFactory* factory = it->factory;
      m_components.erase(it);
      factory->Release();
      break;
    }
    return KOVA_S_OK;
  }

  // Makes an instance of component class T (listing IKovaClassFactory) and registers it for `clsid`.
  template <class T>
  long RegisterComponent(const IID& clsid) {
    CKovaObject<T>* object = nullptr;
    long hr = CKovaObject<T>::CreateInstance(&object);
    if (hr != KOVA_S_OK) return hr;
    IKovaUnknown* unknown = nullptr;
    hr = object->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(&unknown));
    if (hr != KOVA_S_OK) {
      delete object;  // never handed out, so nobody else holds it
      return hr;
    }
    hr = RegisterModule(clsid, unknown);
    unknown->Release();  // the list keeps its own reference, or the refused object goes here
    return hr;
  }

  // Releases every factory of the list.
  void Clear() {
    std::vector<Entry> components;
    components.swap(m_components);
    for (Entry& e : components) e.factory->Release();
  }

 private:
  struct Entry {
    IID clsid;
    IKovaClassFactory* factory;
  };
  std::vector<Entry> m_components;
};

// The exported entry points of every plug-in library (C linkage, unmangled), defined by VeltorPluginMain.h.
extern "C" {
// Hands out the package with one reference added, filling it first (VxPIInit) when it has no component.
// 0 on success, 1 on failure (not a result code).
VELTOR_SDK_EXPORT long VxPIGetPackage(IVeltorComponentPackage** package);
// Fills the package with the library's components; a result code.
VELTOR_SDK_EXPORT long VxPIInit();
// Tears the package down; a result code. It also runs when the library is unloaded.
VELTOR_SDK_EXPORT long VxPIFini();
}
using PFN_VxPIGetPackage = long (*)(IVeltorComponentPackage**);
