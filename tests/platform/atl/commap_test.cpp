// Framework objects made inside the test program: COM maps, the aggregated
// free-threaded marshaler, aggregation, FinalConstruct and the module lock
// count.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "tests/platform/atl/atltestserver.h"
#include "tests/support/outerunknown.h"

namespace {

// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F710}
DEFINE_GUID(IID_ISecond, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x10);
// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F711}
DEFINE_GUID(CLSID_MapTest, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x11);

struct ISecond : public IUnknown {
    STDMETHOD(Twice)(LONG value, LONG* result) PURE;
};

}  // namespace

VORN_INTERFACE_IID(ISecond, IID_ISecond);

namespace {

std::atomic<int> g_finalReleases{0};
HRESULT g_finalConstructResult = S_OK;

class CMapTest : public IAtlTest,
                 public ISecond,
                 public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CMapTest, &CLSID_MapTest> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CMapTest)
    COM_INTERFACE_ENTRY(IAtlTest)
    COM_INTERFACE_ENTRY(ISecond)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p);
        return SUCCEEDED(hr) ? g_finalConstructResult : hr;
    }
    void FinalRelease() {
        m_pUnkMarshaler.Release();
        ++g_finalReleases;
    }

    STDMETHOD(SetValue)(LONG value) override {
        m_value = value;
        return S_OK;
    }
    STDMETHOD(GetValue)(LONG* value) override {
        *value = m_value;
        return S_OK;
    }
    STDMETHOD(GetModuleLocks)(LONG* count) override {
        *count = vorn::atl::ModuleLockCount();
        return S_OK;
    }
    STDMETHOD(Twice)(LONG value, LONG* result) override {
        *result = 2 * value;
        return S_OK;
    }

private:
    CComPtr<IUnknown> m_pUnkMarshaler;
    LONG m_value = 0;
};

class ComMap : public testing::Test {
protected:
    void SetUp() override {
        g_finalReleases = 0;
        g_finalConstructResult = S_OK;
        ASSERT_EQ(vorn::atl::ModuleLockCount(), 0);
    }
    void TearDown() override { EXPECT_EQ(vorn::atl::ModuleLockCount(), 0); }
};

TEST_F(ComMap, AnswersEachInterfaceWithOneIdentity) {
    CComPtr<IAtlTest> test;
    ASSERT_EQ(CMapTest::CreateInstance(&test.p), S_OK);
    LONG locks = 0;
    test->GetModuleLocks(&locks);
    EXPECT_EQ(locks, 1);

    CComPtr<ISecond> second;
    ASSERT_EQ(test.QueryInterface(&second.p), S_OK);
    LONG result = 0;
    EXPECT_EQ(second->Twice(21, &result), S_OK);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(test.IsEqualObject(second));

    CComPtr<IMarshal> marshal;
    ASSERT_EQ(test.QueryInterface(&marshal.p), S_OK);
    EXPECT_TRUE(test.IsEqualObject(marshal));
    CLSID unmarshaler{};
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_IAtlTest, test, MSHCTX_INPROC, nullptr, 0, &unmarshaler), E_NOTIMPL);

    CComPtr<IStream> none;
    EXPECT_EQ(test->QueryInterface(IID_IStream, reinterpret_cast<void**>(&none.p)), E_NOINTERFACE);
    EXPECT_EQ(none.p, nullptr);
    EXPECT_EQ(test->QueryInterface(IID_IStream, nullptr), E_POINTER);

    marshal.Release();
    second.Release();
    test.Release();
    EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(ComMap, AggregatedObjectDelegatesToItsOuter) {
    vorn::test::OuterUnknown outer;
    ASSERT_EQ(CMapTest::CreatorClass::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(vorn::atl::ModuleLockCount(), 1);

    IAtlTest* test = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IAtlTest, reinterpret_cast<void**>(&test)), S_OK);
    EXPECT_EQ(outer.refs, 2);
    IUnknown* identity = nullptr;
    ASSERT_EQ(test->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();

    // The marshaler was made for the outer object, the controlling unknown.
    IMarshal* marshal = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    marshal->Release();
    test->Release();
    EXPECT_EQ(outer.refs, 1);

    EXPECT_EQ(g_finalReleases, 0);
    outer.inner->Release();
    EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(ComMap, FailedFinalConstructDestroysTheObject) {
    g_finalConstructResult = E_ACCESSDENIED;
    IAtlTest* test = nullptr;
    EXPECT_EQ(CMapTest::CreateInstance(&test), E_ACCESSDENIED);
    EXPECT_EQ(test, nullptr);
    vorn::test::OuterUnknown outer;
    EXPECT_EQ(CMapTest::CreatorClass::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              E_ACCESSDENIED);
    EXPECT_EQ(outer.inner, nullptr);
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(g_finalReleases, 2);
}

TEST_F(ComMap, ClassFactoryRefusesAggregationForOtherInterfacesAndLocksTheModule) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CMapTest::ClassFactoryCreatorClass::CreateInstance(
                  reinterpret_cast<void*>(&CMapTest::CreatorClass::CreateInstance), IID_IClassFactory,
                  reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(vorn::atl::ModuleLockCount(), 1);
    vorn::test::OuterUnknown outer;
    IAtlTest* test = nullptr;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IAtlTest, reinterpret_cast<void**>(&test)), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAtlTest, reinterpret_cast<void**>(&test)), S_OK);
    test->Release();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(vorn::atl::ModuleLockCount(), 2);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
}

}  // namespace
