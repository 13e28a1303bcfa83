#pragma once
// Names and one-line texts of pipeline records, for traces of the meter pipeline. Any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/messaging/PMSRecords.h"

// The name of a type code from the system's type-name table; "UNKNOWN-" and the decimal code for a code the
// table lacks (195, for one). Where the table holds a code twice the first entry wins, so 0 is PM_SIMPLE_MSG.
std::string PMSTypeName(uint16_t code);
std::string PMSTypeName(const PMS_BASE* rec);

// Writes the label, a blank and one line describing the record into `buf` from its start, cutting what does
// not fit in `size` bytes (always NUL-terminated when size > 0). Returns the length written.
size_t DumpPMS(char* buf, size_t size, const PMS_BASE* rec, const char* label);

// DumpPMS into a 512-byte buffer, written to standard output.
void PrintPMS(const PMS_BASE* rec, const char* label);
