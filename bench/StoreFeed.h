#pragma once
// The same frames into a capture file and a packet store, as the engine's store writer takes them: the store
// tools' benchmarks race peers that read the capture.

#include <pcap/pcap.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <cstring>
#include <memory>

#include "engine/packetstore/RingWComplex.h"
#include "engine/pluginhost/Datagram.h"

class StoreFeed {
 public:
  StoreFeed(pcap_dumper_t* dump, veltor::packetpipe::CRingWComplex& store) : m_dump(dump), m_store(store) { m_chunk->Init(100, 2000); }
  ~StoreFeed() {
    m_store.WriteChunk(*m_chunk);
    m_chunk->Free();
  }
  StoreFeed(const StoreFeed&) = delete;
  StoreFeed& operator=(const StoreFeed&) = delete;

  void Add(const pcap_pkthdr& h, const unsigned char* frame) {
    pcap_dump(reinterpret_cast<u_char*>(m_dump), &h, frame);
    auto* bytes = static_cast<unsigned char*>(scalable_malloc(h.caplen));
    memcpy(bytes, frame, h.caplen);
    void* block = scalable_malloc(CXDatagram::kBlockSize);
    auto* d = new (block) CXDatagram(1, 0, 0, h, bytes);
    if (!m_chunk->AddDatagram(*d)) {
      m_store.WriteChunk(*m_chunk);
      m_chunk->Free();
      m_chunk->Init(100, 2000);
      m_chunk->AddDatagram(*d);
    }
    d->~CXDatagram();
    scalable_free(block);
  }

 private:
  pcap_dumper_t* m_dump;
  veltor::packetpipe::CRingWComplex& m_store;
  std::unique_ptr<veltor::packetpipe::CRingWriteChunk> m_chunk =
      std::make_unique<veltor::packetpipe::CRingWriteChunk>();
};
