#pragma once
// Pipeline records: flat blocks that carry work between the engine's threads by pointer. Every record starts
// with the 32-byte PMS_BASE head and is one allocation of exactly its total size (PMSBuilders.h makes and
// frees them). A record never leaves the process, so its layout is the native x86-64 one; the offsets are
// still fixed, because records are copied byte for byte by their size and read in place by their consumers.
//
// Layout structs below begin with the head as their first member, so a PMS_BASE* of a record converts to
// its layout with PMSCast. Records embedded in a group set are not aligned: copy them out (ClonePMS)
// before reading them through a layout.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Guid.h"
#include "common/VeltTime.h"
#include "sdk/VeltorHash.h"

// Type codes and the constants of the type-name table that are not record types.
inline constexpr uint16_t PM_SIMPLE_MSG = 0;
inline constexpr uint16_t PM_MULTIPLEX_MSG = 0x8000;  // flag of the multi-meter forms
inline constexpr uint16_t PM_MULTIPLEX_MASK = 0x7FFF;
inline constexpr uint16_t PM_FAST_PATH = 0;
inline constexpr uint16_t PM_CGMX_SHORT = 1;
inline constexpr uint16_t PM_CGMX_LONG = 2;

inline constexpr uint16_t PM_SYSTEM_BASE = 0xA0;
inline constexpr uint16_t PM_INVALID = 0xA1;
inline constexpr uint16_t PM_PIPE_SHUTDOWN = 0xA2;
inline constexpr uint16_t PM_COUNTER_GROUP_UPDATE_STAT = 0xA3;
inline constexpr uint16_t PM_COUNTER_GROUP_UPDATE_KEY = 0xA4;
inline constexpr uint16_t PM_SESSION_GROUP_UPDATE_STAT = 0xA5;
inline constexpr uint16_t PM_SESSION_GROUP_TERMINATE = 0xA6;
inline constexpr uint16_t PM_SESSION_GROUP_SET_STATE = 0xA7;
inline constexpr uint16_t PM_ALERT_UPDATE = 0xA8;
inline constexpr uint16_t PM_ALERT_UPDATE_KEY = 0xA9;
inline constexpr uint16_t PM_METRONOME = 0xAA;
inline constexpr uint16_t PM_INSTANCE_SUMMARY = 0xAB;
inline constexpr uint16_t PM_SESSION_DURATION_UPDATE = 0xAC;
inline constexpr uint16_t PM_SESSION_DURATION_UPDATE_MS = 0xAD;
inline constexpr uint16_t PM_RESOURCE_GROUP_UPDATE = 0xAE;
inline constexpr uint16_t PM_NEW_FLOW = 0xAF;
inline constexpr uint16_t PM_NEW_FLOW_ATTRIBUTE = 0xB0;
inline constexpr uint16_t PM_ALERT_UPDATE_TCA = 0xB1;
inline constexpr uint16_t PM_ALERT_UPDATE_BL = 0xB2;
inline constexpr uint16_t PM_DATAGRAM_BOUNDARY = 0xB3;
inline constexpr uint16_t PM_SESSION_GROUP_SET_AUXKEY = 0xB4;
inline constexpr uint16_t PM_BROADCAST_TO_CLSID = 0xB5;
inline constexpr uint16_t PM_FTS_UPDATE = 0xB6;
inline constexpr uint16_t PM_CARDINALITY_UPDATE = 0xB7;
inline constexpr uint16_t PM_NEW_FLOW_RECORD = 0xB8;
inline constexpr uint16_t PM_CUSTOM_STATE_UPDATE = 0xB9;
inline constexpr uint16_t PM_PM_GROUPSET = 0xBA;
inline constexpr uint16_t PM_STABBER_COUNTER_ITEM_ADD = 0xBB;
inline constexpr uint16_t PM_STABBER_COUNTER_ITEM_DEL = 0xBC;
inline constexpr uint16_t PM_STABBER_ALERT_ADD = 0xBD;
inline constexpr uint16_t PM_STABBER_ALERT_DEL = 0xBE;
inline constexpr uint16_t PM_STABBER_FLOW_ADD = 0xBF;
inline constexpr uint16_t PM_STABBER_FLOW_DEL = 0xC0;
inline constexpr uint16_t PM_STABBER_TOPPER_ADD = 0xC1;
inline constexpr uint16_t PM_STABBER_TOPPER_DEL = 0xC2;
inline constexpr uint16_t PM_STABBER_CLEAR_ALL = 0xC3;
inline constexpr uint16_t PM_EDGE1 = 0xC4;
inline constexpr uint16_t PM_EDGE4 = 0xC5;
inline constexpr uint16_t PM_EDGE8 = 0xC6;
inline constexpr uint16_t PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE = 0xC7;
inline constexpr uint16_t PM_SESSION_GROUP_UPDATE_STAT_AUXKEY = 0xC8;
inline constexpr uint16_t PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION = 0xC9;
inline constexpr uint16_t PM_BATCH = 0xCA;
inline constexpr uint16_t PM_NOOP = 0xCB;
inline constexpr uint16_t PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX = PM_MULTIPLEX_MSG | PM_COUNTER_GROUP_UPDATE_STAT;
inline constexpr uint16_t PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX = PM_MULTIPLEX_MSG | PM_SESSION_GROUP_UPDATE_STAT;

// Flag bit 0: the record is a copy inside a PM_BATCH and is freed with the batch, never by itself.
inline constexpr uint16_t PMS_BATCH_EMBEDDED = 0x0001;
// Flag bit 1, on a PMS_COUNTER_GROUP_UPDATE_STAT: its `reserved` field holds the key's hash word
// (PMSKeyWord over the whole key, which fits its field), so that whoever meters it need not hash the key again.
inline constexpr uint16_t PMS_KEYWORD_SET = 0x0002;

// A record's size field is 16 bits wide.
inline constexpr size_t PMS_MAX_SIZE = 0xFFFF;

// Seed of the key hash, shared with the plug-ins' hash word.
inline constexpr uint32_t PMS_KEY_SEED = veltor::kKeyHashSeed;

struct PMS_BASE {
  uint16_t msgtype;   // type code
  uint16_t msgsize;   // total size in bytes, this head included
  uint16_t keyhash;   // PMSKeyHash of the record's key, or 0
  uint16_t flags;     // PMS_BATCH_EMBEDDED or 0
  CVeltTime tv;       // time stamp
  IID guid;           // group the record is for; reserved in some types
};

// Reads a record through its layout. The record must be aligned (records from the builders and records
// embedded in a batch are; records inside a group set are not).
template <typename Layout>
inline Layout* PMSCast(PMS_BASE* rec) {
  return reinterpret_cast<Layout*>(rec);
}
template <typename Layout>
inline const Layout* PMSCast(const PMS_BASE* rec) {
  return reinterpret_cast<const Layout*>(rec);
}

// ---- Key hash -------------------------------------------------------------------------------------------

// Bits 8 to 23 of MurmurHash2 (seed PMS_KEY_SEED) over `len` bytes: the 16-bit hash that routes a record.
inline uint16_t PMSKeyHash(const void* key, size_t len) {
  return static_cast<uint16_t>(veltor::KeyHashWord(key, len) >> 8);
}
// The key hash of a NUL-terminated text over its full length; null hashes like the empty text.
inline uint16_t PMSKeyHash(const char* text) {
  return text ? PMSKeyHash(text, strlen(text)) : PMSKeyHash("", 0);
}
// The 32-bit key word of multi-meter records and the counter accumulator: the hash's bits 8 to 31 over the
// key length in the low byte, so that its bits 8 to 23 equal the key hash. It is the hash word plug-ins pass.
inline uint32_t PMSKeyWord(const void* key, size_t len) { return veltor::KeyHashWord(key, len); }
inline uint16_t PMSKeyWordHash(uint32_t keyword) { return static_cast<uint16_t>(keyword >> 8); }

// ---- Counter and flow meter records ---------------------------------------------------------------------

// 0xA3; also 0xA5 in its 112-byte short form.
struct PMS_COUNTER_GROUP_UPDATE_STAT {
  PMS_BASE head;
  int32_t meter;
  uint32_t reserved;
  uint64_t value;
  char key[64];
};

// 0xA5 in its full 176-byte form.
struct PMS_SESSION_GROUP_UPDATE_STAT {
  PMS_BASE head;
  int32_t meter;
  uint32_t reserved;
  uint64_t value;
  char key[128];
};

// 0xC8
struct PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY {
  PMS_BASE head;
  int32_t meter;
  uint32_t reserved;
  uint64_t value;
  char key[128];
  char auxkey[128];
};

// 0xC9
struct PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION {
  PMS_BASE head;
  int32_t meter;
  uint32_t reserved;
  uint64_t value;
  char key[128];
  CVeltTime first;
  CVeltTime last;
};

inline constexpr int PMS_MX_SLOTS = 32;
inline constexpr size_t PMS_MX_KEY_MAX = 131;  // key text characters a multi-meter record holds

// 0x80A3 and 0x80A5 (zero-filled).
struct PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX {
  PMS_BASE head;
  uint32_t meter_mask;  // bit i: value i is present
  uint32_t nslots;      // always 32
  int64_t values[PMS_MX_SLOTS];
  uint32_t keyword;     // PMSKeyWord, 0 in records made from a text key
  char key[PMS_MX_KEY_MAX + 1];
};

// 0xA4
struct PMS_COUNTER_GROUP_UPDATE_KEY {
  PMS_BASE head;
  uint8_t reserved[16];
  char key[64];
  char label[128];
  char description[128];
};

// 0xC7
struct PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE {
  PMS_BASE head;
  uint8_t reserved[16];
  char key[64];
  char name[128];
  char value[256];
};

inline constexpr size_t PMS_CARD_KEY_MAX = 63;  // key bytes a cardinality record holds

// 0xB7
struct PMS_CARDINALITY_UPDATE {
  PMS_BASE head;
  IID source_guid;     // group whose keys are counted; carried, not read by the executor
  int32_t meter;
  uint32_t item_hash;  // the counted item's key word >> 8
  char key[PMS_CARD_KEY_MAX + 1];
};

// ---- Flow records ---------------------------------------------------------------------------------------

// 0xA6
struct PMS_SESSION_GROUP_TERMINATE {
  PMS_BASE head;
  char key[128];
};

// 0xA7
struct PMS_SESSION_GROUP_SET_STATE {
  PMS_BASE head;
  char key[128];
  uint32_t state;  // OR-ed into the flow's flags
};

// 0xAC
struct PMS_SESSION_DURATION_UPDATE {
  PMS_BASE head;
  char key[128];
  CVeltTime first;
  CVeltTime last;
};

// 0xAD
struct PMS_SESSION_DURATION_UPDATE_MS {
  PMS_BASE head;
  char key[128];
  uint32_t msecs;
};

// 0xB4 (zero-filled)
struct PMS_SESSION_GROUP_SET_AUXKEY {
  PMS_BASE head;
  char key[128];
  int32_t slot;  // 1 or 2; tags use 2
  char auxkey[128];
};

// 0xAF
struct PMS_NEW_FLOW {
  PMS_BASE head;
  char key[128];
};

// 0xB8
struct PMS_NEW_FLOW_RECORD {
  PMS_BASE head;
  char key[128];
  uint64_t bytes_az;
  uint64_t bytes_za;
  uint64_t pkts_az;
  uint64_t pkts_za;
};

// 0xB0 (zero-filled, variable): name and NUL at `data`, then the value's bytes and one zero byte.
struct PMS_NEW_FLOW_ATTRIBUTE {
  PMS_BASE head;
  char key[128];
  uint32_t value_len;
  uint32_t reserved;
  const char* name;   // points into this record
  const char* value;  // points into this record
  char data[];
};

// ---- Group items with texts (zero-filled, variable) ------------------------------------------------------

// 0xAE: URI and NUL at `data`, then the label and NUL, then 2 zero bytes.
struct PMS_RESOURCE_GROUP_UPDATE {
  PMS_BASE head;
  char key[128];
  const char* uri;    // points into this record
  const char* label;  // points into this record
  char data[];
};

// 0xB6: first text and NUL at `data`, then the second text and NUL.
struct PMS_FTS_UPDATE {
  PMS_BASE head;
  char key[128];
  const char* text1;  // points into this record
  const char* text2;  // points into this record
  char data[];
};

// ---- Alert records --------------------------------------------------------------------------------------

// 0xA8 (856 bytes, zero-filled). The head's time is the raising datagram's; head.guid is set only by the
// IDS-alert input, and the executor finds the group by `group`.
struct PMS_ALERT_UPDATE {
  PMS_BASE head;
  IID group;
  CVeltTime alert_time;
  uint8_t zero[8];
  char src_addr[64];
  char src_port[16];
  char dst_addr[64];
  char dst_port[16];
  uint32_t ip_proto;
  uint32_t sig_gen;
  char sig_id[16];      // the alert key
  char sig_label[256];  // message
  uint32_t sig_rev;
  char classification[16];
  int32_t priority;
  uint32_t event_id;
  uint32_t acknowledged;
  char details[256];
  char status[16];
  char mitre_tactic[16];
  char mitre_technique[16];
  char mitre_subtechnique[16];
};

// 0xB1 (zero-filled, variable): message and NUL at `message`, then 4 zero bytes.
struct PMS_ALERT_UPDATE_TCA {
  PMS_BASE head;
  int32_t alert_id;  // becomes the alert's signature id in decimal
  int32_t priority;
  char classification[16];
  char message[];
};

// 0xB2 (zero-filled, variable): message and NUL at `message`, then 4 zero bytes.
struct PMS_ALERT_UPDATE_BL {
  PMS_BASE head;
  int32_t priority;
  char signature[128];
  char key[128];
  char message[];
};

// ---- Messages and control records -----------------------------------------------------------------------

// 0xA2
struct PMS_PIPE_SHUTDOWN {
  PMS_BASE head;
  char reason[128];
};

// 0xAA
struct PMS_METRONOME {
  PMS_BASE head;
  uint64_t tick;    // counted from the metronome's start
  int64_t period;   // seconds
};

// 0xB5 (zero-filled, variable): payload bytes at `data`.
struct PMS_BROADCAST_TO_CLSID {
  PMS_BASE head;
  IID msg_guid;  // what the channel listeners receive
  IID src_guid;
  uint32_t payload_len;
  uint32_t reserved;
  const uint8_t* payload;  // points into this record
  uint8_t data[];
};

// 0xB9 (variable): payload bytes at `data`, no terminator. head.guid is the message GUID.
struct PMS_CUSTOM_STATE_UPDATE {
  PMS_BASE head;
  uint32_t payload_len;
  uint32_t reserved;
  const uint8_t* payload;  // points into this record
  uint8_t data[];
};

// 0xBA (variable): complete records one after the other from `data`, with no alignment.
struct PMS_PM_GROUPSET {
  PMS_BASE head;
  uint32_t reserved;
  uint8_t data[];
};

// 0xCA (variable): embedded records from `data`, each at an offset that is a multiple of 8.
struct PMS_BATCH {
  PMS_BASE head;
  uint32_t count;     // embedded records
  uint32_t used;      // payload bytes in use
  uint32_t capacity;  // payload bytes allocated
  uint32_t zero;
  alignas(8) uint8_t data[];
};
// The most payload a batch holds with its head still within PMS_MAX_SIZE.
inline constexpr size_t PMS_BATCH_MAX_CAPACITY = PMS_MAX_SIZE - sizeof(PMS_BATCH);

// ---- Real-time subscription records (time zero) ----------------------------------------------------------

// 0xBB, 0xBC, 0xBF, 0xC0
struct PMS_STABBER_KEY {
  PMS_BASE head;
  void* subscriber;  // owned by the publish/subscribe manager, passed through; 0 in 0xC0
  char key[64];
};

// 0xBD, 0xBE
struct PMS_STABBER_ALERT {
  PMS_BASE head;
  void* subscriber;
};

// 0xC1, 0xC2
struct PMS_STABBER_TOPPER {
  PMS_BASE head;
  void* subscriber;  // reserved in 0xC2
  int32_t meter;
  uint32_t reserved;
};

// 0xC3
struct PMS_STABBER_CLEAR_ALL {
  PMS_BASE head;
  void* subscriber;  // zero
};

// ---- Edge records ---------------------------------------------------------------------------------------

// 0xC4: head.guid and `subject` both hold the subject group; the executor reads `subject`.
struct PMS_EDGE1 {
  PMS_BASE head;
  IID subject;
  IID vertex;
  char subject_key[64];
  char vertex_key[64];
};

// ---- Fixed sizes and offsets ----------------------------------------------------------------------------

inline constexpr size_t PMS_SGU_SHORT_SIZE = sizeof(PMS_COUNTER_GROUP_UPDATE_STAT);

#define PMS_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(PMS_BASE) == 32);
PMS_AT(PMS_BASE, msgtype, 0);
PMS_AT(PMS_BASE, msgsize, 2);
PMS_AT(PMS_BASE, keyhash, 4);
PMS_AT(PMS_BASE, flags, 6);
PMS_AT(PMS_BASE, tv.tv_sec, 8);
PMS_AT(PMS_BASE, tv.tv_usec, 12);
PMS_AT(PMS_BASE, guid, 16);

static_assert(sizeof(PMS_COUNTER_GROUP_UPDATE_STAT) == 112);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT, meter, 32);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT, value, 40);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT, key, 48);

static_assert(sizeof(PMS_SESSION_GROUP_UPDATE_STAT) == 176);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT, meter, 32);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT, value, 40);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT, key, 48);

static_assert(sizeof(PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY) == 304);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY, key, 48);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY, auxkey, 176);

static_assert(sizeof(PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION) == 192);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, key, 48);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, first, 176);
PMS_AT(PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, last, 184);

static_assert(sizeof(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) == 432);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, meter_mask, 32);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, nslots, 36);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, values, 40);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, keyword, 296);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, key, 300);

static_assert(sizeof(PMS_COUNTER_GROUP_UPDATE_KEY) == 368);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_KEY, key, 48);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_KEY, label, 112);
PMS_AT(PMS_COUNTER_GROUP_UPDATE_KEY, description, 240);

static_assert(sizeof(PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE) == 496);
PMS_AT(PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE, key, 48);
PMS_AT(PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE, name, 112);
PMS_AT(PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE, value, 240);

static_assert(sizeof(PMS_CARDINALITY_UPDATE) == 120);
PMS_AT(PMS_CARDINALITY_UPDATE, source_guid, 32);
PMS_AT(PMS_CARDINALITY_UPDATE, meter, 48);
PMS_AT(PMS_CARDINALITY_UPDATE, item_hash, 52);
PMS_AT(PMS_CARDINALITY_UPDATE, key, 56);

static_assert(sizeof(PMS_SESSION_GROUP_TERMINATE) == 160);
PMS_AT(PMS_SESSION_GROUP_TERMINATE, key, 32);

static_assert(sizeof(PMS_SESSION_GROUP_SET_STATE) == 164);
PMS_AT(PMS_SESSION_GROUP_SET_STATE, key, 32);
PMS_AT(PMS_SESSION_GROUP_SET_STATE, state, 160);

static_assert(sizeof(PMS_SESSION_DURATION_UPDATE) == 176);
PMS_AT(PMS_SESSION_DURATION_UPDATE, key, 32);
PMS_AT(PMS_SESSION_DURATION_UPDATE, first, 160);
PMS_AT(PMS_SESSION_DURATION_UPDATE, last, 168);

static_assert(sizeof(PMS_SESSION_DURATION_UPDATE_MS) == 164);
PMS_AT(PMS_SESSION_DURATION_UPDATE_MS, key, 32);
PMS_AT(PMS_SESSION_DURATION_UPDATE_MS, msecs, 160);

static_assert(sizeof(PMS_SESSION_GROUP_SET_AUXKEY) == 292);
PMS_AT(PMS_SESSION_GROUP_SET_AUXKEY, key, 32);
PMS_AT(PMS_SESSION_GROUP_SET_AUXKEY, slot, 160);
PMS_AT(PMS_SESSION_GROUP_SET_AUXKEY, auxkey, 164);

static_assert(sizeof(PMS_NEW_FLOW) == 160);
PMS_AT(PMS_NEW_FLOW, key, 32);

static_assert(sizeof(PMS_NEW_FLOW_RECORD) == 192);
PMS_AT(PMS_NEW_FLOW_RECORD, key, 32);
PMS_AT(PMS_NEW_FLOW_RECORD, bytes_az, 160);
PMS_AT(PMS_NEW_FLOW_RECORD, bytes_za, 168);
PMS_AT(PMS_NEW_FLOW_RECORD, pkts_az, 176);
PMS_AT(PMS_NEW_FLOW_RECORD, pkts_za, 184);

static_assert(sizeof(PMS_NEW_FLOW_ATTRIBUTE) == 184);
PMS_AT(PMS_NEW_FLOW_ATTRIBUTE, key, 32);
PMS_AT(PMS_NEW_FLOW_ATTRIBUTE, value_len, 160);
PMS_AT(PMS_NEW_FLOW_ATTRIBUTE, name, 168);
PMS_AT(PMS_NEW_FLOW_ATTRIBUTE, value, 176);
PMS_AT(PMS_NEW_FLOW_ATTRIBUTE, data, 184);

static_assert(sizeof(PMS_RESOURCE_GROUP_UPDATE) == 176);
PMS_AT(PMS_RESOURCE_GROUP_UPDATE, key, 32);
PMS_AT(PMS_RESOURCE_GROUP_UPDATE, uri, 160);
PMS_AT(PMS_RESOURCE_GROUP_UPDATE, label, 168);
PMS_AT(PMS_RESOURCE_GROUP_UPDATE, data, 176);

static_assert(sizeof(PMS_FTS_UPDATE) == 176);
PMS_AT(PMS_FTS_UPDATE, key, 32);
PMS_AT(PMS_FTS_UPDATE, text1, 160);
PMS_AT(PMS_FTS_UPDATE, text2, 168);
PMS_AT(PMS_FTS_UPDATE, data, 176);

static_assert(sizeof(PMS_ALERT_UPDATE) == 856);
PMS_AT(PMS_ALERT_UPDATE, group, 32);
PMS_AT(PMS_ALERT_UPDATE, alert_time, 48);
PMS_AT(PMS_ALERT_UPDATE, zero, 56);
PMS_AT(PMS_ALERT_UPDATE, src_addr, 64);
PMS_AT(PMS_ALERT_UPDATE, src_port, 128);
PMS_AT(PMS_ALERT_UPDATE, dst_addr, 144);
PMS_AT(PMS_ALERT_UPDATE, dst_port, 208);
PMS_AT(PMS_ALERT_UPDATE, ip_proto, 224);
PMS_AT(PMS_ALERT_UPDATE, sig_gen, 228);
PMS_AT(PMS_ALERT_UPDATE, sig_id, 232);
PMS_AT(PMS_ALERT_UPDATE, sig_label, 248);
PMS_AT(PMS_ALERT_UPDATE, sig_rev, 504);
PMS_AT(PMS_ALERT_UPDATE, classification, 508);
PMS_AT(PMS_ALERT_UPDATE, priority, 524);
PMS_AT(PMS_ALERT_UPDATE, event_id, 528);
PMS_AT(PMS_ALERT_UPDATE, acknowledged, 532);
PMS_AT(PMS_ALERT_UPDATE, details, 536);
PMS_AT(PMS_ALERT_UPDATE, status, 792);
PMS_AT(PMS_ALERT_UPDATE, mitre_tactic, 808);
PMS_AT(PMS_ALERT_UPDATE, mitre_technique, 824);
PMS_AT(PMS_ALERT_UPDATE, mitre_subtechnique, 840);

static_assert(sizeof(PMS_ALERT_UPDATE_TCA) == 56);
PMS_AT(PMS_ALERT_UPDATE_TCA, alert_id, 32);
PMS_AT(PMS_ALERT_UPDATE_TCA, priority, 36);
PMS_AT(PMS_ALERT_UPDATE_TCA, classification, 40);
PMS_AT(PMS_ALERT_UPDATE_TCA, message, 56);

static_assert(sizeof(PMS_ALERT_UPDATE_BL) == 292);
PMS_AT(PMS_ALERT_UPDATE_BL, priority, 32);
PMS_AT(PMS_ALERT_UPDATE_BL, signature, 36);
PMS_AT(PMS_ALERT_UPDATE_BL, key, 164);
PMS_AT(PMS_ALERT_UPDATE_BL, message, 292);

static_assert(sizeof(PMS_PIPE_SHUTDOWN) == 160);
PMS_AT(PMS_PIPE_SHUTDOWN, reason, 32);

static_assert(sizeof(PMS_METRONOME) == 48);
PMS_AT(PMS_METRONOME, tick, 32);
PMS_AT(PMS_METRONOME, period, 40);

static_assert(sizeof(PMS_BROADCAST_TO_CLSID) == 80);
PMS_AT(PMS_BROADCAST_TO_CLSID, msg_guid, 32);
PMS_AT(PMS_BROADCAST_TO_CLSID, src_guid, 48);
PMS_AT(PMS_BROADCAST_TO_CLSID, payload_len, 64);
PMS_AT(PMS_BROADCAST_TO_CLSID, payload, 72);
PMS_AT(PMS_BROADCAST_TO_CLSID, data, 80);

static_assert(sizeof(PMS_CUSTOM_STATE_UPDATE) == 48);
PMS_AT(PMS_CUSTOM_STATE_UPDATE, payload_len, 32);
PMS_AT(PMS_CUSTOM_STATE_UPDATE, payload, 40);
PMS_AT(PMS_CUSTOM_STATE_UPDATE, data, 48);

static_assert(sizeof(PMS_PM_GROUPSET) == 36);
PMS_AT(PMS_PM_GROUPSET, data, 36);

static_assert(sizeof(PMS_BATCH) == 48);
PMS_AT(PMS_BATCH, count, 32);
PMS_AT(PMS_BATCH, used, 36);
PMS_AT(PMS_BATCH, capacity, 40);
PMS_AT(PMS_BATCH, zero, 44);
PMS_AT(PMS_BATCH, data, 48);

static_assert(sizeof(PMS_STABBER_KEY) == 104);
PMS_AT(PMS_STABBER_KEY, subscriber, 32);
PMS_AT(PMS_STABBER_KEY, key, 40);
static_assert(sizeof(PMS_STABBER_ALERT) == 40);
PMS_AT(PMS_STABBER_ALERT, subscriber, 32);
static_assert(sizeof(PMS_STABBER_TOPPER) == 48);
PMS_AT(PMS_STABBER_TOPPER, subscriber, 32);
PMS_AT(PMS_STABBER_TOPPER, meter, 40);
static_assert(sizeof(PMS_STABBER_CLEAR_ALL) == 40);

static_assert(sizeof(PMS_EDGE1) == 192);
PMS_AT(PMS_EDGE1, subject, 32);
PMS_AT(PMS_EDGE1, vertex, 48);
PMS_AT(PMS_EDGE1, subject_key, 64);
PMS_AT(PMS_EDGE1, vertex_key, 128);

#undef PMS_AT
