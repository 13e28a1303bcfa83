#pragma once
// The ground rules of the plug-in boundary, compiled alike into the engine and into every plug-in library:
// the 16-byte identifier, the result codes and the root interfaces. Virtual calls cross the library
// boundary, so everything here is fixed bit for bit (x86-64, Itanium C++ ABI). This header and every other
// public header of sdk/ stand alone: they include nothing from the engine or the common runtime.

#include "sdk/KovaIID.h"

// Symbols a plug-in library must export even when it is compiled with -fvisibility=hidden.
#define VELTOR_SDK_EXPORT __attribute__((visibility("default")))
// Symbols that must stay private to one library: a library-wide object of default visibility could be
// merged with another library's by the dynamic linker (or made a unique symbol that pins the library).
#define VELTOR_SDK_HIDDEN __attribute__((visibility("hidden")))

// Result codes: 0 is success and callers test for non-zero, never for the sign.
constexpr long KOVA_S_OK = 0;
constexpr long KOVA_E_NOTIMPL = 0x80000001;      // optional operation not supported
constexpr long KOVA_E_FAIL = 0x80000002;         // refused or failed
constexpr long KOVA_E_INVALIDARG = 0x80000003;   // invalid argument, index past the end
constexpr long KOVA_E_POINTER = 0x80000004;      // null pointer argument, or no object could be made
constexpr long KOVA_E_NOINTERFACE = 0x80000005;  // no such interface or class
static_assert(sizeof(long) == 8, "result codes are signed 64-bit");

// The root of every interface. Slots: destructor, deleting destructor, AddRef, Release, QueryInterface.
class IKovaUnknown {
 public:
  virtual ~IKovaUnknown() = default;
  // The count after the increment.
  virtual unsigned int AddRef() = 0;
  // The count after the decrement; the Release that reaches 0 destroys a counted object.
  virtual unsigned int Release() = 0;
  // Nulls *out first; on success *out holds the interface asked for with one reference added for the caller.
  virtual long QueryInterface(const IID& iid, void** out) = 0;
};

class IKovaClassFactory : public IKovaUnknown {
 public:
  // A fresh instance, handed out as its IKovaUnknown with a count of 1; KOVA_E_POINTER when none was made.
  virtual long NewInstance(IKovaUnknown** out) = 0;
};
