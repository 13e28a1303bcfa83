#pragma once
// The SQLite writers of an alert group's "0.alert", a resource group's hourly "<h>.res" and a document
// group's hourly "<h>.fts" (the documents with an FTS4 index over their text). They follow the slice table
// writers (SliceTables.h): Open (schema on a new or empty file), Prepare, Insert per record, Close or Abandon.
// An insert error leaves to the layer thread, which rolls the whole flush back.

#include <cstdint>
#include <string>

#include "hub/flushd/SliceTables.h"
#include "idl/flusher.pb.h"

class CAlertDBW {
 public:
  void Open(const std::string& dir);
  static void CreateSchema(const std::string& path);
  void Prepare();
  void Insert(const FLUSHER::AlertFlush& record);
  void Close() { m_file.Close(m_insert); }
  void Abandon() noexcept { m_file.Abandon(m_insert); }
  const std::string& Path() const { return m_file.path; }

 private:
  CSliceTableFile m_file;
  SqlCommandPtr m_insert;
};

class CResourceDBW {
 public:
  // The file of the local hour of `ts`.
  void Open(const std::string& dir, int64_t ts);
  static void CreateSchema(const std::string& path);
  void Prepare();
  void Insert(const FLUSHER::ResourceFlush& record);
  void Close() { m_file.Close(m_insert); }
  void Abandon() noexcept { m_file.Abandon(m_insert); }
  const std::string& Path() const { return m_file.path; }

 private:
  CSliceTableFile m_file;
  SqlCommandPtr m_insert;
};

class CFtsDBW {
 public:
  // The file of the local hour of `ts`.
  void Open(const std::string& dir, int64_t ts);
  static void CreateSchema(const std::string& path);
  void Prepare();
  void Insert(const FLUSHER::FTSFlush& record);
  void Close() { m_file.Close(m_content, m_index, m_flow); }
  void Abandon() noexcept { m_file.Abandon(m_content, m_index, m_flow); }
  const std::string& Path() const { return m_file.path; }

 private:
  CSliceTableFile m_file;
  SqlCommandPtr m_content;
  SqlCommandPtr m_index;
  SqlCommandPtr m_flow;
};

// The text stored for an alert without a dispatch message of its own.
std::string AlertDispatchText(const FLUSHER::AlertFlush& record);
