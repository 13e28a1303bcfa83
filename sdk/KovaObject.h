#pragma once
// Counted components: the object root with its reference count, the interface map and CKovaObject<T>, the
// creatable class that supplies IKovaUnknown for all of T's interfaces.
//
// A component class derives from CKovaObjectRootEx<CKovaSingleThreadModel>, then from its interfaces in
// declaration order (the first, primary one shares the object's start; IKovaClassFactory comes last where
// it is listed), and lists the interfaces in the same order in its map:
//
//   class CMyCounter : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorPlugin,
//                      public IVeltorSimpleCounter, public IKovaClassFactory {
//    public:
//     BEGIN_KOVA_MAP(CMyCounter)
//       KOVA_INTERFACE_ENTRY(IVeltorPlugin)
//       KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
//       KOVA_INTERFACE_ENTRY(IKovaClassFactory)
//     END_KOVA_MAP()
//     ...
//   };
//
// CKovaObject<CMyCounter> is then the component; its NewInstance makes it the factory of its own class.

#include <cstdint>
#include <new>

#include "sdk/KovaBase.h"
#include "sdk/VeltorIds.h"

// An instance stays on one thread at a time, but a library's package and its factories are shared by every
// plug-in manager of the process, which the capture pipelines build and destroy on threads of their own: the
// count changes atomically. It stays a plain 32-bit word, so the layout is the same. A new reference needs
// no ordering; the release that brings the count to 0 must see every use made through the other references.
class CKovaSingleThreadModel {
 public:
  static int32_t Increment(int32_t* count) { return __atomic_add_fetch(count, 1, __ATOMIC_RELAXED); }
  static int32_t Decrement(int32_t* count) { return __atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL); }
};

class CKovaObjectRootBase {
 public:
  // Teardown that calls the object's own interfaces (a listener taking itself off a list, say) goes in
  // the component's FinalRelease: it runs while the object still dispatches as the whole component, with
  // the count already out of reach of 0. T's destructor runs after it and must not call them.
  void FinalRelease() {}

 protected:
  int32_t m_dwRef = 0;  // a new component has no reference until a query hands it out
};

template <class ThreadModel>
class CKovaObjectRootEx : public CKovaObjectRootBase {
 protected:
  int32_t InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  int32_t InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
};

// One entry of an interface map: the interface's identifier (null ends the map) and the distance in bytes
// from the object's start to the interface's sub-object.
struct KOVA_INTMAP_ENTRY {
  const IID* piid;
  uintptr_t offset;
};

// Distance of the base I inside T. A conversion to a non-virtual base only adds a constant, so any aligned
// non-null address gives it without an object.
template <class I, class T>
inline uintptr_t KovaOffsetOfClass() {
  constexpr uintptr_t kProbe = 0x10000;
  return reinterpret_cast<uintptr_t>(static_cast<I*>(reinterpret_cast<T*>(kProbe))) - kProbe;
}

// The map lives in a hidden function: a function-local static of default visibility becomes a unique
// symbol, and a library that exports one can never be unloaded. (In a class of internal linkage the
// attribute has nothing to do, hence the silenced warning.)
#define BEGIN_KOVA_MAP(cls)                                           \
 public:                                                              \
  using KovaMapClass = cls;                                           \
  _Pragma("GCC diagnostic push")                                      \
  _Pragma("GCC diagnostic ignored \"-Wattributes\"")                  \
  VELTOR_SDK_HIDDEN static const KOVA_INTMAP_ENTRY* _GetEntries() { \
    static const KOVA_INTMAP_ENTRY _entries[] = {
#define KOVA_INTERFACE_ENTRY(itf) {&IID_##itf, KovaOffsetOfClass<itf, KovaMapClass>()},
#define KOVA_INTERFACE_ENTRY_IID(iid, itf) {&iid, KovaOffsetOfClass<itf, KovaMapClass>()},
#define END_KOVA_MAP()             \
      {nullptr, 0}};                 \
    return _entries;                 \
  }                                  \
  _Pragma("GCC diagnostic pop")

// QueryInterface over an interface map. IID_IKovaUnknown gives the primary interface; otherwise the first
// entry with an equal identifier. The reference is added through the interface handed out.
inline long KovaInternalQueryInterface(void* object, const KOVA_INTMAP_ENTRY* entries, const IID& iid, void** out) {
  if (!out) return KOVA_E_POINTER;
  *out = nullptr;
  char* start = static_cast<char*>(object);
  const KOVA_INTMAP_ENTRY* hit = nullptr;
  if (IsEqualIID(iid, IID_IKovaUnknown)) {
    hit = entries;
  } else {
    for (const KOVA_INTMAP_ENTRY* e = entries; e->piid; ++e) {
      if (IsEqualIID(*e->piid, iid)) {
        hit = e;
        break;
      }
    }
  }
  if (!hit || !hit->piid) return KOVA_E_NOINTERFACE;
  auto* itf = reinterpret_cast<IKovaUnknown*>(start + hit->offset);
  itf->AddRef();
  *out = itf;
  return KOVA_S_OK;
}

template <class T>
class CKovaObject : public T {
 public:
  CKovaObject() = default;
  // Calls made on the object while it tears down must not bring the count back to 0 and destroy it twice.
  ~CKovaObject() override {
    this->m_dwRef = -500000;
    T::FinalRelease();
  }

  unsigned int AddRef() override { return static_cast<unsigned int>(this->InternalAddRef()); }
  unsigned int Release() override {
    int32_t count = this->InternalRelease();
    if (count == 0) delete this;
    return static_cast<unsigned int>(count);
  }
  long QueryInterface(const IID& iid, void** out) override {
    return KovaInternalQueryInterface(this, T::_GetEntries(), iid, out);
  }

  // A new object with a count of 0: the caller takes the first reference by querying an interface.
  static long CreateInstance(CKovaObject<T>** out) {
    if (!out) return KOVA_E_POINTER;
    *out = nullptr;
    // An exception must not cross the component boundary; a component that cannot be made is reported by
    // the result code.
    try {
      *out = new (std::nothrow) CKovaObject<T>();
    } catch (...) {
      return KOVA_E_POINTER;
    }
    return *out ? KOVA_S_OK : KOVA_E_POINTER;
  }

  // The last slot of the primary table; where T lists IKovaClassFactory it is also the factory's.
  virtual long NewInstance(IKovaUnknown** out) {
    if (!out) return KOVA_E_POINTER;
    CKovaObject<T>* object = nullptr;
    long hr = CreateInstance(&object);
    *out = nullptr;
    if (hr != KOVA_S_OK) return KOVA_E_POINTER;
    return object->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(out));
  }
};
