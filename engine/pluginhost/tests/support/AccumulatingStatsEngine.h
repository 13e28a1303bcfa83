#pragma once
// A stats engine for meter runs in tests: UpdateCounter and UpdateCounterBytes of the bound datagram go into
// that datagram's meter accumulator, keyed as the engine keys them (the key hash word and the key); every
// other operation answers KOVA_E_NOTIMPL.

#include <cstring>

#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/tests/support/StubStatsEngine.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorHash.h"

namespace veltor::test {

class AccumulatingStatsEngine final : public StubStatsEngine<> {
 public:
  // The datagram whose accumulator takes the updates; set before its Count.
  CXDatagram* datagram = nullptr;

  long UpdateCounter(const IID& group, const char* key, int meter, long value) override {
    if (!datagram || !key) return KOVA_E_FAIL;
    const size_t length = strlen(key);
    if (length >= 125) return KOVA_S_OK;
    // The upper 24 bits of the key's hash, the key length in the low 8.
    const uint32_t hashWord = (MurmurHash2(key, length, 0x465CF14) & 0xFFFFFF00u) | static_cast<uint32_t>(length);
    datagram->Meters().Accumulate(group, hashWord, key, meter, value);
    return KOVA_S_OK;
  }
  long UpdateCounterBytes(const IID& group, const char* key, int meter) override {
    return datagram ? UpdateCounter(group, key, meter, datagram->m_wireLength) : KOVA_E_FAIL;
  }
};

}  // namespace veltor::test
