// IQVNetSnk's tables and switches through the vtable: the refused
// addresses (case-insensitive, one entry per address), the users
// (case-sensitive names, first password kept), indexes and bad indexes.
#include <gtest/gtest.h>

#include "tests/netsnk/snktest.h"

namespace snktest {
namespace {

class Bstr {
public:
    explicit Bstr(const char16_t* s) : m_b(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

std::u16string Take(BSTR b) {
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : u"<null>";
    SysFreeString(b);
    return s;
}

class Automation : public ::testing::Test {
protected:
    void SetUp() override { m_sink = NewSink(); }
    void TearDown() override { m_sink->NonDelegatingRelease(); }
    CNetSnk* m_sink = nullptr;
};

TEST_F(Automation, RestrictionsAreOneEntryPerAddressWhateverItsCase) {
    LONG index = -2, count = -1;
    EXPECT_EQ(m_sink->FindRestriction(Bstr(u"10.0.0.1"), &index), S_OK);
    EXPECT_EQ(index, -1) << "empty table";
    struct {
        const char16_t* address;
        LONG index;
    } adds[] = {{u"10.0.0.1", 0}, {u"Host-A", 1}, {u"10.0.0.1", 0}, {u"HOST-a", 1}, {u"10.0.0.2", 2}};
    for (const auto& a : adds) {
        ASSERT_EQ(m_sink->AddRestriction(Bstr(a.address), &index), S_OK);
        EXPECT_EQ(index, a.index);
    }
    ASSERT_EQ(m_sink->get_RestrictionCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(m_sink->IsAddressRestricted(u"host-A"));
    EXPECT_FALSE(m_sink->IsAddressRestricted(u"10.0.0.3"));
    EXPECT_FALSE(m_sink->IsAddressRestricted(nullptr));
    ASSERT_EQ(m_sink->FindRestriction(Bstr(u"10.0.0.2"), &index), S_OK);
    EXPECT_EQ(index, 2);
    for (LONG bad : {-1L, 3L}) {
        BSTR b = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(m_sink->GetRestriction(bad, &b), DISP_E_BADINDEX);
        EXPECT_EQ(m_sink->RemoveRestriction(bad), DISP_E_BADINDEX);
    }
    ASSERT_EQ(m_sink->RemoveRestriction(0), S_OK);
    BSTR b = nullptr;
    ASSERT_EQ(m_sink->GetRestriction(0, &b), S_OK);
    EXPECT_EQ(Take(b), u"Host-A") << "later entries move down, as first written";
    ASSERT_EQ(m_sink->RemoveAllRestrictions(), S_OK);
    ASSERT_EQ(m_sink->get_RestrictionCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(m_sink->IsAddressRestricted(u"host-a"));
}

TEST_F(Automation, UsersAreCaseSensitiveAndKeepTheirOrder) {
    LONG index = 0;
    const char16_t* names[] = {u"ann", u"Ann", u"bob", u"cy", u"dee"};
    for (LONG i = 0; i < 5; i++) {
        ASSERT_EQ(m_sink->AddUser(Bstr(names[i]), Bstr(u"pw"), &index), S_OK);
        EXPECT_EQ(index, i);
    }
    ASSERT_EQ(m_sink->AddUser(Bstr(u"ann"), Bstr(u"other"), &index), S_OK);
    EXPECT_EQ(index, -1) << "an existing name";
    BSTR b = nullptr;
    ASSERT_EQ(m_sink->GetPassword(0, &b), S_OK);
    EXPECT_EQ(Take(b), u"pw") << "the first password stays";

    ASSERT_EQ(m_sink->RemoveUser(1), S_OK);
    std::vector<std::u16string> left;
    for (LONG i = 0; i < 4; i++) {
        ASSERT_EQ(m_sink->GetUsername(i, &b), S_OK);
        left.push_back(Take(b));
    }
    EXPECT_EQ(left, (std::vector<std::u16string>{u"ann", u"bob", u"cy", u"dee"}));
    EXPECT_EQ(m_sink->GetUsername(4, &b), DISP_E_BADINDEX);
    EXPECT_EQ(m_sink->RemoveUser(-1), DISP_E_BADINDEX);
    EXPECT_EQ(m_sink->RemoveUser(4), DISP_E_BADINDEX);
    EXPECT_EQ(m_sink->SetPassword(4, Bstr(u"x")), DISP_E_BADINDEX);

    ASSERT_EQ(m_sink->SetPassword(2, Bstr(u"new")), S_OK);
    ASSERT_EQ(m_sink->GetPassword(2, &b), S_OK);
    EXPECT_EQ(Take(b), u"new");
    ASSERT_EQ(m_sink->FindUser(Bstr(u"Ann"), &index), S_OK);
    EXPECT_EQ(index, -1);
    ASSERT_EQ(m_sink->FindUser(Bstr(u"cy"), &index), S_OK);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(m_sink->RemoveAllUsers(), S_OK);
    LONG count = -1;
    ASSERT_EQ(m_sink->get_UserCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(m_sink->AddUser(Bstr(u"eve"), Bstr(u"pw"), &index), S_OK);
    EXPECT_EQ(index, 0);
}

TEST_F(Automation, NullPointersAndSwitches) {
    LONG index = 0;
    BSTR b = nullptr;
    EXPECT_EQ(m_sink->AddUser(nullptr, Bstr(u"pw"), &index), E_POINTER);
    EXPECT_EQ(m_sink->AddUser(Bstr(u"a"), nullptr, &index), E_POINTER);
    EXPECT_EQ(m_sink->AddUser(Bstr(u"a"), Bstr(u"pw"), nullptr), E_POINTER);
    EXPECT_EQ(m_sink->AddRestriction(nullptr, &index), E_POINTER);
    EXPECT_EQ(m_sink->FindRestriction(nullptr, &index), E_POINTER);
    EXPECT_EQ(m_sink->FindUser(nullptr, &index), E_POINTER);
    EXPECT_EQ(m_sink->SetPassword(0, nullptr), E_POINTER);
    EXPECT_EQ(m_sink->GetUsername(0, nullptr), E_POINTER);
    EXPECT_EQ(m_sink->get_ConnectionCount(nullptr), E_POINTER);
    EXPECT_EQ(m_sink->get_LastConnectionID(nullptr), E_POINTER);
    (void)b;

    VARIANT_BOOL login = VARIANT_TRUE;
    ASSERT_EQ(m_sink->get_RequireLogin(&login), S_OK);
    EXPECT_EQ(login, VARIANT_FALSE);
    ASSERT_EQ(m_sink->put_RequireLogin(1), S_OK);
    ASSERT_EQ(m_sink->get_RequireLogin(&login), S_OK);
    EXPECT_EQ(login, VARIANT_TRUE);

    NetSnk_Encryption mode = NetSnk_Encryption_RC4;
    ASSERT_EQ(m_sink->get_UseEncryption(&mode), S_OK);
    EXPECT_EQ(mode, NetSnk_Encryption_None);
    EXPECT_EQ(m_sink->put_UseEncryption((NetSnk_Encryption)2), E_INVALIDARG);
    EXPECT_EQ(m_sink->put_UseEncryption((NetSnk_Encryption)-1), E_INVALIDARG);
    ASSERT_EQ(m_sink->put_UseEncryption(NetSnk_Encryption_RC4), S_OK);
    ASSERT_EQ(m_sink->get_UseEncryption(&mode), S_OK);
    EXPECT_EQ(mode, NetSnk_Encryption_RC4);

    LONG id = -1;
    ASSERT_EQ(m_sink->get_LastConnectionID(&id), S_OK);
    EXPECT_EQ(id, 0);
}

TEST_F(Automation, FileNameAndMediaType) {
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    AM_MEDIA_TYPE mt;
    std::memset(&mt, 0xAB, sizeof mt);
    ASSERT_EQ(m_sink->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_NetMuxStream);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.cbFormat, 0u);
    ASSERT_EQ(m_sink->SetFileName(u"zksf://127.0.0.1:9000", nullptr), S_OK);
    ASSERT_EQ(m_sink->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"zksf://127.0.0.1:9000");
    CoTaskMemFree(name);
    ASSERT_EQ(m_sink->SetFileName(nullptr, nullptr), S_OK);
    ASSERT_EQ(m_sink->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(name, nullptr);

    IUnknown* pUnk = m_sink->GetInner();
    for (const IID* iid : {&IID_IQVNetSnk, &IID_IQVNetSnk2, &IID_IQVNetSnk1, &IID_IDispatch}) {
        void* pv = nullptr;
        ASSERT_EQ(pUnk->QueryInterface(*iid, &pv), S_OK);
        EXPECT_EQ(pv, static_cast<void*>(static_cast<IQVNetSnk*>(m_sink)));
        static_cast<IUnknown*>(pv)->Release();
    }
    void* pv = nullptr;
    ASSERT_EQ(pUnk->QueryInterface(IID_IFileSinkFilter, &pv), S_OK);
    static_cast<IUnknown*>(pv)->Release();
    EXPECT_EQ(pUnk->QueryInterface(IID_IQVNetSnk, nullptr), E_POINTER);
    EXPECT_EQ(m_sink->GetPinCount(), 1);
    EXPECT_NE(m_sink->GetPin(0), nullptr);
    EXPECT_EQ(m_sink->GetPin(1), nullptr);
}

}  // namespace
}  // namespace snktest
