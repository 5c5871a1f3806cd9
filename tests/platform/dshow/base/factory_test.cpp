// The component entry points of the base classes: the class table, class
// factories with aggregation, DllCanUnloadNow, the init routines, and
// registration of the COM server keys and of the filter in the mapper.
#include <string>
#include <vector>

#include "registry.h"
#include "tests/platform/dshow/base/testfilters.h"
#include "tests/support/outerunknown.h"

using namespace dshowtest;

namespace {

// CLSID_Failing has a template below; CLSID_Unknown is in no template, so lookups of it fail.
const CLSID CLSID_Failing = {0x1d5e0a01, 0x7a3c, 0x4b2e, {0x9a, 0x11, 0x30, 0x52, 0x6f, 0x01, 0x00, 0x03}};
const CLSID CLSID_Unknown = {0x1d5e0a01, 0x7a3c, 0x4b2e, {0x9a, 0x11, 0x30, 0x52, 0x6f, 0x01, 0x00, 0x04}};

// Builds a real object but reports failure through phr, so the factory has to delete the object
// instead of handing it out.
CUnknown* WINAPI CreateFailing(LPUNKNOWN pUnk, HRESULT* phr) {
    *phr = E_ACCESSDENIED;
    return new TestSource(pUnk);
}

// Records each init routine call in order as (loading flag, class id); the DllEntryPoint test
// clears it first.
std::vector<std::pair<BOOL, CLSID>> g_initCalls;

void CALLBACK InitRoutine(BOOL bLoading, const CLSID* clsid) { g_initCalls.push_back({bLoading, *clsid}); }

// Setup data for the first template only: an Input pin with one media type and an Output pin with
// none; the mapper test expects exactly these pin names and this merit.
const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_None}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", 1, kPinTypes},
    {u"Output", FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, u"", 0, nullptr},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_TestSource, u"Test Source Filter", MERIT_NORMAL + 1, 2, kPins};

}  // namespace

// g_Templates and g_cTemplates form the class table the base classes read; the first entry has an
// init routine and setup data, the second neither, so only the first becomes a mapper filter.
CFactoryTemplate g_Templates[] = {
    {u"Test Source Filter", &CLSID_TestSource, TestSource::CreateInstance, InitRoutine, &kSetup},
    {u"Failing", &CLSID_Failing, CreateFailing, nullptr, nullptr},
};
// The count comes from the array size, 2 here, so adding a template needs no other change.
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

// A non-S_OK result counts as a test failure, but the pointer is still returned, possibly null, so
// callers check for null before use.
IClassFactory* GetFactory(REFCLSID clsid) {
    IClassFactory* pFactory = nullptr;
    EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    return pFactory;
}

}  // namespace

TEST(ClassFactory, CreatesTheTemplatesClassesAndRefusesOthers) {
    // pv starts non-null, so the check below proves a failed DllGetClassObject nulls the
    // out-pointer.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(CLSID_Unknown, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    // DllGetClassObject hands out only the class factory; asking it for a filter interface
    // directly gives E_NOINTERFACE.
    EXPECT_EQ(DllGetClassObject(CLSID_TestSource, IID_IBaseFilter, &pv), E_NOINTERFACE);

    // ObjectsActive counts live base-class objects; matching the count at the end shows every
    // object created here was deleted.
    LONG before = CBaseObject::ObjectsActive();
    IClassFactory* pFactory = GetFactory(CLSID_TestSource);
    ASSERT_NE(pFactory, nullptr);
    IBaseFilter* pFilter = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
    CLSID clsid;
    ASSERT_EQ(pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestSource);
    // A live object keeps DllCanUnloadNow at S_FALSE.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The object holds only the reference the factory gave out, so this Release deletes it.
    EXPECT_EQ(pFilter->Release(), 0u);

    // A refused interface leaves no object behind.
    IPin* pPin = nullptr;
    EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IPin, reinterpret_cast<void**>(&pPin)), E_NOINTERFACE);
    EXPECT_EQ(pPin, nullptr);
    pFactory->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(ClassFactory, CreationFailureDeletesTheObject) {
    LONG before = CBaseObject::ObjectsActive();
    IClassFactory* pFactory = GetFactory(CLSID_Failing);
    ASSERT_NE(pFactory, nullptr);
    IUnknown* pUnk = nullptr;
    // The E_ACCESSDENIED set by CreateFailing is passed through, and no object survives.
    EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)), E_ACCESSDENIED);
    EXPECT_EQ(pUnk, nullptr);
    pFactory->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(ClassFactory, AggregatedObjectDelegatesToItsOuter) {
    IClassFactory* pFactory = GetFactory(CLSID_TestSource);
    ASSERT_NE(pFactory, nullptr);
    vorn::test::OuterUnknown outer;
    IUnknown* pInner = nullptr;
    // When aggregated, creation may only ask for IID_IUnknown; IBaseFilter is refused with
    // E_NOINTERFACE.
    EXPECT_EQ(pFactory->CreateInstance(&outer, IID_IBaseFilter, reinterpret_cast<void**>(&pInner)), E_NOINTERFACE);
    ASSERT_EQ(pFactory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    outer.inner = pInner;

    IBaseFilter* pFilter = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
    // The interface's references are the outer object's.
    EXPECT_EQ(outer.refs, 2);
    IUnknown* pIdentity = nullptr;
    ASSERT_EQ(pFilter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
    // Asking the filter interface for IUnknown returns the outer object, so the aggregate has one
    // identity.
    EXPECT_EQ(pIdentity, static_cast<IUnknown*>(&outer));
    pIdentity->Release();
    pFilter->Release();
    EXPECT_EQ(outer.refs, 1);

    // The inner IUnknown from creation controls the inner object's lifetime; releasing it to 0
    // deletes it, after which nothing keeps the module loaded.
    EXPECT_EQ(pInner->Release(), 0u);
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// LockServer(TRUE) holds the module with no object or factory alive; only LockServer(FALSE), here
// on a fresh factory, lets DllCanUnloadNow return S_OK again.
TEST(ClassFactory, LockServerKeepsTheComponentLoaded) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* pFactory = GetFactory(CLSID_TestSource);
    ASSERT_NE(pFactory, nullptr);
    ASSERT_EQ(pFactory->LockServer(TRUE), S_OK);
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    IClassFactory* pAgain = GetFactory(CLSID_TestSource);
    ASSERT_EQ(pAgain->LockServer(FALSE), S_OK);
    pAgain->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// DllEntryPoint calls each template's init routine with TRUE on attach and FALSE on detach; only
// the first template has one, so exactly two calls are recorded.
TEST(DllEntryPoint, RunsInitRoutinesOnAttachAndDetach) {
    g_initCalls.clear();
    EXPECT_TRUE(DllEntryPoint(nullptr, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_TRUE(DllEntryPoint(nullptr, DLL_PROCESS_DETACH, nullptr));
    ASSERT_EQ(g_initCalls.size(), 2u);
    EXPECT_EQ(g_initCalls[0].first, TRUE);
    EXPECT_EQ(g_initCalls[0].second, CLSID_TestSource);
    EXPECT_EQ(g_initCalls[1].first, FALSE);
}

namespace {

// The filter mapper as far as registration uses it; registered for the
// process with CoRegisterClassObject, so CoCreateInstance finds it without
// the real mapper.
class FakeMapper : public IFilterMapper2, public IClassFactory {
public:
    // One RegisterFilter call as the mapper saw it; category is GUID_NULL when none was given.
    struct Registration {
        CLSID clsid;
        std::u16string name;
        CLSID category;
        DWORD merit;
        std::vector<std::u16string> pins;
    };

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IFilterMapper2) {
            *ppv = static_cast<IFilterMapper2*>(this);
        } else if (riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // AddRef and Release return fixed counts because the mapper lives on the test's stack and is
    // never deleted through them.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        // Aggregation is refused; otherwise creation hands out this same object.
        if (pOuter) return CLASS_E_NOAGGREGATION;
        return QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
    // Removes the first entry that matches both class id and category; a null category or no match
    // returns HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    STDMETHODIMP UnregisterFilter(const CLSID* pCategory, LPCOLESTR, REFCLSID clsid) override {
        for (size_t i = 0; i < m_filters.size(); i++) {
            if (m_filters[i].clsid == clsid && pCategory && m_filters[i].category == *pCategory) {
                m_filters.erase(m_filters.begin() + i);
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    STDMETHODIMP RegisterFilter(REFCLSID clsid, LPCWSTR name, IMoniker**, const CLSID* pCategory, LPCOLESTR,
                                const REGFILTER2* prf2) override {
        Registration r{clsid, name, pCategory ? *pCategory : GUID_NULL, prf2->dwMerit, {}};
        // Pin names are copied only from version 1 REGFILTER2 data, whose pins are in rgPins;
        // other versions are recorded with no pins.
        for (ULONG i = 0; prf2->dwVersion == 1 && i < prf2->cPins; i++) r.pins.push_back(prf2->rgPins[i].strName);
        m_filters.push_back(r);
        return S_OK;
    }
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*, const REGPINMEDIUM*,
                                     const CLSID*, BOOL, BOOL, DWORD, const GUID*, const REGPINMEDIUM*,
                                     const CLSID*) override {
        return E_NOTIMPL;
    }

    std::vector<Registration> m_filters;
};

// Reads a REG_SZ value under HKEY_CLASSES_ROOT, the key's default value when value is null, into a
// 1024-byte buffer; any failure returns "<missing>", so tests can compare against one string.
std::string ReadDefault(const std::string& key, const char* value = nullptr) {
    char data[1024];
    DWORD cb = sizeof(data);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &cb) != ERROR_SUCCESS)
        return "<missing>";
    return data;
}

// StringFromGUID2 writes the braced form of 38 characters plus a terminator, which fits in 40.
std::string ClassKey(REFCLSID clsid) {
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return "CLSID\\" + vorn::Utf16ToUtf8(text);
}

}  // namespace

TEST(Registration, WritesServerKeysAndEntersTheFilterInTheMapper) {
    // COM must be initialised on this thread for CoRegisterClassObject and the later class lookup
    // to work.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    FakeMapper mapper;
    DWORD cookie = 0;
    // Registering the fake for this process under CLSID_FilterMapper2 makes registration's mapper
    // creation get the fake.
    ASSERT_EQ(CoRegisterClassObject(CLSID_FilterMapper2, static_cast<IClassFactory*>(&mapper), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);

    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
    char exe[4096];
    // The templates are linked into this test executable, so InprocServer32 should name its path;
    // GetModuleFileNameA returns the length without the terminator, which std::string(exe, cch)
    // uses as is.
    DWORD cch = GetModuleFileNameA(nullptr, exe, sizeof(exe));
    ASSERT_GT(cch, 0u);
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_TestSource)), "Test Source Filter");
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_TestSource) + "\\InprocServer32"), std::string(exe, cch));
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_TestSource) + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_Failing)), "Failing");

    // Only the template with setup data is a filter.
    ASSERT_EQ(mapper.m_filters.size(), 1u);
    EXPECT_EQ(mapper.m_filters[0].clsid, CLSID_TestSource);
    EXPECT_EQ(mapper.m_filters[0].name, u"Test Source Filter");
    EXPECT_EQ(mapper.m_filters[0].category, CLSID_LegacyAmFilterCategory);
    EXPECT_EQ(mapper.m_filters[0].merit, (DWORD)(MERIT_NORMAL + 1));
    EXPECT_EQ(mapper.m_filters[0].pins, (std::vector<std::u16string>{u"Input", u"Output"}));

    // Registering again replaces the entry instead of adding one.
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
    EXPECT_EQ(mapper.m_filters.size(), 1u);

    // Unregistering removes the mapper entry and both server keys.
    ASSERT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
    EXPECT_TRUE(mapper.m_filters.empty());
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_TestSource)), "<missing>");
    EXPECT_EQ(ReadDefault(ClassKey(CLSID_Failing)), "<missing>");
    // Unregistering what is not registered is not a failure.
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);

    // Revoked before CoUninitialize and before the stack mapper goes out of scope.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    CoUninitialize();
}

TEST(Registration, EliminateSubKeyRemovesATreeAndRefusesAnEmptyName) {
    HKEY key = nullptr;
    // Creates a two-level tree, so removal has to delete subkeys as well as the key itself.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "VornDshowTest\\a\\b", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Empty and null names are both refused with E_INVALIDARG.
    EXPECT_EQ(EliminateSubKey(HKEY_CLASSES_ROOT, ""), E_INVALIDARG);
    EXPECT_EQ(EliminateSubKey(HKEY_CLASSES_ROOT, nullptr), E_INVALIDARG);
    EXPECT_EQ(EliminateSubKey(HKEY_CLASSES_ROOT, "VornDshowTest"), S_OK);
    EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "VornDshowTest", &key), ERROR_FILE_NOT_FOUND);
    // Removing a key that is already gone still returns S_OK.
    EXPECT_EQ(EliminateSubKey(HKEY_CLASSES_ROOT, "VornDshowTest"), S_OK);
}
