// The shared identifier table against its reference texts (tests/data/sdk_ids.txt, one "name {text}" a
// line), through the common runtime's formatter and parser and through Python's uuid module.
#include "engine/pluginhost/SdkIds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"

namespace {

// Checks the shared identifier table for text form, byte layout and duplicates. ReferenceTexts
// loads the expected names and texts, and the first test walks them in step with the table, so the
// file and the table must keep the same order. The Python test matches by name instead. HexBytes
// turns an identifier into a string that serves both as the value compared with Python's output
// and as the key for finding equal identifiers.
const std::string kReference = VELTOR_TEST_DATA "/sdk_ids.txt";

std::vector<std::pair<std::string, std::string>> ReferenceTexts() {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream in(kReference);
  std::string name, text;
  while (in >> name >> text) rows.emplace_back(name, text);
  return rows;
}

// Dumps the bytes in memory order, so on a little-endian machine a first word of 0x12345678 reads
// 78563412, the same order as Python's bytes_le.
std::string HexBytes(const IID& id) {
  std::string hex;
  char two[3];
  for (size_t i = 0; i < sizeof id; ++i) {
    snprintf(two, sizeof two, "%02x", reinterpret_cast<const unsigned char*>(&id)[i]);
    hex += two;
  }
  return hex;
}

TEST(SdkIds, EveryTextFormMatchesItsBytes) {
  const auto reference = ReferenceTexts();
  const auto table = veltor::sdk::SdkIdTable();
  ASSERT_EQ(reference.size(), 95u);
  // This must stop the test on a mismatch, because the loop indexes the reference rows by table
  // position.
  ASSERT_EQ(table.size(), reference.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [name, text] = reference[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(table[i].name, name);
    char buf[128];
    EXPECT_EQ(std::string(MiscUtils::FormatUUIDRegistry(*table[i].id, buf, sizeof buf)), text);
    IID parsed{};
    ASSERT_TRUE(MiscUtils::ParseGUIDString(text, parsed));
    EXPECT_EQ(memcmp(&parsed, table[i].id, sizeof parsed), 0);
  }
}

TEST(SdkIds, ByteOrderAgreesWithPythonUuid) {
  // bytes_le is the little-endian layout of the three words followed by the eight bytes in order.
  const std::string out = veltor::test::CommandOutput(
      "/usr/bin/python3 -c 'import sys, uuid\n"
      "for line in open(sys.argv[1]):\n"
      "    name, text = line.split()\n"
      "    print(name, uuid.UUID(text).bytes_le.hex())' " + kReference);
  std::map<std::string, std::string> python;
  size_t at = 0;
  while (at < out.size()) {
    // If the last line has no newline, end is npos; substr then cuts the huge length down to the
    // rest of the text, and the next line ends the loop.
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    size_t blank = line.find(' ');
    if (blank != std::string::npos) python[line.substr(0, blank)] = line.substr(blank + 1);
  }
  ASSERT_EQ(python.size(), 95u);
  for (const auto& entry : veltor::sdk::SdkIdTable()) EXPECT_EQ(HexBytes(*entry.id), python[entry.name]) << entry.name;
}

TEST(SdkIds, AliasesAreTheSameBytes) {
  EXPECT_TRUE(IsEqualIID(IID_IKovaUnknown, UPID_TLS));
  EXPECT_TRUE(IsEqualIID(IID_IVeltorContainer, IID_IVeltorClassFactory));
  EXPECT_TRUE(IsEqualIID(GUID_NULL, IID_NULL));
  EXPECT_TRUE(IsNullIID(GUID_NULL));
  // Apart from those three pairs every value is distinct.
  std::map<std::string, std::vector<std::string>> byValue;
  for (const auto& entry : veltor::sdk::SdkIdTable()) byValue[HexBytes(*entry.id)].push_back(entry.name);
  // Three pairs share a value, so the 95 names leave 92 distinct keys.
  EXPECT_EQ(byValue.size(), 92u);
}

}  // namespace
