// The component model's reference rules, interface map and package, on components made in process.
#include "sdk/KovaObject.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "sdk/VeltorEngine.h"
#include "sdk/VeltorModule.h"
#include "sdk/VeltorPlugin.h"

namespace {

// Checks reference counts, interface queries, class factories and the component package on two
// small components built in this process. CounterComponent changes g_live in its constructor and
// destructor, so the tests see creation and destruction as changes of that number. Those that make
// counters must bring it back to 0, because later ones compare it with absolute values. Counts are
// read through CountOf, and most objects start in NewCounter or in the Package fixture, which
// holds one reference to the module for the length of a test.
int g_live = 0;                      // instances of CounterComponent alive
// FinalRelease overwrites this on each teardown it takes part in, so a test has to reset it before
// the Release it wants to observe.
unsigned int g_releaseInDtor = 0;    // what a Release made during the teardown returned

// A meter component as a plug-in writes one: plug-in first, its meter, then the factory.
class CounterComponent : public CKovaObjectRootEx<CKovaSingleThreadModel>,
                         public IVeltorPlugin,
                         public IVeltorSimpleCounter,
                         public IKovaClassFactory {
 public:
  // InterfaceMapListsTheInterfacesInOrder checks this order, and the first entry must lie at
  // offset 0. Keep IVeltorPlugin ahead of the other interfaces both here and in the base list.
  BEGIN_KOVA_MAP(CounterComponent)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  CounterComponent() { ++g_live; }
  // A plain int is enough, because counters are made and destroyed on the test's own thread only;
  // the worker threads further down never drop the last reference.
  ~CounterComponent() override { --g_live; }
  // What a component's teardown may do through a pointer to itself.
  void FinalRelease() {
    // If the count still stood at 0 here, this pair would take it to 1 and back to 0, and that
    // second arrival at 0 would start the destruction again. The value kept in g_releaseInDtor
    // shows that the count had been moved far away from 0 first.
    static_cast<IVeltorPlugin*>(this)->AddRef();
    g_releaseInDtor = static_cast<IVeltorPlugin*>(this)->Release();
  }

  long AttachSite(IVeltorContainer*) override { return KOVA_S_OK; }
  long DetachSite() override { return KOVA_S_OK; }
  long GetPluginID(char**, char**, char**, unsigned int*, unsigned int*) override { return KOVA_E_POINTER; }
  // EachComponentIsTheFactoryOfItsClass reads this value back to show that a call on a
  // factory-made instance reaches this class.
  long GetAttachmentProtID(IID* protocol) override {
    *protocol = UPID_TCP;
    return KOVA_S_OK;
  }
  long Count(IVeltorStatsEngine*, IVeltorProtData*) override { return KOVA_S_OK; }
  long IsFlowCounter(bool* flow) override {
    *flow = false;
    return KOVA_S_OK;
  }
};
using Counter = CKovaObject<CounterComponent>;

// A component that is not a class factory.
class PlainComponent : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorChannelListener {
 public:
  // IKovaClassFactory is left out on purpose of the refusal test: a query for it has to fail for
  // RegisterModule and RegisterComponent to answer KOVA_E_NOINTERFACE.
  BEGIN_KOVA_MAP(PlainComponent)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  END_KOVA_MAP()
  long OnChannelMessage(const IID&, unsigned int, void*) override { return KOVA_S_OK; }
  long FlushDeferredMessages() override { return KOVA_S_OK; }
  long SetDeferredMode(bool) override { return KOVA_S_OK; }
};

// The two identifiers differ in their last byte alone, 8 against 9, so a lookup that compared only
// the leading fields would mix them up.
constexpr IID kClassA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kClassB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A new counter handed out the way the engine receives components: its IKovaUnknown, count 1.
IKovaUnknown* NewCounter() {
  Counter* made = nullptr;
  void* unknown = nullptr;
  // CreateInstance leaves the count at 0 and the query takes the first reference. The caller
  // therefore owns exactly one and must release it.
  if (Counter::CreateInstance(&made) != KOVA_S_OK || made->QueryInterface(IID_IKovaUnknown, &unknown) != KOVA_S_OK)
    return nullptr;
  return static_cast<IKovaUnknown*>(unknown);
}

// Takes a reference and gives it back, returning what Release reports: with 4 held, the count goes
// to 5 and the answer is 4. The caller must already hold a reference, since on a count of 0 the
// Release would destroy the object. The answer is exact only while no other thread changes the
// count.
template <class I>
unsigned int CountOf(I* itf) {
  itf->AddRef();
  return itf->Release();
}

TEST(KovaObject, CreateInstanceStartsAtZeroNewInstanceAtOne) {
  EXPECT_EQ(Counter::CreateInstance(nullptr), KOVA_E_POINTER);

  // Starts as an unusable non-null address, so the calls below can work only if CreateInstance has
  // overwritten it.
  Counter* made = reinterpret_cast<Counter*>(0x1);
  ASSERT_EQ(Counter::CreateInstance(&made), KOVA_S_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->AddRef(), 1u);
  EXPECT_EQ(made->Release(), 0u);  // destroyed by the Release that reached 0
  EXPECT_EQ(g_live, 0);

  ASSERT_EQ(Counter::CreateInstance(&made), KOVA_S_OK);
  IKovaUnknown* fresh = nullptr;
  ASSERT_EQ(made->NewInstance(&fresh), KOVA_S_OK);
  EXPECT_EQ(g_live, 2);
  // NewInstance has already taken the caller's reference, unlike CreateInstance, so CountOf may be
  // used on fresh but not on made, which is still at 0.
  EXPECT_EQ(CountOf(fresh), 1u);
  EXPECT_EQ(fresh->Release(), 0u);
  EXPECT_EQ(g_live, 1);
  // The refused call must not leave an instance behind; g_live reaching 0 after the delete below
  // confirms it.
  EXPECT_EQ(made->NewInstance(nullptr), KOVA_E_POINTER);
  delete made;  // never handed out: count 0, nobody else holds it
  EXPECT_EQ(g_live, 0);
}

TEST(KovaObject, EveryInterfaceLeadsBackToThePrimaryUnknown) {
  IKovaUnknown* unknown = NewCounter();
  ASSERT_NE(unknown, nullptr);
  IVeltorPlugin* plugin = nullptr;
  IVeltorSimpleCounter* counter = nullptr;
  IKovaClassFactory* factory = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IVeltorPlugin, reinterpret_cast<void**>(&plugin)), KOVA_S_OK);
  ASSERT_EQ(unknown->QueryInterface(IID_IVeltorSimpleCounter, reinterpret_cast<void**>(&counter)), KOVA_S_OK);
  // Asked through counter rather than unknown, to show that a secondary interface reaches the same
  // map.
  ASSERT_EQ(counter->QueryInterface(IID_IKovaClassFactory, reinterpret_cast<void**>(&factory)), KOVA_S_OK);
  EXPECT_EQ(static_cast<void*>(plugin), static_cast<void*>(unknown));  // the primary shares the start
  // Two interface pointers of one object can differ in address, so identity has to be tested by
  // comparing their IKovaUnknown pointers.
  EXPECT_NE(static_cast<void*>(counter), static_cast<void*>(unknown));
  // One reference from NewCounter and one from each of the three queries.
  EXPECT_EQ(CountOf(unknown), 4u);

  // IID_IKovaUnknown (and UPID_TLS, the same 16 bytes) from any interface gives the primary pointer.
  for (IKovaUnknown* from : {static_cast<IKovaUnknown*>(plugin), static_cast<IKovaUnknown*>(counter),
                             static_cast<IKovaUnknown*>(factory)}) {
    for (const IID* asked : {&IID_IKovaUnknown, &UPID_TLS}) {
      void* out = nullptr;
      ASSERT_EQ(from->QueryInterface(*asked, &out), KOVA_S_OK);
      EXPECT_EQ(out, static_cast<void*>(unknown));
      // Each successful query added a reference; giving it back at once keeps the count at 4
      // through all six rounds.
      static_cast<IKovaUnknown*>(out)->Release();
    }
  }
  EXPECT_EQ(CountOf(unknown), 4u);

  // What it does not answer leaves a null pointer and the count as it was.
  for (const IID* asked : {&IID_IVeltorProtHandler, &IID_NULL, &IID_IVeltorComponentPackage}) {
    // Begins non-null so that the null seen afterwards must have been written by the failing
    // query.
    void* out = plugin;
    EXPECT_EQ(counter->QueryInterface(*asked, &out), KOVA_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(counter->QueryInterface(IID_IVeltorPlugin, nullptr), KOVA_E_POINTER);
  EXPECT_EQ(CountOf(unknown), 4u);

  // The releases go through different interfaces yet lower one shared count: 3, 2, 1, then 0,
  // which destroys the object.
  EXPECT_EQ(factory->Release(), 3u);
  EXPECT_EQ(counter->Release(), 2u);
  EXPECT_EQ(plugin->Release(), 1u);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(g_live, 0);
}

TEST(KovaObject, InterfaceMapListsTheInterfacesInOrder) {
  const KOVA_INTMAP_ENTRY* entries = CounterComponent::_GetEntries();
  Counter* object = nullptr;
  ASSERT_EQ(Counter::CreateInstance(&object), KOVA_S_OK);
  // Gives the byte distance from the start of the object to one of its interfaces. The static_cast
  // at the call does the pointer adjustment, so the expected offsets follow the real layout
  // instead of being written as numbers.
  auto distance = [object](void* itf) {
    return static_cast<uintptr_t>(static_cast<char*>(itf) - reinterpret_cast<char*>(object));
  };
  // Entries hold the address of the identifier, so this compares pointers and not the 16 bytes.
  EXPECT_EQ(entries[0].piid, &IID_IVeltorPlugin);
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[1].piid, &IID_IVeltorSimpleCounter);
  EXPECT_EQ(entries[1].offset, distance(static_cast<IVeltorSimpleCounter*>(object)));
  EXPECT_EQ(entries[2].piid, &IID_IKovaClassFactory);
  EXPECT_EQ(entries[2].offset, distance(static_cast<IKovaClassFactory*>(object)));
  // A null piid closes the list after the three interfaces.
  EXPECT_EQ(entries[3].piid, nullptr);
  delete object;
}

TEST(KovaObject, ReleaseDuringDestructionDestroysNothing) {
  IKovaUnknown* unknown = NewCounter();
  ASSERT_NE(unknown, nullptr);
  // Earlier teardowns may have left the expected value here, which would let the check below pass
  // without FinalRelease running.
  g_releaseInDtor = 0;
  EXPECT_EQ(unknown->Release(), 0u);
  // -500000 + 1 - 1 seen as unsigned, and the destructor ran only once (ASan would see a second delete).
  EXPECT_EQ(g_releaseInDtor, static_cast<unsigned int>(-500000));
  EXPECT_EQ(g_live, 0);
}

// A library's factories are shared by every plug-in manager of the process, which may take and give back
// references on several threads at once: no change of the count is lost.
TEST(KovaObject, ReferencesTakenOnSeveralThreadsAtOnceKeepTheCountExact) {
  IKovaUnknown* unknown = NewCounter();
  ASSERT_NE(unknown, nullptr);
  // Makes 800,000 AddRef and Release pairs in all. The reference held by the test keeps the count
  // between 1 and 5, so no worker can bring it to 0.
  constexpr int kThreads = 4, kRounds = 200000;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Holds each thread until all four have arrived, so that the loops overlap; otherwise an
      // early thread could finish before the next one starts.
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        unknown->AddRef();
        unknown->Release();
      }
    });
  // All workers must be done before CountOf, whose answer would otherwise include their passing
  // references.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(CountOf(unknown), 1u);
  EXPECT_EQ(g_live, 1);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(g_live, 0);
}

TEST(KovaObject, EachComponentIsTheFactoryOfItsClass) {
  IKovaClassFactory* factory = nullptr;
  {
    IKovaUnknown* unknown = NewCounter();
    ASSERT_NE(unknown, nullptr);
    ASSERT_EQ(unknown->QueryInterface(IID_IKovaClassFactory, reinterpret_cast<void**>(&factory)), KOVA_S_OK);
    // The count goes from 2 to 1, and the factory pointer alone now keeps the component alive
    // beyond this block.
    unknown->Release();
  }
  IKovaUnknown* made = nullptr;
  ASSERT_EQ(factory->NewInstance(&made), KOVA_S_OK);
  EXPECT_NE(static_cast<void*>(made), static_cast<void*>(factory));
  // The factory is itself a counter, so it is counted together with the instance it made.
  EXPECT_EQ(g_live, 2);
  IVeltorSimpleCounter* counter = nullptr;
  ASSERT_EQ(made->QueryInterface(IID_IVeltorSimpleCounter, reinterpret_cast<void**>(&counter)), KOVA_S_OK);
  IID protocol{};
  EXPECT_EQ(counter->GetAttachmentProtID(&protocol), KOVA_S_OK);
  EXPECT_TRUE(IsEqualIID(protocol, UPID_TCP));
  counter->Release();
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(g_live, 0);
}

TEST(KovaObject, IsEqualIIDSeesEveryByte) {
  const IID base = UPID_ETHERNET2;
  EXPECT_TRUE(IsEqualIID(base, UPID_ETHERNET2));
  for (size_t i = 0; i < sizeof(IID); ++i) {
    IID other = base;
    // Flips the top bit of one byte per round, so a comparison that skipped any field or byte
    // would call the two equal in that round.
    reinterpret_cast<unsigned char*>(&other)[i] ^= 0x80;
    EXPECT_FALSE(IsEqualIID(base, other)) << "byte " << i;
    EXPECT_FALSE(IsNullIID(other));
  }
  EXPECT_TRUE(IsNullIID(GUID_NULL));
  EXPECT_TRUE(IsNullIID(IID{}));
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CKovaObject<CVeltorModule>::CreateInstance(&m_package), KOVA_S_OK);
    // CreateInstance leaves the count at 0; this is the fixture's own reference, given back in
    // TearDown.
    m_package->AddRef();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no package
    // to release.
    if (m_package) {
      // Expecting 0 also catches a test that forgot to release a reference to the package.
      EXPECT_EQ(m_package->Release(), 0u);
    }
    EXPECT_EQ(g_live, 0);  // the package's factories went with it
  }
  CKovaObject<CVeltorModule>* m_package = nullptr;
};

TEST_F(Package, ListsComponentsInRegistrationOrder) {
  ASSERT_EQ(m_package->RegisterComponent<CounterComponent>(kClassA), KOVA_S_OK);
  ASSERT_EQ(m_package->RegisterComponent<CounterComponent>(kClassB), KOVA_S_OK);
  EXPECT_EQ(g_live, 2);  // one instance serves each class identifier

  unsigned int count = 0;
  ASSERT_EQ(m_package->GetComponentCount(&count), KOVA_S_OK);
  EXPECT_EQ(count, 2u);
  IID clsid{};
  ASSERT_EQ(m_package->GetComponentCLSID(0, &clsid), KOVA_S_OK);
  EXPECT_TRUE(IsEqualIID(clsid, kClassA));
  ASSERT_EQ(m_package->GetComponentCLSID(1, &clsid), KOVA_S_OK);
  EXPECT_TRUE(IsEqualIID(clsid, kClassB));
  // With two entries the valid indexes are 0 and 1, so the count itself is the first one refused.
  EXPECT_EQ(m_package->GetComponentCLSID(2, &clsid), KOVA_E_INVALIDARG);
  EXPECT_EQ(m_package->GetComponentCLSID(0, nullptr), KOVA_E_POINTER);
  EXPECT_EQ(m_package->GetComponentCount(nullptr), KOVA_E_POINTER);

  IKovaClassFactory* factory = nullptr;
  ASSERT_EQ(m_package->GetClassFactory(kClassB, &factory), KOVA_S_OK);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(CountOf(factory), 2u);  // the list's reference and ours
  IKovaUnknown* made = nullptr;
  ASSERT_EQ(factory->NewInstance(&made), KOVA_S_OK);
  // Destroys only the new instance; the registered factory is a separate object and stays in the
  // list.
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(factory->Release(), 1u);

  // An unknown class succeeds with a null factory; a null out-pointer fails.
  factory = reinterpret_cast<IKovaClassFactory*>(0x1);
  EXPECT_EQ(m_package->GetClassFactory(UPID_TCP, &factory), KOVA_S_OK);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(m_package->GetClassFactory(kClassA, nullptr), KOVA_E_POINTER);
}

// Unregistering takes out the first entry of the class only, releasing its factory; an unknown class is no
// error.
TEST_F(Package, UnregisteringRemovesTheFirstEntryOfTheClassAndReleasesItsFactory) {
  ASSERT_EQ(m_package->RegisterComponent<CounterComponent>(kClassA), KOVA_S_OK);
  ASSERT_EQ(m_package->RegisterComponent<CounterComponent>(kClassB), KOVA_S_OK);
  ASSERT_EQ(m_package->RegisterComponent<CounterComponent>(kClassA), KOVA_S_OK);
  // This extra reference keeps the first factory alive once it leaves the list, so its count can
  // still be read.
  IKovaClassFactory* held = nullptr;
  ASSERT_EQ(m_package->GetClassFactory(kClassA, &held), KOVA_S_OK);  // the first kClassA entry's factory
  ASSERT_EQ(CountOf(held), 2u);
  EXPECT_EQ(m_package->UnregisterModule(kClassA), KOVA_S_OK);
  EXPECT_EQ(CountOf(held), 1u) << "the list's reference went";
  EXPECT_EQ(m_package->UnregisterModule(UPID_TCP), KOVA_S_OK);
  unsigned int count = 0;
  ASSERT_EQ(m_package->GetComponentCount(&count), KOVA_S_OK);
  // The list went from A, B, A to B, A, and the unknown class removed nothing.
  ASSERT_EQ(count, 2u);
  IID clsid{};
  ASSERT_EQ(m_package->GetComponentCLSID(0, &clsid), KOVA_S_OK);
  EXPECT_TRUE(IsEqualIID(clsid, kClassB));
  ASSERT_EQ(m_package->GetComponentCLSID(1, &clsid), KOVA_S_OK);
  EXPECT_TRUE(IsEqualIID(clsid, kClassA));
  IKovaClassFactory* second = nullptr;
  ASSERT_EQ(m_package->GetClassFactory(kClassA, &second), KOVA_S_OK);
  // The same class now leads to the third registration, which has its own instance.
  EXPECT_NE(second, held);
  EXPECT_EQ(second->Release(), 1u);
  // Two factories are still listed and the removed one lives through held; releasing held brings
  // the number to 2.
  EXPECT_EQ(g_live, 3);
  EXPECT_EQ(held->Release(), 0u);
  EXPECT_EQ(g_live, 2);
}

TEST_F(Package, RefusesWhatIsNotAFactory) {
  CKovaObject<PlainComponent>* plain = nullptr;
  ASSERT_EQ(CKovaObject<PlainComponent>::CreateInstance(&plain), KOVA_S_OK);
  // With a reference held, whatever RegisterModule takes and gives back cannot destroy the object,
  // and the Release returning 0 shows that the refusal kept nothing.
  plain->AddRef();
  EXPECT_EQ(m_package->RegisterModule(kClassA, plain), KOVA_E_NOINTERFACE);
  EXPECT_EQ(plain->Release(), 0u);
  EXPECT_EQ(m_package->RegisterComponent<PlainComponent>(kClassA), KOVA_E_NOINTERFACE);
  EXPECT_EQ(m_package->RegisterModule(kClassA, nullptr), KOVA_E_POINTER);
  // Starts at 9 so that the 0 below must come from the package.
  unsigned int count = 9;
  m_package->GetComponentCount(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(Package, AnswersOnlyItsOwnInterfaces) {
  IVeltorComponentPackage* package = nullptr;
  ASSERT_EQ(m_package->QueryInterface(IID_IVeltorComponentPackage, reinterpret_cast<void**>(&package)), KOVA_S_OK);
  void* unknown = nullptr;
  ASSERT_EQ(package->QueryInterface(IID_IKovaUnknown, &unknown), KOVA_S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(package));
  static_cast<IKovaUnknown*>(unknown)->Release();
  void* other = package;
  EXPECT_EQ(package->QueryInterface(IID_IKovaClassFactory, &other), KOVA_E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The fixture's reference is the one left; the query for IKovaUnknown was already paid back and
  // the refused one added none.
  EXPECT_EQ(package->Release(), 1u);
}

}  // namespace
