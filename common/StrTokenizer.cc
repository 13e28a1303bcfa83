/*
 * Splits a private copy of the text by overwriting separators with zero bytes, and keeps the
 * tokens as offsets into that copy. The constructor taking a single character keeps empty tokens,
 * while those taking a set of separators drop them. Token pointers lead into the copy, so they
 * last no longer than the object.
 */
#include "common/StrTokenizer.h"

#include <cstring>

StrTokenizer::StrTokenizer(const char* text, char separator) {
  CopyText(text, strlen(text));
  m_sepLength = 2;
  m_separators.reset(new char[2]{separator, '\0'});
  IntTokenize_Chr();
}

StrTokenizer::StrTokenizer(const char* text, const char* separators) : StrTokenizer(text, strlen(text), separators) {}

StrTokenizer::StrTokenizer(const char* text, size_t length, const char* separators) {
  CopyText(text, length);
  m_sepLength = strlen(separators) + 1;
  m_separators.reset(new char[m_sepLength]);
  memcpy(m_separators.get(), separators, m_sepLength);
  IntTokenize();
}

// Offsets, unlike pointers, stay right for the new buffer, which is copied with its zero bytes and
// need not be split again.
StrTokenizer::StrTokenizer(const StrTokenizer& other)
    : m_offsets(other.m_offsets), m_textLength(other.m_textLength), m_sepLength(other.m_sepLength) {
  m_buffer.reset(new char[m_textLength + 4]);
  memcpy(m_buffer.get(), other.m_buffer.get(), m_textLength + 4);
  m_separators.reset(new char[m_sepLength]);
  memcpy(m_separators.get(), other.m_separators.get(), m_sepLength);
}

void StrTokenizer::CopyText(const char* text, size_t length) {
  m_textLength = length + 1;
  m_buffer.reset(new char[length + 5]);
  memcpy(m_buffer.get(), text, length);
  memset(m_buffer.get() + length, 0, 5);
}

// "a,,b" gives offsets 0, 2 and 3, the middle token being empty; "a," ends in an empty token, and
// an empty text gives one.
void StrTokenizer::IntTokenize_Chr() {
  char* base = m_buffer.get();
  const char separator = m_separators[0];
  m_offsets.push_back(0);
  char* end = base + m_textLength - 1;
  for (char* p = base; (p = static_cast<char*>(memchr(p, separator, end - p))) != nullptr;) {
    *p++ = '\0';
    m_offsets.push_back(static_cast<int>(p - base));
  }
}

// strtok_r skips runs of separators and those at either end: ",a,,b" gives offsets 1 and 4. A text
// of separators alone gives no tokens.
void StrTokenizer::IntTokenize() {
  char* base = m_buffer.get();
  char* save = nullptr;
  for (char* tok = strtok_r(base, m_separators.get(), &save); tok != nullptr;
       tok = strtok_r(nullptr, m_separators.get(), &save))
    m_offsets.push_back(static_cast<int>(tok - base));
}

const char* StrTokenizer::GetToken(size_t index) const {
  if (index >= m_offsets.size()) return nullptr;
  return m_buffer.get() + m_offsets[index];
}

// With no tokens the index wraps to the largest size_t and at() throws std::out_of_range.
const char* StrTokenizer::LastToken() const { return m_buffer.get() + m_offsets.at(m_offsets.size() - 1); }

size_t StrTokenizer::GetTokenLen(size_t index) const {
  if (index >= m_offsets.size()) return 0;
  if (index + 1 < m_offsets.size()) return m_offsets[index + 1] - m_offsets[index];
  return m_textLength - 1 - m_offsets[index];
}

void StrTokenizer::each_token(const std::function<void(const char*)>& fn) const {
  // Checked first, so an empty function throws even when there are no tokens.
  if (!fn) throw std::bad_function_call();
  for (int offset : m_offsets) fn(m_buffer.get() + offset);
}
