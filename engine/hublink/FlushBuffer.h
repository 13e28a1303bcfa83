#pragma once
// The buffer file of one hub of one back-end engine: the FLUSHER messages that hub could not take, kept in
// the order of receipt until it takes messages again. A plain sequence of records, no header or trailer:
//
//   offset 0  4 bytes   "BFRC"
//   offset 4  4 bytes   payload length, unsigned little-endian
//   offset 8  length    one serialized FLUSHER::Message (at most FLUSHER::kMaxMessageBytes)
//
// Both classes belong to the multi-homed socket thread of their engine; nothing else touches the file.
// Replay log tag "[MULTIHOME --> PUMP]".

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "idl/flusher.pb.h"

inline constexpr char kFlushBufferMarker[4] = {'B', 'F', 'R', 'C'};
inline constexpr size_t kFlushBufferHeaderBytes = 8;

// Appends records. Each record goes to the file in one write before Append returns, so a process that dies
// loses no record it appended, and at worst leaves the one it was writing cut short.
class CFlushBufferWriter {
 public:
  CFlushBufferWriter() = default;
  ~CFlushBufferWriter();
  CFlushBufferWriter(const CFlushBufferWriter&) = delete;
  CFlushBufferWriter& operator=(const CFlushBufferWriter&) = delete;

  // Opens `path` for appending, creating it when absent. A record cut short by an earlier crash at the end of
  // the file is cut off first (with a WARN line), so that new records follow the last whole one. False when
  // the file cannot be opened; every later Append then fails.
  bool Open(const std::string& path);
  // One record of `payload`; false when it was not written whole (no file, a write error, or a payload over
  // FLUSHER::kMaxMessageBytes, which no replay would send). A record that failed halfway is cut off again, so
  // that the next one still follows the last whole record.
  bool Append(const std::string& payload);
  void Close();
  const std::string& path() const { return m_strPath; }
  // Whole records in the file: those found by Open and those appended since.
  int64_t Records() const { return m_nRecords; }

 private:
  std::string m_strPath;
  int m_fd = -1;
  int64_t m_nRecords = 0;
  off_t m_nBytes = 0;  // the file's size, up to the end of its last whole record
};

// Replays a buffer file to a hub's PUSH socket, record by record in file order. What the socket took is
// gone from the file when the replay ends: a complete replay deletes the file (in the destructor), a replay
// that stops at a record the hub would not take leaves exactly the records from that one on, so the next
// replay resumes there and sends nothing twice.
class CFlushBufferPump {
 public:
  CFlushBufferPump() = default;
  // Closes the file; deletes it when the replay completed.
  ~CFlushBufferPump();
  CFlushBufferPump(const CFlushBufferPump&) = delete;
  CFlushBufferPump& operator=(const CFlushBufferPump&) = delete;

  // Microseconds to sleep after a send that would block, and send attempts per record.
  void SetParameters(int32_t timeoutUsecs, int32_t retries);
  // Replays the whole file; true when its end was reached. A record cut short at the end of the file ends
  // the replay as complete; a record whose length is over the limit, or whose payload is not a FLUSHER
  // message, is skipped with an ERROR line and counted. False, with the file left holding the records not
  // yet taken, when the file cannot be opened or a record cannot be sent. `mayTake`, when given, is asked
  // before each record is sent; false stops the replay there, as a record the hub would not take.
  bool Pump(const std::string& path, void* socket, const std::function<bool()>& mayTake = nullptr);
  // Records handled (sent or skipped) by the replay.
  int32_t Count() const { return m_nCount; }
  // Records the socket took.
  int32_t Sent() const { return m_nSent; }
  bool Completed() const { return m_bCompleted; }

 private:
  // Rewrites the file to hold its bytes from `offset` on; false when that failed (the file is then whole).
  bool KeepFrom(long offset);
  void CloseFile();

  std::string m_strPath;
  FILE* m_pFile = nullptr;
  bool m_bCompleted = false;
  int32_t m_nTimeoutUsecs = 1000000;
  int32_t m_nRetries = 3;
  int32_t m_nCount = 0;
  int32_t m_nSent = 0;
  FLUSHER::Message m_msg;  // reused for the parse check of every record
};
