#pragma once
// Splits a private copy of a text once, at construction, and hands out NUL-terminated tokens by index.
// Character rule: every occurrence of one separator ends a token (empty tokens kept, at least one token).
// Set rule: runs of any separator of a set count as one; no token at the ends (the strtok_r rule).

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class StrTokenizer {
 public:
  StrTokenizer(const char* text, char separator);
  StrTokenizer(const char* text, const char* separators);
  StrTokenizer(const char* text, size_t length, const char* separators);
  StrTokenizer(const StrTokenizer& other);
  StrTokenizer& operator=(const StrTokenizer&) = delete;
  virtual ~StrTokenizer() = default;

  size_t GetCount() const { return m_offsets.size(); }
  // Null when index >= GetCount(). Valid while the tokenizer lives.
  const char* GetToken(size_t index) const;
  // Throws std::out_of_range when there is no token.
  const char* LastToken() const;
  // Bytes from the token's start to the next token's start (the last: to the end of the text); 0 out of range.
  size_t GetTokenLen(size_t index) const;
  void each_token(const std::function<void(const char*)>& fn) const;

 private:
  void CopyText(const char* text, size_t length);
  void IntTokenize_Chr();
  void IntTokenize();

  std::vector<int> m_offsets;
  size_t m_textLength = 0;  // text length plus 1
  std::unique_ptr<char[]> m_buffer;
  size_t m_sepLength = 0;
  std::unique_ptr<char[]> m_separators;
};
