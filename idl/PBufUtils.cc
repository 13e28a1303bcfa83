/*
 * Converts VRP time stamps and intervals to and from the system's time types, and fills in the
 * standard replies. A lone stamp keeps the low 32 bits of its fields, while the seconds of an
 * interval's ends are clamped, so the two paths differ for values out of range. The formatting
 * functions go through the same conversions, so a text shows the converted value. SentEnum walks
 * the raw bytes of the unknown fields to recover a code that the parser set aside.
 */
#include "idl/PBufUtils.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/KeyTexts.h"

namespace {

// The low 32 bits: the system's seconds are unsigned, its microseconds signed.
uint32_t Low32Seconds(int64_t v) { return static_cast<uint32_t>(v); }
int32_t Low32(int64_t v) { return static_cast<int32_t>(v); }

CVeltTime ToVeltTime(const VRP::Timestamp& ts) { return CVeltTime(Low32Seconds(ts.tv_sec()), Low32(ts.tv_usec())); }

// A window end beyond the 32-bit seconds (before 1970, after 2106) is clamped: its low bits would name
// another year.
CVeltTime ToWindowEnd(const VRP::Timestamp& ts) {
  // Clamped while still 64 bits wide: -1 becomes 0 and 4294967296 becomes 4294967295, where a bare
  // cast would give 4294967295 and 0.
  const int64_t sec = std::clamp<int64_t>(ts.tv_sec(), 0, std::numeric_limits<uint32_t>::max());
  return CVeltTime(static_cast<uint32_t>(sec), Low32(ts.tv_usec()));
}

}  // namespace

std::string CPBufUtils::FormatTimestamp(const VRP::Timestamp& ts) { return ToVeltTime(ts).to_s(); }

std::string CPBufUtils::FormatTimeInterval(const VRP::TimeInterval& ti) { return ToTimewin(ti).to_s(); }

IID CPBufUtils::ParseGUID(const std::string& text) {
  IID iid;
  // On failure iid is not returned, so whatever the parser left in it stays here.
  if (!MiscUtils::ParseGUIDString(text, iid)) return NullIID();
  return iid;
}

timeval CPBufUtils::ToTimeval(const VRP::Timestamp& ts) {
  timeval tv{};
  // Going through unsigned keeps 2147483648 (in 2038) positive in a 64-bit tv_sec; a signed step
  // would make it negative.
  tv.tv_sec = Low32Seconds(ts.tv_sec());
  tv.tv_usec = Low32(ts.tv_usec());
  return tv;
}

CVeltTimeWindow CPBufUtils::ToTimewin(const VRP::TimeInterval& ti) {
  return CVeltTimeWindow(ToWindowEnd(ti.from()), ToWindowEnd(ti.to()));
}

void CPBufUtils::SetTimestamp(VRP::Timestamp* ts, const CVeltTime& t) {
  ts->set_tv_sec(t.tv_sec);
  ts->set_tv_usec(t.tv_usec);
}

void CPBufUtils::SetTimeInterval(VRP::TimeInterval* ti, const CVeltTimeWindow& w) {
  SetTimestamp(ti->mutable_from(), w.from);
  SetTimestamp(ti->mutable_to(), w.to);
}

void CPBufUtils::SetStatsTuple(VRP::StatsTuple* st, const timeval& tv, double value) {
  st->mutable_ts()->set_tv_sec(tv.tv_sec);
  st->mutable_ts()->set_tv_usec(tv.tv_usec);
  // A plain cast of NaN or of a value beyond the range is undefined.
  constexpr double kTop = 9223372036854775808.0;  // 2^63, the first double above the range
  int64_t v = 0;
  // NaN is tested first because it compares false with everything and would otherwise reach the
  // cast.
  if (std::isnan(value)) {
    v = 0;
  } else if (value >= kTop) {
    v = std::numeric_limits<int64_t>::max();
  } else if (value < -kTop) {
    // -2^63 itself fits both types exactly, so it passes the strict comparison above and is cast.
    v = std::numeric_limits<int64_t>::min();
  } else {
    v = static_cast<int64_t>(value);
  }
  st->set_val(v);
}

void CPBufUtils::MkOKResponse(VRP::Message& reply, int code, const std::string& text) {
  reply.set_command(VRP::Message::OK_RESPONSE);
  VRP::OKResponse* ok = reply.mutable_ok_response();
  ok->set_original_command(code);
  ok->set_message(text);
}

int64_t CPBufUtils::SentEnum(const std::string& unknownFields, int field, bool present, int value) {
  if (present) return value;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknownFields.data()),
                                            static_cast<int>(unknownFields.size()));
  int64_t sent = 0;
  // ReadTag gives 0 at the end of the bytes and on a bad tag, so both end the scan. For field 1
  // the bytes 08 E7 07 read as tag 8 (field 1, varint) and then 999.
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    if (WireFormatLite::GetTagFieldNumber(tag) == field &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t v = 0;
      if (!in.ReadVarint64(&v)) break;
      // No break here: when the field was sent more than once the last value wins, as it does in
      // protobuf parsing. The cast brings back a negative value, which travels as a 64-bit varint.
      sent = static_cast<int64_t>(v);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return sent;
}

int64_t CPBufUtils::SentCommand(const VRP::Message& msg) {
  // The 1 is the field number looked for in the raw bytes and has to agree with the schema's
  // number for command.
  return SentEnum(msg.unknown_fields(), 1, msg.has_command(), msg.command());
}

void CPBufUtils::MkErrorResponse(VRP::Message& reply, const VRP::Message& request, const std::string& text) {
  reply.set_command(VRP::Message::ERROR_RESPONSE);
  VRP::ErrorResponse* error = reply.mutable_error_response();
  error->set_original_command(request.command());
  error->set_error_code(-1);
  error->set_error_message(text);
}

VRP::Message CPBufUtils::MkOKResponse(const VRP::Message& request, const std::string& text) {
  VRP::Message reply;
  MkOKResponse(reply, request.command(), text);
  return reply;
}

VRP::Message CPBufUtils::MkErrorResponse(const VRP::Message& request, const std::string& text) {
  VRP::Message reply;
  MkErrorResponse(reply, request, text);
  return reply;
}

VRP::Message CPBufUtils::MkErrorResponse(const VRP::Message& request, const std::string& what,
                                         const std::string& detail) {
  // The error code is set here too: a reply without it fails every receiver's parse.
  return MkErrorResponse(request, "Error" + what + " : " + detail);
}
