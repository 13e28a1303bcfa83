#pragma once
// Builders of pipeline records (PMSRecords.h). Each builder makes one allocation of exactly the record's
// size, fills the head and the fields and hands the record to the caller, who appends it to a datagram,
// pushes it onto a queue or frees it with FreePMS. Any thread may call them; they touch nothing shared.
//
// Texts: a fixed text field of width w gets at most w - 1 characters and a NUL; a null text is empty. Text
// keys are hashed over their full length even when only a prefix fits. Flow keys copied by form get
// SessKeyLength characters (never more than the key holds) and a NUL; a key whose form letter is not A to H
// is stored empty. GUID and time arguments may be null (zero). Times are stored as the low 32 bits of
// seconds and microseconds.
//
// A builder returns null when it makes no record: the allocator has no memory, or a record whose binary
// payload (broadcast, custom state, group set) would pass the 16-bit size limit. Variable texts (alert
// messages, URIs and labels, document texts, attribute names and values) are cut so that the record stays
// within PMS_MAX_SIZE. Both events are logged, the first time and then every 10000th time.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "engine/messaging/PMSRecords.h"
#include "engine/messaging/RecordArena.h"

// Record memory: the scalable allocator in production builds, or a writer's arena where a builder takes one
// (RecordArena.h); the C heap under AddressSanitizer, so that the sanitizer sees overruns and leaks of
// records. Free records only with FreePMS (null is ignored), whichever memory they came from.
void* AllocPMS(size_t size);
void FreePMS(PMS_BASE* rec);

// Length of a flow key by its address-form letter (third character): A 41, B 83, C 71, D 113, E 72, F 0,
// G 53, H 95, anything else (or a key shorter than three characters) 0.
size_t SessKeyLength(const char* flowkey);

// ---- Counter and flow meter records ---------------------------------------------------------------------

PMS_BASE* NewPMS_CGU(const IID* guid, const char* key, int32_t meter, const timeval* tv, uint64_t value);
// The same record made in place, for one that is copied on at once (a member of a group set): no allocation.
PMS_BASE* InitPMS_CGU(PMS_COUNTER_GROUP_UPDATE_STAT& rec, const IID* guid, const char* key, int32_t meter,
                      const timeval* tv, uint64_t value);
// Key hash 0; label and description may be null.
PMS_BASE* NewPMS_CGUKY(const timeval* tv, const IID* guid, const char* key, const char* label,
                       const char* description);
// 176 bytes; a form-A flow key is copied as its 41 characters, any other as text of at most 127.
PMS_BASE* NewPMS_SGU(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value);
PMS_BASE* NewPMS_SGAXKY(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value,
                        const char* auxkey);
PMS_BASE* NewPMS_SGU_DUR(const IID* guid, const char* flowkey, int32_t meter, const timeval* tv, uint64_t value,
                         const timeval* first, const timeval* last);

// Multi-meter records (zero-filled, 32 value slots, type PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX; the caller
// may change the type to the session-group form). Keys longer than PMS_MX_KEY_MAX are cut to it.
// From a text key: key word 0, key hash 0 until SetPMSKeyHash.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX(const IID* guid, const timeval* tv, const char* key);
// From key bytes: key word PMSKeyWord over the given length; key hash 0 until SetPMSKeyHash.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Values(const IID* guid, const timeval* tv, const void* key,
                                                             size_t keylen);
// From an accumulator key record: `wordkey` is a key word followed by `keylen` key bytes, copied as they
// are. The caller sets the type code, the key hash (PMSKeyWordHash of the key word) and the values. With
// an arena, the record is cut from it (RecordArena.h) unless it has no room.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Copy(const IID* guid, const timeval* tv, const void* wordkey,
                                                           size_t keylen, veltor::CRecordArena* arena = nullptr);
// The same record with its type, key hash and the values of `mask` (bit i: values[i]) written in one pass,
// no byte twice: for a record made to hold an accumulator entry at once. Every other value is zero.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* NewPMS_CGUMX_Entry(const IID* guid, const timeval* tv, uint16_t type,
                                                            const void* wordkey, size_t keylen, uint32_t mask,
                                                            const int64_t* values, veltor::CRecordArena* arena);
// Sets the key hash from the record's key text; returns the record.
PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* SetPMSKeyHash(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec);

// Key hash over all `keylen` bytes; at most PMS_CARD_KEY_MAX of them are stored.
PMS_BASE* NewPMS_CARDINALITY_UPDATE(const timeval* tv, const IID* guid, const IID* source_guid, int32_t meter,
                                    uint32_t item_hash, const void* key, size_t keylen);
// Key hash 0; each text may be null.
PMS_BASE* NewPMS_SETKEYATTR(const timeval* tv, const IID* guid, const char* key, const char* name,
                            const char* value);

// ---- Flow records ---------------------------------------------------------------------------------------

PMS_BASE* NewPMS_SGTRM(const IID* guid, const char* flowkey, const timeval* tv);
PMS_BASE* NewPMS_SGSTATE(const IID* guid, const timeval* tv, const char* flowkey, uint32_t state);
PMS_BASE* NewPMS_SESSION_DURATION_UPDATE(const IID* guid, const char* flowkey, const timeval* tv,
                                         const timeval* first, const timeval* last);
PMS_BASE* NewPMS_SESSION_DURATION_UPDATE_MS(const IID* guid, const char* flowkey, uint32_t msecs);
PMS_BASE* NewPMS_SAUXK(const IID* guid, const timeval* tv, const char* flowkey, int32_t slot, const char* text);
// Key hash over `keylen` bytes; key and text each stored up to 127 bytes of their given lengths.
PMS_BASE* NewPMS_SAUXK_Len(const IID* guid, const timeval* tv, const char* key, size_t keylen, int32_t slot,
                           const char* text, size_t textlen);
PMS_BASE* NewPMS_NEW_FLOW(const timeval* tv, const char* flowkey);
PMS_BASE* NewPMS_NEW_FLOWREC(const timeval* tv, const char* flowkey, uint64_t bytes_az, uint64_t bytes_za,
                             uint64_t pkts_az, uint64_t pkts_za);
PMS_BASE* NewPMS_NEW_FLOW_ATTRIBUTE(const timeval* tv, const char* flowkey, const char* name, const void* value,
                                    size_t valuelen);

// ---- Group items and alerts -----------------------------------------------------------------------------

PMS_BASE* NewPMS_RGUPD_Len(const IID* guid, const timeval* tv, const char* key, const char* uri, size_t urilen,
                           const char* label, size_t labellen);
PMS_BASE* NewPMS_RGUPD(const IID* guid, const timeval* tv, const char* key, const char* uri, const char* label);
PMS_BASE* NewPMS_FTS_UPDATE(const IID* guid, const timeval* tv, const char* key, const char* text1,
                            const char* text2);
// 856 zero bytes but type and size; the caller fills the fields.
PMS_ALERT_UPDATE* NewPMS_ALERT_UPDATE();
PMS_BASE* NewPMS_AL_TCA(const timeval* tv, const IID* guid, int32_t alert_id, int32_t priority,
                        const char* classification, const char* message);
PMS_BASE* NewPMS_ALERT_UPDATE_BL(const timeval* tv, const IID* guid, int32_t priority, const char* flowkey,
                                 const char* signature, const char* message);
// Stamped now, for the built-in alert group with the all-zero form-A flow key.
PMS_BASE* NewPMS_ALERT_UPDATE_BL_NoFlow(const char* signature, int32_t priority, const char* message);
PMS_BASE* NewPMS_EDGE1(const timeval* tv, const IID* subject_guid, const char* subject_key, const IID* vertex_guid,
                       const char* vertex_key);

// The built-in group of alerts raised without a flow ({F69C2462-ECEA-45B8-B1CB-F90342D37A4F}).
inline constexpr IID PMS_NOFLOW_ALERT_GROUP = {0xF69C2462, 0xECEA, 0x45B8,
                                               {0xB1, 0xCB, 0xF9, 0x03, 0x42, 0xD3, 0x7A, 0x4F}};
inline constexpr const char* PMS_NOFLOW_KEY = "00A:00.00.00.00:p-0000_00.00.00.00:p-0000";

// ---- Messages and control records -----------------------------------------------------------------------

PMS_BASE* NewPMS_PIPE_SHUTDOWN(const char* reason);
// Stamped with the current whole second.
PMS_BASE* NewPMS_METRONOME(uint64_t tick, int64_t period_secs);
PMS_BASE* NewPMS_DATAGRAM_BOUNDARY();
PMS_BASE* NewPMS_BCAST(const IID* msg_guid, const IID* src_guid, uint32_t len, const void* payload);
PMS_BASE* NewPMS_CUSTOM_STATE_UPDATE(const IID* guid, const timeval* tv, uint32_t len, const void* payload);
// Copies each record whole, in order (null entries are skipped); the caller keeps and frees the sources.
PMS_BASE* NewPMS_GROUPSET(const IID* guid, const timeval* tv, size_t count, PMS_BASE* const* records);
// An empty batch able to hold `capacity` payload bytes (cut to what a 16-bit size allows); from the arena,
// if one is given and has room.
PMS_BATCH* NewPMS_BATCH(uint32_t capacity, veltor::CRecordArena* arena = nullptr);
// Copies the record into the batch at the next multiple of 8 and clears its PMS_BATCH_EMBEDDED bit; false
// (batch unchanged) when it does not fit. The caller keeps the source record.
bool PMSBatchAppend(PMS_BATCH* batch, const PMS_BASE* rec);
// The room a record takes in a batch: each starts at a multiple of 8.
inline uint32_t PMSBatchStride(uint32_t size) { return (size + 7u) & ~7u; }
inline uint32_t PMSBatchStride(const PMS_BASE* rec) { return PMSBatchStride(rec->msgsize); }
// Calls f with each record the batch holds, in order.
template <class F>
void PMSBatchForEach(PMS_BATCH* batch, F&& f) {
  for (uint32_t i = 0, at = 0; i < batch->count; ++i) {
    auto* inner = reinterpret_cast<PMS_BASE*>(batch->data + at);
    f(inner);
    at += PMSBatchStride(inner);
  }
}

// ---- Real-time subscription records (time 0; keys stored up to 63 characters and hashed whole) -----------

PMS_BASE* NewPMS_STABBER_COUNTER_ITEM_ADD(const IID* guid, const char* key, void* subscriber);
PMS_BASE* NewPMS_STABBER_COUNTER_ITEM_DEL(const IID* guid, const char* key, void* subscriber);
PMS_BASE* NewPMS_STABBER_FLOW_ADD(const IID* guid, const char* key, void* subscriber);
PMS_BASE* NewPMS_STABBER_FLOW_DEL(const IID* guid, const char* key);
PMS_BASE* NewPMS_STABBER_ALERT_ADD(const IID* guid, void* subscriber);
PMS_BASE* NewPMS_STABBER_ALERT_DEL(const IID* guid, void* subscriber);
PMS_BASE* NewPMS_STABBER_TOPPER_ADD(const IID* guid, int32_t meter, void* subscriber);
PMS_BASE* NewPMS_STABBER_TOPPER_DEL(const IID* guid, int32_t meter);
PMS_BASE* NewPMS_STABBER_CLEAR_ALL();

// ---- Copies ---------------------------------------------------------------------------------------------

// A byte copy of the record by its size, flags 0 (but a counter update's PMS_KEYWORD_SET), its references
// pointing into the copy; null when the allocator has no memory. The source is untouched. With an arena, the
// copy is cut from it unless it has no room.
PMS_BASE* ClonePMS(const PMS_BASE* rec, veltor::CRecordArena* arena = nullptr);
