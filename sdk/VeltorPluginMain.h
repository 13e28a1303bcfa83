#pragma once
// The library side of a plug-in: include this header in exactly one source file of the library. It defines
// the library's copy of the shared identifiers, its package and the three exported entry points. The
// library defines VeltorRegisterComponents, which registers each of its components:
//
//   long VeltorRegisterComponents(CVeltorModule& package) {
//     return package.RegisterComponent<CMyCounter>(CLSID_MyCounter);
//   }
//
// Build the library with -fvisibility=hidden: the entry points and the identifiers are exported anyway.

#include "sdk/VeltorIdDefinitions.h"
#include "sdk/VeltorModule.h"

// Written by the library; a non-zero result stops the filling and leaves the package empty.
VELTOR_SDK_HIDDEN long VeltorRegisterComponents(CVeltorModule& package);

namespace {

// The library-wide package, holding the library's one reference on it.
CKovaObject<CVeltorModule>* g_veltorPackage = nullptr;

CKovaObject<CVeltorModule>* VeltorPackage() {
  if (!g_veltorPackage) {
    CKovaObject<CVeltorModule>* package = nullptr;
    if (CKovaObject<CVeltorModule>::CreateInstance(&package) != KOVA_S_OK) return nullptr;
    package->AddRef();
    g_veltorPackage = package;
  }
  return g_veltorPackage;
}

unsigned int VeltorComponentCount(CVeltorModule* package) {
  unsigned int count = 0;
  package->GetComponentCount(&count);
  return count;
}

// The engine calls neither VxPIInit nor VxPIFini, so the package goes with the library: unloading it
// must not leave the package and its component instances behind.
__attribute__((destructor)) void VeltorPackageUnload() { VxPIFini(); }

}  // namespace

extern "C" VELTOR_SDK_EXPORT long VxPIInit() {
  CKovaObject<CVeltorModule>* package = VeltorPackage();
  if (!package) return KOVA_E_POINTER;
  if (VeltorComponentCount(package) != 0) return KOVA_S_OK;
  long hr = VeltorRegisterComponents(*package);
  if (hr != KOVA_S_OK) package->Clear();
  return hr;
}

extern "C" VELTOR_SDK_EXPORT long VxPIFini() {
  CKovaObject<CVeltorModule>* package = g_veltorPackage;
  g_veltorPackage = nullptr;
  if (package) {
    package->Clear();
    package->Release();
  }
  return KOVA_S_OK;
}

extern "C" VELTOR_SDK_EXPORT long VxPIGetPackage(IVeltorComponentPackage** out) {
  if (!out) return 1;
  *out = nullptr;
  CKovaObject<CVeltorModule>* package = VeltorPackage();
  if (!package) return 1;
  if (VeltorComponentCount(package) == 0) VxPIInit();
  return package->QueryInterface(IID_IVeltorComponentPackage, reinterpret_cast<void**>(out)) == KOVA_S_OK ? 0 : 1;
}
