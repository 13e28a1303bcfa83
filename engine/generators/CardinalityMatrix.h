#pragma once
// Cardinality generators: for each key of a host group, the keys of a counted group seen with it in a
// datagram, one PM_CARDINALITY_UPDATE record per pair (rows of VELTOR_CTL_CARDINALITYVARS); the host
// group's cardinality counters count them in the back end. A host group counted against itself pairs its
// first key with each later one. Loaded once, then only read; Process allocates only the records.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"

class CXDatagram;

class CCardinalityMatrix {
 public:
  struct CardinalityGenerator {
    veltor::generators::GroupRef host;
    veltor::generators::GroupRef counted;
    int32_t cardId = 0;
  };

  // Loads the generators; logs "SQL Error configuring Cardinality Matrix " and throws on a database error.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  // Appends the pair records to the datagram's records; returns how many. Pairs whose host key does not fit
  // a record (64 characters or more) are skipped and added to *longKeys.
  int Process(CXDatagram& datagram, uint64_t* longKeys) const;
  bool Empty() const { return m_generators.empty(); }
  const std::vector<CardinalityGenerator>& Generators() const { return m_generators; }

 private:
  CActiveGuidTable m_guids;
  std::vector<CardinalityGenerator> m_generators;
};
