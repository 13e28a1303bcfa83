#pragma once
// What every component of the plug-in libraries shares: the kept site, fresh texts for the caller to free,
// the plug-in identity, logging through the site and the out-value helpers of the getters. Compiled into
// each library against sdk/ alone; nothing here is exported.

#include <string>

#include "sdk/KovaObject.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::plugins {

// The bracketed tag that starts every line a library logs ("[PROTODECODERS] "); each library defines it.
VELTOR_SDK_HIDDEN extern const char kLibraryTag[];

// The vendor text of the components that do not name their maker.
constexpr char kStandardVendor[] = "Veltor Standard Plugin";

// Engine log levels the components use.
constexpr unsigned kLogError = 4;
constexpr unsigned kLogWarn = 5;
constexpr unsigned kLogInfo = 7;
constexpr unsigned kLogDebug = 8;

// The decimal text of a number. (std::to_string would bring a unique symbol that pins the library.)
std::string NumberText(long value);

// A new[] copy of the text, freed by the caller with delete[].
char* FreshText(const char* text);

inline long PutText(char** out, const char* text) {
  if (!out) return KOVA_E_POINTER;
  *out = FreshText(text);
  return KOVA_S_OK;
}

template <class V, class W>
long PutValue(V* out, W value) {
  if (!out) return KOVA_E_POINTER;
  *out = static_cast<V>(value);
  return KOVA_S_OK;
}

// GetPluginID of every component: version 1.0, nothing allocated when any out-pointer is null.
long PutPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor,
                 const char* shortText, const char* nameText, const char* vendorText);

// Writes the line, after the library's tag, to the site's log; nothing without a site.
void LogTo(IVeltorContainer* site, unsigned level, const std::string& text);

// The site a component keeps while attached, with one reference on it.
class CSiteRef {
 public:
  CSiteRef() = default;
  CSiteRef(const CSiteRef&) = delete;
  CSiteRef& operator=(const CSiteRef&) = delete;
  ~CSiteRef() { Reset(); }

  void Keep(IVeltorContainer* site) {
    if (site) site->AddRef();
    Reset();
    m_site = site;
  }
  void Reset() {
    if (m_site) m_site->Release();
    m_site = nullptr;
  }
  IVeltorContainer* get() const { return m_site; }
  void Log(unsigned level, const std::string& text) const { LogTo(m_site, level, text); }

 private:
  IVeltorContainer* m_site = nullptr;
};

// The first bases of a component: the count, IVeltorPlugin and its further interfaces; IKovaClassFactory
// comes last, as the interface map lists it. CKovaObject<T> supplies IKovaUnknown and NewInstance.
template <class... Interfaces>
class CPIComponent : public CKovaObjectRootEx<CKovaSingleThreadModel>,
                     public IVeltorPlugin,
                     public Interfaces...,
                     public IKovaClassFactory {};

}  // namespace veltor::plugins
