#pragma once
// The common parts of VRP messages that every server and client builds alike: OK and error replies, time
// stamps, intervals and statistics tuples from the system's time types, their readable texts, and GUIDs from
// their registry text. Stateless: any thread may call them on messages it owns.
//
// VRP carries times as 64-bit seconds and microseconds while CVeltTime keeps 32 bits of each, so every
// conversion to the system's time types keeps the low 32 bits of each field, widened again with their sign.

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "common/Guid.h"
#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "idl/vrp.pb.h"

class CPBufUtils {
 public:
  CPBufUtils() = delete;

  // CVeltTime::to_s of the stamp; absent fields read as 0.
  static std::string FormatTimestamp(const VRP::Timestamp& ts);
  // CVeltTimeWindow::to_s (the length of the span) of the interval; an absent end reads as 0 s 0 us.
  static std::string FormatTimeInterval(const VRP::TimeInterval& ti);

  // The GUID of a registry-form text ("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digits of
  // either case); the null GUID for any other text.
  static IID ParseGUID(const std::string& text);

  static timeval ToTimeval(const VRP::Timestamp& ts);
  static CVeltTimeWindow ToTimewin(const VRP::TimeInterval& ti);

  // Both fields set (and present), creating the stamps of an interval when missing.
  static void SetTimestamp(VRP::Timestamp* ts, const CVeltTime& t);
  static void SetTimeInterval(VRP::TimeInterval* ti, const CVeltTimeWindow& w);
  // The time value's 64-bit fields copied unchanged; the value truncated toward zero. A value that is not a
  // number stores 0, one beyond the int64 range the nearest end of it.
  static void SetStatsTuple(VRP::StatsTuple* st, const timeval& tv, double value);

  // The value a sender gave an enumeration field: the parser keeps a value outside the enumeration as an
  // unknown field and reports the field as absent, where the accessor would give the default (an unknown
  // command would read as HELLO_REQUEST). `present` and `value` are the accessors' answers; an absent field
  // without an unknown value gives 0.
  static int64_t SentEnum(const std::string& unknownFields, int field, bool present, int value);
  // The command code as sent, 0 when the envelope has none.
  static int64_t SentCommand(const VRP::Message& msg);

  // Replies in place: the command and the reply body are set, and nothing else the message holds changes.
  // OK_RESPONSE answering `code` with `text`.
  static void MkOKResponse(VRP::Message& reply, int code, const std::string& text);
  // ERROR_RESPONSE answering the request's command, error code -1, `text`.
  static void MkErrorResponse(VRP::Message& reply, const VRP::Message& request, const std::string& text);

  // New replies to `request`, as above.
  static VRP::Message MkOKResponse(const VRP::Message& request, const std::string& text);
  static VRP::Message MkErrorResponse(const VRP::Message& request, const std::string& text);
  // Text "Error" + what + " : " + detail, nothing added between "Error" and `what`.
  static VRP::Message MkErrorResponse(const VRP::Message& request, const std::string& what, const std::string& detail);
};
