// The running object table, item monikers and bind contexts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "objbase.h"

namespace {

// Counts its references, so that the table's own can be seen.
class Counted final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    std::atomic<LONG> refs{1};
};

IMoniker* Item(const char16_t* item, const char16_t* delimiter = u"!") {
    IMoniker* moniker = nullptr;
    EXPECT_EQ(CreateItemMoniker(delimiter, item, &moniker), S_OK);
    return moniker;
}

std::u16string DisplayName(IMoniker* moniker) {
    LPOLESTR name = nullptr;
    EXPECT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    std::u16string text = name ? name : u"";
    CoTaskMemFree(name);
    return text;
}

TEST(ItemMoniker, ComparesItemsWithoutCase) {
    IMoniker* a = Item(u"QVNetDmxSecurity pid 0000abcd");
    IMoniker* b = Item(u"qvnetdmxsecurity PID 0000ABCD");
    IMoniker* c = Item(u"QVNetDmxSecurity pid 0000abce");
    EXPECT_EQ(DisplayName(a), u"!QVNetDmxSecurity pid 0000abcd");
    EXPECT_EQ(a->IsEqual(b), S_OK);
    EXPECT_EQ(a->IsEqual(c), S_FALSE);
    DWORD ha = 0;
    DWORD hb = 0;
    EXPECT_EQ(a->Hash(&ha), S_OK);
    EXPECT_EQ(b->Hash(&hb), S_OK);
    EXPECT_EQ(ha, hb);
    DWORD system = 0;
    EXPECT_EQ(a->IsSystemMoniker(&system), S_OK);
    EXPECT_EQ(system, DWORD(MKSYS_ITEMMONIKER));
    c->Release();
    b->Release();
    a->Release();

    IMoniker* parsed = nullptr;
    IBindCtx* bc = nullptr;
    ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
    ULONG eaten = 0;
    ASSERT_EQ(MkParseDisplayName(bc, u"!some item", &eaten, &parsed), S_OK);
    EXPECT_EQ(eaten, 10u);
    EXPECT_EQ(DisplayName(parsed), u"!some item");
    parsed->Release();
    EXPECT_EQ(MkParseDisplayName(bc, u"c:\\file", &eaten, &parsed), MK_E_SYNTAX);
    EXPECT_EQ(parsed, nullptr);
    bc->Release();
}

TEST(RunningObjectTable, FindsAnObjectByAnEqualMonikerUntilRevoked) {
    IRunningObjectTable* rot = nullptr;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    Counted object;
    IMoniker* name = Item(u"QVNetDmxSecurity fg 00001234 pid 00000042");
    DWORD cookie = 0;
    ASSERT_EQ(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, &object, name, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    name->Release();
    // The table holds its own reference for as long as the registration.
    EXPECT_EQ(object.refs, 2);

    IMoniker* lookup = Item(u"qvnetdmxsecurity FG 00001234 PID 00000042");
    EXPECT_EQ(rot->IsRunning(lookup), S_OK);
    IUnknown* found = nullptr;
    ASSERT_EQ(rot->GetObject(lookup, &found), S_OK);
    EXPECT_EQ(found, &object);
    found->Release();

    IEnumMoniker* running = nullptr;
    ASSERT_EQ(rot->EnumRunning(&running), S_OK);
    bool listed = false;
    IMoniker* next = nullptr;
    for (int guard = 0; guard < 1000 && running->Next(1, &next, nullptr) == S_OK; ++guard) {
        listed = listed || next->IsEqual(lookup) == S_OK;
        next->Release();
    }
    running->Release();
    EXPECT_TRUE(listed);

    // Binding the moniker goes through the table.
    IBindCtx* bc = nullptr;
    ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
    IUnknown* bound = nullptr;
    EXPECT_EQ(lookup->BindToObject(bc, nullptr, IID_IUnknown, reinterpret_cast<void**>(&bound)), S_OK);
    EXPECT_EQ(bound, &object);
    if (bound) bound->Release();
    EXPECT_EQ(lookup->BindToObject(bc, nullptr, IID_IMarshal, reinterpret_cast<void**>(&bound)), E_NOINTERFACE);

    ASSERT_EQ(rot->Revoke(cookie), S_OK);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(rot->Revoke(cookie), E_INVALIDARG);
    EXPECT_EQ(rot->IsRunning(lookup), S_FALSE);
    EXPECT_EQ(rot->GetObject(lookup, &found), MK_E_UNAVAILABLE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(lookup->BindToObject(bc, nullptr, IID_IUnknown, reinterpret_cast<void**>(&bound)), MK_E_NOOBJECT);
    bc->Release();
    lookup->Release();
}

TEST(RunningObjectTable, SecondRegistrationOfANameIsReported) {
    IRunningObjectTable* rot = nullptr;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    Counted first;
    Counted second;
    IMoniker* name = Item(u"twice");
    DWORD one = 0;
    DWORD two = 0;
    ASSERT_EQ(rot->Register(0, &first, name, &one), S_OK);
    EXPECT_EQ(rot->Register(0, &second, name, &two), HRESULT(0x000401E7));
    EXPECT_NE(one, two);
    IUnknown* found = nullptr;
    ASSERT_EQ(rot->GetObject(name, &found), S_OK);
    EXPECT_EQ(found, &first);
    found->Release();
    EXPECT_EQ(rot->Revoke(one), S_OK);
    ASSERT_EQ(rot->GetObject(name, &found), S_OK);
    EXPECT_EQ(found, &second);
    found->Release();
    EXPECT_EQ(rot->Revoke(two), S_OK);
    name->Release();
}

TEST(RunningObjectTable, RefusesBadArguments) {
    IRunningObjectTable* rot = nullptr;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    Counted object;
    IMoniker* name = Item(u"bad arguments");
    DWORD cookie = 1;
    EXPECT_EQ(rot->Register(0, nullptr, name, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(rot->Register(0, &object, nullptr, &cookie), E_INVALIDARG);
    EXPECT_EQ(rot->Register(0x100, &object, name, &cookie), E_INVALIDARG);
    EXPECT_EQ(rot->GetObject(name, nullptr), E_POINTER);
    EXPECT_EQ(object.refs, 1);
    name->Release();
    EXPECT_EQ(CreateItemMoniker(u"!", nullptr, &name), E_INVALIDARG);
}

TEST(RunningObjectTable, ThreadsRegisterAndRevokeConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    Counted object;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IRunningObjectTable* rot = nullptr;
            GetRunningObjectTable(0, &rot);
            for (int i = 0; i < kRounds; ++i) {
                std::u16string item = u"thread " + std::u16string(1, char16_t(u'0' + t));
                IMoniker* name = nullptr;
                CreateItemMoniker(u"!", item.c_str(), &name);
                DWORD cookie = 0;
                IUnknown* found = nullptr;
                if (FAILED(rot->Register(0, &object, name, &cookie)) || rot->GetObject(name, &found) != S_OK ||
                    rot->Revoke(cookie) != S_OK)
                    ++failures;
                if (found) found->Release();
                name->Release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(object.refs, 1);
}

TEST(BindCtx, KeepsParametersAndBoundObjects) {
    IBindCtx* bc = nullptr;
    ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
    Counted object;
    OLECHAR key[] = u"key";
    ASSERT_EQ(bc->RegisterObjectParam(key, &object), S_OK);
    IUnknown* found = nullptr;
    ASSERT_EQ(bc->GetObjectParam(key, &found), S_OK);
    EXPECT_EQ(found, &object);
    found->Release();
    EXPECT_EQ(bc->RevokeObjectParam(key), S_OK);
    EXPECT_EQ(bc->GetObjectParam(key, &found), E_FAIL);

    ASSERT_EQ(bc->RegisterObjectBound(&object), S_OK);
    EXPECT_EQ(object.refs, 2);
    IRunningObjectTable* fromContext = nullptr;
    IRunningObjectTable* process = nullptr;
    ASSERT_EQ(bc->GetRunningObjectTable(&fromContext), S_OK);
    ASSERT_EQ(GetRunningObjectTable(0, &process), S_OK);
    EXPECT_EQ(fromContext, process);
    bc->Release();
    EXPECT_EQ(object.refs, 1);
}

}  // namespace
