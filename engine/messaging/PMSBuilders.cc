/*
 * Builds the records that carry meter, flow, alert and control messages in memory: one block each,
 * with a PMS_BASE head in front, fixed fields next, and for some kinds texts or a payload behind
 * them. Builders take the block from an arena or the heap, fill it, and return null when no record
 * was made, after counting the trouble. Texts past the size limit are cut, while payloads and
 * group sets are refused. Some records point into their own tail, so copies for group sets,
 * batches and ClonePMS go through RepointReferences. Blocks made here go back through FreePMS.
 */
#include "engine/messaging/PMSBuilders.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/VeltLogger.h"
#include "engine/messaging/ScalableMemory.h"

void* AllocPMS(size_t size) { return veltor::ScalableMalloc(size); }

// Tells by the address which allocator the record came from, so an owner need not remember whether
// an arena was used. Copies embedded in a group set or a batch are not blocks of their own and go
// with the record that holds them.
void FreePMS(PMS_BASE* rec) {
  if (veltor::InRecordArena(rec))
    veltor::ReleaseArenaRecord(rec);
  else
    veltor::ScalableFree(rec);
}

namespace {

// From the writer's arena where there is one and the build has no sanitizer (which must see every record
// as a block of its own), else from AllocPMS.
void* AllocFrom(veltor::CRecordArena* arena, size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
  // An arena that returns null is no failure: the record then comes from the heap, and FreePMS
  // tells the two apart later.
  if (arena != nullptr)
    if (void* mem = arena->Allocate(size)) return mem;
#else
  (void)arena;
#endif
  return AllocPMS(size);
}

// A builder that could not make its record as asked: logged the first time and every 10000th time after,
// since a misbehaving producer may repeat it for every packet.
class BuilderTrouble {
 public:
  // A constexpr constructor lets the constinit counters below be ready before any dynamic
  // initialization, so a builder called that early can already count.
  explicit constexpr BuilderTrouble(const char* what) : m_what(what) {}
  void Note(const char* builder, size_t size) {
    // fetch_add gives each caller a number of its own, so exactly one of several racing threads
    // logs the 10000th. Relaxed order is enough, as no other data hangs on the counter.
    uint64_t n = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 10000 == 0)
      SURGELOG.error("[PMS] %s: %s (%zu bytes); %llu so far", builder, m_what, size,
                     static_cast<unsigned long long>(n));
  }

 private:
  const char* m_what;
  std::atomic<uint64_t> m_count{0};
};

// The counters are shared by the builders: "so far" in the log is the total for that kind of
// trouble, while the name and size are those of the call that reached the logged number.
constinit BuilderTrouble g_noMemory("out of memory, record not built");
constinit BuilderTrouble g_tooLarge("record would pass the 65535-byte size limit, not built");
constinit BuilderTrouble g_textsCut("texts cut to keep the record within 65535 bytes");

// Gets the block and fills the head's type, size, hash and flags. Time and guid are left to the
// builder; with `zero` false, they and the fields behind the head hold whatever the memory held
// until they are set. Returns null, already noted, when memory runs out.
template <typename Layout>
Layout* Allocate(const char* builder, uint16_t type, size_t size, bool zero, veltor::CRecordArena* arena = nullptr) {
  void* mem = AllocFrom(arena, size);
  if (mem == nullptr) {
    g_noMemory.Note(builder, size);
    return nullptr;
  }
  if (zero) memset(mem, 0, size);
  auto* rec = static_cast<Layout*>(mem);
  PMS_BASE& head = *reinterpret_cast<PMS_BASE*>(rec);
  head.msgtype = type;
  // msgsize has 16 bits, so a size of 65540 would be stored as 4. The builders with a variable
  // tail hold their size to PMS_MAX_SIZE before they get here.
  head.msgsize = static_cast<uint16_t>(size);
  // Stays 0 in records whose builder computes no hash, such as those of NewPMS_CGUKY and
  // NewPMS_SETKEYATTR.
  head.keyhash = 0;
  head.flags = 0;
  return rec;
}

template <typename Layout>
Layout* Allocate(const char* builder, uint16_t type, bool zero, veltor::CRecordArena* arena = nullptr) {
  return Allocate<Layout>(builder, type, sizeof(Layout), zero, arena);
}

// A null time becomes 0, not the current time.
void SetTime(CVeltTime& out, const timeval* tv) { out = tv ? CVeltTime(*tv) : CVeltTime(0, 0); }

// A null guid is written as a cleared one rather than skipped, since the block may still hold old
// bytes.
void SetGuid(IID& out, const IID* guid) {
  if (guid == nullptr)
    ClearIID(out);
  else
    CopyIID(out, *guid);
}

size_t TextLength(const char* text) { return text ? strlen(text) : 0; }

// `len` bytes of `src` (null means none) and a NUL.
void PutBytes(char* dst, const void* src, size_t len) {
  // memcpy must not be given a null pointer even for length 0, hence the test. `dst` needs room
  // for len + 1 bytes, so callers cut to the field's size less one.
  if (len) memcpy(dst, src, len);
  dst[len] = 0;
}

// Cuts to the array: a char[4] given "abcdef" gets "abc" and the NUL. strnlen stops at N - 1, so a
// long source is not scanned to its end. Bytes behind the NUL are left as they were.
template <size_t N>
void CopyText(char (&dst)[N], const char* src) {
  PutBytes(dst, src, src ? strnlen(src, N - 1) : 0);
}

// Copies what fits of a text key and returns the hash of all of it.
template <size_t N>
uint16_t CopyKey(char (&dst)[N], const char* key) {
  // A key of 200 characters in a 128-byte field is stored as 127 but hashed as 200, so long keys
  // with the same beginning can still differ by hash. Hashing the stored text of a cut key again
  // is therefore no substitute for this value.
  size_t len = TextLength(key);
  PutBytes(dst, key, std::min(len, N - 1));
  return PMSKeyHash(key ? key : "", len);
}

// Copies a flow key by its form length (never past the key's NUL) and returns the hash of the whole key;
// one scan of the key serves both.
uint16_t CopyByForm(char (&dst)[128], const char* flowkey) {
  // The longest form, 113 bytes, fits the field with its NUL. A key of unknown form has length 0:
  // the stored key is then empty, while the hash still covers the text given.
  size_t len = TextLength(flowkey);
  PutBytes(dst, flowkey, std::min(len, SessKeyLength(flowkey)));
  return PMSKeyHash(flowkey ? flowkey : "", len);
}

// Form-A keys (the IPv4 case) by form, any other key as text; returns the hash of the whole key.
uint16_t CopySessKey(char (&dst)[128], const char* flowkey) {
  // Each byte is tested before the next is read, so a key of one or two characters is not read
  // past its NUL.
  if (flowkey && flowkey[0] && flowkey[1] && flowkey[2] == 'A') return CopyByForm(dst, flowkey);
  return CopyKey(dst, flowkey);
}

// Stores the pointer bytewise, because `rec + at` may be unaligned inside a group set.
void StoreRef(uint8_t* rec, size_t at, const void* target) { memcpy(rec + at, &target, sizeof target); }

// Points the references of a record copy at the texts inside it. Works on unaligned copies (group sets) and
// never reads the old reference values, which may point into a record that is gone.
void RepointReferences(uint8_t* rec) {
  uint16_t type, size;
  memcpy(&type, rec + offsetof(PMS_BASE, msgtype), sizeof type);
  memcpy(&size, rec + offsetof(PMS_BASE, msgsize), sizeof size);
  switch (type) {
    case PM_BROADCAST_TO_CLSID:
      // A record shorter than its layout is left alone, as the store could land outside it.
      if (size >= sizeof(PMS_BROADCAST_TO_CLSID))
        StoreRef(rec, offsetof(PMS_BROADCAST_TO_CLSID, payload), rec + offsetof(PMS_BROADCAST_TO_CLSID, data));
      break;
    case PM_CUSTOM_STATE_UPDATE:
      if (size >= sizeof(PMS_CUSTOM_STATE_UPDATE))
        StoreRef(rec, offsetof(PMS_CUSTOM_STATE_UPDATE, payload), rec + offsetof(PMS_CUSTOM_STATE_UPDATE, data));
      break;
    case PM_RESOURCE_GROUP_UPDATE:
    case PM_FTS_UPDATE: {
      // One case serves both layouts; these checks stop the build if their reference fields drift
      // apart.
      static_assert(offsetof(PMS_RESOURCE_GROUP_UPDATE, uri) == offsetof(PMS_FTS_UPDATE, text1));
      static_assert(offsetof(PMS_RESOURCE_GROUP_UPDATE, label) == offsetof(PMS_FTS_UPDATE, text2));
      constexpr size_t kData = offsetof(PMS_FTS_UPDATE, data);
      if (size <= kData) break;
      size_t first = strnlen(reinterpret_cast<char*>(rec + kData), size - kData);
      StoreRef(rec, offsetof(PMS_FTS_UPDATE, text1), rec + kData);
      // With "ab", NUL, "cd", NUL the second text begins at kData + 3. Without a NUL in 10 data
      // bytes `first` is 10, and the min holds the reference at kData + 9, the record's last byte,
      // instead of 11.
      StoreRef(rec, offsetof(PMS_FTS_UPDATE, text2), rec + kData + std::min(first + 1, size - kData - 1));
      break;
    }
    case PM_NEW_FLOW_ATTRIBUTE: {
      constexpr size_t kData = offsetof(PMS_NEW_FLOW_ATTRIBUTE, data);
      if (size <= kData) break;
      // Only the name is scanned: the value may be binary and have zero bytes inside, so its
      // length comes from value_len.
      size_t name = strnlen(reinterpret_cast<char*>(rec + kData), size - kData);
      StoreRef(rec, offsetof(PMS_NEW_FLOW_ATTRIBUTE, name), rec + kData);
      StoreRef(rec, offsetof(PMS_NEW_FLOW_ATTRIBUTE, value), rec + kData + std::min(name + 1, size - kData - 1));
      break;
    }
    default:
      break;
  }
}

// Head of the meter records that share the 0xA3 layout up to the key.
template <typename Layout>
void SetMeter(Layout* rec, const IID* guid, int32_t meter, const timeval* tv, uint64_t value) {
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->meter = meter;
  rec->value = value;
}

}  // namespace

// Length of a flow key by the form letter at its third character; 0 for null, for fewer than three
// characters, for 'F' and for an unknown letter. It says what the form calls for, not what the
// string holds, so CopyByForm caps it at the real length.
size_t SessKeyLength(const char* flowkey) {
  if (flowkey == nullptr || flowkey[0] == 0 || flowkey[1] == 0) return 0;
  switch (flowkey[2]) {
    case 'A': return 41;
    case 'B': return 83;
    case 'C': return 71;
    case 'D': return 113;
    case 'E': return 72;
    case 'F': return 0;
    case 'G': return 53;
    case 'H': return 95;
    default: return 0;
  }
}

// ---- Counter and flow meter records ---------------------------------------------------------------------

PMS_BASE* NewPMS_CGU(const IID* guid, const char* key, int32_t meter, const timeval* tv, uint64_t value) {
  auto* rec = Allocate<PMS_COUNTER_GROUP_UPDATE_STAT>("NewPMS_CGU", PM_COUNTER_GROUP_UPDATE_STAT, false);
  if (rec == nullptr) return nullptr;
  SetMeter(rec, guid, meter, tv, value);
  rec->head.keyhash = CopyKey(rec->key, key);
  return &rec->head;
}

// Makes the record of NewPMS_CGU in storage the caller owns: nothing can fail, and the result
// points into `rec` and must not go to FreePMS. Allocate is not involved, so type, size and flags
// are set by hand; a head field added there is needed here too.
PMS_BASE* InitPMS_CGU(PMS_COUNTER_GROUP_UPDATE_STAT& rec, const IID* guid, const char* key, int32_t meter,
                      const timeval* tv, uint64_t value) {
  rec.head.msgtype = PM_COUNTER_GROUP_UPDATE_STAT;
  rec.head.msgsize = static_cast<uint16_t>(sizeof rec);
  rec.head.flags = 0;
  SetMeter(&rec, guid, meter, tv, value);
  rec.head.keyhash = CopyKey(rec.key, key);
  return &rec.head;
}

PMS_BASE* NewPMS_CGUKY(const timeval* tv, const IID* guid, const char* key, const char* label,
                       const char* description) {
  auto* rec = Allocate<PMS_COUNTER_GROUP_UPDATE_KEY>("NewPMS_CGUKY", PM_COUNTER_GROUP_UPDATE_KEY, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  CopyText(rec->key, key);
  CopyText(rec->label, label);
  CopyText(rec->description, description);
  return &rec->head;
}

PMS_BASE* NewPMS_SGU(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value) {
  auto* rec = Allocate<PMS_SESSION_GROUP_UPDATE_STAT>("NewPMS_SGU", PM_SESSION_GROUP_UPDATE_STAT, false);
  if (rec == nullptr) return nullptr;
  SetMeter(rec, guid, meter, tv, value);
  // A key of form A is cut to its 41 bytes; any other is stored as text of up to 127.
  rec->head.keyhash = CopySessKey(rec->key, flowkey);
  return &rec->head;
}

PMS_BASE* NewPMS_SGAXKY(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value,
                        const char* auxkey) {
  auto* rec = Allocate<PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY>("NewPMS_SGAXKY", PM_SESSION_GROUP_UPDATE_STAT_AUXKEY,
                                                            false);
  if (rec == nullptr) return nullptr;
  SetMeter(rec, guid, meter, tv, value);
  rec->head.keyhash = CopySessKey(rec->key, flowkey);
  CopyText(rec->auxkey, auxkey);
  return &rec->head;
}

PMS_BASE* NewPMS_SGU_DUR(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value,
                         const timeval* first, const timeval* last) {
  auto* rec = Allocate<PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION>(
      "NewPMS_SGU_DUR", PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, false);
  if (rec == nullptr) return nullptr;
  SetMeter(rec, guid, meter, tv, value);
  // Copies by form alone, unlike NewPMS_SGU: a key without a known form is stored empty here, and
  // only the hash still reflects it.
  rec->head.keyhash = CopyByForm(rec->key, flowkey);
  SetTime(rec->first, first);
  SetTime(rec->last, last);
  return &rec->head;
}

namespace {

// The block is cleared in full, so slots and mask bits the caller does not set read as 0, the key
// stays terminated, and keyword and keyhash are 0 until filled.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewMultiplex(const char* builder, const IID* guid, const timeval* tv,
                                                      veltor::CRecordArena* arena = nullptr) {
  auto* rec = Allocate<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(builder, PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX,
                                                               true, arena);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->nslots = PMS_MX_SLOTS;
  return rec;
}

}  // namespace

// Leaves keyword and keyhash at 0; SetPMSKeyHash can add the hash afterwards.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX(const IID* guid, const timeval* tv, const char* key) {
  auto* rec = NewMultiplex("NewPMS_CGUMX", guid, tv);
  if (rec == nullptr) return nullptr;
  CopyText(rec->key, key);
  return rec;
}

// Takes the key as counted bytes, so it may hold NULs. The key word is made from all `keylen`
// bytes, though at most PMS_MX_KEY_MAX of them are stored.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Values(const IID* guid, const timeval* tv, const void* key,
                                                             size_t keylen) {
  auto* rec = NewMultiplex("NewPMS_CGUMX_Values", guid, tv);
  if (rec == nullptr) return nullptr;
  if (key == nullptr) keylen = 0;
  rec->keyword = PMSKeyWord(key ? key : "", keylen);
  PutBytes(rec->key, key, std::min(keylen, PMS_MX_KEY_MAX));
  return rec;
}

// `wordkey` points at a ready key word with the key bytes directly behind it, and `keylen` counts
// only the latter. Moving both at once spares making the word again. A null `wordkey` gives a
// record with an empty key, not a null result.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Copy(const IID* guid, const timeval* tv, const void* wordkey,
                                                           size_t keylen, veltor::CRecordArena* arena) {
  auto* rec = NewMultiplex("NewPMS_CGUMX_Copy", guid, tv, arena);
  if (rec == nullptr || wordkey == nullptr) return rec;
  // The key word and the key bytes behind it land at `keyword`; the key stays NUL-terminated.
  memcpy(reinterpret_cast<uint8_t*>(rec) + offsetof(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, keyword), wordkey,
         sizeof(rec->keyword) + std::min(keylen, PMS_MX_KEY_MAX));
  return rec;
}

namespace {

// Zeroes `bytes` (a multiple of 16) at `p` in 16-byte stores: for a few hundred bytes, fewer steps than the
// string instruction the compiler makes of memset.
[[gnu::always_inline]] inline void ZeroBlock(void* p, size_t bytes) {
#if defined(__SSE2__)
  // The stores are unaligned ones, so `p` may be any address. They write whole blocks: asked for
  // 40 bytes, the loop would clear 48.
  const __m128i zero = _mm_setzero_si128();
  auto* at = static_cast<char*>(p);
#pragma GCC unroll 16
  for (size_t i = 0; i < bytes; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + i), zero);
#else
  memset(p, 0, bytes);
#endif
}

// Copies `n` bytes (at least 4) in fixed-size moves with an overlapping tail.
[[gnu::always_inline]] inline void CopyWords(char* to, const char* from, size_t n) {
  // For 37 bytes, blocks go to 0 and 16 and the last one to 21, writing 21 to 31 twice with the
  // same bytes. 11 bytes move as 0 to 7 and 3 to 10, and 6 bytes as 0 to 3 and 2 to 5. Below 4 the
  // tail would begin in front of the buffer.
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) memcpy(to + i, from + i, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  }
}

}  // namespace

// Builds a complete counter record, hash included, from a ready key word and the slots named by
// `mask`. The block is not cleared as a whole; the steps below write each part, so a field added
// to the layout needs a store here. `wordkey` must not be null, unlike in NewPMS_CGUMX_Copy, and
// `values` needs an entry for each bit set in `mask`.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Entry(const IID* guid, const timeval* tv, uint16_t type,
                                                            const void* wordkey, size_t keylen, uint32_t mask,
                                                            const int64_t* values, veltor::CRecordArena* arena) {
  using Layout = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;
  // The fixed block sizes below rest on this layout: 256 bytes of values, then directly 136 bytes
  // of key word and key up to the record's end.
  static_assert(offsetof(Layout, values) + sizeof(Layout::values) == offsetof(Layout, keyword));
  static_assert(sizeof(Layout) - offsetof(Layout, keyword) == 136 && sizeof(Layout::values) == 256);
  auto* rec = Allocate<Layout>("NewPMS_CGUMX_Entry", type, false, arena);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->meter_mask = mask;
  rec->nslots = PMS_MX_SLOTS;
  // The slots are cleared first, since the loop writes only those in the mask.
  ZeroBlock(reinterpret_cast<char*>(rec) + offsetof(Layout, values), sizeof rec->values);
  // Walks the set bits from the lowest: mask 18 is binary 10010, so slot 1 and then slot 4 are
  // copied, and `bits & (bits - 1)` drops the bit just done. A mask of 0 skips the loop, which
  // matters because __builtin_ctz is undefined for 0.
  for (uint32_t bits = mask; bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    rec->values[i] = values[i];
  }
  // The key word, the key and the zeros behind it: 136 bytes, the last 16 of them overlapping.
  char* word = reinterpret_cast<char*>(rec) + offsetof(Layout, keyword);
  // The first call clears 0 to 127, the second 120 to 135, ending exactly at the record's end.
  // Both must come before the copy, or they would wipe the key.
  ZeroBlock(word, 128);
  ZeroBlock(word + 120, 16);
  CopyWords(word, static_cast<const char*>(wordkey), sizeof(rec->keyword) + std::min(keylen, PMS_MX_KEY_MAX));
  // Derived from the key word just stored, so the key need not be scanned again.
  rec->head.keyhash = PMSKeyWordHash(rec->keyword);
  return rec;
}

// Hashes the key as stored, so a key that was cut is hashed in its cut form. Null passes through,
// so the call can wrap a builder directly.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* SetPMSKeyHash(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec) {
  if (rec != nullptr) rec->head.keyhash = PMSKeyHash(rec->key, strnlen(rec->key, sizeof rec->key));
  return rec;
}

PMS_BASE* NewPMS_CARDINALITY_UPDATE(const timeval* tv, const IID* guid, const IID* source_guid, int32_t meter,
                                    uint32_t item_hash, const void* key, size_t keylen) {
  auto* rec = Allocate<PMS_CARDINALITY_UPDATE>("NewPMS_CARDINALITY_UPDATE", PM_CARDINALITY_UPDATE, false);
  if (rec == nullptr) return nullptr;
  if (key == nullptr) keylen = 0;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  // The hash covers the whole key, while the field below keeps at most PMS_CARD_KEY_MAX bytes of
  // it.
  rec->head.keyhash = PMSKeyHash(key ? key : "", keylen);
  SetGuid(rec->source_guid, source_guid);
  rec->meter = meter;
  rec->item_hash = item_hash;
  PutBytes(rec->key, key, std::min(keylen, PMS_CARD_KEY_MAX));
  return &rec->head;
}

PMS_BASE* NewPMS_SETKEYATTR(const timeval* tv, const IID* guid, const char* key, const char* name,
                            const char* value) {
  auto* rec = Allocate<PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE>("NewPMS_SETKEYATTR", PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE,
                                                           false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  CopyText(rec->key, key);
  CopyText(rec->name, name);
  CopyText(rec->value, value);
  return &rec->head;
}

// ---- Flow records ---------------------------------------------------------------------------------------

namespace {

// Starts a flow record with its time, guid, key and key hash. The block is not cleared, so callers
// must set what their layout has beyond these.
template <typename Layout>
Layout* NewFlowRecord(const char* builder, uint16_t type, const IID* guid, const char* flowkey, const timeval* tv) {
  auto* rec = Allocate<Layout>(builder, type, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->head.keyhash = CopyByForm(rec->key, flowkey);
  return rec;
}

}  // namespace

PMS_BASE* NewPMS_SGTRM(const IID* guid, const char* flowkey, const timeval* tv) {
  auto* rec = NewFlowRecord<PMS_SESSION_GROUP_TERMINATE>("NewPMS_SGTRM", PM_SESSION_GROUP_TERMINATE, guid, flowkey,
                                                         tv);
  return rec ? &rec->head : nullptr;
}

PMS_BASE* NewPMS_SGSTATE(const IID* guid, const timeval* tv, const char* flowkey, uint32_t state) {
  auto* rec = NewFlowRecord<PMS_SESSION_GROUP_SET_STATE>("NewPMS_SGSTATE", PM_SESSION_GROUP_SET_STATE, guid, flowkey,
                                                         tv);
  if (rec == nullptr) return nullptr;
  rec->state = state;
  return &rec->head;
}

PMS_BASE* NewPMS_SESSION_DURATION_UPDATE(const IID* guid, const char* flowkey, const timeval* tv,
                                         const timeval* first, const timeval* last) {
  auto* rec = NewFlowRecord<PMS_SESSION_DURATION_UPDATE>("NewPMS_SESSION_DURATION_UPDATE",
                                                         PM_SESSION_DURATION_UPDATE, guid, flowkey, tv);
  if (rec == nullptr) return nullptr;
  SetTime(rec->first, first);
  SetTime(rec->last, last);
  return &rec->head;
}

PMS_BASE* NewPMS_SESSION_DURATION_UPDATE_MS(const IID* guid, const char* flowkey, uint32_t msecs) {
  // No time is passed on, so the head's time is 0 in this record.
  auto* rec = NewFlowRecord<PMS_SESSION_DURATION_UPDATE_MS>("NewPMS_SESSION_DURATION_UPDATE_MS",
                                                            PM_SESSION_DURATION_UPDATE_MS, guid, flowkey, nullptr);
  if (rec == nullptr) return nullptr;
  rec->msecs = msecs;
  return &rec->head;
}

PMS_BASE* NewPMS_SAUXK(const IID* guid, const timeval* tv, const char* flowkey, int32_t slot, const char* text) {
  auto* rec = Allocate<PMS_SESSION_GROUP_SET_AUXKEY>("NewPMS_SAUXK", PM_SESSION_GROUP_SET_AUXKEY, true);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  // Stored as text up to the field's size whatever its form: what follows the 41 bytes of a form A
  // key is kept here, unlike in NewPMS_SGU.
  rec->head.keyhash = CopyKey(rec->key, flowkey);
  rec->slot = slot;
  CopyText(rec->auxkey, text);
  return &rec->head;
}

// The counted variant: key and text need no NUL, and a null pointer counts as length 0 whatever
// was passed. The hash covers all `keylen` bytes even where the field keeps fewer. The cleared
// block leaves zeros behind both texts.
PMS_BASE* NewPMS_SAUXK_Len(const IID* guid, const timeval* tv, const char* key, size_t keylen, int32_t slot,
                           const char* text, size_t textlen) {
  auto* rec = Allocate<PMS_SESSION_GROUP_SET_AUXKEY>("NewPMS_SAUXK_Len", PM_SESSION_GROUP_SET_AUXKEY, true);
  if (rec == nullptr) return nullptr;
  if (key == nullptr) keylen = 0;
  if (text == nullptr) textlen = 0;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->head.keyhash = PMSKeyHash(key ? key : "", keylen);
  PutBytes(rec->key, key, std::min(keylen, sizeof rec->key - 1));
  rec->slot = slot;
  PutBytes(rec->auxkey, text, std::min(textlen, sizeof rec->auxkey - 1));
  return &rec->head;
}

PMS_BASE* NewPMS_NEW_FLOW(const timeval* tv, const char* flowkey) {
  auto* rec = Allocate<PMS_NEW_FLOW>("NewPMS_NEW_FLOW", PM_NEW_FLOW, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  CopyText(rec->key, flowkey);
  return &rec->head;
}

PMS_BASE* NewPMS_NEW_FLOWREC(const timeval* tv, const char* flowkey, uint64_t bytes_az, uint64_t bytes_za,
                             uint64_t pkts_az, uint64_t pkts_za) {
  auto* rec = Allocate<PMS_NEW_FLOW_RECORD>("NewPMS_NEW_FLOWREC", PM_NEW_FLOW_RECORD, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  // Wanted only for the copy: the returned hash is dropped and head.keyhash stays 0.
  CopyByForm(rec->key, flowkey);
  rec->bytes_az = bytes_az;
  rec->bytes_za = bytes_za;
  rec->pkts_az = pkts_az;
  rec->pkts_za = pkts_za;
  return &rec->head;
}

PMS_BASE* NewPMS_NEW_FLOW_ATTRIBUTE(const timeval* tv, const char* flowkey, const char* name, const void* value,
                                    size_t valuelen) {
  constexpr const char* kBuilder = "NewPMS_NEW_FLOW_ATTRIBUTE";
  constexpr size_t kFixed = sizeof(PMS_NEW_FLOW_ATTRIBUTE) + 2;  // the name's NUL and the closing zero byte
  constexpr size_t kBudget = PMS_MAX_SIZE - kFixed;
  if (value == nullptr) valuelen = 0;
  // The name is served first and the value gets what is left. As namelen is capped at the budget,
  // the subtraction below cannot wrap.
  size_t namelen = std::min(TextLength(name), kBudget);
  size_t vlen = std::min(valuelen, kBudget - namelen);
  // Notes the size the uncut record would have had, not the one about to be allocated.
  if (namelen != TextLength(name) || vlen != valuelen) g_textsCut.Note(kBuilder, kFixed + TextLength(name) + valuelen);
  auto* rec = Allocate<PMS_NEW_FLOW_ATTRIBUTE>(kBuilder, PM_NEW_FLOW_ATTRIBUTE, kFixed + namelen + vlen, true);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  CopyText(rec->key, flowkey);
  // The length after the cut, so that a reader who goes by it stays inside the record.
  rec->value_len = static_cast<uint32_t>(vlen);
  PutBytes(rec->data, name, namelen);
  // For the name "os" and 3 value bytes, `data` holds the name at 0 and 1, its NUL at 2, the value
  // from 3 to 5 and the closing zero at 6, which the clearing left there.
  if (vlen) memcpy(rec->data + namelen + 1, value, vlen);
  // RepointReferences looks for the value right behind the name's NUL, so the order within `data`
  // cannot change without changing it too.
  rec->name = rec->data;
  rec->value = rec->data + namelen + 1;
  return &rec->head;
}

// ---- Group items and alerts -----------------------------------------------------------------------------

namespace {

// The two-text layouts of resource items and documents: key, then both texts with their NULs and `tail`
// zero bytes. Past the size limit the first text keeps what fits and the second gets what is left.
template <typename Layout>
Layout* NewTwoTexts(const char* builder, uint16_t type, const IID* guid, const timeval* tv, const char* key,
                    const char* text1, size_t len1, const char* text2, size_t len2, size_t tail) {
  const size_t fixed = sizeof(Layout) + 2 + tail;
  const size_t budget = PMS_MAX_SIZE - fixed;
  // With a budget of 100, texts of 80 and 30 keep 80 and 20; a first text of 120 keeps 100 and
  // leaves the second empty.
  size_t n1 = std::min(len1, budget);
  size_t n2 = std::min(len2, budget - n1);
  if (n1 != len1 || n2 != len2) g_textsCut.Note(builder, fixed + len1 + len2);
  auto* rec = Allocate<Layout>(builder, type, fixed + n1 + n2, true);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  rec->head.keyhash = CopyKey(rec->key, key);
  PutBytes(rec->data, text1, n1);
  // The callers find this place again by strlen and RepointReferences by strnlen, so the first
  // text must hold no NUL of its own.
  PutBytes(rec->data + n1 + 1, text2, n2);
  return rec;
}

}  // namespace

PMS_BASE* NewPMS_RGUPD_Len(const IID* guid, const timeval* tv, const char* key, const char* uri, size_t urilen,
                           const char* label, size_t labellen) {
  // The copy of a record finds the label behind the URI's NUL, so a URI ends at its first NUL.
  urilen = uri ? strnlen(uri, urilen) : 0;
  labellen = label ? strnlen(label, labellen) : 0;
  auto* rec = NewTwoTexts<PMS_RESOURCE_GROUP_UPDATE>("NewPMS_RGUPD_Len", PM_RESOURCE_GROUP_UPDATE, guid, tv, key, uri,
                                                     urilen, label, labellen, 2);
  if (rec == nullptr) return nullptr;
  rec->uri = rec->data;
  // Measured on the stored text, because the URI may have been cut to fit; urilen would then lead
  // too far.
  rec->label = rec->data + strlen(rec->data) + 1;
  return &rec->head;
}

PMS_BASE* NewPMS_RGUPD(const IID* guid, const timeval* tv, const char* key, const char* uri, const char* label) {
  return NewPMS_RGUPD_Len(guid, tv, key, uri, TextLength(uri), label, TextLength(label));
}

PMS_BASE* NewPMS_FTS_UPDATE(const IID* guid, const timeval* tv, const char* key, const char* text1,
                            const char* text2) {
  auto* rec = NewTwoTexts<PMS_FTS_UPDATE>("NewPMS_FTS_UPDATE", PM_FTS_UPDATE, guid, tv, key, text1,
                                          TextLength(text1), text2, TextLength(text2), 0);
  if (rec == nullptr) return nullptr;
  rec->text1 = rec->data;
  rec->text2 = rec->data + strlen(rec->data) + 1;
  return &rec->head;
}

// Hands out a record with only type and size set and the rest zero, time and guid included, for
// the caller to fill.
PMS_ALERT_UPDATE* NewPMS_ALERT_UPDATE() {
  return Allocate<PMS_ALERT_UPDATE>("NewPMS_ALERT_UPDATE", PM_ALERT_UPDATE, true);
}

namespace {

// Alert layouts that end in a message, its NUL and 4 zero bytes; the message is cut to what fits.
template <typename Layout>
Layout* NewMessageAlert(const char* builder, uint16_t type, const timeval* tv, const IID* guid,
                        const char* message) {
  constexpr size_t kFixed = sizeof(Layout) + 1 + 4;
  size_t len = TextLength(message);
  size_t n = std::min(len, PMS_MAX_SIZE - kFixed);
  if (n != len) g_textsCut.Note(builder, kFixed + len);
  auto* rec = Allocate<Layout>(builder, type, kFixed + n, true);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  // The message lies in the record itself and nothing refers to it, which is why these types have
  // no case in RepointReferences.
  PutBytes(rec->message, message, n);
  return rec;
}

}  // namespace

PMS_BASE* NewPMS_AL_TCA(const timeval* tv, const IID* guid, int32_t alert_id, int32_t priority,
                        const char* classification, const char* message) {
  auto* rec = NewMessageAlert<PMS_ALERT_UPDATE_TCA>("NewPMS_AL_TCA", PM_ALERT_UPDATE_TCA, tv, guid, message);
  if (rec == nullptr) return nullptr;
  rec->alert_id = alert_id;
  rec->priority = priority;
  CopyText(rec->classification, classification);
  return &rec->head;
}

PMS_BASE* NewPMS_ALERT_UPDATE_BL(const timeval* tv, const IID* guid, int32_t priority, const char* flowkey,
                                 const char* signature, const char* message) {
  auto* rec = NewMessageAlert<PMS_ALERT_UPDATE_BL>("NewPMS_ALERT_UPDATE_BL", PM_ALERT_UPDATE_BL, tv, guid, message);
  if (rec == nullptr) return nullptr;
  rec->priority = priority;
  CopyText(rec->signature, signature);
  CopyText(rec->key, flowkey);
  return &rec->head;
}

PMS_BASE* NewPMS_ALERT_UPDATE_BL_NoFlow(const char* signature, int32_t priority, const char* message) {
  // Built with a null time, which gives 0, and stamped with the current time only if there is a
  // record to stamp.
  PMS_BASE* rec = NewPMS_ALERT_UPDATE_BL(nullptr, &PMS_NOFLOW_ALERT_GROUP, priority, PMS_NOFLOW_KEY, signature,
                                         message);
  if (rec != nullptr) rec->tv.SetNow();
  return rec;
}

PMS_BASE* NewPMS_EDGE1(const timeval* tv, const IID* subject_guid, const char* subject_key, const IID* vertex_guid,
                       const char* vertex_key) {
  auto* rec = Allocate<PMS_EDGE1>("NewPMS_EDGE1", PM_EDGE1, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  // The subject's guid goes into the head as well as into `subject`, and the head's hash is that
  // of the subject key. The vertex is kept only in its own fields and is not hashed.
  SetGuid(rec->head.guid, subject_guid);
  SetGuid(rec->subject, subject_guid);
  SetGuid(rec->vertex, vertex_guid);
  rec->head.keyhash = CopyKey(rec->subject_key, subject_key);
  CopyText(rec->vertex_key, vertex_key);
  return &rec->head;
}

// ---- Messages and control records -----------------------------------------------------------------------

PMS_BASE* NewPMS_PIPE_SHUTDOWN(const char* reason) {
  auto* rec = Allocate<PMS_PIPE_SHUTDOWN>("NewPMS_PIPE_SHUTDOWN", PM_PIPE_SHUTDOWN, false);
  if (rec == nullptr) return nullptr;
  rec->head.tv = CVeltTime(0, 0);
  CopyText(rec->reason, reason);
  return &rec->head;
}

PMS_BASE* NewPMS_METRONOME(uint64_t tick, int64_t period_secs) {
  auto* rec = Allocate<PMS_METRONOME>("NewPMS_METRONOME", PM_METRONOME, false);
  if (rec == nullptr) return nullptr;
  // Whole seconds only: the fraction is set to 0.
  rec->head.tv = CVeltTime(static_cast<uint32_t>(CVeltTime::now_tv_sec()), 0);
  rec->tick = tick;
  rec->period = period_secs;
  return &rec->head;
}

PMS_BASE* NewPMS_DATAGRAM_BOUNDARY() {
  // This record is a bare head; apart from type and size it stays zero.
  auto* rec = Allocate<PMS_BASE>("NewPMS_DATAGRAM_BOUNDARY", PM_DATAGRAM_BOUNDARY, true);
  return rec;
}

namespace {

// Records that end in a binary payload: refused rather than cut when the payload would pass the size limit.
template <typename Layout>
Layout* NewPayload(const char* builder, uint16_t type, bool zero, uint32_t len, const void* payload) {
  // A null payload counts as empty, whatever `len` says.
  if (payload == nullptr) len = 0;
  // Summed in size_t and checked here, before Allocate narrows the size to 16 bits.
  const size_t size = sizeof(Layout) + len;
  if (size > PMS_MAX_SIZE) {
    g_tooLarge.Note(builder, size);
    return nullptr;
  }
  auto* rec = Allocate<Layout>(builder, type, size, zero);
  if (rec == nullptr) return nullptr;
  rec->payload_len = len;
  if (len) memcpy(rec->data, payload, len);
  // Set for an empty payload too, so a non-null reference does not mean there is data; payload_len
  // tells.
  rec->payload = rec->data;
  return rec;
}

}  // namespace

PMS_BASE* NewPMS_BCAST(const IID* msg_guid, const IID* src_guid, uint32_t len, const void* payload) {
  // Asks for a cleared block because the head's time and guid are not set here;
  // NewPMS_CUSTOM_STATE_UPDATE sets both and does without.
  auto* rec = NewPayload<PMS_BROADCAST_TO_CLSID>("NewPMS_BCAST", PM_BROADCAST_TO_CLSID, true, len, payload);
  if (rec == nullptr) return nullptr;
  SetGuid(rec->msg_guid, msg_guid);
  SetGuid(rec->src_guid, src_guid);
  return &rec->head;
}

PMS_BASE* NewPMS_CUSTOM_STATE_UPDATE(const IID* guid, const timeval* tv, uint32_t len, const void* payload) {
  auto* rec = NewPayload<PMS_CUSTOM_STATE_UPDATE>("NewPMS_CUSTOM_STATE_UPDATE", PM_CUSTOM_STATE_UPDATE, false, len,
                                                  payload);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  return &rec->head;
}

// Packs copies of the records one behind another into a single block; the sources stay with the
// caller. Null entries are skipped in the summing pass and in the copying pass alike, and the two
// must agree, or the copies would run past the block. A set that is too large is refused whole.
PMS_BASE* NewPMS_GROUPSET(const IID* guid, const timeval* tv, size_t count, PMS_BASE* const* records) {
  constexpr const char* kBuilder = "NewPMS_GROUPSET";
  if (records == nullptr) count = 0;
  size_t size = sizeof(PMS_PM_GROUPSET);
  for (size_t i = 0; i < count; ++i)
    if (records[i]) size += records[i]->msgsize;
  if (size > PMS_MAX_SIZE) {
    g_tooLarge.Note(kBuilder, size);
    return nullptr;
  }
  auto* rec = Allocate<PMS_PM_GROUPSET>(kBuilder, PM_PM_GROUPSET, size, false);
  if (rec == nullptr) return nullptr;
  SetTime(rec->head.tv, tv);
  SetGuid(rec->head.guid, guid);
  uint8_t* at = rec->data;
  for (size_t i = 0; i < count; ++i) {
    if (records[i] == nullptr) continue;
    memcpy(at, records[i], records[i]->msgsize);
    RepointReferences(at);
    // Moves on by the plain size without padding: behind a record of 101 bytes the next begins at
    // offset 101, unaligned, which is why such copies are repointed bytewise.
    at += records[i]->msgsize;
  }
  return &rec->head;
}

// `capacity` counts data bytes, without the fixed part. One beyond PMS_BATCH_MAX_CAPACITY is noted
// and lowered, not refused, so callers must go by the capacity in the record.
PMS_BATCH* NewPMS_BATCH(uint32_t capacity, veltor::CRecordArena* arena) {
  if (capacity > PMS_BATCH_MAX_CAPACITY) {
    g_textsCut.Note("NewPMS_BATCH", sizeof(PMS_BATCH) + capacity);
    capacity = PMS_BATCH_MAX_CAPACITY;
  }
  void* mem = AllocFrom(arena, sizeof(PMS_BATCH) + capacity);
  if (mem == nullptr) {
    g_noMemory.Note("NewPMS_BATCH", sizeof(PMS_BATCH) + capacity);
    return nullptr;
  }
  // Only the fixed part is cleared; the data area stays unset until appends fill it. msgsize
  // starts at the fixed part as well, although the block is larger by `capacity`.
  memset(mem, 0, sizeof(PMS_BATCH));
  auto* rec = static_cast<PMS_BATCH*>(mem);
  rec->head.msgtype = PM_BATCH;
  rec->head.msgsize = sizeof(PMS_BATCH);
  rec->capacity = capacity;
  return rec;
}

// Copies a record behind those already in the batch; the original stays with its owner. On false
// nothing was written and the batch is unchanged, so the record can go elsewhere.
bool PMSBatchAppend(PMS_BATCH* batch, const PMS_BASE* rec) {
  if (batch == nullptr || rec == nullptr || rec->msgsize < sizeof(PMS_BASE)) return false;
  const size_t padded = PMSBatchStride(rec);
  // Tested with the stride, because `used` advances by it and not by msgsize: with capacity 1000
  // and 960 used, a stride of 48 is refused.
  if (batch->used + padded > batch->capacity) return false;
  uint8_t* at = batch->data + batch->used;
  memcpy(at, rec, rec->msgsize);
  // The copy drops this mark should its source carry it; the other flags come along.
  reinterpret_cast<PMS_BASE*>(at)->flags &= static_cast<uint16_t>(~PMS_BATCH_EMBEDDED);
  // A copy that kept its source's references would point into a record its owner frees.
  RepointReferences(at);
  // count, used and msgsize must move together: ClonePMS copies msgsize bytes and so takes just
  // the filled part.
  batch->count += 1;
  batch->used += static_cast<uint32_t>(padded);
  batch->head.msgsize = static_cast<uint16_t>(sizeof(PMS_BATCH) + batch->used);
  return true;
}

// ---- Real-time subscription records ---------------------------------------------------------------------

namespace {

// Keeps `subscriber` as a bare pointer that is neither followed nor owned here. The time is 0, as
// in the other subscription records.
PMS_BASE* NewStabberKey(const char* builder, uint16_t type, const IID* guid, const char* key, void* subscriber) {
  auto* rec = Allocate<PMS_STABBER_KEY>(builder, type, false);
  if (rec == nullptr) return nullptr;
  rec->head.tv = CVeltTime(0, 0);
  SetGuid(rec->head.guid, guid);
  rec->subscriber = subscriber;
  rec->head.keyhash = CopyKey(rec->key, key);
  return &rec->head;
}

PMS_BASE* NewStabberAlert(const char* builder, uint16_t type, const IID* guid, void* subscriber) {
  auto* rec = Allocate<PMS_STABBER_ALERT>(builder, type, false);
  if (rec == nullptr) return nullptr;
  rec->head.tv = CVeltTime(0, 0);
  SetGuid(rec->head.guid, guid);
  rec->subscriber = subscriber;
  return &rec->head;
}

PMS_BASE* NewStabberTopper(const char* builder, uint16_t type, const IID* guid, int32_t meter, void* subscriber) {
  auto* rec = Allocate<PMS_STABBER_TOPPER>(builder, type, false);
  if (rec == nullptr) return nullptr;
  rec->head.tv = CVeltTime(0, 0);
  SetGuid(rec->head.guid, guid);
  rec->subscriber = subscriber;
  rec->meter = meter;
  return &rec->head;
}

}  // namespace

PMS_BASE* NewPMS_STABBER_COUNTER_ITEM_ADD(const IID* guid, const char* key, void* subscriber) {
  return NewStabberKey("NewPMS_STABBER_COUNTER_ITEM_ADD", PM_STABBER_COUNTER_ITEM_ADD, guid, key, subscriber);
}
PMS_BASE* NewPMS_STABBER_COUNTER_ITEM_DEL(const IID* guid, const char* key, void* subscriber) {
  return NewStabberKey("NewPMS_STABBER_COUNTER_ITEM_DEL", PM_STABBER_COUNTER_ITEM_DEL, guid, key, subscriber);
}
PMS_BASE* NewPMS_STABBER_FLOW_ADD(const IID* guid, const char* key, void* subscriber) {
  return NewStabberKey("NewPMS_STABBER_FLOW_ADD", PM_STABBER_FLOW_ADD, guid, key, subscriber);
}
PMS_BASE* NewPMS_STABBER_FLOW_DEL(const IID* guid, const char* key) {
  // Carries no subscriber, unlike the removal of a counter item.
  return NewStabberKey("NewPMS_STABBER_FLOW_DEL", PM_STABBER_FLOW_DEL, guid, key, nullptr);
}
PMS_BASE* NewPMS_STABBER_ALERT_ADD(const IID* guid, void* subscriber) {
  return NewStabberAlert("NewPMS_STABBER_ALERT_ADD", PM_STABBER_ALERT_ADD, guid, subscriber);
}
PMS_BASE* NewPMS_STABBER_ALERT_DEL(const IID* guid, void* subscriber) {
  return NewStabberAlert("NewPMS_STABBER_ALERT_DEL", PM_STABBER_ALERT_DEL, guid, subscriber);
}
PMS_BASE* NewPMS_STABBER_TOPPER_ADD(const IID* guid, int32_t meter, void* subscriber) {
  return NewStabberTopper("NewPMS_STABBER_TOPPER_ADD", PM_STABBER_TOPPER_ADD, guid, meter, subscriber);
}
PMS_BASE* NewPMS_STABBER_TOPPER_DEL(const IID* guid, int32_t meter) {
  // Group and meter alone name what is removed; the subscriber is null.
  return NewStabberTopper("NewPMS_STABBER_TOPPER_DEL", PM_STABBER_TOPPER_DEL, guid, meter, nullptr);
}
PMS_BASE* NewPMS_STABBER_CLEAR_ALL() {
  auto* rec = Allocate<PMS_STABBER_CLEAR_ALL>("NewPMS_STABBER_CLEAR_ALL", PM_STABBER_CLEAR_ALL, true);
  return rec ? &rec->head : nullptr;
}

// ---- Copies ---------------------------------------------------------------------------------------------

PMS_BASE* ClonePMS(const PMS_BASE* rec, veltor::CRecordArena* arena) {
  if (rec == nullptr) return nullptr;
  // The source may sit unaligned inside a group set: read its size bytewise.
  uint16_t size;
  memcpy(&size, reinterpret_cast<const uint8_t*>(rec) + offsetof(PMS_BASE, msgsize), sizeof size);
  // With a size below that of the head, the flags written further down could fall outside the
  // copy.
  if (size < sizeof(PMS_BASE)) return nullptr;
  uint16_t type;
  memcpy(&type, reinterpret_cast<const uint8_t*>(rec) + offsetof(PMS_BASE, msgtype), sizeof type);
  // Keeps the subtraction for the copy's capacity from wrapping below zero.
  if (type == PM_BATCH && size < sizeof(PMS_BATCH)) return nullptr;
  // The copy gets a block of its own, so it can be used through typed pointers even where the
  // source lay unaligned.
  auto* copy = static_cast<uint8_t*>(AllocFrom(arena, size));
  if (copy == nullptr) {
    g_noMemory.Note("ClonePMS", size);
    return nullptr;
  }
  memcpy(copy, rec, size);
  // A counter update's key word describes the copy's bytes as it did the source's: who meters the copy
  // need not hash its key again.
  auto* head = reinterpret_cast<PMS_BASE*>(copy);
  head->flags = type == PM_COUNTER_GROUP_UPDATE_STAT ? static_cast<uint16_t>(head->flags & PMS_KEYWORD_SET) : 0;
  if (type == PM_BATCH) {
    // Only the used part of a batch is copied: the copy can hold no more than that, or an append would
    // write past its end.
    auto* batch = reinterpret_cast<PMS_BATCH*>(copy);
    // A batch of capacity 4000 with 200 bytes used gives a copy of capacity 200 that is already
    // full, so PMSBatchAppend refuses more.
    batch->capacity = static_cast<uint32_t>(size - sizeof(PMS_BATCH));
    batch->used = std::min(batch->used, batch->capacity);
  }
  // Comes after the memcpy, which brought over references into the source; that record may be
  // freed before the copy.
  RepointReferences(copy);
  return reinterpret_cast<PMS_BASE*>(copy);
}
