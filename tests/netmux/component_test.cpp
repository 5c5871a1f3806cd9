// The QVNetMux component as applications meet it: registered by its
// DllRegisterServer, created through COM, configured through IDispatch from
// the type library inside it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernel.h"
#include "objbase.h"
#include "ole2.h"
#include "interfaces/qvnetmux.h"
#include "registry.h"
#include "strmif.h"
#include "uuids.h"
#include "tests/support/filterregistration.h"
#include "tests/support/registrytext.h"

namespace {

using vorn::test::CallExport;
using vorn::test::GuidText;
using vorn::test::KeyExists;

// COM is initialized once per suite in the multithreaded apartment. The runtime is registered
// before the multiplexer's own DllRegisterServer runs. Both modules stay loaded for the whole
// suite, and the tests share the registry state this setup leaves.
class Component : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        s_hRuntime = LoadLibraryA(VORN_DSHOW_RUNTIME);
        ASSERT_NE(s_hRuntime, nullptr);
        ASSERT_EQ(CallExport(s_hRuntime, "DllRegisterServer"), S_OK);
        s_hMux = LoadLibraryA(VORN_QVNETMUX);
        ASSERT_NE(s_hMux, nullptr);
        ASSERT_EQ(CallExport(s_hMux, "DllRegisterServer"), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    static HMODULE s_hRuntime;
    static HMODULE s_hMux;
};

HMODULE Component::s_hRuntime = nullptr;
HMODULE Component::s_hMux = nullptr;

// The filter is registered with merit MERIT_DO_NOT_USE, version 1 and no pins.
TEST_F(Component, RegistersTheServerTheFilterAndTheTypeLibrary) {
    EXPECT_TRUE(KeyExists("CLSID\\" + GuidText(CLSID_QVNetMux) + "\\InprocServer32"));
    EXPECT_TRUE(KeyExists("TypeLib\\" + GuidText(LIBID_QVNetMuxLib) + "\\1.0"));

    vorn::test::FilterRegistration registration;
    ASSERT_TRUE(vorn::test::ReadFilterRegistration(CLSID_QVNetMux, &registration));
    EXPECT_EQ(registration.friendlyName, "VORN Network Multiplexer (2.0)");
    EXPECT_EQ(registration.version, 1u);
    EXPECT_EQ(registration.merit, (DWORD)MERIT_DO_NOT_USE);
    EXPECT_EQ(registration.cPins, 0u);
}

// The helper resolves the name to a DISPID and then invokes it. If the name lookup fails it
// returns an empty VARIANT and leaves *pScode unchanged. A property put passes its one argument
// named DISPID_PROPERTYPUT, as IDispatch requires, and asks for no result.
VARIANT Invoke(IDispatch* pDisp, const OLECHAR* member, WORD flags, VARIANT* pArg, HRESULT* phr, SCODE* pScode) {
    LPOLESTR name = const_cast<LPOLESTR>(member);
    DISPID id = 0;
    VARIANT result;
    VariantInit(&result);
    *phr = pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    if (FAILED(*phr)) return result;
    DISPID put = DISPID_PROPERTYPUT;
    // The DISPPARAMS fields are, in order, the arguments, the named-argument ids, the argument
    // count and the named-argument count. A get passes no arguments at all.
    DISPPARAMS params = {pArg, flags == DISPATCH_PROPERTYPUT ? &put : nullptr, pArg ? 1u : 0u,
                         flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    *phr = pDisp->Invoke(id, IID_NULL, 0, flags, &params, flags == DISPATCH_PROPERTYPUT ? nullptr : &result, &excep,
                         &argErr);
    *pScode = excep.scode;
    return result;
}

// "bitratelimit" is looked up in lower case, so the test expects name matching that ignores case.
// DISPIDs 1 to 7 are fixed per member.
TEST_F(Component, PropertiesThroughIDispatch) {
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetMux, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&pDisp)),
              S_OK);
    const struct {
        const OLECHAR* name;
        DISPID id;
    } names[] = {{u"BitRate", 1},          {u"bitratelimit", 2},  {u"LiveSource", 3},   {u"WriteMessage", 4},
                 {u"MaxQueueDuration", 5}, {u"UseEncryption", 6}, {u"EncryptionKey", 7}};
    for (const auto& n : names) {
        LPOLESTR name = const_cast<LPOLESTR>(n.name);
        DISPID id = 0;
        EXPECT_EQ(pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }

    HRESULT hr;
    SCODE scode = 0;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_R8;
    arg.dblVal = 0.5;
    Invoke(pDisp, u"MaxQueueDuration", DISPATCH_PROPERTYPUT, &arg, &hr, &scode);
    EXPECT_EQ(hr, S_OK);
    VARIANT value = Invoke(pDisp, u"MaxQueueDuration", DISPATCH_PROPERTYGET, nullptr, &hr, &scode);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(value.vt, VT_R8);
    EXPECT_EQ(value.dblVal, 0.5);

    // A refused put comes back from Invoke as DISP_E_EXCEPTION, and the property's own
    // E_INVALIDARG is carried in the EXCEPINFO scode.
    arg.dblVal = std::nan("");
    Invoke(pDisp, u"MaxQueueDuration", DISPATCH_PROPERTYPUT, &arg, &hr, &scode);
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(scode, E_INVALIDARG);

    arg.vt = VT_I4;
    arg.lVal = 3;
    Invoke(pDisp, u"UseEncryption", DISPATCH_PROPERTYPUT, &arg, &hr, &scode);
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(scode, E_INVALIDARG);

    arg.vt = VT_BOOL;
    arg.boolVal = VARIANT_TRUE;
    Invoke(pDisp, u"LiveSource", DISPATCH_PROPERTYPUT, &arg, &hr, &scode);
    EXPECT_EQ(hr, S_OK);
    value = Invoke(pDisp, u"LiveSource", DISPATCH_PROPERTYGET, nullptr, &hr, &scode);
    EXPECT_EQ(value.vt, VT_BOOL);
    EXPECT_EQ(value.boolVal, VARIANT_TRUE);

    value = Invoke(pDisp, u"EncryptionKey", DISPATCH_PROPERTYGET, nullptr, &hr, &scode);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)), u"tinderly");
    VariantClear(&value);

    // The value put through IDispatch (0.5) reads back the same through the native interface of
    // the same object.
    IQVNetMux* pMux = nullptr;
    ASSERT_EQ(pDisp->QueryInterface(IID_IQVNetMux, reinterpret_cast<void**>(&pMux)), S_OK);
    DOUBLE seconds = 0;
    EXPECT_EQ(pMux->get_MaxQueueDuration(&seconds), S_OK);
    EXPECT_EQ(seconds, 0.5);
    pMux->Release();
    pDisp->Release();
}

// Unregistering removes the whole CLSID and TypeLib keys. Registering again at the end keeps the
// suite's shared registry state for the other tests.
TEST_F(Component, UnregisteringRemovesItsKeys) {
    ASSERT_EQ(CallExport(s_hMux, "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists("CLSID\\" + GuidText(CLSID_QVNetMux)));
    EXPECT_FALSE(KeyExists("TypeLib\\" + GuidText(LIBID_QVNetMuxLib)));
    ASSERT_EQ(CallExport(s_hMux, "DllRegisterServer"), S_OK);
}

}  // namespace
