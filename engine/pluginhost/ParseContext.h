#pragma once
// What the protocol handlers of one walk tell the layer walk: header length, next protocol, access-point
// values. One per plug-in context, reused for every datagram of its pipe; Reset once per walk, so a value an
// earlier layer set stays visible to later layers until overwritten. Lent: AddRef and Release do nothing.

#include <cstdint>

#include "sdk/VeltorEngine.h"

class CVeltorParseContextImpl final : public IVeltorParseContext {
 public:
  // Binds the datagram whose capture time GetTimestamp gives and forgets every value set so far.
  void Reset(IVeltorDatagram* datagram);

  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID& iid, void** out) override;

  long SetAPValue(int value) override;
  long GetAPValue(int* value) override;
  long SetAPValuePair(int first, int second) override;
  long GetAPValuePair(int* first, int* second) override;
  long SetNextProtocol(const IID& protocol) override;
  long GetNextProtocol(IID* protocol) override;
  long SetHeaderLength(int length) override;
  long GetHeaderLength(int* length) override;
  long SetTrailer(const IID& protocol, unsigned int length) override;
  long GetTrailer(int* length) override;
  long GetTimestamp(long* seconds, long* microseconds) override;

  // For the walk: 0 when no handler of this walk set one.
  int HeaderLength() const { return m_headerLength; }
  void ClearHeaderLength() { m_headerLength = 0; m_set &= ~kHeaderLength; }

 private:
  enum : uint32_t { kAPValue = 1, kAPPair = 2, kNextProtocol = 4, kHeaderLength = 8 };
  IVeltorDatagram* m_datagram = nullptr;
  uint32_t m_set = 0;
  int m_apValue = 0;
  int m_apFirst = 0;
  int m_apSecond = 0;
  IID m_nextProtocol{};
  int m_headerLength = 0;
};
