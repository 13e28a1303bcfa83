/*
 * Builds each flow as a single memory block, folds meter updates into it, keeps its tags and
 * writes it out as an IP flow record. Create chooses the key form from the key's third character
 * and lays out object, inline key and meter slots together, which is why Destroy has to take the
 * block apart. Updates widen one time window, and Flush reads that window with the meters, flags
 * and tag sets. Flush can also add tags, so it is not a read-only step.
 */
#include "engine/sessions/SessItem.h"

#include <cstring>
#include <new>
#include <string_view>

#include "common/FlowKeys.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "engine/messaging/ScalableMemory.h"
#include "engine/metering/FlusherEnvelope.h"

namespace {

// The key lives inside the object, with one byte more than its form for the NUL. `length` must not
// exceed N, which Make ensures with strnlen; the memset then writes at least one zero.
template <size_t N>
class CXSessItemT final : public CXSessItem {
 public:
  CXSessItemT(const CMeterDefs& defs, int64_t* values, const char* key, size_t length)
      : CXSessItem(defs, values, static_cast<uint8_t>(length)) {
    memcpy(m_key, key, length);
    memset(m_key + length, 0, N + 1 - length);
  }
  const char* Key() const override { return m_key; }

 private:
  char m_key[N + 1];
};

// Rounds up to a multiple of 8, so that the int64_t values behind the object are aligned: 61 gives
// 64, and 64 stays 64.
constexpr size_t AlignUp(size_t n) { return (n + 7) & ~size_t{7}; }

template <size_t N>
CXSessItem* Make(const CMeterDefs& defs, const char* key) {
  // A key shorter than its form (only a caller's own text can be) is kept as it stands.
  const size_t length = strnlen(key, N);
  const size_t head = AlignUp(sizeof(CXSessItemT<N>));
  // Without meters no slots are reserved and `values` stays null, which Meter, Update and Flush
  // test for.
  const size_t slots = defs.meterCount > 0 ? static_cast<size_t>(defs.ValueSlots()) : 0;
  void* mem = veltor::ScalableMalloc(head + slots * sizeof(int64_t));
  if (mem == nullptr) return nullptr;
  int64_t* values = nullptr;
  if (slots > 0) {
    values = reinterpret_cast<int64_t*>(static_cast<char*>(mem) + head);
    memset(values, 0, slots * sizeof(int64_t));
  }
  return new (mem) CXSessItemT<N>(defs, values, key, length);
}

constexpr std::string_view kNatIpTag = "[natip]";
constexpr std::string_view kNatPortTag = "[natport]";
constexpr size_t kFormGLength = 53;

}  // namespace

CXSessItem::CXSessItem(const CMeterDefs& defs, int64_t* values, uint8_t keyLength)
    : m_meterCount(static_cast<int8_t>(values != nullptr ? defs.meterCount : 0)), m_keyLength(keyLength),
      m_values(values) {}

CXSessItem::~CXSessItem() { delete m_aux; }

CXSessItem* CXSessItem::Create(const CMeterDefs& defs, const char* key) {
  // The third character is read only when the first two are not NUL, so a shorter key is not read
  // past its end and lands in the default case.
  switch (key[0] != 0 && key[1] != 0 ? key[2] : 0) {
    case 'A': return Make<41>(defs, key);
    case 'B': return Make<83>(defs, key);
    case 'C': return Make<71>(defs, key);
    case 'D': return Make<113>(defs, key);
    case 'E': return Make<72>(defs, key);
    case 'G': return Make<53>(defs, key);
    case 'H': return Make<95>(defs, key);
    default:
      VELTLOG(ERROR) << "CXSessItem::Create - unrecognized session key format tag '"
                     << (key[0] != 0 && key[1] != 0 ? key[2] : ' ') << "' key=" << std::string(key, strnlen(key, 128));
      return nullptr;
  }
}

void CXSessItem::Destroy(CXSessItem* item) {
  if (item == nullptr) return;
  // The block came from ScalableMalloc and was filled by placement new, so plain delete would not
  // fit. The destructor has to run first because the tag sets are a separate allocation.
  item->~CXSessItem();
  veltor::ScalableFree(item);
}

void CXSessItem::Update(const CMeterDefs& defs, const int* meters, const long* values, size_t count,
                        const timeval& t) {
  if (m_values != nullptr) {
    // The bucket is a temporary laid over the flow's own value array. A flow without values skips
    // this but still has its window widened.
    CBucket bucket{m_values, 0, nullptr};
    bucket.Accumulate(defs, meters, values, count, t);
  }
  Widen(CVeltTime(t));
}

void CXSessItem::UpdateTimeWindow(const CVeltTime& first, const CVeltTime& last) {
  Widen(first);
  Widen(last);
}

// The first time sets both ends and later ones only push them apart: 10, 7, 12 gives a window from
// 7 to 12, whatever the order of arrival.
void CXSessItem::Widen(const CVeltTime& t) {
  if (!m_timed) {
    window = CVeltTimeWindow(t, t);
    m_timed = true;
    return;
  }
  if (t < window.from) window.from = t;
  if (window.to < t) window.to = t;
}

void CXSessItem::SetAuxKey(int index, const char* text) {
  if (index < 0 || index >= kAuxSets) {
    VELTLOG(ERROR) << "Invalid aux key type  " << index;
    return;
  }
  // The three sets are allocated together with the first tag, so an untagged flow carries just a
  // null pointer.
  if (m_aux == nullptr) m_aux = new std::array<AuxSet, kAuxSets>();
  AuxSet& set = (*m_aux)[index];
  if (set.size() >= kMaxAuxKeys) return;
  set.emplace(text);
}

const char* CXSessItem::GetAuxKeys(char* buffer, int index) const {
  buffer[0] = 0;
  if (!HasAuxKeySet(index)) return buffer;
  size_t used = 0;
  for (const std::string& key : (*m_aux)[index]) {
    const size_t sep = used > 0 ? 1 : 0;
    // One byte is held back for the NUL. After a key of 500 characters, one of 11 would need 500 +
    // 1 + 11 = 512, more than 511, so the loop ends there and later, shorter keys are left out
    // too.
    if (used + sep + key.size() > kAuxKeysBuffer - 1) break;
    if (sep) buffer[used++] = '|';
    memcpy(buffer + used, key.data(), key.size());
    used += key.size();
  }
  buffer[used] = 0;
  return buffer;
}

bool CXSessItem::HasAuxKeySet(int index) const {
  return m_aux != nullptr && index >= 0 && index < kAuxSets && !(*m_aux)[index].empty();
}

const char* CXSessItem::FirstAuxKey(int index) const { return (*m_aux)[index].begin()->c_str(); }

bool CXSessItem::MatchKey(const char* pattern) const {
  const char* key = Key();
  const size_t n = strlen(pattern);
  // The length test keeps the comparisons inside the key, as the second interface ends at 63 + 8 =
  // 71. Other patterns are searched as substrings, so an empty one matches every key.
  if (n == 20 && m_keyLength == 71 && key[2] == 'C')
    return memcmp(pattern, key + 42, 12) == 0 &&
           (memcmp(pattern + 12, key + 54, 8) == 0 || memcmp(pattern + 12, key + 63, 8) == 0);
  return std::string_view(key, m_keyLength).find(std::string_view(pattern, n)) != std::string_view::npos;
}

bool CXSessItem::MatchAuxKey(const char* pattern, int index) const {
  // The tags of a form E key are added only at a flush, so a bare tag is answered from the form
  // itself. A tag with an address or port behind it is looked up in the first stored key.
  if (Key()[2] == 'E' && (pattern == kNatIpTag || pattern == kNatPortTag)) return true;
  if (!HasAuxKeySet(index)) return false;
  return strstr(FirstAuxKey(index), pattern) != nullptr;
}

// Flush calls this each time for a form E key; the set absorbs a repeated tag. A part that reads
// as empty adds none.
void CXSessItem::AddNatTags() {
  CSessKeyParser parser;
  if (!parser.Parse(Key())) return;
  char part[128];
  if (*parser.NatIPReadable(part, sizeof part) != 0) SetAuxKey(2, (std::string(kNatIpTag) + part).substr(0, 127).c_str());
  if (*parser.NatPortReadable(part, sizeof part) != 0)
    SetAuxKey(2, (std::string(kNatPortTag) + part).substr(0, 127).c_str());
}

bool CXSessItem::Flush(void* socket, const CMeterDefs& defs, const veltor::metering::CRecordWriter& record) {
  veltor::metering::IPFlowRecord f;
  int64_t* m = f.meters;
  if (m_values != nullptr) {
    for (int i = 0; i < 4; ++i) m[i] = Meter(i);
    // Leaves before any tag is added or record filled. A flow without values never gets here and
    // is sent with a 1 in meter 0.
    if (m[0] + m[1] == 0) return false;
    if (defs.meterCount >= 8)
      for (int i = 4; i < 8; ++i) m[i] = Meter(i);
  } else {
    m[0] = 1;
  }
  // Swaps the meter pairs 0/1, 2/3 and 4/5, so 10 and 3 in the first pair become 3 and 10. Meters
  // 6 and 7 keep their places.
  if (flags & kFlowOpenedFromZ)
    for (int i = 0; i < 6; i += 2) std::swap(m[i], m[i + 1]);

  const bool formE = Key()[2] == 'E';
  if (formE) AddNatTags();
  std::string scratch[4];
  char formG[kFormGLength];
  // The first 53 characters are sent with the form letter changed to G; the stored key is
  // untouched. A form E key shorter than that goes out as it stands.
  if (formE && m_keyLength >= kFormGLength) {
    memcpy(formG, Key(), kFormGLength);
    formG[2] = 'G';
    f.key = veltor::metering::Utf8Field(std::string_view(formG, kFormGLength), scratch[0]);
  } else {
    f.key = veltor::metering::Utf8Field(std::string_view(Key(), m_keyLength), scratch[0]);
  }
  f.startTime = window.from.tv_sec;
  f.lastTime = window.to.tv_sec;
  f.stateFlags = flags;
  char aux[3][kAuxKeysBuffer];
  for (int i = 0; i < 3; ++i)
    if (HasAuxKeySet(i)) {
      f.hasAux[i] = true;
      f.aux[i] = veltor::metering::Utf8Field(GetAuxKeys(aux[i], i), scratch[1 + i]);
    }
  f.startUsec = window.from.tv_usec;
  f.lastUsec = window.to.tv_usec;
  record.SendIPFlowFlush(socket, f);
  return true;
}
