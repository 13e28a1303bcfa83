// Counter group information, time slices and slice tags end to end: what the configuration database and the
// slice catalogue that the built veltor_flushd keeps hold, asked of the built veltor_vrpd by the Python client,
// and compared with what sqlite3, df and du read from the same files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {
namespace {

// The kHosts, kCross and kDerived groups get rows in the group table. kApps gets none and appears
// only as the second parent of kCross, so a reply listing every group never holds it as a group of
// its own.
constexpr const char* kHosts = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr const char* kApps = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
constexpr const char* kCross = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kDerived = "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}";

// Splits on any whitespace. A sqlite3 row such as "3|name|oper" has no blank in it, so each row
// comes out as one word and the number of words is the number of rows. A column value holding a
// blank would break that, and empty output gives an empty vector.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class SliceQueries : public ::testing::Test {
 protected:
  // Only fills the configuration; no daemon runs yet. Each test starts the hub itself, so it can
  // still change settings or plant files first.
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    // The rows are laid out to tell cases apart. kDerived is inactive, has no meters of its own
    // and names kHosts as its resolver. The kHosts meters go in with SubItem 1 before SubItem 0,
    // so a reply in insertion order would fail the check on meter order.
    hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                              "BucketSizeMS, RowStatus, ResolverCounterGUID) VALUES ") +
                  "('" + kHosts + "', 'hosts', 300, 60000, 'Active', NULL), ('" + kCross +
                  "', 'host pairs', 600, 300000, 'Active', NULL), ('" + kDerived +
                  "', 'filtered hosts', 60, 60000, 'Inactive', '" + kHosts + "');" +
                  "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, CrosskeyCounterGUID, "
                  "CrosskeyThirdCounterGUID) VALUES ('" + kCross + "', '" + kHosts + "', '" + kApps + "', '');" +
                  "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, Name, Description, "
                  "Units) VALUES ('" + kHosts + "', 1, 4, 50, 'packets', 'Packets', 'p'), ('" + kHosts +
                  "', 0, 2, 100, 'bytes', 'Bytes', 'B');");
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Engine flushes with one counter-group batch: instance 0 in two hours, instance 1 in one.
  void Flushes() {
    // Starts the daemons, so settings have to be in place before this is called. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE because a failed ASSERT in here returns from this function
    // only, not from the test.
    hub.Start();
    // Instance 0 flushes at 10:05, 10:06 and 11:05, instance 1 at 10:07. The 11:05 flush falls in
    // another hour and gets a slice of its own, so the catalogue ends up with three slices: two of
    // instance 0 and one of instance 1.
    const std::vector<std::pair<int, int64_t>> flushes = {{0, t0}, {0, t0 + 60}, {1, t0 + 120}, {0, t0 + 3600}};
    for (int i : {0, 1}) hub.senders[i]->OpenEngine(i);
    for (const auto& [instance, ts] : flushes) {
      FlusherSender& s = *hub.senders[instance];
      s.BeginEngineFlush(instance, ts);
      s.BeginCG(kHosts, ts);
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::CG_FLUSH);
      m.mutable_cg_flush()->set_timestamp(ts);
      m.mutable_cg_flush()->set_key("C0.A8.01.01");
      // Gives each flush a different value: with t0 at 1773137100 they are 100, 160, 220 and 700.
      // The tests of this fixture check times, slices and tags, not these values.
      m.mutable_cg_flush()->add_values(ts % 1000);
      s.Send(m);
      s.EndCG(kHosts);
      s.EndEngineFlush(instance, ts);
    }
    // Sending does not show that the daemon has finished. The catalogue is read and changed only
    // after the log holds one end line for each of the four flushes.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", static_cast<int>(flushes.size()))) << hub.tree.Log();
  }

  // Drops the newlines sqlite3 ends its output with, since results are spliced into further SQL
  // and compared as text. For empty output find_last_not_of gives npos, npos + 1 wraps to 0, and
  // erase(0) leaves an empty string instead of throwing.
  std::string Catalog(const std::string& sql) const {
    std::string out = hub.tree.Catalog(sql);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
  }

  QueryHub hub;
  int64_t t0 = 0;
};

}  // namespace

TEST_F(SliceQueries, GroupInformationIsWhatTheConfigurationAndTheCatalogueHold) {
  ASSERT_NO_FATAL_FAILURE(Flushes());
  const std::vector<VRP::Message> replies = hub.Query({
      "command: COUNTER_GROUP_INFO_REQUEST counter_group_info_request { }",
      std::string("command: COUNTER_GROUP_INFO_REQUEST counter_group_info_request { counter_group: \"") + kHosts +
          "\" get_meter_info: true }",
      std::string("command: COUNTER_GROUP_INFO_REQUEST counter_group_info_request { counter_group: \"") + kDerived +
          "\" get_meter_info: true }",
      "command: COUNTER_GROUP_INFO_REQUEST counter_group_info_request { counter_group: \"\" }",
  });
  // The two columns come back as one word, "1773137100|1773140700", which is why one word is
  // expected and not two.
  const std::vector<std::string> span = Words(Catalog("SELECT MIN(FIRST_FLUSH_TS), MAX(LAST_FLUSH_TS) FROM SLICES"));
  ASSERT_EQ(span.size(), 1u);
  const std::string expectedSpan = std::to_string(t0) + "|" + std::to_string(t0 + 3600);
  EXPECT_EQ(span[0], expectedSpan);

  ASSERT_EQ(replies[0].command(), VRP::Message::COUNTER_GROUP_INFO_RESPONSE) << ErrorOf(replies[0]);
  // The groups the creation script seeds come first; the fixture's follow, inactive rows too, in the table's
  // order.
  std::vector<VRP::CounterGroupT> all;
  // rfind with position 0 tests for a prefix. Groups whose name starts with "HTTP " are the seeded
  // ones; dropping them leaves the three of the fixture, so the total of five means two seeded
  // groups.
  for (const VRP::CounterGroupT& g : replies[0].counter_group_info_response().groups())
    if (g.name().rfind("HTTP ", 0) != 0) all.push_back(g);
  EXPECT_EQ(replies[0].counter_group_info_response().groups_size(), 5);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].guid(), kHosts);
  EXPECT_EQ(all[0].name(), "hosts");
  EXPECT_EQ(all[0].bucket_size_ms(), 60000);
  EXPECT_EQ(all[0].topper_commit_interval_secs(), 300);
  // kHosts does have two meters, but this request did not set get_meter_info, so none are listed.
  EXPECT_EQ(all[0].meters_size(), 0);
  EXPECT_FALSE(all[0].has_crosskey());
  EXPECT_EQ(all[1].guid(), kCross);
  EXPECT_EQ(all[1].bucket_size_ms(), 300000);
  ASSERT_TRUE(all[1].has_crosskey());
  EXPECT_EQ(all[1].crosskey().parent_guid(), kHosts);
  EXPECT_EQ(all[1].crosskey().crosskey_guid(), kApps);
  EXPECT_EQ(all[2].guid(), kDerived);
  // The window is the whole catalogue's span, not each group's own: only kHosts was ever flushed,
  // yet kCross and kDerived carry the same times.
  for (const VRP::CounterGroupT& g : all) {
    EXPECT_EQ(g.time_window().from().tv_sec(), t0) << g.guid();
    EXPECT_EQ(g.time_window().to().tv_sec(), t0 + 3600) << g.guid();
  }

  // Meters in SubItem order; a derived group without meters of its own shows its resolver's.
  for (const VRP::Message* reply : {&replies[1], &replies[2]}) {
    const auto& groups = reply->counter_group_info_response().groups();
    ASSERT_EQ(groups.size(), 1) << ErrorOf(*reply);
    ASSERT_EQ(groups[0].meters_size(), 2) << groups[0].guid();
    // SubItem becomes the meter id and VarType its type: VarType 2 reads back as VT_COUNTER and
    // VarType 4 as VT_RATE_COUNTER. The second reply is for kDerived and must show the same two
    // meters.
    const VRP::MeterInfo& bytes = groups[0].meters(0);
    EXPECT_EQ(bytes.id(), 0);
    EXPECT_EQ(bytes.type(), VRP::MeterInfo::VT_COUNTER);
    EXPECT_EQ(bytes.topper_count(), 100);
    EXPECT_EQ(bytes.name() + "|" + bytes.description() + "|" + bytes.units(), "bytes|Bytes|B");
    EXPECT_EQ(groups[0].meters(1).type(), VRP::MeterInfo::VT_RATE_COUNTER);
  }
  EXPECT_EQ(replies[3].command(), VRP::Message::COUNTER_GROUP_INFO_RESPONSE);
  EXPECT_EQ(replies[3].counter_group_info_response().groups_size(), 0);
}

TEST_F(SliceQueries, ADamagedCatalogueOrConfigurationIsAnErrorReply) {
  // No flush daemon: the catalogue is a file that is no database.
  WriteFile(hub.tree.trafficRoot + "/METASLICE.SQDB", std::string(4096, 'x'));
  hub.Start(false);
  const std::string info = "command: COUNTER_GROUP_INFO_REQUEST counter_group_info_request { }";
  std::vector<VRP::Message> replies =
      hub.Query({info, "command: TIMESLICES_REQUEST time_slices_request { get_total_window: true }"});
  // Only the start of the message is fixed, so the text after the prefix may vary.
  EXPECT_EQ(ErrorOf(replies[0]).rfind("Error handling VRP Request : Error in proc cursor", 0), 0u)
      << ErrorOf(replies[0]);
  EXPECT_EQ(ErrorOf(replies[1]).rfind("Error handling VRP Request : Error in proc cursor", 0), 0u)
      << ErrorOf(replies[1]);
  hub.ConfigSql("DROP TABLE VELTOR_COUNTER_GROUPS;");
  EXPECT_NE(ErrorOf(hub.Query(info)), "");
}

TEST_F(SliceQueries, TimeSlicesListTheCatalogueThePoolsAndTheSizes) {
  // These settings are written before Flushes starts the daemons. They account for two of the
  // pools checked below: archive ID 2 with its count of 5 becomes "xarchive_2", and the tag
  // becomes the pool "offline1".
  hub.tree.Set("StatsEngine/SlicePolicy/ExtraArchives", "<Archive><ID>2</ID><SliceCount>5</SliceCount></Archive>");
  hub.tree.Set("StatsEngine/SlicePolicy/OfflineArchiveTag", "offline1");
  hub.tree.Set("StatsEngine/SlicePolicy/DeleteIfTargetDirMissing", "true");
  ASSERT_NO_FATAL_FAILURE(Flushes());
  // The instances' flushers run side by side, so the first slice of instance 0 may have any number.
  const std::string first = Catalog("SELECT MIN(ID) FROM SLICES WHERE OPERINSTANCE='0'");
  // Each row plants a case. The size 4242 can only come from the summary, not from measuring the
  // directory. SLICE.gone belongs to instance 0, has no directory and no data times, and its
  // stamps 100 and 200 lie far before the real flushes.
  hub.tree.Catalog("INSERT INTO SLICE_TAGS (SLICE_ID, TAG_VALUE) VALUES (" + first + ", 'incident'), (" + first +
                   ", 'kept');"
                   "INSERT INTO METRICS_SUMMARY (SLICE_ID, METRIC_NAME, METRIC_VALUE) VALUES (" + first +
                   ", 'dataslices', 4242);"
                   "INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) VALUES "
                   "('SLICE.gone', 'archive', '0', 100, 200);");
  const std::vector<VRP::Message> replies = hub.Query({
      "command: TIMESLICES_REQUEST time_slices_request { get_total_window: true }",
      "command: TIMESLICES_REQUEST time_slices_request { }",
      "command: TIMESLICES_REQUEST time_slices_request { all_instances: true get_disk_info: true }",
  });

  const VRP::TimeSlicesResponse& w = replies[0].time_slices_response();
  ASSERT_EQ(replies[0].command(), VRP::Message::TIMESLICES_RESPONSE) << ErrorOf(replies[0]);
  // The slice whose records' span the flush daemon did not note holds a flush slice before its first stamp.
  EXPECT_EQ(w.total_window().from().tv_sec(), 40);
  EXPECT_EQ(w.total_window().to().tv_sec(), t0 + 3600);
  // Asking for the total window returns that window alone: no slices, no pools, and no delete flag
  // although the setting is true.
  EXPECT_EQ(w.slices_size() + w.pools_size(), 0);
  EXPECT_FALSE(w.has_delete_if_target_dir_missing());

  // Instance 0's rows, in the table's order, with their tags and the span of the records the flush daemon took
  // (its records are stamped with their flushes).
  const std::vector<std::string> rows0 = Words(
      Catalog("SELECT ID, NAME, STATUS, IFNULL(FIRST_DATA_TS, FIRST_FLUSH_TS - 60), IFNULL(LAST_DATA_TS, "
              "LAST_FLUSH_TS) FROM SLICES WHERE OPERINSTANCE='0'"));
  const VRP::TimeSlicesResponse& own = replies[1].time_slices_response();
  ASSERT_EQ(own.slices_size(), static_cast<int>(rows0.size())) << ErrorOf(replies[1]);
  // Two flushed slices of instance 0 plus SLICE.gone. The request names no instance, and instance
  // 1's slice is left out of the reply.
  ASSERT_EQ(rows0.size(), 3u);
  for (int i = 0; i < own.slices_size(); ++i) {
    const auto& s = own.slices(i);
    // Rebuilds the row as sqlite3 prints it, so one comparison covers id, name, status and both
    // times. SLICE.gone has no data times and falls back to its stamps, giving
    // "...|SLICE.gone|archive|40|200", as 100 - 60 = 40.
    EXPECT_EQ(std::to_string(s.id()) + "|" + s.name() + "|" + s.status() + "|" +
                  std::to_string(s.time_interval().from().tv_sec()) + "|" +
                  std::to_string(s.time_interval().to().tv_sec()),
              rows0[static_cast<size_t>(i)]);
    // Paths and sizes are sent only when get_disk_info is set, as in the third request.
    EXPECT_FALSE(s.has_path());
    EXPECT_FALSE(s.has_disk_size());
  }
  EXPECT_EQ(std::vector<std::string>(own.slices(0).tags().begin(), own.slices(0).tags().end()),
            (std::vector<std::string>{"incident", "kept"}));
  EXPECT_TRUE(own.delete_if_target_dir_missing());

  // Pools: the three tiers, the extra archive and the offline tag, each measured where its directory is.
  const std::vector<std::tuple<std::string, std::string, int64_t>> pools = {
      {"oper", "default", 24}, {"ref", "default", -1}, {"archive", "default", -1},
      {"xarchive_2", "extra_slide", 5}, {"offline1", "offline", -1}};
  ASSERT_EQ(own.pools_size(), static_cast<int>(pools.size()));
  for (size_t i = 0; i < pools.size(); ++i) {
    const auto& [name, tier, count] = pools[i];
    const VRP::TimeSlicesResponse::PoolT& p = own.pools(static_cast<int>(i));
    EXPECT_EQ(p.name(), name);
    EXPECT_EQ(p.label(), tier) << name;
    // In the expected list, -1 stands for a pool that reports no slice count at all.
    EXPECT_EQ(p.has_slice_count() ? p.slice_count() : -1, count) << name;
    const std::string dir = hub.tree.trafficRoot + "/" + name;
    // The expected values depend on whether the pool's directory exists on disk. The "|| true"
    // ends the command with status zero when it does not, leaving empty output.
    if (CommandOutput("test -d '" + dir + "' && echo yes || true") == "yes\n") {
      // tail drops df's header line, and -B1 gives the size in bytes to match total_bytes. The
      // three-word check needs a source and mount point without blanks.
      const std::vector<std::string> df =
          Words(CommandOutput("df -B1 --output=source,target,size '" + dir + "' | tail -1"));
      ASSERT_EQ(df.size(), 3u);
      EXPECT_EQ(p.filesystem(), df[0]) << name;
      EXPECT_EQ(p.mount_point(), df[1]) << name;
      EXPECT_EQ(std::to_string(p.total_bytes()), df[2]) << name;
      // Free space can change between the reply and the df call, so it is only checked to be above
      // zero.
      EXPECT_GT(p.available_bytes(), 0) << name;
      EXPECT_FALSE(p.spare_6());
    } else {
      EXPECT_EQ(p.filesystem() + "|" + p.mount_point(), "Unavailable|Unavailable") << name;
      EXPECT_EQ(p.total_bytes() + p.available_bytes(), 0) << name;
      // Of the pools without a directory, only the offline one sets spare_6 and carries spare_7,
      // which is present but false.
      EXPECT_EQ(p.spare_6(), name == "offline1") << name;
      EXPECT_EQ(p.has_spare_7(), name == "offline1") << name;
      EXPECT_FALSE(p.spare_7());
    }
  }

  // Every instance's rows with directories and sizes: the summary's size where it has one, the measured size
  // (as du counts it) elsewhere, and none for a directory that is gone.
  const VRP::TimeSlicesResponse& disk = replies[2].time_slices_response();
  // Three flushed slices over both instances plus SLICE.gone.
  ASSERT_EQ(disk.slices_size(), 4) << ErrorOf(replies[2]);
  for (const auto& s : disk.slices()) {
    if (s.name() == "SLICE.gone") {
      // The double slash is part of the compared text. An oper path has the instance number
      // between the pool and the name; this one has nothing there.
      EXPECT_EQ(s.path(), hub.tree.trafficRoot + "/archive//SLICE.gone");
      EXPECT_FALSE(s.available());
      EXPECT_FALSE(s.has_disk_size());
      continue;
    }
    const std::string instance = Catalog("SELECT OPERINSTANCE FROM SLICES WHERE ID=" + std::to_string(s.id()));
    EXPECT_EQ(s.path(), hub.tree.trafficRoot + "/oper/" + instance + "/" + s.name());
    EXPECT_TRUE(s.available());
    // A size in METRICS_SUMMARY wins over measuring, so this slice reports 4242 whatever its
    // directory holds. The others must equal the first word of "du -bs", the apparent size in
    // bytes.
    if (std::to_string(s.id()) == first)
      EXPECT_EQ(s.disk_size(), 4242);
    else
      EXPECT_EQ(std::to_string(s.disk_size()), Words(CommandOutput("du -bs '" + s.path() + "'"))[0]) << s.name();
  }
  EXPECT_TRUE(hub.tree.WaitForLog("skipping pool "));
}

TEST_F(SliceQueries, SliceTagsAreAddedAndRemovedInTheCatalogue) {
  ASSERT_NO_FATAL_FAILURE(Flushes());
  const std::string first = Catalog("SELECT MIN(ID) FROM SLICES WHERE OPERINSTANCE='0'");
  // Instance 0 has two slices, so its lowest id is always below the highest id of the table, and
  // first and other are different slices.
  const std::string other = Catalog("SELECT MAX(ID) FROM SLICES");
  // The tag sits twice on the first slice and once on the other. Removing it must take both rows
  // of the first and leave the other's alone.
  hub.tree.Catalog("INSERT INTO SLICE_TAGS (SLICE_ID, TAG_VALUE) VALUES (" + first + ", 'old'), (" + first +
                   ", 'old'), (" + other + ", 'old');");
  const std::string unknown = std::to_string(std::stoll(other) + 100);
  auto update = [](const std::string& id, const std::string& lists) {
    return "command: UPDATE_SLICE_REQUEST update_slice_request { slice_id: " + id + " " + lists + " }";
  };
  // The last request lists the slices, so it shows the tags after the updates. An update with no
  // lists is accepted and changes nothing.
  const std::vector<VRP::Message> replies = hub.Query({
      // Added twice, a quoted text, and one named in both lists (its older rows go too).
      update(first, R"(add_tags: "incident" add_tags: "incident" add_tags: "it's 100%_" add_tags: "old" )"
                    R"(remove_tags: "old" remove_tags: "never there")"),
      update(first, ""),
      update(unknown, R"(add_tags: "lost")"),
      "command: TIMESLICES_REQUEST time_slices_request { }",
  });
  for (int i : {0, 1}) {
    ASSERT_EQ(replies[i].command(), VRP::Message::OK_RESPONSE) << ErrorOf(replies[i]);
    EXPECT_EQ(replies[i].ok_response().original_command(), VRP::Message::UPDATE_SLICE_REQUEST);
    EXPECT_EQ(replies[i].ok_response().message(), "ok");
  }
  EXPECT_NE(ErrorOf(replies[2]).find("Unknown slice id " + unknown), std::string::npos) << ErrorOf(replies[2]);

  // Rows come in insertion order. The two "old" rows of the first slice are gone, the other
  // slice's "old" is the earliest left, and the added tags follow: "incident" twice, as duplicates
  // are kept, then the quoted text. "lost" is absent, so the refused update wrote nothing.
  EXPECT_EQ(Catalog("SELECT SLICE_ID || ':' || TAG_VALUE FROM SLICE_TAGS ORDER BY ID"),
            other + ":old\n" + first + ":incident\n" + first + ":incident\n" + first + ":it's 100%_");
  const VRP::TimeSlicesResponse& slices = replies[3].time_slices_response();
  ASSERT_GT(slices.slices_size(), 0) << ErrorOf(replies[3]);
  ASSERT_EQ(std::to_string(slices.slices(0).id()), first);
  EXPECT_EQ(std::vector<std::string>(slices.slices(0).tags().begin(), slices.slices(0).tags().end()),
            (std::vector<std::string>{"incident", "incident", "it's 100%_"}));
}

TEST_F(SliceQueries, ASliceUpdateWaitsForACatalogueTheFlushDaemonHolds) {
  ASSERT_NO_FATAL_FAILURE(Flushes());
  const std::string first = Catalog("SELECT MIN(ID) FROM SLICES WHERE OPERINSTANCE='0'");
  // An outside writer holds the catalogue's write lock until the update has been seen arriving.
  TempDir dir;
  // "locked" is a plain file whose existence tells that the lock is held; "release" is a FIFO that
  // keeps the holder waiting until the test writes to it.
  const std::string release = dir.path() + "/release", locked = dir.path() + "/locked";
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  // BEGIN IMMEDIATE takes the write lock at once, not at the first write, so creating the marker
  // file afterwards proves the lock is held. Reading the FIFO then blocks until the test has
  // written and closed it, and only then does COMMIT give up the lock. isolation_level=None keeps
  // Python from opening transactions of its own.
  CPeerProcess holder({"/usr/bin/python3", "-c",
                       "import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                       "c.execute('BEGIN IMMEDIATE')\n"
                       "open(sys.argv[2], 'w').close()\n"
                       "open(sys.argv[3]).read()\n"
                       "c.execute('COMMIT')\n",
                       hub.tree.trafficRoot + "/METASLICE.SQDB", locked, release});
  std::vector<VRP::Message> replies;
  // The query runs on its own thread because it returns only with the reply, and the update cannot
  // finish until this thread frees the lock.
  std::thread client([&] {
    // The request goes out once the lock is held (or the holder has ended, which the test then reports).
    while (access(locked.c_str(), F_OK) != 0 && holder.WaitFor(10) < 0) {
    }
    replies = hub.Query(std::vector<std::string>{"command: UPDATE_SLICE_REQUEST update_slice_request { slice_id: " +
                                                 first + " add_tags: \"late\" }"});
  });
  // The result is kept and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, which ends the whole program, and the holder would never be
  // released. The log line has to appear before the FIFO is written, so the update is known to
  // have arrived while the lock was held.
  const bool seen = hub.tree.WaitForLog("Rcv UPDATE-SLICE ");
  { std::ofstream(release) << "go"; }
  // The client thread writes replies, so they may be read only from here on.
  client.join();
  EXPECT_EQ(holder.Wait(), 0) << holder.output();
  ASSERT_TRUE(seen) << hub.tree.Log();
  ASSERT_EQ(replies.at(0).command(), VRP::Message::OK_RESPONSE) << ErrorOf(replies.at(0));
  // The tag was written once the lock was free, so the update waited and did not fail as busy.
  EXPECT_EQ(Catalog("SELECT TAG_VALUE FROM SLICE_TAGS WHERE SLICE_ID = " + first), "late");
}

}  // namespace veltor::test
