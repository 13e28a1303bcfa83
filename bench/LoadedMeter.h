#pragma once
// A simple-counter component of a built plug-in library, made straight from the library's package as the
// plug-in benchmarks drive it (no plug-in host): its plug-in and meter interfaces, released at the end.

#include <dlfcn.h>

#include <string>

#include "sdk/VeltorIds.h"
#include "sdk/VeltorModule.h"

class LoadedMeter {
 public:
  // `library` is a file name in VELTOR_PLUGIN_DIR; the library stays loaded for the process.
  LoadedMeter(const char* library, const IID& clsid) {
    void* handle = dlopen((std::string(VELTOR_PLUGIN_DIR "/") + library).c_str(), RTLD_NOW | RTLD_NODELETE);
    auto get = handle ? reinterpret_cast<PFN_VxPIGetPackage>(dlsym(handle, "VxPIGetPackage")) : nullptr;
    IVeltorComponentPackage* package = nullptr;
    if (!get || get(&package) != 0 || package->GetClassFactory(clsid, &m_factory) != KOVA_S_OK || !m_factory ||
        m_factory->NewInstance(&m_object) != KOVA_S_OK) {
      m_why = std::string(library) + " is not built";
      return;
    }
    m_object->QueryInterface(IID_IVeltorPlugin, reinterpret_cast<void**>(&plugin));
    m_object->QueryInterface(IID_IVeltorSimpleCounter, reinterpret_cast<void**>(&meter));
  }
  ~LoadedMeter() {
    if (plugin) plugin->Release();
    if (meter) meter->Release();
    if (m_object) m_object->Release();
    if (m_factory) m_factory->Release();
  }
  LoadedMeter(const LoadedMeter&) = delete;
  LoadedMeter& operator=(const LoadedMeter&) = delete;

  // Empty when the component was made.
  const std::string& Why() const { return m_why; }

  IVeltorPlugin* plugin = nullptr;
  IVeltorSimpleCounter* meter = nullptr;

 private:
  IKovaClassFactory* m_factory = nullptr;
  IKovaUnknown* m_object = nullptr;
  std::string m_why;
};
