// The plug-in container and the back-end container over a scratch probe context.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/MinimalContainer.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "sdk/VeltorHash.h"
#include "sdk/VeltorIds.h"

using veltor::test::HostTree;
using veltor::test::LogCapture;
using veltor::test::ReadFile;
using veltor::test::WriteFile;

namespace {

// Its text form, 12345678-9ABC-DEF0-1122-334455667788, is what the policy and key database file
// names below are built from: the last eight bytes are split two and six.
const IID kGroup = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// Copies a string the container handed out and frees it with delete[], so the container must have
// made it with new[]. A null becomes "(null)" and fails the comparison readably. The caller's
// pointer dangles afterwards and has to be filled again before it is used.
std::string Take(char* text) {
  std::string copy = text ? text : "(null)";
  delete[] text;
  return copy;
}

class CCountingListener : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorChannelListener {
 public:
  BEGIN_KOVA_MAP(CCountingListener)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  END_KOVA_MAP()
  long OnChannelMessage(const IID&, unsigned int, void*) override { return KOVA_S_OK; }
  long FlushDeferredMessages() override { return KOVA_S_OK; }
  long SetDeferredMode(bool) override { return KOVA_S_OK; }
  // Reads the counter itself rather than going through AddRef and Release, so looking does not
  // change what is measured.
  int Count() const { return m_dwRef; }
};

// Holds one reference to a container for the length of a scope. CreateInstance gives back an
// object with a count of zero, so AddRef comes before Init, and the Release in the destructor is
// the one that destroys the container.
struct ContainerOwner {
  explicit ContainerOwner(const std::string& config) {
    CKovaObject<CVeltorContainerImpl>::CreateInstance(&object);
    object->AddRef();
    object->Init(config);
  }
  ~ContainerOwner() { object->Release(); }
  CKovaObject<CVeltorContainerImpl>* operator->() const { return object; }
  CKovaObject<CVeltorContainerImpl>* object = nullptr;
};

class ContainerSite : public ::testing::Test {
 protected:
  ContainerSite() : tree({}) {
    // For IPv4 the Mask column is a dotted mask, for IPv6 it repeats the whole prefix with its
    // length. The rows have to be in the database before a test creates its container, because
    // Init is what loads them.
    tree.Sql("INSERT INTO VELTOR_HOME_NETWORKS (Af,Prefix,Mask) VALUES ('IPv4','10.0.0.0','255.0.0.0'),"
             "('IPv4','192.168.1.0','255.255.255.0'),('IPv6','2001:db8::','2001:db8::/32')");
  }
  HostTree tree;
};

TEST_F(ContainerSite, DirectoriesConfigValuesAndHomeNetworks) {
  // Started before the container, so that lines logged during Init are caught too.
  LogCapture log(tree.root + "/log");
  ContainerOwner site(tree.config);
  char* text = nullptr;
  EXPECT_EQ(site->GetConfigDBPath(&text), KOVA_S_OK);
  EXPECT_EQ(Take(text), tree.configDB);
  site->GetPluginsConfDirectory(&text);
  EXPECT_EQ(Take(text), tree.confDir);
  site->GetPluginsDataDirectory(&text);
  EXPECT_EQ(Take(text), tree.dataDir);
  site->GetRunStateDirectory(&text);
  EXPECT_EQ(Take(text), tree.runDir);
  site->GetLuaPath(&text);
  EXPECT_NE(Take(text).find(tree.libDir + "/lua/"), std::string::npos);
  EXPECT_TRUE(log.Has("[CONTAINER] LUA include path "));
  EXPECT_TRUE(veltor::test::CommandOutput("test -d '" + tree.runDir + "/persist' && echo yes") == "yes\n");

  EXPECT_EQ(site->GetConfigValue("//Probe/Name", &text), KOVA_S_OK);
  EXPECT_EQ(Take(text), "test probe");
  EXPECT_EQ(site->GetConfigValue("//Probe/Missing", &text), KOVA_E_FAIL);
  // The string from the call before was freed by Take, so a failed lookup has to clear the pointer
  // and not leave the old one in it.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(site->GetConfigValue(nullptr, &text), KOVA_E_INVALIDARG);

  bool home = false;
  site->IsHomeNetworkIP(0x0A010203, &home);
  EXPECT_TRUE(home);
  const unsigned char outside[4] = {192, 168, 2, 1};
  site->IsHomeNetworkIPBytes(outside, &home);
  EXPECT_FALSE(home);
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  site->IsHomeNetworkIPv6(v6, &home);
  EXPECT_TRUE(home);
  int count = 0;
  int *addresses = nullptr, *masks = nullptr;
  ASSERT_EQ(site->GetHomeNetworks(&count, &addresses, &masks), KOVA_S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(static_cast<unsigned>(addresses[0]), 0x0A000000u);
  EXPECT_EQ(static_cast<unsigned>(masks[1]), 0xFFFFFF00u);
  // Both arrays belong to the caller once the call has succeeded.
  delete[] addresses;
  delete[] masks;
}

// A context that loads its home networks again answers from the new table alone, in each form of the ask.
TEST_F(ContainerSite, HomeNetworksLoadedAgain) {
  ContainerOwner site(tree.config);
  // Puts one address through the integer call or the byte call. The bytes go highest first, so
  // 0xC0A801FE becomes 192, 168, 1, 254, and both forms must agree.
  const auto ask4 = [&site](uint32_t address, bool asBytes) {
    bool home = false;
    const unsigned char bytes[4] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                                    static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    EXPECT_EQ(asBytes ? site->IsHomeNetworkIPBytes(bytes, &home) : site->IsHomeNetworkIP(address, &home), KOVA_S_OK);
    return home;
  };
  struct Case {
    uint32_t address;
    bool before, after;
  } cases[] = {{0x0A000001, true, false}, {0xC0A801FE, true, true}, {0x08080808, false, true},
               {0xC0A80201, false, false}, {0x08080908, false, false}};
  for (bool asBytes : {false, true}) {
    for (const Case& c : cases) EXPECT_EQ(ask4(c.address, asBytes), c.before) << std::hex << c.address;
  }
  tree.Sql("DELETE FROM VELTOR_HOME_NETWORKS; INSERT INTO VELTOR_HOME_NETWORKS (Af,Prefix,Mask) VALUES "
           "('IPv4','8.8.8.0','255.255.255.0'),('IPv4','192.168.1.0','255.255.255.0')");
  site->Init(tree.config);
  for (bool asBytes : {false, true}) {
    for (const Case& c : cases) EXPECT_EQ(ask4(c.address, asBytes), c.after) << std::hex << c.address;
  }
}

TEST_F(ContainerSite, LogLevelsAndIdentifier) {
  LogCapture log(tree.root + "/log");
  ContainerOwner site(tree.config);
  EXPECT_EQ(site->Log(7, "from a plug-in"), KOVA_S_OK);
  // A level too low to be written is not an error for the caller; a null text is.
  EXPECT_EQ(site->Log(12, "below every threshold"), KOVA_S_OK);
  EXPECT_EQ(site->Log(4, nullptr), KOVA_E_INVALIDARG);
  EXPECT_TRUE(log.Has("from a plug-in"));
  unsigned long id = 0;
  site->GetContainerID(&id);
  const void* address = site.object;
  // Until an ID is set, the container's ID is a hash of its own address. The pointer is widened to
  // 64 bits first, so that the eight bytes hashed are all defined whatever the pointer size.
  uint64_t bytes = reinterpret_cast<uintptr_t>(address);
  EXPECT_EQ(id, veltor::MurmurHash2(&bytes, 8, 0x0465A804));
  site->SetContainerID(1002);
  site->GetContainerID(&id);
  EXPECT_EQ(id, 1002u);
}

TEST_F(ContainerSite, ChannelListenerHandles) {
  LogCapture log(tree.root + "/log");
  CKovaObject<CCountingListener>* listener = nullptr;
  CKovaObject<CCountingListener>::CreateInstance(&listener);
  listener->AddRef();
  {
    // The inner scope destroys the container while the test still holds the listener, so the count
    // can be read afterwards.
    ContainerOwner site(tree.config);
    int a = -1, b = -1, c = -1;
    site->AddChannelListener(listener, &a);
    site->AddChannelListener(listener, &b);
    // One reference is the test's and each registration takes another, even for the same listener:
    // 1 + 2 = 3.
    EXPECT_EQ(listener->Count(), 3);
    EXPECT_EQ(site->RemoveChannelListener(0), KOVA_S_OK);
    site->AddChannelListener(listener, &c);
    // Handle 0 was freed before the third add, yet that add gets 2. A freed handle is not given to
    // the next listener, so a caller with a stale one does not remove somebody else's.
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(site->RemoveChannelListener(0), KOVA_E_FAIL);
    EXPECT_TRUE(log.Has("Asking to remove NULL channel listener 0"));
    // 7 and -1 were not handed out and are invalid arguments, while 0 above was a real handle
    // whose slot is now empty and gives a plain failure.
    EXPECT_EQ(site->RemoveChannelListener(7), KOVA_E_INVALIDARG);
    EXPECT_EQ(site->RemoveChannelListener(-1), KOVA_E_INVALIDARG);
    int seen = 0;
    site->ForEachChannelListener([&](IVeltorChannelListener*) { ++seen; });
    // Slots 1 and 2 are visited; the emptied slot 0 is skipped, so callbacks need no null check
    // for it.
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(site->AddChannelListener(nullptr, &a), KOVA_E_POINTER);
  }
  // The container gave back the references it still held.
  EXPECT_EQ(listener->Count(), 1);
  listener->Release();
}

TEST_F(ContainerSite, TemporaryAccessPoints) {
  ContainerOwner site(tree.config);
  IID client{};
  EXPECT_EQ(site->RemoveTempAccessPoint(UPID_UDP, 5000), KOVA_E_FAIL);
  EXPECT_FALSE(site->LookupTempAccessPoint(UPID_UDP, 5000, &client));
  EXPECT_EQ(site->AddTempAccessPoint(UPID_UDP, 5000, UPID_DNS), KOVA_S_OK);
  // Success here does not mean that the new client was bound: the port keeps DNS, as the lookup
  // shows.
  EXPECT_EQ(site->AddTempAccessPoint(UPID_UDP, 5000, UPID_HTTP), KOVA_S_OK);
  ASSERT_TRUE(site->LookupTempAccessPoint(UPID_UDP, 5000, &client));
  EXPECT_TRUE(IsEqualIID(client, UPID_DNS));  // the first binding stays
  EXPECT_EQ(site->RemoveTempAccessPoint(UPID_UDP, 5000), KOVA_S_OK);
  // Removing a binding that is already gone succeeds, unlike the removal before the first add, so
  // the result does not tell whether a binding was there.
  EXPECT_EQ(site->RemoveTempAccessPoint(UPID_UDP, 5000), KOVA_S_OK);
  EXPECT_FALSE(site->LookupTempAccessPoint(UPID_UDP, 5000, &client));
}

TEST_F(ContainerSite, PolicyFilesFromTemplates) {
  LogCapture log(tree.root + "/log");
  ContainerOwner site(tree.config);
  std::string policy = tree.confDir + "/PI-12345678-9ABC-DEF0-1122-334455667788.xml";
  char* path = nullptr;
  EXPECT_EQ(site->GetPluginConfigFile(kGroup, "absent.xml", &path), KOVA_E_FAIL);
  EXPECT_EQ(path, nullptr);
  EXPECT_TRUE(log.Has("Container : Unable to copy plugin config template absent.xml"));

  WriteFile(tree.dataDir + "/template.xml", "<policy/>");
  ASSERT_EQ(site->GetPluginConfigFile(kGroup, "template.xml", &path), KOVA_S_OK);
  EXPECT_EQ(Take(path), policy);
  EXPECT_EQ(ReadFile(policy), "<policy/>");
  // An operator's edit survives: the template is not copied again.
  WriteFile(policy, "<edited/>");
  ASSERT_EQ(site->GetPluginConfigFile(kGroup, "template.xml", &path), KOVA_S_OK);
  delete[] path;
  EXPECT_EQ(ReadFile(policy), "<edited/>");

  // Template names that would leave the data directory are refused.
  std::remove(policy.c_str());
  WriteFile(tree.root + "/secret.xml", "secret");
  // The policy file was deleted first, because an existing one is returned without copying a
  // template. The null is cast because a braced list needs one element type.
  for (const char* name : {"../secret.xml", "sub/template.xml", "..", static_cast<const char*>(nullptr)}) {
    path = nullptr;
    EXPECT_EQ(site->GetPluginConfigFile(kGroup, name, &path), KOVA_E_FAIL) << (name ? name : "null");
    EXPECT_EQ(path, nullptr);
  }
  // A refused name returns the same code as an absent template, so the log line is what tells them
  // apart.
  EXPECT_TRUE(log.Has("not a plain file name"));
}

TEST_F(ContainerSite, KeyDatabases) {
  LogCapture log(tree.root + "/log");
  ContainerOwner site(tree.config);
  std::string file = tree.runDir + "/persist/c-12345678-9ABC-DEF0-1122-334455667788.SQT";
  EXPECT_EQ(site->KeyDBPath(kGroup), file);
  EXPECT_FALSE(site->KeyDBExists(kGroup));
  // With no database open a commit is only logged, and a transaction cannot begin.
  site->CommitTransaction();
  EXPECT_TRUE(log.Has("PIM: Loading Keys. Container : Commit , no transaction in progress"));
  EXPECT_FALSE(site->BeginTransaction());

  ASSERT_TRUE(site->OpenKeyDB(kGroup));
  EXPECT_FALSE(site->OpenKeyDB(kGroup));
  EXPECT_TRUE(log.Has("Container : Trying to re-open a DB context which is already open"));
  // A new key database is made aside: the group has none until it is closed and put in place.
  EXPECT_FALSE(site->KeyDBExists(kGroup));
  ASSERT_TRUE(site->BeginTransaction());
  EXPECT_FALSE(site->BeginTransaction());
  EXPECT_EQ(site->AddKeyLabel(kGroup, "404", nullptr, nullptr), KOVA_S_OK);
  // Adding a key that exists succeeds but keeps the first row: the label "dup" is missing from the
  // text read back below.
  EXPECT_EQ(site->AddKeyLabel(kGroup, "404", "dup", nullptr), KOVA_S_OK);
  EXPECT_EQ(site->AddKeyLabel(kGroup, nullptr, "x", "y"), KOVA_E_INVALIDARG);
  site->CommitTransaction();
  // An unfinished transaction is rolled back at close.
  ASSERT_TRUE(site->BeginTransaction());
  site->AddKeyLabel(kGroup, "500", "lost", nullptr);
  EXPECT_TRUE(site->CloseKeyDB());
  EXPECT_TRUE(log.Has("Container : Rolling back incomplete transaction"));
  EXPECT_FALSE(site->CloseKeyDB());
  // Null label and description are stored as empty texts. In SQLite, joining a NULL with || gives
  // NULL, and the line would then lack its "404". Key 500 is gone with the rollback.
  EXPECT_EQ(tree.SqlIn(file, "SELECT Key || '|' || UserLabel || '|' || UserDescription FROM KEYS"), "404||\n");
  EXPECT_EQ(tree.SqlIn(file, "SELECT sql FROM sqlite_master WHERE name='KEYS'"),
            "CREATE TABLE KEYS \t( \tKey\t\t\t\t\t\t\tVARCHAR PRIMARY KEY, \tUserLabel\t\t\t\t\tVARCHAR, "
            "\tUserDescription\t\t\t\tVARCHAR \t)\n");
  std::vector<std::string> persisted;
  for (const auto& entry : std::filesystem::directory_iterator(tree.runDir + "/persist"))
    persisted.push_back(entry.path().string());
  // The file made aside has been moved into place, with no temporary or journal file left next to
  // it.
  EXPECT_EQ(persisted, std::vector<std::string>{file});
  // One that exists is opened in place and keeps its keys.
  ASSERT_TRUE(site->OpenKeyDB(kGroup));
  EXPECT_TRUE(site->KeyDBExists(kGroup));
  ASSERT_TRUE(site->BeginTransaction());
  site->AddKeyLabel(kGroup, "200", "ok", nullptr);
  site->CommitTransaction();
  EXPECT_TRUE(site->CloseKeyDB());
  EXPECT_EQ(tree.SqlIn(file, "SELECT Key FROM KEYS ORDER BY Key"), "200\n404\n");

  // A prepared key database replaces the group's, closing an open one first.
  const IID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(site->SetKeyDatabase(other, (tree.root + "/missing.SQT").c_str()), KOVA_E_FAIL);
  // The open database is also the source of the copy, so it has to be closed before its file is
  // read. The failing CloseKeyDB at the end shows that SetKeyDatabase did so.
  ASSERT_TRUE(site->OpenKeyDB(kGroup));
  EXPECT_EQ(site->SetKeyDatabase(other, file.c_str()), KOVA_S_OK);
  EXPECT_TRUE(log.Has("Container : SetKeyDatabase closing open database. Directly copying DB"));
  EXPECT_TRUE(site->KeyDBExists(other));
  EXPECT_FALSE(site->CloseKeyDB());
}

TEST_F(ContainerSite, BackEndContainerRefusesWhatNeedsAPlugInContext) {
  // Keys left out read as empty texts; only the persistent directory needs the run-state one.
  veltor::test::CommandOutput("sed -i 's|<PluginsConfDirectory>[^<]*</PluginsConfDirectory>||' '" + tree.config + "'");
  CMinimalContainerImpl site;
  ASSERT_TRUE(site.Init(tree.config));
  // A pointer that is not null and not valid: if the call left it alone, Take would free it and
  // crash. The call has to write an answer even for a missing key.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(site.GetPluginsConfDirectory(&text), KOVA_S_OK);
  EXPECT_EQ(Take(text), "");
  site.GetConfigDBPath(&text);
  EXPECT_EQ(Take(text), tree.configDB);
  void* out = nullptr;
  EXPECT_EQ(site.QueryInterface(IID_NULL, &out), KOVA_S_OK);
  EXPECT_EQ(out, static_cast<IVeltorContainer*>(&site));
  // The count is fixed at 1, so Release does not destroy this object, which lives on the stack.
  EXPECT_EQ(site.AddRef(), 1u);
  EXPECT_EQ(site.Release(), 1u);
  unsigned long first = 0, second = 0;
  site.GetContainerID(&first);
  site.GetContainerID(&second);
  EXPECT_EQ(first, second);
  int handle = -7;
  char* value = nullptr;
  EXPECT_EQ(site.AddChannelListener(nullptr, &handle), KOVA_E_NOTIMPL);
  EXPECT_EQ(site.SetKeyDatabase(kGroup, "x"), KOVA_E_NOTIMPL);
  EXPECT_EQ(site.GetConfigValue("//Probe/Name", &value), KOVA_E_NOTIMPL);
  // Refused calls leave their output arguments as they were, which the starting values -7 and null
  // make visible.
  EXPECT_EQ(handle, -7);
  EXPECT_EQ(value, nullptr);
  bool home = false;
  site.IsHomeNetworkIP(0xC0A80105, &home);
  EXPECT_TRUE(home);
}

}  // namespace
