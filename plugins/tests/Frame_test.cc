// What every library shares: the package and its registration order, the component shell, the identity,
// the policy files and the group definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;

namespace veltor::plugins {
const char kLibraryTag[] = "[TEST] ";  // the frame linked into this test
}

namespace {

// One expected row of the package table. The pointers refer to the shared IID objects, so a row
// can be compared with kAllInterfaces by address alone.
struct Component {
  const IID* clsid;
  const char* shortName;
  // Lists just the optional interfaces from kAllInterfaces. IVeltorPlugin and the class factory
  // are demanded of every component by the test itself, and an entry that is not in kAllInterfaces
  // would go unchecked.
  std::vector<const IID*> interfaces;
};

// Built on the first call and kept for the life of the process, so no destructor runs at exit. The
// order of rows matters: the test compares them index by index with what the library registers, so
// a component added to a library needs its row at the same position.
const std::vector<std::pair<std::string, std::vector<Component>>>& Libraries() {
  static const auto* libraries = new std::vector<std::pair<std::string, std::vector<Component>>>{
      {"protodecoders",
       {{&CLSID_PI_ETHERNET, "Ethernet Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_TCP, "TCP Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_IP, "IP Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_UDP, "UDP Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_LINUXSLL, "Linux Cooked Capture Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_PPP, "PPP Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_PPPoE, "PPPoE Protocol Handler", {&IID_IVeltorProtHandler}},
        {&CLSID_PI_IP6, "IPv6 Protocol Handler", {&IID_IVeltorProtHandler, &IID_IVeltorAccessPointHost}},
        {&CLSID_PI_ICMP, "ICMP Protocol Handler", {&IID_IVeltorProtHandler}},
        {&CLSID_PI_MPLS, "MPLS Protocol Handler", {&IID_IVeltorProtHandler}},
        {&CLSID_PI_IPGTPU, "IP+GTPU Protocol Handler", {&IID_IVeltorProtHandler}}}},
      {"sessionmeter",
       {{&CLSID_PI_TCPSESSMETER, "TCP Session Meter", {&IID_IVeltorSimpleCounter}},
        {&CLSID_PI_SGTCP, "TCP Session Group", {&IID_IVeltorSessionGroupHost}}}},
      {"countgroups",
       {{&CLSID_PI_MACSTATS, "MAC Layer Statistics", {&IID_IVeltorSimpleCounter}},
        {&CLSID_PI_IPSTATS, "IP Statistics", {&IID_IVeltorSimpleCounter, &IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_UDPSTATS, "UDP Layer Statistics", {&IID_IVeltorSimpleCounter}},
        {&CLSID_PI_TCPSTATS, "TCP Layer Statistics", {&IID_IVeltorSimpleCounter}},
        {&CLSID_PI_AGGREGATES, "Aggregate Statistics", {&IID_IVeltorSimpleCounter, &IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGDIRMAC, "Dir Mac Counter Group", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGMAC, "Mac Counter Group", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGAPP, "Applications Counter Group", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGLINKLAYER, "LinkLayerStats Statistics", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGNETWORKLAYER, "NetworkLayerStats Statistics", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_ICMPSTATS, "ICMP Types", {&IID_IVeltorSimpleCounter, &IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_CGVLAN, "VLAN Statistics", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_IP6STATS, "IPv6 Statistics", {&IID_IVeltorSimpleCounter, &IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_ROBRANCH, "ROff", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_ROORG, "ROrgs", {&IID_IVeltorCounterGroupHost}},
        {&CLSID_PI_LXSLLSTATS, "Linux SLL (Cooked) Layer Statistics", {&IID_IVeltorSimpleCounter}},
        {&CLSID_PI_CGMPLS, "MPLS Labels", {&IID_IVeltorCounterGroupHost, &IID_IVeltorSimpleCounter}}}},
  };
  return *libraries;
}

// Every component is asked for each of these, so an interface missing from its row must be refused
// rather than merely go unmentioned. IVeltorAccessPointClient and IVeltorFlowMonitor stand in no
// row, which means that all listed components have to turn them down.
const IID* const kAllInterfaces[] = {&IID_IVeltorProtHandler,       &IID_IVeltorAccessPointHost,
                                     &IID_IVeltorAccessPointClient, &IID_IVeltorSimpleCounter,
                                     &IID_IVeltorCounterGroupHost,  &IID_IVeltorSessionGroupHost,
                                     &IID_IVeltorFlowMonitor};

// Takes ownership of a string a component returned through an out pointer: copies it, then frees
// it with delete[]. Null becomes an empty string. The argument dangles afterwards, so a string may
// be passed here only once.
std::string Take(char* text) {
  std::string copy = text ? text : "";
  delete[] text;
  return copy;
}

}  // namespace

TEST(PluginFrame, PackagesRegisterTheirComponentsInOrder) {
  for (const auto& [name, components] : Libraries()) {
    SCOPED_TRACE(name);
    // Declared before the objects made from it, so those are destroyed first when the scope ends.
    PluginLibrary library(name);
    const std::vector<IID> ids = library.Components();
    // Must be fatal: the loop below indexes the expected rows by the library's count and would run
    // past them if the library had more components.
    ASSERT_EQ(ids.size(), components.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const Component& c = components[i];
      EXPECT_TRUE(IsEqualIID(ids[i], *c.clsid)) << i;
      CKovaPtr<IKovaUnknown> object = library.Make(*c.clsid);
      auto plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
      ASSERT_TRUE(plugin);
      char *shortName = nullptr, *fullName = nullptr, *vendor = nullptr;
      // Both start at values other than the expected 1 and 0, so a call that leaves either
      // untouched fails the checks below.
      unsigned int major = 0, minor = 9;
      ASSERT_EQ(plugin->GetPluginID(&shortName, &fullName, &vendor, &major, &minor), KOVA_S_OK);
      EXPECT_EQ(Take(shortName), c.shortName);
      // The full name only has to be non-empty, but it still goes through Take because the caller
      // has to free it.
      EXPECT_FALSE(Take(fullName).empty());
      EXPECT_EQ(Take(vendor), "Veltor Standard Plugin");
      EXPECT_EQ(major, 1u);
      EXPECT_EQ(minor, 0u);
      for (const IID* itf : kAllInterfaces) {
        bool listed = false;
        // Compares addresses, not IID contents, which works because both tables point at the same
        // objects.
        for (const IID* l : c.interfaces) listed |= l == itf;
        CKovaPtr<IKovaUnknown> found;
        EXPECT_EQ(object->QueryInterface(*itf, found.ReceiveVoid()), listed ? KOVA_S_OK : KOVA_E_NOINTERFACE);
        // The out pointer has to agree with the result: set when the interface is granted, null
        // when it is refused.
        EXPECT_EQ(static_cast<bool>(found), listed);
      }
      CKovaPtr<IKovaUnknown> factory;
      EXPECT_EQ(object->QueryInterface(IID_IKovaClassFactory, factory.ReceiveVoid()), KOVA_S_OK);
    }
  }
}

TEST(PluginFrame, InstancesAreCountedObjectsOfTheirOwn) {
  PluginLibrary library("countgroups");
  CKovaPtr<IKovaUnknown> a = library.Make(CLSID_PI_IPSTATS), b = library.Make(CLSID_PI_IPSTATS);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // AddRef and Release return the new count. Each object goes from 1 to 2 and back on its own; a
  // shared instance would show the other pointer's reference as well.
  EXPECT_EQ(a->AddRef(), 2u);  // each came with one reference
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(b->AddRef(), 2u);
  EXPECT_EQ(b->Release(), 1u);

  CKovaPtr<IKovaUnknown> self;
  ASSERT_EQ(a->QueryInterface(IID_IKovaUnknown, self.ReceiveVoid()), KOVA_S_OK);
  // Asking for IKovaUnknown has to give back the very pointer Make returned, since that pointer
  // serves as the object's identity. From here on, self holds a second reference.
  EXPECT_EQ(self.get(), a.get());
  // Reached through another interface, the count is the whole object's.
  auto counter = Query<IVeltorSimpleCounter>(a, IID_IVeltorSimpleCounter);
  // The count adds up as 1 from Make, 2 with self, 3 with counter and 4 with this AddRef. The
  // extra reference is then dropped through the other interface, which works only if both share
  // one count.
  EXPECT_EQ(counter->AddRef(), 4u);
  EXPECT_EQ(a->Release(), 3u);

  IID nearly = IID_IVeltorSimpleCounter;
  // Flips the lowest bit of the last byte, so only a comparison that covers all 16 bytes of the
  // IID tells the two apart.
  nearly.Data4[7] ^= 1;
  // Starts as a non-null junk value to show that a refused query clears the out pointer instead of
  // leaving it alone.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(a->QueryInterface(nearly, &out), KOVA_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // The class factory makes fresh objects too.
  auto factory = Query<IKovaClassFactory>(a, IID_IKovaClassFactory);
  CKovaPtr<IKovaUnknown> c;
  ASSERT_EQ(factory->NewInstance(c.Receive()), KOVA_S_OK);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(factory->NewInstance(nullptr), KOVA_E_POINTER);
}

TEST(PluginFrame, PluginIdWithANullPointerAllocatesNothing) {
  PluginLibrary library("sessionmeter");
  auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_TCPSESSMETER), IID_IVeltorPlugin);
  char *s = nullptr, *n = nullptr, *v = nullptr;
  unsigned int major = 0, minor = 0;
  // The null sits in the third, the last and then the first place. The pointers have to be checked
  // before any string is made: otherwise s or n would hold an allocation that a caller who sees an
  // error would not free.
  EXPECT_EQ(plugin->GetPluginID(&s, &n, nullptr, &major, &minor), KOVA_E_POINTER);
  EXPECT_EQ(plugin->GetPluginID(&s, &n, &v, &major, nullptr), KOVA_E_POINTER);
  EXPECT_EQ(plugin->GetPluginID(nullptr, &n, &v, &major, &minor), KOVA_E_POINTER);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(n, nullptr);
}

TEST(PluginFrame, PolicyPropertyReads) {
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string("<Policy><A>TRUE</A><B>True</B><C>1</C><D>yes</D><E></E><F>42</F><G>text</G>"
                      "<H x='v'/></Policy>"));
  // A pugixml node is only a handle into the document, so doc has to outlive every read below.
  const pugi::xml_node policy = doc.child("Policy");
  // The default passed in is the opposite of the expected answer here and for B, C and D, so a
  // reader that just returned its default would fail. "true" counts in any of the cases tried,
  // while other text such as "1" or "yes" is false even when the default is true.
  EXPECT_TRUE(GetBoolProperty(policy, "A", false));
  EXPECT_TRUE(GetBoolProperty(policy, "B", false));
  EXPECT_FALSE(GetBoolProperty(policy, "C", true));
  EXPECT_FALSE(GetBoolProperty(policy, "D", true));
  EXPECT_TRUE(GetBoolProperty(policy, "E", true));  // empty: the default
  EXPECT_TRUE(GetBoolProperty(policy, "Missing", true));
  EXPECT_EQ(GetIntProperty(policy, "F", 7), 42);
  EXPECT_EQ(GetIntProperty(policy, "Missing", 7), 7);
  EXPECT_STREQ(GetStringProperty(policy, "G", "d"), "text");
  EXPECT_STREQ(GetStringProperty(policy, "Missing", "d"), "d");
  // These readers take no default: a missing child or attribute reads as an empty string, and a
  // missing bool as false.
  EXPECT_EQ(MiniXMLUtils::GetChildStrValue(policy, "G"), "text");
  EXPECT_EQ(MiniXMLUtils::GetChildStrValue(policy, "Missing"), "");
  EXPECT_EQ(MiniXMLUtils::GetChildIntValue(policy, "F"), 42);
  EXPECT_TRUE(MiniXMLUtils::GetChildBoolValue(policy, "B"));
  EXPECT_FALSE(MiniXMLUtils::GetChildBoolValue(policy, "Missing"));
  EXPECT_EQ(MiniXMLUtils::GetAttributeValueByName_New(policy.child("H"), "x"), "v");
  EXPECT_EQ(MiniXMLUtils::GetAttributeValueByName_New(policy.child("H"), "y"), "");
}

// The components with a policy file, the file they ask for and the error of a file the site cannot prepare.
struct PolicyUser {
  const char* library;
  const IID* clsid;
  // Matched as a substring of a logged line, so wording and trailing spaces count. The Ethernet
  // component's text really says IP.
  const char* prepareError;
  // Null skips the check for an attach line, as for the TCP session meter.
  const char* attached;
};
const PolicyUser kPolicyUsers[] = {
    {"protodecoders", &CLSID_PI_ETHERNET, "Error preparing plugin configuration file for IP",
     "Attached site to ETHERNET Protocol Plugin"},
    {"protodecoders", &CLSID_PI_TCP, "Error preparing plugin configuration file for TCP",
     "Attached site to TCP Protocol Plugin"},
    {"protodecoders", &CLSID_PI_UDP, "Error preparing plugin configuration file for UDP",
     "Attached site to UDP Protocol Plugin"},
    {"sessionmeter", &CLSID_PI_TCPSESSMETER, "Error preparing plugin configuration file for TCPMetering ", nullptr},
    {"countgroups", &CLSID_PI_IPSTATS, "Error preparing plugin configuration file PIIP. Cant proceed",
     "Attached site to IP Statistics Plugin"},
};

TEST(PluginFrame, PolicyFilesFromTemplatesAndRefusals) {
  for (const PolicyUser& user : kPolicyUsers) {
    SCOPED_TRACE(user.prepareError);
    PluginLibrary library(user.library);
    // Makes a new instance on each call, so nothing from an earlier attach carries over. The
    // result is taken before DetachSite, which runs even after a refused attach.
    auto attach = [&](TestSite& site) {
      auto plugin = Query<IVeltorPlugin>(library.Make(*user.clsid), IID_IVeltorPlugin);
      const long result = plugin->AttachSite(site.get());
      plugin->DetachSite();
      return result;
    };
    {  // the installed template is copied and read
      TestSite site;
      EXPECT_EQ(attach(site), KOVA_S_OK);
      // The file at the policy path is there only because the attach put it there: the site is new
      // and the test has written nothing.
      EXPECT_FALSE(veltor::test::ReadFile(site->PolicyPath(*user.clsid)).empty());
      if (user.attached) {
        // The leading bracket and space tie the text to the start of the message, right after a
        // bracketed tag.
        EXPECT_TRUE(site->Logged(std::string("] ") + user.attached));
      }
    }
    {  // no template: the component refuses its site with the error line
      TestSite site;
      // Points the site at a directory without templates, so there is nothing to copy into the
      // policy path.
      site->dataDir = "/nonexistent";
      EXPECT_EQ(attach(site), KOVA_E_FAIL);
      bool error = false;
      for (const std::string& line : site->logs)
        error |= line.rfind("4 [", 0) == 0 && line.find(user.prepareError) != std::string::npos;
      EXPECT_TRUE(error);
    }
    // A file that does not parse, or has another root, refuses the component (and only it) with an ERROR
    // line naming the file.
    for (const char* text : {"<VeltorPluginConfiguration><Policy>", "<OtherRoot><Policy/></OtherRoot>", ""}) {
      TestSite site;
      // Written before the attach, so the component meets this file instead of preparing one from
      // the template. The three texts are an unclosed document, a well-formed one with another
      // root, and an empty file.
      veltor::test::WriteFile(site->PolicyPath(*user.clsid), text);
      EXPECT_EQ(attach(site), KOVA_E_FAIL) << text;
      EXPECT_TRUE(site->Logged(site->PolicyPath(*user.clsid))) << text;
      bool error = false;
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test for the level number.
      for (const std::string& line : site->logs) error |= line.rfind("4 ", 0) == 0;
      EXPECT_TRUE(error) << text;
    }
  }
}

TEST(PluginFrame, GroupDefinitions) {
  // What a group host has to report. The numeric columns are signed longs so that -1 can mark a
  // getter that must answer KOVA_E_NOTIMPL.
  struct Expected {
    const char* library;
    const IID* clsid;
    const IID* guid;
    const char *name, *description, *table;
    bool topN;
    long topNCount, bucket, hiWater, loWater;  // -1: not implemented
    unsigned short meters;
  } groups[] = {
      {"countgroups", &CLSID_PI_IPSTATS, &GUID_GROUP_HOSTS, "Hosts", "Stats for each IP Host", "HOSTS", true, 10, 60000,
       50000, 20000, 17},
      {"countgroups", &CLSID_PI_AGGREGATES, &GUID_GROUP_AGGREGATES, "Aggregates", "Aggregate statistics", "AGGREGATES",
       false, -1, 60000, -1, -1, 11},
      {"sessionmeter", &CLSID_PI_SGTCP, &GUID_GROUP_TCP_SESSIONS, "TCP Sessions", "Tracks TCP Sessions", "TCPS", true,
       20, 5000, 2000, 1000, 8},
  };
  for (const Expected& g : groups) {
    SCOPED_TRACE(g.name);
    PluginLibrary library(g.library);
    CKovaPtr<IKovaUnknown> object = library.Make(*g.clsid);
    CKovaPtr<IVeltorGroupHost> host;
    auto counter = Query<IVeltorCounterGroupHost>(object, IID_IVeltorCounterGroupHost);
    auto session = Query<IVeltorSessionGroupHost>(object, IID_IVeltorSessionGroupHost);
    // The getters both kinds of host share are called through their common base. The cast is
    // needed because the two derived pointer types have no common type for the conditional. h owns
    // no reference; counter or session keeps the object alive.
    IVeltorGroupHost* h = counter ? static_cast<IVeltorGroupHost*>(counter.get()) : session.get();
    ASSERT_NE(h, nullptr);
    IID guid{};
    EXPECT_EQ(h->get_GUID(&guid), KOVA_S_OK);
    EXPECT_TRUE(IsEqualIID(guid, *g.guid));
    char* text = nullptr;
    h->get_Name(&text);
    EXPECT_EQ(Take(text), g.name);
    h->get_Description(&text);
    EXPECT_EQ(Take(text), g.description);
    if (counter) {
      counter->get_TrafTableName(&text);
    } else {
      session->get_SessTableName(&text);
    }
    EXPECT_EQ(Take(text), g.table);
    // Starts as the opposite of the expected value, so the getter has to write it.
    bool topN = !g.topN;
    h->get_EnableTopN(&topN);
    EXPECT_EQ(topN, g.topN);
    // 777 is no row's expected value, so it shows whether a getter wrote anything.
    unsigned short count = 777;
    EXPECT_EQ(h->get_TopNCount(&count), g.topNCount < 0 ? KOVA_E_NOTIMPL : KOVA_S_OK);
    EXPECT_EQ(count, g.topNCount < 0 ? 777 : g.topNCount);  // nothing written when not implemented
    // The three getters have one signature and are called through member pointers. For Aggregates
    // the bucket size reads 60000, while both water marks answer KOVA_E_NOTIMPL and leave v at
    // 777.
    for (auto [getter, value] : {std::pair{&IVeltorGroupHost::get_BucketSizeMS, g.bucket},
                                 std::pair{&IVeltorGroupHost::get_TrackHiWater, g.hiWater},
                                 std::pair{&IVeltorGroupHost::get_TrackLoWater, g.loWater}}) {
      unsigned int v = 777;
      EXPECT_EQ((h->*getter)(&v), value < 0 ? KOVA_E_NOTIMPL : KOVA_S_OK);
      EXPECT_EQ(v, value < 0 ? 777u : static_cast<unsigned int>(value));
    }
    unsigned short meters = 0;
    VARDEFS_T* defs = nullptr;
    ASSERT_EQ(h->GetVariableDefs(&meters, &defs), KOVA_S_OK);
    EXPECT_EQ(meters, g.meters);
    // A meter's index has to equal its position in the table, so inserting or reordering meters
    // means renumbering them.
    for (unsigned short i = 0; i < meters; ++i) EXPECT_EQ(defs[i].index, i);
    EXPECT_EQ(h->LoadInitialData(nullptr), KOVA_E_NOTIMPL);
    // Starts as the group's own GUID, so the null IID has to be written by the getter rather than
    // be left over from initialization.
    IID resolver = guid;
    EXPECT_EQ(h->get_ResolverGUID(&resolver), KOVA_S_OK);
    EXPECT_TRUE(IsNullIID(resolver));
    // Reached by the TCP Sessions row alone.
    if (session) {
      unsigned int v = 0;
      bool monitor = true;
      session->get_TimeoutSecs(&v);
      EXPECT_EQ(v, 120u);
      session->get_HandshakePackets(&v);
      EXPECT_EQ(v, 4u);
      session->get_HandshakeTimeoutSecs(&v);
      EXPECT_EQ(v, 15u);
      session->get_ActiveTrackAgeLimit(&v);
      EXPECT_EQ(v, 300u);
      session->get_VolumeCutoffBytes(&v);
      // v still holds 300 from the getter before, so reading 0 shows that the cutoff was written.
      EXPECT_EQ(v, 0u);
      session->get_EnableTrafficMonitor(&monitor);
      EXPECT_FALSE(monitor);
      auto plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
      // The session group takes no site at all: both calls answer KOVA_E_NOTIMPL, so a host must
      // not treat that answer as a broken component.
      EXPECT_EQ(plugin->AttachSite(nullptr), KOVA_E_NOTIMPL);
      EXPECT_EQ(plugin->DetachSite(), KOVA_E_NOTIMPL);
    }
  }
  // Spot checks of the meter tables' texts.
  PluginLibrary library("countgroups");
  // The pointer Make returns is a temporary that ends with this statement; aggregates then keeps
  // the object, and with it the meter table, in use.
  auto aggregates = Query<IVeltorCounterGroupHost>(library.Make(CLSID_PI_AGGREGATES), IID_IVeltorCounterGroupHost);
  unsigned short n = 0;
  VARDEFS_T* defs = nullptr;
  aggregates->GetVariableDefs(&n, &defs);
  // The trailing space is part of the text. Index 10, checked next, is the last of the 11 meters
  // the table above expects for this group.
  EXPECT_STREQ(defs[0].description, "Total ");
  EXPECT_EQ(defs[10].type, 5u);
  EXPECT_STREQ(defs[10].units, "Val");
}
