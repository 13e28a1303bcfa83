// The block writer and reader on real store files, with the stored form checked by outside readers: the
// sqlite3 program for the rows and a Python reader (python3-lz4) for the blobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/StoreFiles.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using dbz::bumpz::CFlowBlockZR;
using dbz::bumpz::CYSessItem;
using namespace veltor::test;


TEST(FlowBlock, RecordsComeBackFieldForField) {
  FlowStoreDir store;
  veltor::test::LogCapture log(store.path("log"));
  // The level is set before the block is written and read, because the last two checks look for a
  // line logged on the way.
  SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
  const auto records = MixedRecords();
  WriteBlock(store.db(), store.dir(), 1, records);

  const auto items = ReadAll(store, 1);
  ASSERT_EQ(items.size(), records.size());
  std::string python;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(Line(*items[i]), Line(Stored(records[i]))) << i;
    python += PythonLine(Stored(records[i]));
  }
  // These sizes are written out, so a mistake that Stored shares with the store would still show.
  EXPECT_EQ(items[300]->ip_a.size(), 32u);
  EXPECT_EQ(items[300]->tags.size(), 256u);

  EXPECT_EQ(store.Query("SELECT BLK, ID_FROM, ID_TO, TS_FROM, TS_TO, ZBLK_URI, ZBLK_OFFSET, ZBLK_COMPRESSOR_CODE, "
                        "ZBLK_UNCOMPRESSED_SZ FROM ZFLOWBLOCKS"),
            "1|1000|2000|6|1700000700|ZFLOWBLOCKS_0000|0|lz4|1982480\n");
  // The file holds a single block, so the size in the row must be that of the whole file.
  EXPECT_EQ(store.Query("SELECT ZBLK_SZ FROM ZFLOWBLOCKS"),
            std::to_string(veltor::test::ReadFile(store.path("ZFLOWBLOCKS_0000")).size()) + "\n");
  std::string blooms;
  // The expected rows are built from kBloomTables, so a table added there is checked without a
  // change here. Each table must hold one row, for block 1.
  for (const char* t : CFlowBlockZW::kBloomTables) blooms += std::string(t) + "|1\n";
  std::string query;
  for (const char* t : CFlowBlockZW::kBloomTables)
    query += std::string(query.empty() ? "" : " UNION ALL ") + "SELECT '" + t + "', BLK FROM " + t;
  EXPECT_EQ(store.Query(query), blooms);
  EXPECT_EQ(PythonRead(store, 1), "header\t4096\t10\t8\t1982480\n" + python);
  EXPECT_TRUE(log.Has("[FLOWSTORE] FBLK 1,sid=2000,sz_compressed="));
  EXPECT_TRUE(log.Has(",sz_plain=1982480,"));
}

TEST(FlowBlock, WriterRules) {
  FlowStoreDir store;
  CFlowBlockZW empty;
  empty.InitIndexes(1, 4096);
  EXPECT_TRUE(empty.IsEmpty());
  // Saving a block without records is no error and leaves nothing behind: no block row, no filter
  // row and no blob file.
  empty.Save(store.db(), store.dir());
  EXPECT_EQ(store.Query("SELECT COUNT(*) FROM ZFLOWBLOCKS"), "0\n");
  EXPECT_EQ(store.Query("SELECT COUNT(*) FROM ZFLOWBLOOM_K1"), "0\n");
  EXPECT_FALSE(veltor::test::CommandOutput("ls '" + store.dir() + "'").find("ZFLOW") != std::string::npos);

  CFlowBlockZW full;
  full.InitIndexes(2, 4096);
  for (uint32_t i = 0; i < 4096; ++i) full.Add(SampleFlow(i));
  EXPECT_TRUE(full.IsFull());
  // The 4096 slots are taken, so one more Add throws and the count stays at 4096.
  EXPECT_EQ(ThrownText<std::range_error>([&] { full.Add(SampleFlow(5000)); }), "Block already full");
  EXPECT_EQ(full.count(), 4096);

  CFlowBlockZW ids;
  ids.InitIndexes(3, 4096);
  CYSessItem f = SampleFlow(0);
  for (uint64_t id : {0, 12, 15}) {
    f.flow_id = id;
    ids.Add(f);
  }
  f.flow_id = 15;
  // Ids must grow strictly: 15 after 15 is refused as well, and the refused record is not counted.
  EXPECT_EQ(ThrownText<std::domain_error>([&] { ids.Add(f); }), " FlowID 15 lower than latest stored 15");
  f.flow_id = 0;
  ids.Add(f);
  f.flow_id = 3;  // an id of 0 resets the order check
  ids.Add(f);
  // The five are 0, 12, 15, 0 and 3.
  EXPECT_EQ(ids.count(), 5);
  ids.Save(store.db(), store.dir());
  // ID_FROM skips the first record's 0 and takes 12, and ID_TO is the last record's 3. They follow
  // the order of adding and are not the least and greatest id, so after a reset ID_FROM can be
  // above ID_TO.
  EXPECT_EQ(store.Query("SELECT ID_FROM, ID_TO FROM ZFLOWBLOCKS WHERE BLK=3"), "12|3\n");

  std::vector<CYSessItem> ends{SampleFlow(0), SampleFlow(1), SampleFlow(2)};
  const uint32_t to[] = {100, 90, 120};
  for (int i = 0; i < 3; ++i) {
    ends[i].time_to_sec = to[i];
    ends[i].time_from_sec = 1000 - i;
  }
  WriteBlock(store.db(), store.dir(), 4, ends);
  // Both times come from the ends of the flows: of 100, 90 and 120 the least and the greatest are
  // kept, whatever their order. The starts 1000, 999 and 998 play no part.
  EXPECT_EQ(store.Query("SELECT TS_FROM, TS_TO FROM ZFLOWBLOCKS WHERE BLK=4"), "90|120\n");
}

TEST(FlowBlock, BlobFilesAndOffsets) {
  FlowStoreDir store;
  for (int block : {1022, 1023, 1024, 70000}) WriteBlock(store.db(), store.dir(), block, {SampleFlow(block % 7)});
  // A blob file takes 1024 block numbers and its name ends in the quotient as four hexadecimal
  // digits: 1023 / 1024 is 0, 1024 / 1024 is 1, and 70000 / 1024 is 68, which is 0044.
  EXPECT_EQ(store.Query("SELECT BLK, ZBLK_URI FROM ZFLOWBLOCKS ORDER BY BLK"),
            "1022|ZFLOWBLOCKS_0000\n1023|ZFLOWBLOCKS_0000\n1024|ZFLOWBLOCKS_0001\n70000|ZFLOWBLOCKS_0044\n");
  // The second blob of a file starts right where the first ends, and the first at 0.
  EXPECT_EQ(store.Query("SELECT b.ZBLK_OFFSET = a.ZBLK_OFFSET + a.ZBLK_SZ, a.ZBLK_OFFSET FROM ZFLOWBLOCKS a, "
                        "ZFLOWBLOCKS b WHERE a.BLK=1022 AND b.BLK=1023"),
            "1|0\n");
  // Blocks 1022, 1023 and 1024 hold the ids 1000, 1001 and 1002, so reading a neighbour's blob
  // would show.
  for (int block : {1022, 1023, 1024, 70000}) EXPECT_EQ(ReadAll(store, block).at(0)->flow_id, 1000u + block % 7);
}

// f carries an IPv4 address, an address text of 40 characters and two tags. g leaves its address,
// tags and aux fields empty, to show which empty values become keys.
TEST(FlowBlock, FiltersGetTheKeysOfEachRecord) {
  FlowStoreDir store;
  CYSessItem f = SampleFlow(0);
  f.ip_a = "C0.A8.01.05";
  f.ip_z = "20010DB8000000000000000000000001FFFFFFFF";
  f.tags = "[natip]1.2.3.4|[natport]80";
  f.aux0 = "";
  f.aux1 = "";
  CYSessItem g = SampleFlow(1);
  g.ip_a = "";
  g.tags = "";
  g.aux0 = "";
  g.aux1 = "";
  CFlowBlockZW w;
  w.InitIndexes(5, 4096);
  w.Add(f);
  w.Add(g);
  uint64_t set = 0, clear = 0;
  w.bloom(CFlowBlockZW::AUX2).CountBits(set, clear);
  EXPECT_LE(set, 6u);  // two tokens of 3 hashes
  // Two of the six positions may fall on the same bit, so fewer than six set bits are accepted.
  EXPECT_GE(set, 4u);
  w.bloom(CFlowBlockZW::AUX0).CountBits(set, clear);
  // Empty aux texts add no key. The empty ip_a of g does: the list below finds "" in
  // ZFLOWBLOOM_K1_A.
  EXPECT_EQ(set, 0u);
  w.Save(store.db(), store.dir());

  auto test = [&](const char* table, std::string_view key) {
    // Each lookup loads the filter from the store again, so it tests what was saved and not the
    // writer's memory.
    BloomFR r;
    r.Load(store.db(), table, 5, store.dir());
    return r.Test(key);
  };
  // K1 answers for both addresses, while K1_A and K1_Z hold one side each. The prefix keys are the
  // first 8 and 5 characters of the address, without the dot that follows, and each tag between
  // the bars is a key of its own.
  for (auto [table, key] : std::initializer_list<std::pair<const char*, std::string_view>>{
           {"ZFLOWBLOOM_K1", "C0.A8.01.05"}, {"ZFLOWBLOOM_K1", f.ip_z}, {"ZFLOWBLOOM_K1_A", "C0.A8.01.05"},
           {"ZFLOWBLOOM_K1_A", ""}, {"ZFLOWBLOOM_K1_Z", f.ip_z}, {"ZFLOWBLOOM_K2", f.port_a},
           {"ZFLOWBLOOM_K2_Z", f.port_z}, {"ZFLOWBLOOM_PROT", f.protocol}, {"ZFLOWBLOOM_GEN1", f.nf_routerid},
           {"ZFLOWBLOOM_INTF", f.nf_ifindex_out}, {"ZFLOWBLOOM_IP4_24", "C0.A8.01"},
           {"ZFLOWBLOOM_IP4_16", "C0.A8"}, {"ZFLOWBLOOM_AUX2", "[natip]1.2.3.4"}, {"ZFLOWBLOOM_AUX2", "[natport]80"}})
    EXPECT_TRUE(test(table, key)) << table << " " << key;
  EXPECT_FALSE(test("ZFLOWBLOOM_K1", "20010DB8000000000000000000000001"));  // the key is added in full
}

TEST(FlowBlock, FailedSavesLeaveNoTransactionOpen) {
  FlowStoreDir store;
  veltor::test::LogCapture log(store.path("log"));
  // A directory in the file's place makes the open fail for root too, which a missing permission
  // would not.
  mkdir(store.path("ZFLOWBLOCKS_0000").c_str(), 0755);  // the blob file cannot be opened
  CFlowBlockZW w;
  w.InitIndexes(1, 4096);
  w.Add(SampleFlow(0));
  EXPECT_THROW(w.Save(store.db(), store.dir()), std::runtime_error);
  // SQLite reports 1 when no transaction is open. Left inside one, the connection would refuse the
  // next BEGIN.
  EXPECT_EQ(sqlite3_get_autocommit(store.db()), 1);
  // Block 2 belongs to the same blob file, so the directory has to go before the next write.
  rmdir(store.path("ZFLOWBLOCKS_0000").c_str());

  WriteBlock(store.db(), store.dir(), 2, {SampleFlow(0)});
  CFlowBlockZW again;  // the same block number a second time
  again.InitIndexes(2, 4096);
  again.Add(SampleFlow(1));
  EXPECT_TRUE(ThrownText<std::domain_error>([&] { again.Save(store.db(), store.dir()); })
                  .starts_with("SQLITE3 E:[flowblock/zspblk->step]"));
  EXPECT_EQ(sqlite3_get_autocommit(store.db()), 1);
  // One row in each table is left from the first save, so the failed one left neither a block row
  // nor a filter row.
  EXPECT_EQ(store.Query("SELECT COUNT(*) FROM ZFLOWBLOCKS"), "1\n");
  EXPECT_EQ(store.Query("SELECT COUNT(*) FROM ZFLOWBLOOM_K1"), "1\n");
}

TEST(FlowBlock, ReaderRefusesDamagedRows) {
  FlowStoreDir store;
  WriteBlock(store.db(), store.dir(), 1, MixedRecords());
  // Each change damages one column of the row. The size 1000000 belongs to no layout, while
  // 1130512 passes that check and is then refused because the header in the blob says version 8.
  const struct {
    const char* change;
    const char* error;
  } cases[] = {
      {"ZBLK_SZ = ZBLK_SZ + 10", "FlowBlockZR : failed ds_read_blob ZFLOWBLOCKS_0000 spblk->1"},
      {"ZBLK_OFFSET = 5000000", "FlowBlockZR : failed ds_read_blob ZFLOWBLOCKS_0000 spblk->1"},
      {"ZBLK_SZ = -1", "FlowBlockZR : Invalid blob size -1"},
      {"ZBLK_SZ = 100000000", "FlowBlockZR : Invalid blob size 100000000"},
      {"ZBLK_UNCOMPRESSED_SZ = 1000000", "FlowBlockZR : Invalid db size version 1000000"},
      {"ZBLK_UNCOMPRESSED_SZ = 1130512", "FlowBlockZR : layout version 8 does not match size 1130512"},
      {"BLK = 9", "FlowBlockZR : no block 1"},
  };
  for (const auto& c : cases) {
    // The change is rolled back after each case, so every case starts from the good row and none
    // hides the next.
    store.Exec("BEGIN");
    store.Exec(std::string("UPDATE ZFLOWBLOCKS SET ") + c.change);
    CFlowBlockZR r;
    // Just the first characters are compared, as many as the expected text has, because a message
    // may go on with more detail.
    EXPECT_EQ(ThrownText<std::domain_error>([&] { r.Load(store.db(), 1, store.dir()); }).substr(0, strlen(c.error)),
              c.error)
        << c.change;
    EXPECT_FALSE(r.loaded());
    sqlite3_exec(store.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  veltor::test::LogCapture log(store.path("log"));
  store.Exec("UPDATE ZFLOWBLOCKS SET ZBLK_COMPRESSOR_CODE = 'lz5'");
  CFlowBlockZR r;
  r.Load(store.db(), 1, store.dir());
  // An unknown code is no exception, unlike the damage above: Load returns, the block has no
  // records and the log names the code.
  EXPECT_EQ(r.record_count(), 0u);
  EXPECT_TRUE(log.Has("[FLOWSTORE] block 1 has the unknown compressor code \"lz5\""));
}

// A read of the columns through the interfaces: their values as a whole read gives them, every later column
// zero although the reader's buffer held another block's, and a blob whose end (a later column) is cut
// still read.
TEST(FlowBlock, AReadThroughTheInterfacesNeedsNoLaterColumnAndKeepsNoneStale) {
  FlowStoreDir store;
  std::vector<CYSessItem> first = MixedRecords(), second = MixedRecords();
  for (CYSessItem& f : second) {
    // Swapped ends and shifted ids make the two blocks differ slot by slot, so a value left over
    // from block 1 cannot pass for one of block 2.
    std::swap(f.ip_a, f.ip_z);
    std::swap(f.port_a, f.port_z);
    f.flow_id += 5000;
  }
  WriteBlock(store.db(), store.dir(), 1, first);
  WriteBlock(store.db(), store.dir(), 2, second);
  // The cut blob below relies on LZ4, so a different configured code must fail here rather than
  // change what is tested.
  ASSERT_EQ(store.Query("SELECT DISTINCT ZBLK_COMPRESSOR_CODE FROM ZFLOWBLOCKS"), "lz4\n");
  const auto whole = ReadAll(store, 2);
  const auto check = [&](const CFlowBlockZR& r, const char* what) {
    ASSERT_EQ(r.record_count(), whole.size()) << what;
    for (uint32_t i = 0; i < r.record_count(); ++i) {
      CYSessItem expected = *whole[i];
      // The fields cleared from here on are the later columns, which a read through the interfaces
      // must give as zero or empty.
      expected.flow_flags = 0;
      expected.aux0 = expected.aux1 = expected.tags = "";
      expected.az_payload_bytes = expected.za_payload_bytes = expected.setup_rtt = expected.retransmissions = 0;
      expected.time_from_usec = expected.time_to_usec = 0;
      const auto got = r.ExtractItem(i);
      ASSERT_EQ(Line(*got), Line(expected)) << what << " record " << i;
      // The hash must equal that of the whole read, so the columns it is made from have to be
      // among those read.
      EXPECT_EQ(got->flow_hash, whole[i]->flow_hash) << what;
    }
  };
  CFlowBlockZR r;
  r.Load(store.db(), 1, store.dir());
  // Block 1 must really leave a tag text in the buffer, or the check for stale values would prove
  // nothing.
  ASSERT_FALSE(r.buffer().Text(r.layout().tags, 0).empty());
  r.Load(store.db(), 2, store.dir(), CFlowBlockZR::Columns::kThroughInterfaces);
  check(r, "after a whole block");
  // The last 5 bytes of the blob are now outside its stated size, which a partial read does not
  // notice.
  store.Exec("UPDATE ZFLOWBLOCKS SET ZBLK_SZ = ZBLK_SZ - 5 WHERE BLK = 2");
  veltor::test::LogCapture log(store.path("log"));
  // The buffer is filled with the whole of block 1 again, so the cut blob is read over old values
  // too.
  r.Load(store.db(), 1, store.dir());
  r.Load(store.db(), 2, store.dir(), CFlowBlockZR::Columns::kThroughInterfaces);
  check(r, "the cut blob");
  EXPECT_FALSE(log.Has("does not decode completely"));
  // A whole read of the same row needs the missing end and logs the block, which shows that the
  // cut had an effect.
  r.Load(store.db(), 2, store.dir());
  EXPECT_TRUE(log.Has("[FLOWSTORE] block 2 (lz4, "));
}

TEST(FlowBlock, OlderLayoutsAndCounterColumns) {
  FlowStoreDir store;
  const auto& L6 = flowblock::kLayout6;
  // The block is built by hand in layout 6 and stored with the code 'none', so its bytes reach the
  // reader unchanged. Its size, 1163280, must stand in the row, as the reader checks it against
  // the version in the header.
  FlowBlockBuffer six(L6.size);
  six.SetHeader(4096, 10, 6);
  six.Put<uint64_t>(L6.flow_id, 0, 77);
  six.PutText(L6.ip_a, 0, "0A.00.00.01");
  six.Put<uint32_t>(L6.time_from_sec, 0, 10);
  six.Put<uint32_t>(L6.time_to_sec, 0, 20);
  six.PutText(L6.nf_ifindex_out, 0, "00000009");
  six.PutText(L6.tags, 0, std::string(70, 'x'));
  six.Put<uint64_t>(L6.retransmissions, 0, 4);
  const auto [at, size] = AppendFileBlob(store.path("ZFLOWBLOCKS_0000"), six.data(), six.size());
  store.Exec("INSERT INTO ZFLOWBLOCKS VALUES (1, 77, 77, 20, 20, 'ZFLOWBLOCKS_0000', " + std::to_string(at) + ", " +
             std::to_string(size) + ", 'none', 1163280)");
  CFlowBlockZR r;
  r.Load(store.db(), 1, store.dir());
  // One slot is filled, and the empty one after it ends the block.
  ASSERT_EQ(r.record_count(), 1u);
  auto item = r.ExtractItem(0);
  EXPECT_EQ(item->flow_id, 77u);
  EXPECT_EQ(item->nf_ifindex_out, "00000009");
  // The tag slot of this layout has 64 characters, so 64 of the 70 come back.
  EXPECT_EQ(item->tags, std::string(64, 'x'));
  EXPECT_EQ(item->retransmissions, 4u);
  EXPECT_EQ(item->time_to_usec, 0u);

  FlowBlockBuffer eight;
  // The second number of the header is the count of counter columns, here 4 instead of 10.
  eight.SetHeader(4096, 4, 8);
  eight.Put<uint32_t>(flowblock::kLayout8.time_from_sec, 0, 10);
  eight.Put<uint32_t>(flowblock::kLayout8.time_to_sec, 0, 20);
  eight.Put<uint64_t>(flowblock::kLayout8.setup_rtt, 0, 9);
  eight.Put<uint32_t>(flowblock::kLayout8.time_to_usec, 0, 5);
  const auto [at8, size8] = AppendFileBlob(store.path("ZFLOWBLOCKS_0000"), eight.data(), eight.size());
  store.Exec("INSERT INTO ZFLOWBLOCKS VALUES (2, 0, 0, 20, 20, 'ZFLOWBLOCKS_0000', " + std::to_string(at8) + ", " +
             std::to_string(size8) + ", 'none', 1982480)");
  r.Load(store.db(), 2, store.dir());
  item = r.ExtractItem(0);
  // The 9 was put into the buffer, but its column lies past the four the header declares, so it
  // reads as 0. The microseconds are no counter column and keep their 5.
  EXPECT_EQ(item->setup_rtt, 0u);  // only 4 counter columns
  EXPECT_EQ(item->time_to_usec, 5u);
}

TEST(FlowBlock, FindItemFindsEveryPresentId) {
  FlowStoreDir store;
  // In the first list an id stands in slot id - 100. In the second that guess fails: 110 is in
  // slot 2 while slot 10 holds 118. The last list is out of order and holds an id of 0, so a
  // search that trusts the order would miss ids.
  const std::vector<std::vector<uint64_t>> blocks = {
      [] {
        std::vector<uint64_t> v;
        for (uint64_t id = 100; id < 200; ++id) v.push_back(id);
        return v;
      }(),
      {100, 105, 110, 111, 112, 113, 114, 115, 116, 117, 118},
      {100, 105, 110},  // the distance from slot 0 points past the last record
      {5, 0, 3, 9},
  };
  for (size_t b = 0; b < blocks.size(); ++b) {
    std::vector<CYSessItem> records;
    for (uint64_t id : blocks[b]) {
      records.push_back(SampleFlow(uint32_t(records.size())));
      records.back().flow_id = id;
    }
    WriteBlock(store.db(), store.dir(), int(b + 1), records);
    CFlowBlockZR r;
    r.Load(store.db(), int64_t(b + 1), store.dir());
    for (size_t i = 0; i < blocks[b].size(); ++i) {
      auto item = r.FindItem(blocks[b][i]);
      ASSERT_NE(item, nullptr) << "block " << b << " id " << blocks[b][i];
      // The port tells which record was found, so a wrong slot is noticed even if some item is
      // returned.
      EXPECT_EQ(item->port_a, records[i].port_a);
    }
    // An id absent from one list may be present in another, such as 101 in the first, so each is
    // tested against the lists that lack it. 200 is one past the first list's end.
    for (uint64_t absent : {1, 4, 99, 101, 104, 107, 200})
      if (std::find(blocks[b].begin(), blocks[b].end(), absent) == blocks[b].end()) {
        EXPECT_EQ(r.FindItem(absent), nullptr) << "block " << b << " id " << absent;
      }
  }
}

TEST(FlowBlock, FlowHashCoversTheKeySlotsOnly) {
  FlowStoreDir store;
  CYSessItem a = SampleFlow(0), b = a, c = a;
  // The id has to grow for the writer to accept the record. That b's hash equals a's shows that a
  // changed id does not change it, so c's different hash comes from its port.
  b.flow_id = a.flow_id + 1;
  b.tags = "[natip]9.9.9.9";
  b.time_from_sec += 50;
  b.time_to_sec += 70;
  b.az_bytes = 1;
  c.flow_id = a.flow_id + 2;
  c.port_a = "p-0051";
  WriteBlock(store.db(), store.dir(), 1, {a, b, c});
  const auto items = ReadAll(store, 1);
  EXPECT_EQ(items[0]->flow_hash, items[1]->flow_hash);
  EXPECT_NE(items[0]->flow_hash, items[2]->flow_hash);
  EXPECT_NE(items[0]->flow_hash, 0u);
}

TEST(FlowBlock, KeysMetAgainSetTheBitsOfEachKeyAddedAlone) {
  // Few protocols and server ports, prefixes shared by many addresses, addresses past the keys a writer
  // remembers (24 bytes) that differ only in their last byte, and more addresses than it remembers.
  std::vector<CYSessItem> records;
  for (uint32_t i = 0; i < 3000; ++i) {
    CYSessItem f = SampleFlow(i);
    char ip[16];
    // The two remainders give 5 * 251 = 1255 different addresses for 3000 records, so each address
    // returns, while the /24 prefixes are just 5 and the /16 prefix is one.
    snprintf(ip, sizeof ip, "C0.A8.%02X.%02X", (i * 7) % 5, (i * 13) % 251);
    f.ip_a = ip;
    f.ip_z = i % 3 == 0 ? "20010DB80000000000000000000000" + std::to_string(10 + i % 7) : std::string(ip, 5) + ".00.01";
    f.protocol = i % 4 == 0 ? "11" : "06";
    f.port_z = std::to_string(80 + i % 3);
    f.tags = i % 2 == 0 ? "[natport]80|[natip]1.2.3." + std::to_string(i % 90) : "";
    records.push_back(f);
  }
  CFlowBlockZW w;
  w.InitIndexes(1, 4096);
  for (const CYSessItem& f : records) w.Add(f);

  using F = CFlowBlockZW::Filter;
  using Keys = std::vector<std::string>;
  // Lists the keys a filter should have received, one record after the other and with all repeats.
  // pick names the keys of one record.
  auto keys = [&](auto pick) {
    Keys k;
    for (const CYSessItem& f : records) pick(f, k);
    return k;
  };
  const std::pair<F, Keys> cases[] = {
      {F::K1, keys([](const CYSessItem& f, Keys& k) { k.insert(k.end(), {f.ip_a, f.ip_z}); })},
      {F::K1_Z, keys([](const CYSessItem& f, Keys& k) { k.push_back(f.ip_z); })},
      {F::K2_Z, keys([](const CYSessItem& f, Keys& k) { k.push_back(f.port_z); })},
      {F::PROT, keys([](const CYSessItem& f, Keys& k) { k.push_back(f.protocol); })},
      {F::IP4_16, keys([](const CYSessItem& f, Keys& k) {
         k.insert(k.end(), {f.ip_a.substr(0, 5), f.ip_z.substr(0, 5)});
       })},
      {F::IP4_24, keys([](const CYSessItem& f, Keys& k) {
         k.insert(k.end(), {f.ip_a.substr(0, 8), f.ip_z.substr(0, 8)});
       })},
      {F::AUX2, keys([](const CYSessItem& f, Keys& k) {
         if (!f.tags.empty()) k.insert(k.end(), {"[natport]80", f.tags.substr(f.tags.find('|') + 1)});
       })},
  };
  for (const auto& [filter, added] : cases) {
    uint64_t set = 0, clear = 0;
    // The set and clear bits together are the filter's size, so the reference filter gets the same
    // size and hash count, and the two bit counts can be compared.
    w.bloom(filter).CountBits(set, clear);
    BloomFW alone;
    alone.Init(static_cast<int>(set + clear), w.bloom(filter).hash_count());
    // Each key is added here every time it occurs. A writer that skips a key wrongly, because it
    // takes it for one already met, ends with fewer set bits.
    for (const std::string& k : added) alone.Add(k);
    uint64_t aloneSet = 0, aloneClear = 0;
    alone.CountBits(aloneSet, aloneClear);
    EXPECT_EQ(set, aloneSet) << CFlowBlockZW::kBloomTables[filter];
    // Two empty filters would be equal as well, so at least one bit must be set.
    EXPECT_GT(set, 0u);
  }
}
