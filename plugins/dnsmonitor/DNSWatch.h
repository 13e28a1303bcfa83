#pragma once
// The DNS watcher: a protocol handler for DNS on UDP ports 53 and 5353 and the meter of its layers. From
// every message it labels Hosts keys with the names the answers give IPv4 addresses, emits per-name
// resources (and an alert for an error answer), writes a readable document of the message for the full-text
// group and posts names with their addresses to the domain tracker.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

// A Bloom filter over byte strings: `hashes` MurmurHash2 hashes with fixed seeds; the size (bits) is
// rounded up to a power of two so that the mask never points past the array.
class CBloomFW {
 public:
  CBloomFW(uint32_t bits, int hashes);
  void add(const void* data, int length);
  bool maybe_present(const void* data, int length) const;
  void reset();

 private:
  std::vector<unsigned char> m_bits;
  uint32_t m_mask;
  int m_hashes;
};

uint32_t MurmurHash2(const void* data, int length, uint32_t seed);

// The record posted to the domain tracker: the queried name, a count and up to 32 address keys.
struct BaseDomainRecord {
  char name[512];
  int32_t count;
  char keys[32][16];
};
static_assert(sizeof(BaseDomainRecord) == 1028);

class CPIDNSWatch : public CPIComponent<IVeltorProtHandler, IVeltorAccessPointClient, IVeltorSimpleCounter> {
 public:
  BEGIN_KOVA_MAP(CPIDNSWatch)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  CPIDNSWatch();

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override;
  long GetAPClientProtID(IID* protocol) override;
  long SetupFreeAP(IVeltorProtData*, bool*) override { return KOVA_E_NOTIMPL; }
  long GetAttachmentProtID(IID* protocol) override;
  long IsFlowCounter(bool* flowCounter) override { return PutValue(flowCounter, false); }
  // Counts one DNS message; KOVA_E_FAIL for a layer shorter than the header.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;

 private:
  // Decodes the name at `at` into `out` (dot before each label, at most 511 characters). False for a name
  // that cannot be decoded (a reason text may be left in `out`); throws std::domain_error for a label past
  // the message end. `consumed` is the name's length where it stands.
  bool DecodeName(char* out, const unsigned char* at, int* consumed);
  long ExtractNames(IVeltorStatsEngine* engine);
  // One resource record where it stands: its own name (into `name`, 512 bytes), its fixed part and its data.
  struct RecordView {
    const unsigned char* fixed;  // type, class, TTL and data length
    const unsigned char* data;
    uint16_t type, cls, dataLength;
    uint32_t ttl;
    int consumed;  // name, fixed part and data
  };
  // False when the name fails or the fixed part or the data does not lie inside the message.
  bool ReadRecord(const unsigned char* at, char* name, RecordView* record);
  bool ExtractRecord(IVeltorStatsEngine* engine, const unsigned char* at, int* consumed);
  void AddAnswer(const std::string& key, const char* tag, const std::string& value);
  void FlowKeyOf(IVeltorProtData* layer, char* key, int size, bool* ok) const;
  // The message as a readable text into m_document: header line, questions and the three record sections.
  // A name or record that does not lie inside the message ends it with "ERROR : Corrupted packet"; a name
  // that fails inside an SOA, MX, RRSIG or NSEC3 form throws std::domain_error.
  void MakeFTSDoc();
  // One record's line(s); false when its name, fixed part or data does not lie inside the message.
  bool DecodeAnswerRR(const unsigned char* at, int* consumed);
  // A name inside a record's data, for the forms whose failure is a corrupted message.
  std::string DataName(const unsigned char* at, const char* error, int* consumed);

  CSiteRef m_site;
  const unsigned char* m_start = nullptr;
  const unsigned char* m_end = nullptr;
  int m_hops = 0;
  bool m_createDocument = false, m_extractResources = false, m_mergeCDN = true, m_trackBaseDomains = false,
       m_alertOnError = false;
  std::map<std::string, std::string> m_names;
  int32_t m_calls = 0;
  int32_t m_sampleMask = 0;
  int32_t m_bloomResetMask = 0x1FFFFF;
  BaseDomainRecord m_record{};
  bool m_recordBuilt = false;  // the record belongs to the message being counted
  char m_question[512] = {};
  std::string m_document;  // kept between messages so that its buffer is reused
  CBloomFW m_posted;
};

}  // namespace veltor::plugins
