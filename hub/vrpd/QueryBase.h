#pragma once
// The base of every query class of the query daemon. A request worker builds one object per request and
// operator instance, runs it, merges or sends its reply and destroys it; the object belongs to the one
// thread that runs it. The base holds the request's probe filter, the hub paths and probe layers read from
// the configuration, the reply envelope, the naming of per-slice group directories (chosen by each class
// through DBFilePrefix and DBFileSuffix), and the view of the slice catalogue and slice tree.
//
// Nothing is cached between objects: every catalogue lookup opens the database afresh, read-only, so what
// the flush daemon writes is seen by the next query and a query never creates a database file. A missing
// database file is no data. Group GUIDs from requests must be in registry form ("{8-4-4-4-12}" hexadecimal)
// before they name a directory: any other text throws std::invalid_argument "Invalid GUID format: <text>",
// which the worker answers with an error reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/VeltTimeWindow.h"
#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_cursor.h"
#include "idl/vrp.pb.h"

// The groups whose keys make up the parts of a crosskey group's keys; all empty for other groups.
struct SCrosskeyParents {
  std::string parent;    // part 1
  std::string crosskey;  // part 2
  std::string third;     // part 3, empty for two-part keys
};

// One coarser copy of a slice's data that the rebucketing task writes ("resol." + ID).
struct SResolution {
  int32_t ThresholdDays;
  int32_t ID;
  int32_t BucketSize;
  int32_t TopperBucketSize;
};

class CQueryBase {
 public:
  // (slice ID, path) of a slice or of a group directory inside one.
  using SliceList = std::vector<std::pair<int32_t, std::string>>;
  using RowCallback = std::function<void(sqlite3x::sqlite3_cursor&)>;
  // Key text -> label or description, in byte order of the keys.
  using LabelMap = std::map<std::string, std::string>;
  using KeyList = google::protobuf::RepeatedPtrField<VRP::KeyT>;

  static constexpr const char* szHostsGUID = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
  static constexpr const char* szAppsGUID = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
  static constexpr const char* szAlertSigsGUID = "{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}";
  static constexpr const char* szAlertClassGUID = "{20BC4345-37F0-44D0-ABFF-3BED97363CB1}";
  static constexpr const char* szAlertPrioGUID = "{9EFAFDD0-6CBB-4C04-8B13-2C8E0A9D3F85}";
  static constexpr const char* szTacticGUID = "{70703134-26E7-4A41-7A29-46DFC85C3778}";
  static constexpr const char* szTechniqueGUID = "{DC0296AA-61F2-413D-C8F3-97538F9C5418}";
  static constexpr const char* szSubtechniqueGUID = "{A2B72E5D-9E80-4796-23A9-618ABCEE1D57}";

  // `request` must outlive the object (the probe filter points into it). Reads the hub configuration:
  // throws the configuration reader's std::invalid_argument when "/ZYDASurgeConfig/App/TrafficDBRoot" or
  // ".../ConfigDB" is missing or the file does not load, and std::invalid_argument or std::out_of_range when
  // a probe's Layer is not a 32-bit number.
  CQueryBase(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);
  virtual ~CQueryBase() = default;
  CQueryBase(const CQueryBase&) = delete;
  CQueryBase& operator=(const CQueryBase&) = delete;

  // Prefix and suffix of the class's per-slice group directory name ("c-" and ".SQT" for counter groups).
  virtual const char* DBFilePrefix() const = 0;
  virtual const char* DBFileSuffix() const = 0;

  // ---- Probes and layers ----
  // An empty probe matches every path; a probe that is not configured matches none; otherwise the probe's
  // layer directory name must stand in the path followed by "/" or the end.
  bool PathMatchesProbe(const std::string& probe, const std::string& path) const;
  // The number of the first "/layer.<n>" in the path, 0 when there is none.
  static int32_t LayerOfPath(const std::string& path);
  std::string ProbeOfPath(const std::string& path) const;
  // The probe configured for the layer, "unknown" when none.
  std::string ProbeForLayer(int32_t layer) const;

  // The group's persist database: root + "/persist/c-" + GUID without braces + DBFileSuffix().
  std::string PersistDBPath(const std::string& groupGuid) const;

  static char* FormatId3(char* buf, size_t size, int64_t a, int64_t b, int64_t c);
  static char* FormatId4(char* buf, size_t size, int64_t a, int64_t b, int64_t c, int64_t d);
  // "a.b.c"; numbers the text lacks are 0.
  static std::array<uint64_t, 3> ParseId3(const std::string& text);
  static std::string MakeDottedId(int64_t a, int64_t b, int64_t c);

  // ---- Slices and per-slice files (catalogue R/METASLICE.SQDB, R the traffic database root) ----
  // The directory of a catalogue row whose columns 1, 2, 3 are NAME, STATUS, OPERINSTANCE:
  // R/oper/<instance>/<name> for the operating tier, R/<status>//<name> for the others.
  std::string SlicePathOfRow(sqlite3x::sqlite3_cursor& row) const;
  // Slices of this object's instance whose flush span meets the window (both bounds inclusive), in
  // catalogue order.
  SliceList SlicesForInterval(const CVeltTimeWindow& window) const;
  // For those slices, every existing group directory <slice>/<prefix><GUID><suffix>/layer.<n>, per slice in
  // the order of the configured probes.
  SliceList DBFilesForInterval(const CVeltTimeWindow& window, const std::string& groupGuid) const;
  // R/oper/<instance>/<name> or R/<status>/<name>; empty (with an ERROR line) when the slice is unknown.
  std::string SlicePathForId(int32_t sliceId) const;
  SliceList DBFilesForSliceId(int32_t sliceId, const std::string& groupGuid) const;
  // Earliest first flush to latest last flush of all slices; the zero window when there are none or the
  // catalogue cannot be read (WARN).
  CVeltTimeWindow DataWindow() const;
  // Every slice of every instance meeting the window, read from an in-memory copy of the catalogue.
  void L_each_slice_for_interval(const CVeltTimeWindow& window,
                                 const std::function<void(int32_t, const std::string&)>& fn) const;
  // Every slice above the largest SLICE_ID of METRICS_SUMMARY.
  void L_each_slice_without_metrics(const std::function<void(const std::string&)>& fn) const;

  // "//DBTasks/Rebucketizer/Resolutions/Resolution" entries, invalid ones dropped (ERROR), largest
  // ThresholdDays first.
  std::vector<SResolution> LoadResolutions() const;
  // The entry with that ID, or one whose numbers are all -1.
  static SResolution ResolutionById(int32_t id, const std::vector<SResolution>& list);
  // The coarsest "resol.<ID>" copy of the group directory that the window's length allows and that holds
  // `file`, with its ID; the directory itself and 0 when none.
  std::pair<std::string, int32_t> ResolutionPath(const CVeltTimeWindow& window, const std::string& groupDir,
                                                 const std::vector<SResolution>& list, const std::string& file) const;

  // Runs `sql` on the database file, calling `fn` per row, inside a transaction that is rolled back. An
  // empty file (WARN) or a missing one gives no rows. Any failure, the callback's included, is logged and
  // thrown as std::domain_error "Error in proc cursor , check qs-xxx log <text>".
  void Proc_Cursor(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const;
  // The same on an in-memory copy of the file, so the file is held only for the copy.
  void Proc_Cursor_Copy(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const;

  // ---- Counter-group metadata (the configuration database csConfigDB, opened read-only per call) ----
  // A failed open of the configuration database throws sqlite3x::database_error from each of these.
  // The first parent named by the filter, key set, stat-value or rule set tables; the group itself when none.
  std::string ParentCounterGUID(const std::string& group) const;
  // The crosskey row's parent, crosskey and third groups, all empty without a row.
  SCrosskeyParents CrosskeyParents(const std::string& group) const;
  bool IsCrosskeyGroup(const std::string& group) const;
  // The root of the group's derivation chain (crosskey groups: the root of their part-1 group). A chain
  // longer than two steps resolves to the group itself; a crosskey group that is its own ancestor is
  // refused with an ERROR line and std::runtime_error.
  std::string RootCounterGUID(const std::string& group) const;
  // The group whose persist database holds the labels of the group's keys.
  std::string ResolverCounterGUID(const std::string& group) const;
  // The meters' VarTypes in SubItem order; database errors throw.
  std::vector<int32_t> CounterVarTypes(const std::string& group) const;

  // A slice file or the catalogue that the flush daemon is committing to is waited for this long: queries
  // run beside the flushes all day, and a lock is no reason to fail one.
  static constexpr int kSliceBusyMs = 10000;

  // ---- Key labels and descriptions (the KEYS table of the resolver group's persist database) ----
  // Label lookups wait up to kLabelBusyMs for a flush daemon that holds the database and log a lookup that
  // still fails. Batch lookups bind every key.
  static constexpr int kLabelBusyMs = 2000;
  // Sets readable, and label to the map's non-empty entry or else the readable text.
  void SetReadableLabel(VRP::KeyT& key, const LabelMap& labels);
  // Fill the map's entries (and the descriptions) from KEYS; failures are logged, the maps keep what was read.
  void ResolveKeyLabels(const std::string& group, LabelMap& labels) const;
  void ResolveKeysDesc(const std::string& group, LabelMap& labels, LabelMap& descriptions) const;
  // Sets readable, label and description.
  void ResolveKey(const std::string& group, VRP::KeyT& key);
  // Sets label and description of the first element of each key text that has a KEYS row. Throws what
  // Proc_Cursor throws.
  void ResolveKeys(const std::string& group, KeyList& keys) const;
  // True with label and description when the key (a leading "$" dropped) has a KEYS row.
  bool KeyLabelAndDescription(const std::string& group, const std::string& key, std::string& label,
                              std::string& description) const;
  // The key for a text given as "$"-literal key, readable form or label ("[[label]]" too); else the text.
  std::string KeyForLabel(const std::string& group, const std::string& text);
  // KeyForLabel of each text, the labels among them looked up together on one connection.
  std::vector<std::string> KeysForLabels(const std::string& group, const std::vector<std::string>& texts);
  // The key field, else the key of the label; std::domain_error when neither is set.
  std::string KeyOf(const std::string& group, const VRP::KeyT& key);
  // readable, label (and description) of keys of a crosskey group from their parts' groups.
  void ResolveCrosskeyKeys(const std::string& group, KeyList& keys);
  void ResolveCrosskeyKey(const std::string& group, VRP::KeyT& key);

  // ---- Key attributes, ownership and helpers ----
  // Appends the key's KEY_ATTRIBUTES rows; failures throw.
  void SetKeyAttributes(const std::string& group, VRP::KeyT& key) const;
  // Appends the attributes of every element from one lookup; failures are logged.
  void SetKeyAttributesBulk(const std::string& group, KeyList& keys) const;
  // The window narrowed to start no earlier than the key's valid_from attribute; unchanged without one.
  CVeltTimeWindow ClipTimeWin(const CVeltTimeWindow& window, const std::string& group, const std::string& key) const;
  // The operator instance owning the key: bits 8 to 23 of its hash modulo the instance count.
  int32_t KeyHash(const std::string& key) const;
  bool IsOwnInstanceKey(const std::string& key) const;
  // False, with an ERROR line, when the file cannot be read.
  bool TableExists(const std::string& dbPath, const std::string& table) const;
  // Proc_Cursor with the SQL function "regexp" on the connection; raises nothing: failures are logged.
  void Proc_CursorRegexp(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const;
  // The first and last flush of the slice with the highest ID; the zero window when there is none.
  CVeltTimeWindow LastSliceWindow() const;

  // The reply the query fills; a query run for instance 0 only leaves its finished reply here.
  VRP::Message msgResponse;
  // Text of a failure caught by a class's thread entry (parallel runs); empty after a run that did not raise.
  std::string csErrorText;

 protected:
  std::string CatalogPath() const { return csTrafficDBRoot + "/METASLICE.SQDB"; }
  // <prefix><GUID without braces><suffix>, after the registry-form check.
  std::string GroupDirName(const std::string& groupGuid) const;

  const std::string* pProbeFilter;  // the request's probe (field 201), empty when unset
  std::string csConfigFile;
  std::string csTrafficDBRoot;
  std::string csConfigDB;
  int32_t nOperInstance;
  int32_t nOperInstances;
  std::map<int32_t, std::string> mapLayerProbe;      // layer number -> probe id
  std::map<std::string, std::string> mapProbeLayer;  // probe id -> "layer.<n>"
  std::unique_ptr<CKeyFormatRegex> pKeyFormatter;    // made on first use

  const CKeyFormatRegex& KeyFormatter();
  // The resolver's persist database, when it exists and is not empty; else empty.
  std::string UsablePersistDB(const std::string& group) const;
  // The KEYS rows of the map's keys into the maps (descriptions when not null); failures are logged.
  void ReadLabels(const std::string& group, LabelMap& labels, LabelMap* descriptions) const;
  // Read-only, with the label busy time-out.
  static void OpenPersist(sqlite3x::sqlite3_connection& con, const std::string& path);
  // Runs `select` + " WHERE <column> IN (?, ...)" with every key bound, inside a transaction that is rolled
  // back, calling fn per row.
  static void StepKeyRows(sqlite3x::sqlite3_connection& con, const std::string& select, const char* column,
                          const std::vector<const std::string*>& keys, const RowCallback& fn);

 private:
  void ReadHubConfig(const std::string& configFile);
};
