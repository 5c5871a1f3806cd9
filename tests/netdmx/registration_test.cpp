// The component as a user registers it (vorn-regsvr into this program's
// fresh prefix) and creates it (CoCreateInstance): its registry entries, its
// filter registration, its automation interface and its security manager;
// and the media player entries of the stream file type against keys that
// other formats filled.
#include <map>
#include <mutex>

#include "tests/support/childprocess.h"
#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "registry.h"
#include "netdmx/streamfiletype.h"
#include "tests/support/testsupport.h"
#include "tests/support/registrytext.h"

namespace dmxtest {
namespace {

using vorn::test::DumpKey;
using vorn::test::GuidText;
using vorn::test::KeyExists;
using Dump = vorn::test::RegistryDump;

vorn::test::ChildResult RegSvr(std::vector<std::string> args) {
    args.insert(args.begin(), {VORN_REGSVR, "--prefix", vorn::test::TestPrefix()});
    return vorn::test::RunChild(args);
}

void EnsureRuntimeRegistered() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto result = RegSvr({VORN_DSHOW_RUNTIME});
        ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    });
}

std::string Text(HKEY root, const std::string& path, const char* pszValue) {
    char data[1024] = {};
    DWORD cb = sizeof(data);
    if (RegGetValueA(root, path.c_str(), pszValue, RRF_RT_REG_SZ, nullptr, data, &cb) != ERROR_SUCCESS) return "<none>";
    return data;
}

DWORD Dword(HKEY root, const std::string& path, const char* pszValue) {
    DWORD value = 0, cb = sizeof(value);
    if (RegGetValueA(root, path.c_str(), pszValue, RRF_RT_REG_DWORD, nullptr, &value, &cb) != ERROR_SUCCESS) {
        return 0xFFFFFFFF;
    }
    return value;
}

void SetText(HKEY root, const std::string& path, const std::string& name, const std::string& text) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyA(root, path.c_str(), &hkey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(hkey, name.c_str(), 0, REG_SZ, (const BYTE*)text.c_str(), (DWORD)text.size() + 1),
              ERROR_SUCCESS);
    RegCloseKey(hkey);
}

const std::string kMediaTypeKey =
    "Media Type\\{E436EB83-524F-11CE-9F53-0020AF0BA770}\\" + GuidText(MEDIASUBTYPE_NetMuxStream);
const std::string kExtensionKey = "Media Type\\Extensions\\.zks";

Dump RegisteredEntries() {
    Dump dump;
    DumpKey(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_QVNetDmx), &dump);
    DumpKey(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_QVNetDmxSecurityMgr), &dump);
    DumpKey(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(LIBID_QVNetDmxLib), &dump);
    DumpKey(HKEY_CLASSES_ROOT, "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + GuidText(CLSID_QVNetDmx),
            &dump);
    DumpKey(HKEY_CLASSES_ROOT, kMediaTypeKey, &dump);
    DumpKey(HKEY_CLASSES_ROOT, kExtensionKey, &dump);
    DumpKey(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, &dump);
    DumpKey(HKEY_LOCAL_MACHINE, kMediaPlayerDescriptionsKey, &dump);
    DumpKey(HKEY_LOCAL_MACHINE, kMediaPlayerMUIDescriptionsKey, &dump);
    DumpKey(HKEY_LOCAL_MACHINE, kMediaPlayerExtensionsKey, &dump);
    return dump;
}

// The demultiplexer's entry among the filters that take the stream type,
// found through the filter mapper at a merit.
bool FoundByMapper(DWORD merit) {
    Ref<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                (void**)mapper.Out()))) {
        ADD_FAILURE() << "no filter mapper";
        return false;
    }
    const GUID types[2] = {MEDIATYPE_Stream, MEDIASUBTYPE_NetMuxStream};
    Ref<IEnumMoniker> found;
    if (FAILED(mapper->EnumMatchingFilters(found.Out(), 0, TRUE, merit, TRUE, 1, types, nullptr, nullptr, FALSE, TRUE,
                                           0, nullptr, nullptr, nullptr))) {
        return false;
    }
    for (int i = 0; i < 64; i++) {
        Ref<IMoniker> moniker;
        ULONG fetched = 0;
        if (found->Next(1, moniker.Out(), &fetched) != S_OK) return false;
        Ref<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void**)bag.Out()))) continue;
        VARIANT name;
        VariantInit(&name);
        const bool ours = SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
                          std::u16string(name.bstrVal) == u"VORN Network Demultiplexer (2.0)";
        VariantClear(&name);
        if (ours) return true;
    }
    return false;
}

class Registration : public DmxTest {
protected:
    void SetUp() override {
        DmxTest::SetUp();
        EnsureRuntimeRegistered();
    }
};

TEST_F(Registration, RegisteringEntersClassesFilterTypeLibraryAndStreamFileType) {
    // A machine whose media player lists two other formats.
    SetText(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, "1", "*.abc");
    SetText(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, "2", "*.def");
    SetText(HKEY_LOCAL_MACHINE, kMediaPlayerDescriptionsKey, "1", "ABC");
    SetText(HKEY_LOCAL_MACHINE, kMediaPlayerMUIDescriptionsKey, "1", "ABC");
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kMediaPlayerExtensionsKey, &hkey), ERROR_SUCCESS);
    RegCloseKey(hkey);

    auto result = RegSvr({VORN_NETDMX_COMPONENT});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;

    const std::string server = "CLSID\\" + GuidText(CLSID_QVNetDmx) + "\\InprocServer32";
    EXPECT_NE(Text(HKEY_CLASSES_ROOT, server, nullptr).find("QVNetDmx"), std::string::npos);
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, server, "ThreadingModel"), "Both");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_QVNetDmxSecurityMgr) + "\\InprocServer32"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(LIBID_QVNetDmxLib) + "\\1.0"));
    EXPECT_TRUE(FoundByMapper(MERIT_NORMAL + 1));
    EXPECT_FALSE(FoundByMapper(MERIT_NORMAL + 2));

    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kMediaTypeKey, "0"), "0,4,,5a4b5346");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kMediaTypeKey, "Source Filter"), "{E436EBB5-524F-11CE-9F53-0020AF0BA770}");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kExtensionKey, "Source Filter"), "{E436EBB5-524F-11CE-9F53-0020AF0BA770}");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kExtensionKey, "Media Type"), "{E436EB83-524F-11CE-9F53-0020AF0BA770}");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kExtensionKey, "Subtype"), GuidText(MEDIASUBTYPE_NetMuxStream));

    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, "3"), "*.zks");
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerDescriptionsKey, "3"), "VORN Streaming Format (*.zks)");
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerMUIDescriptionsKey, "3"), "VORN Streaming Format");
    const std::string runtime = std::string(kMediaPlayerExtensionsKey) + "\\.zks";
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, runtime, "Runtime"), 7u);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, runtime, "Permissions"), 15u);

    const Dump once = RegisteredEntries();
    result = RegSvr({VORN_NETDMX_COMPONENT});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(RegisteredEntries(), once);

    for (int round = 0; round < 2; round++) {
        result = RegSvr({"-u", VORN_NETDMX_COMPONENT});
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_QVNetDmx)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_QVNetDmxSecurityMgr)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(LIBID_QVNetDmxLib)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kMediaTypeKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kExtensionKey));
        EXPECT_FALSE(FoundByMapper(MERIT_NORMAL + 1));
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, "3"), "*.zks");
    }
    result = RegSvr({VORN_NETDMX_COMPONENT});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
}

struct PlayerCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> types;
    std::vector<std::pair<std::string, std::string>> descriptions;
    const char* expectedName;  // nullptr: no entry added
};

TEST_F(Registration, TheMediaPlayerEntryTakesAFreshNumberAndOverwritesNothing) {
    const std::string longData(600, 'x');
    const PlayerCase cases[] = {
        {"five numbered entries", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}, {}, "6"},
        {"entries out of order", {{"1", "a"}, {"7", "b"}, {"3", "c"}}, {}, "8"},
        {"a name that is no number last", {{"1", "a"}, {"2", "b"}, {"x9", "c"}}, {}, "3"},
        {"a value too long for a 256-byte read last", {{"1", "a"}, {"2", longData}}, {}, "3"},
        {"a description already at the next number", {{"1", "a"}}, {{"2", "other"}}, "3"},
        {"no entries", {}, {}, "1"},
        {"already announced", {{"1", "a"}, {"2", "Stream (*.zks)"}}, {}, nullptr},
    };
    for (const PlayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer");
        HKEY hkey = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, &hkey), ERROR_SUCCESS);
        RegCloseKey(hkey);
        for (const auto& [name, text] : c.types) SetText(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, name, text);
        for (const auto& [name, text] : c.descriptions) {
            SetText(HKEY_LOCAL_MACHINE, kMediaPlayerDescriptionsKey, name, text);
        }
        for (const char* key : {kMediaPlayerDescriptionsKey, kMediaPlayerMUIDescriptionsKey}) {
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &hkey), ERROR_SUCCESS);
            RegCloseKey(hkey);
        }
        Dump before;
        DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer", &before);

        ASSERT_EQ(RegisterStreamFileType(), S_OK);
        Dump after;
        DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer", &after);
        for (const auto& [name, value] : before) EXPECT_EQ(after[name], value) << name;
        if (!c.expectedName) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(after.size(), before.size() + 3);
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerTypesKey, c.expectedName), "*.zks");
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerDescriptionsKey, c.expectedName),
                  "VORN Streaming Format (*.zks)");
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kMediaPlayerMUIDescriptionsKey, c.expectedName), "VORN Streaming Format");
    }
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer");
}

TEST_F(Registration, WithoutMediaPlayerKeysOnlyTheStreamFileTypeIsWritten) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Multimedia");
    ASSERT_EQ(RegisterStreamFileType(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Multimedia"));
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kExtensionKey, "Subtype"), GuidText(MEDIASUBTYPE_NetMuxStream));
}

class Automation : public Registration {
protected:
    void SetUp() override {
        Registration::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            const auto result = RegSvr({VORN_NETDMX_COMPONENT});
            ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
        });
    }
};

TEST_F(Automation, TheDualInterfaceServesItsPropertiesThroughIDispatch) {
    Ref<IQVNetDmx> dmx;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetDmx, nullptr, CLSCTX_INPROC_SERVER, IID_IQVNetDmx, (void**)dmx.Out()), S_OK);
    Ref<IUnknown> dispatch;
    EXPECT_EQ(dmx->QueryInterface(IID_IDispatch, (void**)dispatch.Out()), E_NOINTERFACE);

    OLECHAR name[] = u"autolivetolerance";
    LPOLESTR names[] = {name};
    DISPID dispid = 0;
    ASSERT_EQ(dmx->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid), S_OK);
    EXPECT_EQ(dispid, DISPID_NETDMX_AUTOLIVETOLERANCE);

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = 1.5;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put = {&value, &named, 1, 1};
    ASSERT_EQ(dmx->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    ASSERT_EQ(dmx->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 1.5);

    EXPECT_EQ(dmx->put_AutoLiveTolerance(-1.0), E_INVALIDARG);
    DOUBLE tolerance = 0;
    EXPECT_EQ(dmx->get_AutoLiveTolerance(&tolerance), S_OK);
    EXPECT_EQ(tolerance, 1.5);
    LONG bitRate = -1;
    EXPECT_EQ(dmx->get_BitRate(&bitRate), S_OK);
    EXPECT_EQ(bitRate, 0);
    BSTR message = nullptr;
    EXPECT_EQ(dmx->ReadMessage(&message), S_OK);
    EXPECT_EQ(message, nullptr);
}

// A key callback for the security manager's tests.
class KeyCallback : public IQVNetDmxSecurity {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IQVNetDmxSecurity) {
            *ppv = static_cast<IQVNetDmxSecurity*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--m_cRef; }
    STDMETHODIMP GetKey(IUnknown*, IUnknown*, LPWSTR*) override { return E_NOTIMPL; }

    int m_cRef = 1;
};

TEST_F(Automation, TheSecurityManagerRegistersCallbacksPerGraphAndPerProcess) {
    Ref<IQVNetDmxSecurityMgr> manager;
    ASSERT_EQ(CoCreateInstance(CLSID_QVNetDmxSecurityMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IQVNetDmxSecurityMgr,
                               (void**)manager.Out()),
              S_OK);
    KeyCallback forGraph, forProcess;
    TestGraph graph, otherGraph;
    ULONG graphCookie = 0, processCookie = 0;
    EXPECT_EQ(manager->RegisterGraphSecurity(NetDmxSecurityMgr_Register_Default, nullptr, &forGraph, &graphCookie),
              E_POINTER);
    EXPECT_EQ(manager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_Default, nullptr, &processCookie), E_POINTER);
    ASSERT_EQ(manager->RegisterGraphSecurity(NetDmxSecurityMgr_Register_KeepAlive, static_cast<IFilterGraph*>(&graph),
                                             &forGraph, &graphCookie),
              S_OK);
    ASSERT_EQ(manager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_KeepAlive, &forProcess, &processCookie),
              S_OK);
    // The manager keeps no state: the registrations outlive it.
    manager.Reset();

    auto lookUp = [](IMoniker* pMoniker) -> IQVNetDmxSecurity* {
        IQVNetDmxSecurity* pFound = nullptr;
        if (FAILED(LookUpSecurity(pMoniker, &pFound))) return nullptr;
        pFound->Release();
        return pFound;
    };
    Ref<IMoniker> moniker;
    ASSERT_EQ(CreateGraphSecurityMoniker(static_cast<IFilterGraph*>(&graph), moniker.Out()), S_OK);
    EXPECT_EQ(lookUp(moniker.Get()), &forGraph);
    ASSERT_EQ(CreateGraphSecurityMoniker(static_cast<IFilterGraph*>(&otherGraph), moniker.Out()), S_OK);
    EXPECT_EQ(lookUp(moniker.Get()), nullptr);
    ASSERT_EQ(CreateProcessSecurityMoniker(moniker.Out()), S_OK);
    EXPECT_EQ(lookUp(moniker.Get()), &forProcess);

    ASSERT_EQ(CoCreateInstance(CLSID_QVNetDmxSecurityMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IQVNetDmxSecurityMgr,
                               (void**)manager.Out()),
              S_OK);
    EXPECT_EQ(manager->RevokeSecurity(graphCookie), S_OK);
    EXPECT_EQ(manager->RevokeSecurity(processCookie), S_OK);
    EXPECT_EQ(lookUp(moniker.Get()), nullptr);
    EXPECT_EQ(forGraph.m_cRef, 1);
    EXPECT_EQ(forProcess.m_cRef, 1);
}

}  // namespace
}  // namespace dmxtest
