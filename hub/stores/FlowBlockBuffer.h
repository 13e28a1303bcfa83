#pragma once
// The plain column buffer of one flow block: a 16-byte header (u32 capacity, u8 counter column count, u8
// layout version, 10 reserved bytes) and one fixed-width column per record field, 4096 slots each, all
// little-endian. Layout 8 is what the block writer makes; layouts 0, 6 and 7 are older stored forms that
// readers still accept. A text slot holds the text cut to the slot width and zero-filled; a full slot has no
// terminating zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace flowblock {

inline constexpr uint32_t kRecords = 4096;
inline constexpr size_t kHeaderBytes = 16;
inline constexpr uint8_t kCounterColumns = 10;
inline constexpr uint8_t kCurrentLayout = 8;

struct Column {
  uint32_t start = 0;
  uint32_t width = 0;  // 0: the layout has no such column
};

struct Layout {
  uint8_t version = 0;
  uint32_t size = 0;
  Column flow_id, ip_a, port_a, ip_z, port_z, protocol, time_from_sec, time_to_sec, az_bytes, za_bytes,
      az_packets, za_packets, nf_routerid, nf_ifindex_in, nf_ifindex_out, flow_flags, aux0, aux1, tags,
      az_payload_bytes, za_payload_bytes, setup_rtt, retransmissions, spare9, spare10, time_from_usec,
      time_to_usec;
};

namespace detail {
// Columns follow one another in field order; only the widths differ between layouts.
constexpr Layout Build(uint8_t version, uint32_t intfWidth, uint32_t tagsWidth, bool usec) {
  Layout l{};
  l.version = version;
  uint32_t at = kHeaderBytes;
  auto next = [&at](uint32_t width) {
    const Column c{at, width};
    at += width * kRecords;
    return c;
  };
  l.flow_id = next(8);
  l.ip_a = next(32);
  l.port_a = next(6);
  l.ip_z = next(32);
  l.port_z = next(6);
  l.protocol = next(2);
  l.time_from_sec = next(4);
  l.time_to_sec = next(4);
  l.az_bytes = next(8);
  l.za_bytes = next(8);
  l.az_packets = next(8);
  l.za_packets = next(8);
  l.nf_routerid = next(12);
  l.nf_ifindex_in = next(intfWidth);
  l.nf_ifindex_out = next(intfWidth);
  l.flow_flags = next(2);
  l.aux0 = next(8);
  l.aux1 = next(8);
  l.tags = next(tagsWidth);
  l.az_payload_bytes = next(8);
  l.za_payload_bytes = next(8);
  l.setup_rtt = next(8);
  l.retransmissions = next(8);
  l.spare9 = next(8);
  l.spare10 = next(8);
  if (usec) {
    l.time_from_usec = next(4);
    l.time_to_usec = next(4);
  }
  l.size = at;
  return l;
}
}  // namespace detail

inline constexpr Layout kLayout0 = detail::Build(0, 4, 64, false);
inline constexpr Layout kLayout6 = detail::Build(6, 8, 64, false);
inline constexpr Layout kLayout7 = detail::Build(7, 8, 64, true);
inline constexpr Layout kLayout8 = detail::Build(8, 8, 256, true);
inline constexpr uint32_t kPlainSize = kLayout8.size;

static_assert(kLayout0.size == 1130512 && kLayout6.size == 1163280 && kLayout7.size == 1196048);
static_assert(kLayout8.size == 1982480 && kLayout8.tags.start == 704528 && kLayout8.time_to_usec.start == 1966096);
static_assert(kLayout0.nf_ifindex_out.start == 581648 && kLayout0.tags.start == 671760);

// The layout a header's version byte selects: 0, 6 and 7 their own, any other value layout 8.
constexpr const Layout& LayoutForVersion(uint8_t version) {
  return version == 0 ? kLayout0 : version == 6 ? kLayout6 : version == 7 ? kLayout7 : kLayout8;
}
// The layout stored with this uncompressed size, or null for a size of no layout.
constexpr const Layout* LayoutForSize(uint64_t size) {
  for (const Layout* l : {&kLayout0, &kLayout6, &kLayout7, &kLayout8})
    if (l->size == size) return l;
  return nullptr;
}

}  // namespace flowblock

// One zero-filled buffer of a layout's size. Slot access does no bounds check: the owner makes sure that the
// layout it reads with fits the buffer (the reader refuses a block whose version and size disagree).
// The buffer knows how far it may have been written since it was last zero, so that Clear zeroes only that.
class FlowBlockBuffer {
 public:
  explicit FlowBlockBuffer(size_t size = flowblock::kPlainSize)
      : m_data(std::make_unique<uint8_t[]>(size)), m_size(size) {}

  // Writable access to the whole buffer counts it all as written.
  uint8_t* data() {
    m_written = m_size;
    return m_data.get();
  }
  const uint8_t* data() const { return m_data.get(); }
  // The first `end` bytes (at most size()), to be written; the bytes after them stay as they are.
  uint8_t* prefix(size_t end) {
    m_written = std::max(m_written, std::min(end, m_size));
    return m_data.get();
  }
  size_t size() const { return m_size; }
  void Clear() { ZeroFrom(0); }
  // Zeroes the bytes from `from` on.
  void ZeroFrom(size_t from) {
    if (from < m_written) memset(m_data.get() + from, 0, m_written - from);
    m_written = std::min(m_written, from);
  }

  uint32_t capacity() const { return Get<uint32_t>(0); }
  uint8_t counter_columns() const { return m_data[4]; }
  uint8_t layout_version() const { return m_data[5]; }
  void SetHeader(uint32_t capacity, uint8_t counterColumns, uint8_t version) {
    prefix(flowblock::kHeaderBytes);
    memcpy(m_data.get(), &capacity, 4);
    m_data[4] = counterColumns;
    m_data[5] = version;
    memset(m_data.get() + 6, 0, 10);
  }

  const uint8_t* Slot(flowblock::Column c, uint32_t i) const { return m_data.get() + c.start + size_t(i) * c.width; }
  uint8_t* Slot(flowblock::Column c, uint32_t i) {
    const size_t at = c.start + size_t(i) * c.width;
    m_written = std::max(m_written, at + c.width);
    return m_data.get() + at;
  }

  template <typename T>
  T Get(flowblock::Column c, uint32_t i) const {
    return Get<T>(c.start + size_t(i) * c.width);
  }
  template <typename T>
  void Put(flowblock::Column c, uint32_t i, T value) {
    memcpy(Slot(c, i), &value, sizeof value);
  }
  // The slot's text up to its first zero byte, at most the slot width.
  std::string_view Text(flowblock::Column c, uint32_t i) const {
    const char* p = reinterpret_cast<const char*>(Slot(c, i));
    return std::string_view(p, strnlen(p, c.width));
  }
  // Writes the first min(length, width) bytes; the rest of the slot is left as it is (zero in a fresh slot).
  void PutText(flowblock::Column c, uint32_t i, std::string_view text) {
    memcpy(Slot(c, i), text.data(), text.size() < c.width ? text.size() : c.width);
  }

 private:
  template <typename T>
  T Get(size_t at) const {
    T v;
    memcpy(&v, m_data.get() + at, sizeof v);
    return v;
  }

  std::unique_ptr<uint8_t[]> m_data;
  size_t m_size;
  size_t m_written = 0;  // bytes from the start that may be other than zero
};
