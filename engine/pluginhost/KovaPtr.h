#pragma once
// The engine's owner of one counted reference to a component interface: released when the owner goes.

#include <utility>

#include "sdk/KovaBase.h"

namespace veltor::sdk {

template <class Interface>
class CKovaPtr {
 public:
  CKovaPtr() = default;
  // Adopts a reference the caller already holds.
  explicit CKovaPtr(Interface* adopted) : m_p(adopted) {}
  CKovaPtr(const CKovaPtr& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  CKovaPtr(CKovaPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  CKovaPtr& operator=(CKovaPtr other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~CKovaPtr() { Reset(); }

  Interface* get() const { return m_p; }
  Interface* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  void Reset() {
    if (m_p) std::exchange(m_p, nullptr)->Release();
  }
  // Gives up the reference without releasing it.
  Interface* Detach() { return std::exchange(m_p, nullptr); }
  // The out-pointer of a call that hands out a reference (GetClassFactory, NewInstance, ...).
  Interface** Receive() {
    Reset();
    return &m_p;
  }
  // The out-pointer of QueryInterface.
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // Queries another interface of the same object into `out`.
  template <class Other>
  long QueryInterface(const IID& iid, CKovaPtr<Other>& out) const {
    if (!m_p) {
      out.Reset();
      return KOVA_E_POINTER;
    }
    return m_p->QueryInterface(iid, out.ReceiveVoid());
  }

 private:
  Interface* m_p = nullptr;
};

}  // namespace veltor::sdk
