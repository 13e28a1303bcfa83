#pragma once
// A flow-export datagram as the NetFlow meter sees it, without a capture or a walk: the IP and UDP headers
// of the export (IP layer data) and its payload as the handler's layer. Lent: nothing is counted or freed.

#include <cstring>
#include <utility>
#include <vector>

#include "engine/pluginhost/KovaLent.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins::test {

class ExportDatagram : public veltor::sdk::CKovaLent<IVeltorDatagram, 0> {
 public:
  // `ip`: the IP header and the UDP header behind it.
  ExportDatagram(std::vector<unsigned char> ip, std::vector<unsigned char> payload, const IID& protocol)
      : ip(std::move(ip)), payload(std::move(payload)), layer(this, protocol) {}

  class Layer : public veltor::sdk::CKovaLent<IVeltorProtData, 0> {
   public:
    Layer(ExportDatagram* d, const IID& protocol) : m_d(d), m_protocol(protocol) {}
    long GetBuffer(unsigned char** data, int* length) override {
      *data = m_d->payload.data();
      *length = static_cast<int>(m_d->payload.size());
      return KOVA_S_OK;
    }
    long GetParentBuffer(unsigned char**, int*) override { return KOVA_E_NOTIMPL; }
    long GetDatagram(IVeltorDatagram** datagram) override {
      *datagram = m_d;
      return KOVA_S_OK;
    }
    long GetOffset(int*) override { return KOVA_E_NOTIMPL; }
    long GetWireLength(int*) override { return KOVA_E_NOTIMPL; }
    long GetProtocolID(IID* p) override {
      *p = m_protocol;
      return KOVA_S_OK;
    }
    long GetTrailingBytes(int*) override { return KOVA_E_NOTIMPL; }

   private:
    ExportDatagram* m_d;
    IID m_protocol;
  };

  long GetTimestamp(unsigned int*, unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetPacket(unsigned char**, unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetWireLength(unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetCaptureLength(unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetLayerCount(unsigned short*) override { return KOVA_E_NOTIMPL; }
  long GetLayer(const IID&, IVeltorProtData**) override { return KOVA_E_NOTIMPL; }
  long GetAdapterIndex(unsigned int*) override { return KOVA_E_NOTIMPL; }
  long Parse(CXPlugInContext*) override { return KOVA_E_NOTIMPL; }
  long Count(CXPlugInContext*, IVeltorStatsEngine*) override { return KOVA_E_NOTIMPL; }
  long GetFlowKey(char*, int) override { return KOVA_E_NOTIMPL; }
  long GetLayerAt(int, IVeltorProtData**) override { return KOVA_E_NOTIMPL; }
  long GetLayerData(const IID& protocol, unsigned char** data, int* length) override {
    const bool isIP = std::memcmp(&protocol, &UPID_IP, sizeof protocol) == 0;
    *data = isIP ? ip.data() : nullptr;
    *length = isIP ? static_cast<int>(ip.size()) : 0;
    return KOVA_S_OK;
  }
  long SetTimestamp(unsigned int, unsigned int) override { return KOVA_E_NOTIMPL; }
  long SetFlags(int) override { return KOVA_E_NOTIMPL; }
  long ClearFlags(int) override { return KOVA_E_NOTIMPL; }
  long SetPacket(const unsigned char*, unsigned int) override { return KOVA_E_NOTIMPL; }
  long SetLinkType(unsigned short) override { return KOVA_E_NOTIMPL; }
  long SetAdapterIndex(unsigned short) override { return KOVA_E_NOTIMPL; }
  long SetWireLength(unsigned int) override { return KOVA_E_NOTIMPL; }

  std::vector<unsigned char> ip;
  std::vector<unsigned char> payload;
  Layer layer;
};

}  // namespace veltor::plugins::test
