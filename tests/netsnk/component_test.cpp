// The QVNetSnk component as applications meet it: registered by its
// DllRegisterServer, created through COM, and scripted through IDispatch
// from the type library inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/netcon/hostsocket.h"
#include "kernel.h"
#include "tests/netmux/muxtestfilters.h"
#include "objbase.h"
#include "ole2.h"
#include "interfaces/qvnetsnk.h"
#include "registry.h"
#include "strmif.h"
#include "uuids.h"
#include "tests/support/filterregistration.h"
#include "tests/support/registrytext.h"

namespace {

using vorn::test::CallExport;
using vorn::test::GuidText;
using vorn::test::KeyExists;

class Component : public ::testing::Test {
protected:
    // Runs once for the whole suite: joins the multithreaded COM apartment, then loads and
    // registers the runtime, QVNetCon and QVNetSnk in that order, so every test below can create
    // the sink through COM. An ASSERT failure returns from this function at once, so the modules
    // after it stay unloaded and unregistered.
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        HMODULE hRuntime = LoadLibraryA(VORN_DSHOW_RUNTIME);
        ASSERT_NE(hRuntime, nullptr);
        ASSERT_EQ(CallExport(hRuntime, "DllRegisterServer"), S_OK);
        HMODULE hCon = LoadLibraryA(VORN_QVNETCON);
        ASSERT_NE(hCon, nullptr);
        ASSERT_EQ(CallExport(hCon, "DllRegisterServer"), S_OK);
        s_hSink = LoadLibraryA(VORN_QVNETSNK);
        ASSERT_NE(s_hSink, nullptr);
        ASSERT_EQ(CallExport(s_hSink, "DllRegisterServer"), S_OK);
    }
    // Balances the CoInitializeEx in SetUpTestSuite; the loaded modules stay loaded for the life
    // of the process.
    static void TearDownTestSuite() { CoUninitialize(); }

    // Kept so UnregisteringRemovesItsKeys can call DllUnregisterServer and DllRegisterServer on
    // the same module that SetUpTestSuite loaded.
    static HMODULE s_hSink;
};

HMODULE Component::s_hSink = nullptr;

// The registry must hold the in-process server path, version 1.0 of the type library and one
// Interface key for each of the four listed IIDs. The filter entry must carry the friendly name,
// MERIT_DO_NOT_USE and no registered pins.
TEST_F(Component, RegistersTheServerTheFilterAndTheTypeLibrary) {
    EXPECT_TRUE(KeyExists("CLSID\\" + GuidText(CLSID_QVNetSnk) + "\\InprocServer32"));
    EXPECT_TRUE(KeyExists("TypeLib\\" + GuidText(LIBID_QVNetSnkLib) + "\\1.0"));
    // The streamed GUID names which of the four interfaces has no key when one is missing.
    for (const IID* iid : {&IID_IQVNetSnk1, &IID_IQVNetSnk2, &IID_IQVNetSnk, &IID_IQVNetSnkConnection})
        EXPECT_TRUE(KeyExists("Interface\\" + GuidText(*iid))) << GuidText(*iid);

    vorn::test::FilterRegistration registration;
    ASSERT_TRUE(vorn::test::ReadFilterRegistration(CLSID_QVNetSnk, &registration));
    EXPECT_EQ(registration.friendlyName, "VORN Network Sink (2.0)");
    EXPECT_EQ(registration.merit, (DWORD)MERIT_DO_NOT_USE);
    EXPECT_EQ(registration.cPins, 0u);
}

// A script's call: arguments in the order written, the result back.
struct Call {
    // The failure from GetIDsOfNames when the name is unknown, otherwise the value Invoke
    // returned.
    HRESULT hr = S_OK;
    // Copied from EXCEPINFO; it is only compared when hr is DISP_E_EXCEPTION, and it stays 0 when
    // Invoke did not fill it.
    SCODE scode = 0;
    // VariantInit'd by Invoke, so it reads VT_EMPTY after a failed lookup or a property put.
    VARIANT result;
};

// Looks up the DISPID by name, then invokes it with the arguments in script order. The VARIANTs in
// args are shallow copies: their BSTRs still belong to the caller, who clears them once.
Call Invoke(IDispatch* pDisp, const OLECHAR* member, WORD flags, std::vector<VARIANT> args = {}) {
    Call call;
    VariantInit(&call.result);
    LPOLESTR name = const_cast<LPOLESTR>(member);
    DISPID id = 0;
    call.hr = pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    // An unknown name ends the call here, with result still VT_EMPTY.
    if (FAILED(call.hr)) return call;
    // IDispatch::Invoke takes arguments last first. For AddUser("ann", "pw"), rgvarg[0] is "pw"
    // and rgvarg[1] is "ann".
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    // A property put needs exactly one named argument, DISPID_PROPERTYPUT. It is added only when
    // flags is exactly DISPATCH_PROPERTYPUT.
    const bool bPut = flags == DISPATCH_PROPERTYPUT;
    // DISPPARAMS fields in order: argument array (null when there are none), named DISPIDs,
    // argument count, named count.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), bPut ? &put : nullptr, (UINT)reversed.size(),
                         bPut ? 1u : 0u};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    // A put passes no result pointer, so only gets and methods can fill call.result.
    call.hr = pDisp->Invoke(id, IID_NULL, 0, flags, &params, bPut ? nullptr : &call.result, &excep, &argErr);
    // excep was zero-initialised, so its BSTRs are null unless Invoke filled them, and
    // SysFreeString ignores null.
    call.scode = excep.scode;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return call;
}

// The BSTR is owned by the returned VARIANT and is freed by VariantClear on that VARIANT.
VARIANT Str(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}
VARIANT Int(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// Each member in kMembers must resolve by its script name to its listed DISPID. Accessor prefixes
// are removed first because scripts name properties without them: "get_UserCount" is looked up as
// "UserCount".
TEST_F(Component, EveryMemberHasItsDispidByName) {
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetSnk, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&pDisp)),
              S_OK);
    for (const auto& m : vorn::qvnetsnk::kMembers) {
        std::string text(m.name);
        // rfind with a start position of 0 is a starts-with test.
        if (text.rfind("get_", 0) == 0 || text.rfind("put_", 0) == 0) text = text.substr(4);
        // Widens each char on its own, which holds only for ASCII names.
        std::u16string wide(text.begin(), text.end());
        LPOLESTR name = wide.data();
        DISPID id = 0;
        EXPECT_EQ(pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK) << text;
        EXPECT_EQ(id, m.dispid) << text;
    }
    IFileSinkFilter* pFile = nullptr;
    ASSERT_EQ(pDisp->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&pFile)), S_OK);
    EXPECT_EQ(pFile->SetFileName(u"zksf://127.0.0.1:9000", nullptr), S_OK);
    pFile->Release();
    pDisp->Release();
}

TEST_F(Component, AScriptManagesUsersRestrictionsAndSwitches) {
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetSnk, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&pDisp)),
              S_OK);
    // One scripted call and its expected outcome. scode counts only when hr is DISP_E_EXCEPTION;
    // vt and value count only for a successful call that is not a put.
    struct Step {
        const char* what;
        const char16_t* member;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT hr;
        SCODE scode;
        VARTYPE vt;
        LONG value;  // VT_I4 and VT_BOOL results
    };
    // Shorthand for the flags and the exception result in the table below.
    const WORD M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
    const HRESULT X = DISP_E_EXCEPTION;
    // The rules the table walks through. Adding a user returns its index, and -1 for a name
    // already listed. Adding is case-sensitive ("Ann" after "ann" gets index 1), while
    // FindUser("Ann") resolves to index 1. Removing index 0 moves "Ann" down to 0. Out-of-range
    // indexes raise DISP_E_BADINDEX. A repeated address returns its existing index, so the count
    // stays 1. RequireLogin reads back as VT_BOOL -1. UseEncryption rejects 2 but accepts 1. Queue
    // durations fail with E_FAIL while no client is connected.
    std::vector<Step> steps = {
        {"first user", u"AddUser", M, {Str(u"ann"), Str(u"pw")}, S_OK, 0, VT_I4, 0},
        {"a name differing in case", u"adduser", M, {Str(u"Ann"), Str(u"x")}, S_OK, 0, VT_I4, 1},
        {"an existing name", u"AddUser", M, {Str(u"ann"), Str(u"y")}, S_OK, 0, VT_I4, -1},
        {"count", u"UserCount", G, {}, S_OK, 0, VT_I4, 2},
        {"find", u"FindUser", M, {Str(u"Ann")}, S_OK, 0, VT_I4, 1},
        {"bad index", u"RemoveUser", M, {Int(2)}, X, DISP_E_BADINDEX, VT_EMPTY, 0},
        {"remove", u"RemoveUser", M, {Int(0)}, S_OK, 0, VT_EMPTY, 0},
        {"moved down", u"FindUser", M, {Str(u"Ann")}, S_OK, 0, VT_I4, 0},
        {"address", u"AddRestriction", M, {Str(u"10.0.0.9")}, S_OK, 0, VT_I4, 0},
        {"same address", u"AddRestriction", M, {Str(u"10.0.0.9")}, S_OK, 0, VT_I4, 0},
        {"find address", u"FindRestriction", M, {Str(u"10.0.0.8")}, S_OK, 0, VT_I4, -1},
        {"restriction count", u"RestrictionCount", G, {}, S_OK, 0, VT_I4, 1},
        {"restriction bad index", u"GetRestriction", M, {Int(1)}, X, DISP_E_BADINDEX, VT_EMPTY, 0},
        {"login on", u"RequireLogin", P, {Int(1)}, S_OK, 0, VT_EMPTY, 0},
        {"login reads -1", u"RequireLogin", G, {}, S_OK, 0, VT_BOOL, -1},
        {"encryption 2", u"UseEncryption", P, {Int(2)}, X, E_INVALIDARG, VT_EMPTY, 0},
        {"encryption 1", u"UseEncryption", P, {Int(1)}, S_OK, 0, VT_EMPTY, 0},
        {"encryption reads 1", u"UseEncryption", G, {}, S_OK, 0, VT_I4, 1},
        {"no client yet", u"LastConnectionID", G, {}, S_OK, 0, VT_I4, 0},
        {"no connection", u"GetFastestQueueDuration", M, {}, X, E_FAIL, VT_EMPTY, 0},
        {"connections", u"ConnectionCount", G, {}, S_OK, 0, VT_I4, 0},
        {"version", u"ConnectionVersion", G, {}, S_OK, 0, VT_I4, 0},
        {"close all", u"CloseAll", M, {}, S_OK, 0, VT_EMPTY, 0},
        {"all users go", u"RemoveAllUsers", M, {}, S_OK, 0, VT_EMPTY, 0},
        {"all addresses go", u"RemoveAllRestrictions", M, {}, S_OK, 0, VT_EMPTY, 0},
        {"no users", u"UserCount", G, {}, S_OK, 0, VT_I4, 0},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        Call c = Invoke(pDisp, s.member, s.flags, s.args);
        EXPECT_EQ(c.hr, s.hr);
        // Only an exception carries a meaningful scode; other failures leave it 0.
        if (c.hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(c.scode, s.scode);
        }
        // Puts are skipped here because Invoke gives them no result to fill.
        if (s.hr == S_OK && s.flags != P) {
            EXPECT_EQ(c.result.vt, s.vt);
            if (s.vt == VT_I4) {
                EXPECT_EQ(c.result.lVal, s.value);
            }
            if (s.vt == VT_BOOL) {
                // VARIANT_TRUE is -1, which is why the login step expects -1.
                EXPECT_EQ(c.result.boolVal, s.value);
            }
        }
        VariantClear(&c.result);
        // Frees the BSTRs made by Str. Invoke held only shallow copies, so this is the single
        // free.
        for (auto& a : s.args) VariantClear(&a);
    }
    // The connection getters hand out nothing while no client is listed.
    Call first = Invoke(pDisp, u"FirstConnection", G);
    EXPECT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.result.vt, VT_DISPATCH);
    // With no client listed, both getters succeed and return a VT_DISPATCH holding a null pointer
    // rather than an error.
    EXPECT_EQ(first.result.pdispVal, nullptr);
    Call found = Invoke(pDisp, u"FindConnection", M, {Int(3)});
    EXPECT_EQ(found.hr, S_OK);
    EXPECT_EQ(found.result.vt, VT_DISPATCH);
    EXPECT_EQ(found.result.pdispVal, nullptr);
    pDisp->Release();
}

// Runs a real listening sink: it sets the URL on a free loopback port, feeds the Input pin from a
// test source with the NetMux stream type and pauses the filter. Only then do two host sockets
// connect, and the test drives the clients through the scripting objects.
TEST_F(Component, AScriptWalksAndClosesTheClients) {
    IBaseFilter* pFilter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetSnk, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&pFilter)),
              S_OK);
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(pFilter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)), S_OK);
    IFileSinkFilter* pFile = nullptr;
    ASSERT_EQ(pFilter->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&pFile)), S_OK);
    // A port found free at run time, so parallel runs do not collide on a fixed number.
    const uint16_t port = netcontest::FreeLoopbackPort();
    const std::string url = "zksf://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(pFile->SetFileName(std::u16string(url.begin(), url.end()).c_str(), nullptr), S_OK);
    pFile->Release();

    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    auto* pSource = new muxtest::SourceFilter(mt);
    // The test's reference to the source; it is released only after the pins are disconnected at
    // the end.
    pSource->AddRef();
    IPin* pInput = nullptr;
    ASSERT_EQ(pFilter->FindPin(u"Input", &pInput), S_OK);
    ASSERT_EQ(muxtest::ConnectPins(pSource->Pin(), pInput), S_OK);
    ASSERT_EQ(pFilter->Pause(), S_OK);

    int fds[2];
    // Both clients connect only after Pause.
    for (int& fd : fds) {
        fd = netcontest::HostConnect(port);
        ASSERT_GE(fd, 0);
    }
    LONG count = 0;
    // Clients are accepted asynchronously, so the count is polled up to 1000 times with a 5 ms
    // sleep between polls, about five seconds in all. The result is VT_I4, so nothing needs
    // clearing.
    for (int i = 0; i < 1000 && count < 2; i++) {
        Call c = Invoke(pDisp, u"ConnectionCount", DISPATCH_PROPERTYGET);
        count = c.result.lVal;
        if (count < 2) Sleep(5);
    }
    ASSERT_EQ(count, 2);

    // FirstConnection, then NextConnection, as a script walks the list.
    Call first = Invoke(pDisp, u"FirstConnection", DISPATCH_PROPERTYGET);
    ASSERT_EQ(first.result.vt, VT_DISPATCH);
    ASSERT_NE(first.result.pdispVal, nullptr);
    // Borrowed from first.result; it stays valid until first.result is cleared after Close.
    IDispatch* pConn = first.result.pdispVal;
    // Every getter of a connection object must succeed with this type. PrevConnection is
    // VT_DISPATCH even on the first client.
    struct {
        const char16_t* member;
        VARTYPE vt;
    } getters[] = {{u"ID", VT_I4},          {u"Address", VT_BSTR},  {u"Enabled", VT_BOOL},
                   {u"Connected", VT_BOOL}, {u"Username", VT_BSTR}, {u"PrevConnection", VT_DISPATCH}};
    for (const auto& g : getters) {
        Call c = Invoke(pConn, g.member, DISPATCH_PROPERTYGET);
        // Narrows the ASCII member name for the failure message.
        const std::string name(g.member, g.member + std::char_traits<char16_t>::length(g.member));
        EXPECT_EQ(c.hr, S_OK) << name;
        EXPECT_EQ(c.result.vt, g.vt) << name;
        VariantClear(&c.result);
    }
    Call id = Invoke(pConn, u"ID", DISPATCH_PROPERTYGET);
    // Clients are numbered from 1 in the order they were listed, so the second is 2.
    EXPECT_EQ(id.result.lVal, 1);
    Call address = Invoke(pConn, u"Address", DISPATCH_PROPERTYGET);
    ASSERT_EQ(address.result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(address.result.bstrVal), u"127.0.0.1");
    VariantClear(&address.result);
    Call next = Invoke(pConn, u"NextConnection", DISPATCH_PROPERTYGET);
    ASSERT_EQ(next.result.vt, VT_DISPATCH);
    ASSERT_NE(next.result.pdispVal, nullptr);
    Call nextId = Invoke(next.result.pdispVal, u"ID", DISPATCH_PROPERTYGET);
    EXPECT_EQ(nextId.result.lVal, 2);
    VARIANT off;
    VariantInit(&off);
    off.vt = VT_BOOL;
    off.boolVal = VARIANT_FALSE;
    // Disabling goes through a property put with a VT_BOOL argument.
    EXPECT_EQ(Invoke(next.result.pdispVal, u"Enabled", DISPATCH_PROPERTYPUT, {off}).hr, S_OK);
    Call enabled = Invoke(next.result.pdispVal, u"Enabled", DISPATCH_PROPERTYGET);
    EXPECT_EQ(enabled.result.boolVal, VARIANT_FALSE);
    // Drops the script's reference to the second client, which stays connected.
    VariantClear(&next.result);

    // Close: the client's socket closes, the object reports it, and the
    // list lets go once the script does.
    EXPECT_EQ(Invoke(pConn, u"Close", DISPATCH_METHOD).hr, S_OK);
    Call connected = Invoke(pConn, u"Connected", DISPATCH_PROPERTYGET);
    EXPECT_EQ(connected.result.boolVal, VARIANT_FALSE);
    BYTE b;
    // A read that returns 0 within five seconds means the host socket saw the sink close it.
    EXPECT_EQ(netcontest::HostReadSome(fds[0], &b, 1, 5000), 0);
    // Clearing first.result releases the script's last reference to the closed client, so the
    // count drops to 1.
    VariantClear(&first.result);
    Call after = Invoke(pDisp, u"ConnectionCount", DISPATCH_PROPERTYGET);
    EXPECT_EQ(after.result.lVal, 1);
    Call last = Invoke(pDisp, u"LastConnectionID", DISPATCH_PROPERTYGET);
    // LastConnectionID still reports 2 after client 1 has gone.
    EXPECT_EQ(last.result.lVal, 2);
    // With one client still connected, the queue duration call succeeds and returns a double.
    Call fastest = Invoke(pDisp, u"GetFastestQueueDuration", DISPATCH_METHOD);
    EXPECT_EQ(fastest.hr, S_OK);
    EXPECT_EQ(fastest.result.vt, VT_R8);

    // Stopping the filter closes the remaining client, which the second read then sees.
    ASSERT_EQ(pFilter->Stop(), S_OK);
    EXPECT_EQ(netcontest::HostReadSome(fds[1], &b, 1, 5000), 0);
    for (int fd : fds) netcontest::HostClose(fd);
    // The pins are disconnected before the source and pin references are released.
    muxtest::DisconnectPins(pSource->Pin(), pInput);
    pInput->Release();
    pSource->Release();
    pDisp->Release();
    pFilter->Release();
}

// After DllUnregisterServer the CLSID and TypeLib keys are gone. The component is then registered
// again so later tests in the same process still find it.
TEST_F(Component, UnregisteringRemovesItsKeys) {
    ASSERT_EQ(CallExport(s_hSink, "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists("CLSID\\" + GuidText(CLSID_QVNetSnk)));
    EXPECT_FALSE(KeyExists("TypeLib\\" + GuidText(LIBID_QVNetSnkLib)));
    ASSERT_EQ(CallExport(s_hSink, "DllRegisterServer"), S_OK);
}

}  // namespace
