#pragma once
// Distinct-value counters of 32-bit hashes: a HyperLogLog sketch (HyperLogLog<8>: 256 one-byte registers)
// and an exact set, and the per-item list of them, one node per cardinality variable (card id). The list is
// homogeneous: its first node decides the kind, and nodes append nodes of their own kind.

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>

template <int B>
class HyperLogLog {
 public:
  static constexpr int kRegisters = 1 << B;
  // The bias constant of the estimate, 0.72 for every register count (the published 0.7183 for 256
  // registers is not used, so that estimates match the hub's).
  static constexpr double kAlpha = 0.72;

  HyperLogLog() { Reset(); }
  void Reset() { m_registers.fill(0); }

  // The low B bits pick the register; the rank is 1 + the trailing zero bits of the rest, 33 when it is 0.
  void Add(uint32_t hash) {
    const uint32_t index = hash & (kRegisters - 1);
    const uint32_t w = hash >> B;
    const uint8_t rank = w == 0 ? 33 : static_cast<uint8_t>(1 + __builtin_ctz(w));
    if (rank > m_registers[index]) m_registers[index] = rank;
  }

  // Linear counting while the raw estimate is at most 2.5 registers per register and some register is 0,
  // the large-range correction above 2^32 / 30. A sketch so full that the correction has no finite answer
  // (2^32 or more) reports the raw estimate.
  double Estimate() const {
    constexpr double m = kRegisters;
    double z = 0;
    int zeros = 0;
    for (uint8_t r : m_registers) {
      z += std::ldexp(1.0, -static_cast<int>(r));
      if (r == 0) ++zeros;
    }
    const double e = kAlpha * m * m / z;
    constexpr double two32 = 4294967296.0;
    if (e <= 2.5 * m) return zeros > 0 ? m * std::log(m / zeros) : e;
    if (e > two32 / 30 && e < two32) return -two32 * std::log(1 - e / two32);
    return e;
  }

  uint8_t Register(int i) const { return m_registers[i]; }

 private:
  std::array<uint8_t, kRegisters> m_registers;
};

// The exact distinct count.
class SetCounter {
 public:
  void Add(uint32_t hash) { m_hashes.insert(hash); }
  double Estimate() const { return static_cast<double>(m_hashes.size()); }

 private:
  std::unordered_set<uint32_t> m_hashes;
};

// One node of an item's list of cardinality counters. Deleting a node deletes the rest of the list.
class ICardCounterChainBase {
 public:
  virtual ~ICardCounterChainBase() = default;
  virtual double Estimate() const = 0;
  // Adds the hash to the node of `cardId` in the list that starts here, appending a node of the last
  // node's kind when none has that card id.
  virtual void Add(int cardId, uint32_t hash) = 0;
  virtual int CardID() const = 0;
  virtual ICardCounterChainBase* Next() const = 0;
  virtual void SetNext(ICardCounterChainBase* next) = 0;
};

template <typename Counter>
class CECardCounterChain final : public ICardCounterChainBase {
 public:
  explicit CECardCounterChain(int cardId) : m_cardId(cardId) {}
  ~CECardCounterChain() override {
    // Unlinked one node at a time, so that a long list is not deleted recursively.
    while (ICardCounterChainBase* next = m_next) {
      m_next = next->Next();
      next->SetNext(nullptr);
      delete next;
    }
  }
  CECardCounterChain(const CECardCounterChain&) = delete;
  CECardCounterChain& operator=(const CECardCounterChain&) = delete;

  double Estimate() const override { return m_counter.Estimate(); }
  void Add(int cardId, uint32_t hash) override {
    if (cardId == m_cardId) {
      m_counter.Add(hash);
    } else if (m_next != nullptr) {
      m_next->Add(cardId, hash);
    } else {
      auto* node = new CECardCounterChain(cardId);
      node->m_counter.Add(hash);
      m_next = node;
    }
  }
  int CardID() const override { return m_cardId; }
  ICardCounterChainBase* Next() const override { return m_next; }
  void SetNext(ICardCounterChainBase* next) override { m_next = next; }

 private:
  int m_cardId;
  Counter m_counter;
  ICardCounterChainBase* m_next = nullptr;
};

// An estimate as a meter value: truncated toward zero, NaN as 0 and clamped to the 64-bit range.
inline int64_t EstimateToMeter(double estimate) {
  if (!(estimate > -9.2e18)) return estimate < 0 ? INT64_MIN : 0;
  if (estimate > 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(estimate);
}
