/*
 * Turns a pipeline record into one readable trace line and maps type codes to names. DumpPMS
 * prepares the columns most lines share (time, size, short GUID), then switches on msgtype and
 * reads the type's own fields through PMSCast, so the code must match the layout the record was
 * built with. All text passes through a LineWriter, which keeps the cut-off rule in one place.
 * Types without a case of their own fall back to the name table behind PMSTypeName. Records are
 * only read here, never changed or freed.
 */
#include "engine/messaging/PMSDump.h"

#include "common/KeyTexts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One row of the table below. `name` points to a string literal, so nothing has to be freed.
struct TypeName {
  uint16_t code;
  const char* name;
};

// The system's type-name table, in its order (52 entries; PM_NOOP twice, code 195 absent).
constexpr TypeName kTypeNames[] = {
    {PM_SIMPLE_MSG, "PM_SIMPLE_MSG"},
    {PM_MULTIPLEX_MSG, "PM_MULTIPLEX_MSG"},
    {PM_MULTIPLEX_MASK, "PM_MULTIPLEX_MASK"},
    {PM_FAST_PATH, "PM_FAST_PATH"},
    {PM_CGMX_SHORT, "PM_CGMX_SHORT"},
    {PM_CGMX_LONG, "PM_CGMX_LONG"},
    {PM_SYSTEM_BASE, "PM_SYSTEM_BASE"},
    {PM_INVALID, "PM_INVALID"},
    {PM_PIPE_SHUTDOWN, "PM_PIPE_SHUTDOWN"},
    {PM_COUNTER_GROUP_UPDATE_STAT, "PM_COUNTER_GROUP_UPDATE_STAT"},
    {PM_COUNTER_GROUP_UPDATE_KEY, "PM_COUNTER_GROUP_UPDATE_KEY"},
    {PM_SESSION_GROUP_UPDATE_STAT, "PM_SESSION_GROUP_UPDATE_STAT"},
    {PM_SESSION_GROUP_TERMINATE, "PM_SESSION_GROUP_TERMINATE"},
    {PM_SESSION_GROUP_SET_STATE, "PM_SESSION_GROUP_SET_STATE"},
    {PM_ALERT_UPDATE, "PM_ALERT_UPDATE"},
    {PM_ALERT_UPDATE_KEY, "PM_ALERT_UPDATE_KEY"},
    {PM_METRONOME, "PM_METRONOME"},
    {PM_INSTANCE_SUMMARY, "PM_INSTANCE_SUMMARY"},
    {PM_SESSION_DURATION_UPDATE, "PM_SESSION_DURATION_UPDATE"},
    {PM_SESSION_DURATION_UPDATE_MS, "PM_SESSION_DURATION_UPDATE_MS"},
    {PM_RESOURCE_GROUP_UPDATE, "PM_RESOURCE_GROUP_UPDATE"},
    {PM_NEW_FLOW, "PM_NEW_FLOW"},
    {PM_NEW_FLOW_ATTRIBUTE, "PM_NEW_FLOW_ATTRIBUTE"},
    {PM_ALERT_UPDATE_TCA, "PM_ALERT_UPDATE_TCA"},
    {PM_ALERT_UPDATE_BL, "PM_ALERT_UPDATE_BL"},
    {PM_DATAGRAM_BOUNDARY, "PM_DATAGRAM_BOUNDARY"},
    {PM_SESSION_GROUP_SET_AUXKEY, "PM_SESSION_GROUP_SET_AUXKEY"},
    {PM_BROADCAST_TO_CLSID, "PM_BROADCAST_TO_CLSID"},
    {PM_FTS_UPDATE, "PM_FTS_UPDATE"},
    {PM_CARDINALITY_UPDATE, "PM_CARDINALITY_UPDATE"},
    {PM_NEW_FLOW_RECORD, "PM_NEW_FLOW_RECORD"},
    {PM_CUSTOM_STATE_UPDATE, "PM_CUSTOM_STATE_UPDATE"},
    {PM_PM_GROUPSET, "PM_PM_GROUPSET"},
    {PM_STABBER_COUNTER_ITEM_ADD, "PM_STABBER_COUNTER_ITEM_ADD"},
    {PM_STABBER_COUNTER_ITEM_DEL, "PM_STABBER_COUNTER_ITEM_DEL"},
    {PM_STABBER_ALERT_ADD, "PM_STABBER_ALERT_ADD"},
    {PM_STABBER_ALERT_DEL, "PM_STABBER_ALERT_DEL"},
    {PM_STABBER_FLOW_ADD, "PM_STABBER_FLOW_ADD"},
    {PM_STABBER_FLOW_DEL, "PM_STABBER_FLOW_DEL"},
    {PM_STABBER_TOPPER_ADD, "PM_STABBER_TOPPER_ADD"},
    {PM_STABBER_TOPPER_DEL, "PM_STABBER_TOPPER_DEL"},
    {PM_NOOP, "PM_NOOP"},
    {PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, "PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX"},
    {PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX, "PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX"},
    {PM_EDGE1, "PM_EDGE1"},
    {PM_EDGE4, "PM_EDGE4"},
    {PM_EDGE8, "PM_EDGE8"},
    {PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE, "PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE"},
    {PM_SESSION_GROUP_UPDATE_STAT_AUXKEY, "PM_SESSION_GROUP_UPDATE_STAT_AUXKEY"},
    {PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, "PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION"},
    {PM_BATCH, "PM_BATCH"},
    {PM_NOOP, "PM_NOOP"},
};
// Adding or removing an entry stops the build until this count is changed too; neither order nor
// spelling is checked.
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == 52);

// Appends formatted text at `pos`, cutting at the end of the buffer.
class LineWriter {
 public:
  // A buffer of size 0 is not touched; any other holds an empty text from the start, even if Put
  // is never called.
  LineWriter(char* buf, size_t size) : m_buf(buf), m_size(size) {
    if (m_size) m_buf[0] = 0;
  }
  // The implicit `this` is argument 1, so the attribute counts the format as 2 and the first value
  // as 3.
  __attribute__((format(printf, 2, 3))) void Put(const char* format, ...) {
    // True for size 0 as well as for a full buffer, so the subtraction `m_size - 1` below cannot
    // wrap.
    if (m_pos + 1 >= m_size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(m_buf + m_pos, m_size - m_pos, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, not what it wrote. With size 10,
    // position 6 and an 8-character text, 6 + 8 = 14 is lowered to 9, the index of the NUL, and
    // later calls return at once.
    m_pos = std::min(m_pos + static_cast<size_t>(n), m_size - 1);
  }
  size_t Length() const { return m_pos; }

 private:
  char* m_buf;
  size_t m_size;
  size_t m_pos = 0;
};

// Registry form of a GUID, cut to `width` characters.
struct GuidText {
  // The extra character is for the NUL; the minimum keeps the size passed on within `text`
  // whatever width is asked for.
  GuidText(const IID& g, size_t width) { MiscUtils::FormatUUIDRegistry(g, text, std::min(width + 1, sizeof text)); }
  char text[40];
};

// Whole seconds and remaining microseconds between two record times.
struct Span {
  Span(const CVeltTime& first, const CVeltTime& last) {
    // Widened to 64 bits before subtracting and multiplying, since the seconds field is only 32
    // bits wide. From 10 s 900000 us to 12 s 100000 us: 2000000 - 800000 = 1200000 us, giving secs
    // 1 and usecs 200000.
    int64_t us = (static_cast<int64_t>(last.tv_sec) - first.tv_sec) * 1000000 +
                 (static_cast<int64_t>(last.tv_usec) - first.tv_usec);
    secs = static_cast<long>(us / 1000000);
    usecs = static_cast<long>(us % 1000000);
  }
  long secs, usecs;
};

}  // namespace

// A linear scan in table order. PM_STABBER_CLEAR_ALL (0xC3) has a constant but no entry, so it
// comes out as "UNKNOWN-195".
std::string PMSTypeName(uint16_t code) {
  for (const TypeName& entry : kTypeNames)
    if (entry.code == code) return entry.name;
  return "UNKNOWN-" + std::to_string(code);
}

std::string PMSTypeName(const PMS_BASE* rec) { return PMSTypeName(rec->msgtype); }

size_t DumpPMS(char* buf, size_t size, const PMS_BASE* rec, const char* label) {
  LineWriter out(buf, size);
  // A null label becomes empty text, because printf's %s needs a valid pointer; the blank is
  // written either way.
  out.Put("%s ", label ? label : "");
  // Only the seconds are passed on, with 0 for the microseconds. `when` must outlive the switch,
  // since `t` points into it; the same holds for `g` and `G`.
  const std::string when = CVeltTime(rec->tv.tv_sec, 0).to_s();
  const char* t = when.c_str();
  const int sz = rec->msgsize;
  const GuidText g(rec->guid, 8);
  const char* G = g.text;

  switch (rec->msgtype) {
    case PM_COUNTER_GROUP_UPDATE_STAT: {
      auto* r = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
      // The meter is signed in the record but printed unsigned here, so a meter of -1 would show
      // as 4294967295.
      out.Put("%s  %3d  PM_CGU    %s %s %u\n", t, sz, G, r->key, static_cast<unsigned>(r->meter));
      break;
    }
    case PM_COUNTER_GROUP_UPDATE_KEY: {
      auto* r = PMSCast<PMS_COUNTER_GROUP_UPDATE_KEY>(rec);
      out.Put("%s  %3d  PM_CGUKY  %s %s %s\n", t, sz, G, r->key, r->label);
      break;
    }
    case PM_SESSION_GROUP_UPDATE_STAT: {
      // The short form ends after a 64-byte key; both forms hold a NUL-terminated key at the same place.
      auto* r = PMSCast<PMS_SESSION_GROUP_UPDATE_STAT>(rec);
      // The value is unsigned 64-bit in the record; the cast matches %ld, and anything above the
      // largest long shows as negative.
      out.Put("%s  %3d  PM_SGU    %s %s %u %ld\n", t, sz, G, r->key, static_cast<unsigned>(r->meter),
              static_cast<long>(r->value));
      break;
    }
    case PM_SESSION_GROUP_TERMINATE: {
      auto* r = PMSCast<PMS_SESSION_GROUP_TERMINATE>(rec);
      out.Put("%s  %3d  PM_SGTRM    %s %s \n", t, sz, G, r->key);
      break;
    }
    case PM_SESSION_GROUP_SET_STATE: {
      auto* r = PMSCast<PMS_SESSION_GROUP_SET_STATE>(rec);
      // Eight hex digits with leading zeros, so flag bits line up: state 0x10 prints as 00000010.
      out.Put("%s  %3d  PM_SGSTATE %s %s %08x\n", t, sz, G, r->key, r->state);
      break;
    }
    case PM_METRONOME: {
      auto* r = PMSCast<PMS_METRONOME>(rec);
      out.Put("%s  %3d  PM_METRONOME  %ld %ld \n", t, sz, static_cast<long>(r->tick), static_cast<long>(r->period));
      break;
    }
    case PM_SESSION_DURATION_UPDATE: {
      auto* r = PMSCast<PMS_SESSION_DURATION_UPDATE>(rec);
      Span d(r->first, r->last);
      out.Put("%s  %3d  PM_SESSION_DURATION_UPDATE  %s %s %ld.%lds\n", t, sz, G, r->key, d.secs, d.usecs);
      break;
    }
    case PM_SESSION_DURATION_UPDATE_MS: {
      auto* r = PMSCast<PMS_SESSION_DURATION_UPDATE_MS>(rec);
      out.Put("%s  %3d  PM_SESSION_DURATION_UPDATE_MS  %s %s %ldms\n", t, sz, G, r->key,
              static_cast<long>(r->msecs));
      break;
    }
    case PM_RESOURCE_GROUP_UPDATE: {
      // Read the texts where they lie rather than through the references.
      auto* r = PMSCast<PMS_RESOURCE_GROUP_UPDATE>(rec);
      const char* uri = r->data;
      // The second text starts right after the first one's NUL: with "/a" at `data`, strlen is 2
      // and the label begins at offset 3. This relies on both texts being terminated, but not on
      // the record's `uri` and `label` pointers. The key stands where other lines have the GUID.
      out.Put("%s  %3d  PM_RGUPD  %s %s %s\n", t, sz, r->key, uri, uri + strlen(uri) + 1);
      break;
    }
    case PM_ALERT_UPDATE_TCA: {
      auto* r = PMSCast<PMS_ALERT_UPDATE_TCA>(rec);
      // Terminal escape for red text; the sequence after the line's newline sets the colours back
      // to normal.
      out.Put("%s", "\033[31m");
      // The precisions limit the output to 8 characters of the classification and 50 of the
      // message, which keeps a long variable-size message from filling the buffer.
      out.Put("%s  %3d  PM_AL_TCA %s  %.8s %.50s \n", t, sz, G, r->classification, r->message);
      out.Put("\033[m");
      break;
    }
    case PM_SESSION_GROUP_SET_AUXKEY: {
      auto* r = PMSCast<PMS_SESSION_GROUP_SET_AUXKEY>(rec);
      out.Put("%s  %3d  PM_SAUXK  %s %d %s\n", t, sz, r->key, r->slot, r->auxkey);
      break;
    }
    case PM_BROADCAST_TO_CLSID: {
      auto* r = PMSCast<PMS_BROADCAST_TO_CLSID>(rec);
      // The payload is counted bytes rather than text, so only its length is shown.
      out.Put("%s  %3d  PM_BCAST  size=%u \n", t, sz, r->payload_len);
      break;
    }
    case PM_CARDINALITY_UPDATE: {
      auto* r = PMSCast<PMS_CARDINALITY_UPDATE>(rec);
      const GuidText source(r->source_guid, 8);
      out.Put("%s  %3d  PM_CARDINLTY  %s %s %02d %08X %s\n", t, sz, G, source.text, r->meter, r->item_hash, r->key);
      break;
    }
    case PM_EDGE1: {
      auto* r = PMSCast<PMS_EDGE1>(rec);
      // Nine characters here, one more than the shared `G`. The subject is taken from head.guid,
      // which the layout says equals `subject`.
      const GuidText subject(r->head.guid, 9), vertex(r->vertex, 9);
      out.Put("%s  %3d  PM_EDGE1 %s %s %s %s\n", t, sz, subject.text, vertex.text, r->subject_key, r->vertex_key);
      break;
    }
    case PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE: {
      auto* r = PMSCast<PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE>(rec);
      out.Put("%s  %3d  PM_SETKEYATTR  %s %s %s %s\n", t, sz, G, r->key, r->name, r->value);
      break;
    }
    case PM_SESSION_GROUP_UPDATE_STAT_AUXKEY: {
      auto* r = PMSCast<PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY>(rec);
      out.Put("%s  %3d  PM_SGAXKY %s %u %ld%s\n", t, sz, r->key, static_cast<unsigned>(r->meter),
              static_cast<long>(r->value), r->auxkey);
      break;
    }
    case PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION: {
      auto* r = PMSCast<PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION>(rec);
      Span d(r->first, r->last);
      out.Put("%s  %3d  PM_SGU_DUR  %s %s %u %ld %ld.%lds\n", t, sz, G, r->key, static_cast<unsigned>(r->meter),
              static_cast<long>(r->value), d.secs, d.usecs);
      break;
    }
    case PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX: {
      auto* r = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(rec);
      out.Put("%s  %3d  PM_CGUMX    %s %s %08x %d ", t, sz, G, r->key, r->meter_mask, static_cast<int>(r->nslots));
      // Walks all 32 slots of the array, whatever the mask says; the mask printed before them
      // tells which count. For mask 00000005, only the first and third numbers are present values.
      for (int64_t v : r->values) out.Put("%ld ", static_cast<long>(v));
      out.Put("\n");
      break;
    }
    case PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX: {
      // Flow records of this type share the counter layout, so the cast to the counter struct is
      // intended. Only the first four slots are printed, without the mask.
      auto* r = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(rec);
      out.Put("%s  %3d  PM_SGUMX  %s %s %ld %ld %ld %ld\n", t, sz, G, r->key, static_cast<long>(r->values[0]),
              static_cast<long>(r->values[1]), static_cast<long>(r->values[2]), static_cast<long>(r->values[3]));
      break;
    }
    default:
      // The string made by PMSTypeName lives until the end of this statement, so its c_str() stays
      // valid during Put.
      out.Put("%s  %d  %s %s\n", t, sz, PMSTypeName(rec->msgtype).c_str(), G);
      break;
  }
  // Counts the label and blank but not the NUL, and is at most size - 1. It is what was kept, not
  // the length an uncut line would have had.
  return out.Length();
}

// The line is built first and written with a single fputs, which adds no newline of its own; a
// line cut at 511 characters therefore ends without one.
void PrintPMS(const PMS_BASE* rec, const char* label) {
  char buf[512];
  DumpPMS(buf, sizeof buf, rec, label);
  fputs(buf, stdout);
}
