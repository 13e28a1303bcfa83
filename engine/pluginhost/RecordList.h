#pragma once
// The records a datagram carries: a vector of record pointers whose first kInline places live inside the
// list. A datagram is built anew for every packet, so a plain vector allocated for the first record of each;
// here only a datagram with more than kInline records (a sponge's carrier) allocates, from the scalable
// allocator. The operations are the vector's that the pipeline uses.

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include <oneapi/tbb/scalable_allocator.h>

class CRecordList {
 public:
  using value_type = void*;
  using size_type = size_t;
  using iterator = void**;
  using const_iterator = void* const*;
  static constexpr size_t kInline = 16;

  CRecordList() = default;
  CRecordList(std::initializer_list<void*> items) { Append(items.begin(), items.size()); }
  CRecordList(const CRecordList& other) { Append(other.m_data, other.m_size); }
  CRecordList(CRecordList&& other) noexcept { Take(other); }
  CRecordList& operator=(const CRecordList& other) {
    if (this != &other) {
      m_size = 0;
      Append(other.m_data, other.m_size);
    }
    return *this;
  }
  CRecordList& operator=(CRecordList&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  CRecordList& operator=(std::initializer_list<void*> items) {
    m_size = 0;
    Append(items.begin(), items.size());
    return *this;
  }
  ~CRecordList() { Release(); }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  size_t capacity() const { return m_capacity; }
  void* const* data() const { return m_data; }
  void** data() { return m_data; }
  iterator begin() { return m_data; }
  iterator end() { return m_data + m_size; }
  const_iterator begin() const { return m_data; }
  const_iterator end() const { return m_data + m_size; }
  void*& operator[](size_t i) { return m_data[i]; }
  void* operator[](size_t i) const { return m_data[i]; }
  void*& at(size_t i) {
    if (i >= m_size) throw std::out_of_range("CRecordList::at");
    return m_data[i];
  }
  void* at(size_t i) const { return const_cast<CRecordList*>(this)->at(i); }
  void*& front() { return m_data[0]; }
  void*& back() { return m_data[m_size - 1]; }

  void clear() { m_size = 0; }
  void reserve(size_t capacity) {
    if (capacity > m_capacity) Grow(capacity);
  }
  void push_back(void* item) {
    if (m_size == m_capacity) Grow(m_capacity * 2);
    m_data[m_size++] = item;
  }
  void pop_back() { --m_size; }
  // The items [first, last), which must not be this list's own, before `at`.
  template <typename It>
  iterator insert(const_iterator at, It first, It last) {
    const size_t offset = static_cast<size_t>(at - m_data);
    const size_t count = static_cast<size_t>(last - first);
    if (m_size + count > m_capacity) Grow(m_size + count > 2 * m_capacity ? m_size + count : 2 * m_capacity);
    std::memmove(m_data + offset + count, m_data + offset, (m_size - offset) * sizeof(void*));
    for (size_t i = 0; i < count; ++i, ++first) m_data[offset + i] = *first;
    m_size += count;
    return m_data + offset;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t offset = static_cast<size_t>(first - m_data);
    const size_t count = static_cast<size_t>(last - first);
    std::memmove(m_data + offset, m_data + offset + count, (m_size - offset - count) * sizeof(void*));
    m_size -= count;
    return m_data + offset;
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  void swap(CRecordList& other) noexcept {
    CRecordList held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }

 private:
  bool Inline() const { return m_data == m_inline; }
  void Append(void* const* items, size_t count) {
    reserve(m_size + count);
    if (count > 0) std::memcpy(m_data + m_size, items, count * sizeof(void*));
    m_size += count;
  }
  void Grow(size_t capacity) {
    auto* grown = static_cast<void**>(scalable_malloc(capacity * sizeof(void*)));
    if (grown == nullptr) throw std::bad_alloc();
    if (m_size > 0) std::memcpy(grown, m_data, m_size * sizeof(void*));
    Release();
    m_data = grown;
    m_capacity = capacity;
  }
  void Release() {
    if (!Inline()) scalable_free(m_data);
    m_data = m_inline;
    m_capacity = kInline;
  }
  // Takes what `other` holds (copying inline items) and leaves it empty, inline.
  void Take(CRecordList& other) {
    m_size = other.m_size;
    if (other.Inline()) {
      std::memcpy(m_inline, other.m_inline, m_size * sizeof(void*));
    } else {
      m_data = other.m_data;
      m_capacity = other.m_capacity;
      other.m_data = other.m_inline;
      other.m_capacity = kInline;
    }
    other.m_size = 0;
  }

  void** m_data = m_inline;
  size_t m_size = 0;
  size_t m_capacity = kInline;
  void* m_inline[kInline];
};
