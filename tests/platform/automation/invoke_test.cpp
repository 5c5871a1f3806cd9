// IDispatch of the test component as a scripting client sees it: names
// through GetIDsOfNames, calls through Invoke with VARIANT arguments, the
// component answering from its own type library.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/platform/automation/scriptclient.h"
#include "tests/platform/automation/vtcomponent.h"

namespace {

using vt::Var;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_d = vt::CreateObject();
        ASSERT_TRUE(SUCCEEDED(m_d->QueryInterface(IID_IVtDerived, reinterpret_cast<void**>(&m_obj))));
    }
    void TearDown() override {
        if (m_obj) m_obj->Release();
        if (m_d) m_d->Release();
    }

    LONG Count() {
        LONG n = -1;
        m_obj->get_Count(&n);
        return n;
    }

    IDispatch* m_d = nullptr;
    IVtDerived* m_obj = nullptr;
};

TEST_F(DispatchTest, PropertiesRoundTripWithCoercionToTheDeclaredType) {
    struct Case {
        const char* what;
        DISPID id;
        Var (*value)();
        VARTYPE vt;  // what the get returns
        LONG i4;
        double r8;
        const char16_t* text;
    };
    const Case cases[] = {
        {"BSTR", DISPID_VT_NAME, [] { return Var::Str(u"tuner"); }, VT_BSTR, 0, 0, u"tuner"},
        {"embedded NUL kept", DISPID_VT_NAME,
         [] {
             Var v;
             v.v.vt = VT_BSTR;
             v.v.bstrVal = SysAllocStringLen(u"a\0b", 3);
             return v;
         },
         VT_BSTR, 0, 0, nullptr},
        {"double", DISPID_VT_RATIO, [] { return Var::R8(2.5); }, VT_R8, 0, 2.5, nullptr},
        {"double from text", DISPID_VT_RATIO, [] { return Var::Str(u"0.25"); }, VT_R8, 0, 0.25, nullptr},
        {"long from text", DISPID_VT_LIMIT, [] { return Var::Str(u"42"); }, VT_I4, 42, 0, nullptr},
        {"long from short", DISPID_VT_LIMIT, [] { return Var::I2(7); }, VT_I4, 7, 0, nullptr},
        {"bool from long", DISPID_VT_ENABLED, [] { return Var::I4(1); }, VT_BOOL, VARIANT_TRUE, 0, nullptr},
        {"bool", DISPID_VT_ENABLED, [] { return Var::Bool(false); }, VT_BOOL, VARIANT_FALSE, 0, nullptr},
        {"enum from text", DISPID_VT_MODE, [] { return Var::Str(u"2"); }, VT_I4, VtMode_Fast, 0, nullptr},
    };
    LONG writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::CallResult put = vt::Put(m_d, c.id, c.value());
        ASSERT_EQ(put.hr, S_OK);
        EXPECT_EQ(Count(), ++writes);

        vt::CallResult get = vt::Get(m_d, c.id);
        ASSERT_EQ(get.hr, S_OK);
        ASSERT_EQ(get.result.v.vt, c.vt);
        switch (c.vt) {
            case VT_BSTR:
                EXPECT_EQ(get.result.Text(), c.text ? std::u16string(c.text) : std::u16string(u"a\0b", 3));
                break;
            case VT_R8:
                EXPECT_DOUBLE_EQ(get.result.v.dblVal, c.r8);
                break;
            case VT_BOOL:
                EXPECT_EQ(get.result.v.boolVal, c.i4);
                break;
            default:
                EXPECT_EQ(get.result.v.lVal, c.i4);
        }
    }
}

TEST_F(DispatchTest, NamesAreFoundCaseInsensitivelyAlongTheBaseChain) {
    std::vector<DISPID> ids;
    // Count is declared by the base interface, Limit by the derived one.
    EXPECT_EQ(vt::Ids(m_d, {u"COUNT"}, &ids), S_OK);
    EXPECT_EQ(ids[0], DISPID_VT_COUNT);
    EXPECT_EQ(vt::Ids(m_d, {u"lImIt"}, &ids), S_OK);
    EXPECT_EQ(ids[0], DISPID_VT_LIMIT);

    // Parameter names map to their positions.
    EXPECT_EQ(vt::Ids(m_d, {u"configure", u"LIMIT", u"Name", u"ratio"}, &ids), S_OK);
    EXPECT_EQ(ids, (std::vector<DISPID>{DISPID_VT_CONFIGURE, 3, 0, 1}));

    EXPECT_EQ(vt::Ids(m_d, {u"NoSuchMember", u"a"}, &ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids, (std::vector<DISPID>{DISPID_UNKNOWN, DISPID_UNKNOWN}));
    EXPECT_EQ(vt::Ids(m_d, {u"Add", u"c", u"b"}, &ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids, (std::vector<DISPID>{DISPID_VT_ADD, DISPID_UNKNOWN, 1}));
    // A name of the base library is no member of ours.
    EXPECT_EQ(vt::Ids(m_d, {u"Invoke"}, &ids), DISP_E_UNKNOWNNAME);
}

TEST_F(DispatchTest, MethodTakesPositionalAndNamedArguments) {
    vt::CallResult r =
        vt::Call(m_d, DISPID_VT_CONFIGURE, vt::Args(Var::Str(u"box"), Var::R8(1.5), Var::Bool(true), Var::I4(9)));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.v.vt, VT_EMPTY);

    BSTR name = nullptr;
    DOUBLE ratio = 0;
    VARIANT_BOOL enabled = 0;
    LONG limit = 0;
    m_obj->get_Name(&name);
    m_obj->get_Ratio(&ratio);
    m_obj->get_Enabled(&enabled);
    m_obj->get_Limit(&limit);
    EXPECT_EQ(std::u16string(name), u"box");
    EXPECT_EQ(ratio, 1.5);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    EXPECT_EQ(limit, 9);
    SysFreeString(name);

    // Named: the first two by position, then limit and enabled by name in
    // an order of their own.
    std::vector<vt::Named> named;
    named.push_back({3, Var::Str(u"11")});
    named.push_back({2, Var::I4(0)});
    r = vt::Invoke(m_d, DISPID_VT_CONFIGURE, DISPATCH_METHOD, vt::Args(Var::Str(u"cup"), Var::R8(0.5)),
                   std::move(named));
    ASSERT_EQ(r.hr, S_OK);
    m_obj->get_Limit(&limit);
    m_obj->get_Enabled(&enabled);
    EXPECT_EQ(limit, 11);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    EXPECT_EQ(Count(), 2);
}

TEST_F(DispatchTest, RetvalAndOutArgumentsReachTheCaller) {
    vt::CallResult r = vt::Call(m_d, DISPID_VT_ADD, vt::Args(Var::I4(2), Var::Str(u"40")));
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.result.v.vt, VT_I4);
    EXPECT_EQ(r.result.v.lVal, 42);
    EXPECT_EQ(
        vt::Invoke(m_d, DISPID_VT_ADD, DISPATCH_METHOD, vt::Args(Var::I4(1), Var::I4(1)), {}, vt::Want::NoResult).hr,
        S_OK);

    // By-reference arguments: of the declared type, or a VARIANT that takes
    // whatever the member gives; they may also carry [in] values.
    LONG whole = -1;
    r = vt::Call(m_d, DISPID_VT_SPLIT, vt::Args(Var::R8(3.75), Var::Ref(VT_I4, &whole)));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(whole, 3);
    ASSERT_EQ(r.result.v.vt, VT_R8);
    EXPECT_DOUBLE_EQ(r.result.v.dblVal, 0.75);

    Var wholeVar = Var::Str(u"replaced");
    r = vt::Call(m_d, DISPID_VT_SPLIT, vt::Args(Var::R8(-2.5), Var::Ref(VT_VARIANT, &wholeVar.v)));
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(wholeVar.v.vt, VT_I4);
    EXPECT_EQ(wholeVar.v.lVal, -2);

    LONG five = 5;
    Var six = Var::Str(u"6");
    r = vt::Call(m_d, DISPID_VT_ADD, vt::Args(Var::Ref(VT_I4, &five), Var::Ref(VT_VARIANT, &six.v)));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.v.lVal, 11);
}

TEST_F(DispatchTest, VariantAndOptionalParametersPassThroughUnconverted) {
    vt::CallResult r = vt::Call(m_d, DISPID_VT_DESCRIBE, vt::Args(Var::I2(5)));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.Text(), u"2:5");
    r = vt::Call(m_d, DISPID_VT_DESCRIBE, vt::Args(Var::Str(u"x")));
    EXPECT_EQ(r.result.Text(), u"8:x");

    EXPECT_EQ(vt::Call(m_d, DISPID_VT_GREET).result.Text(), u"Hello, nobody");
    EXPECT_EQ(vt::Call(m_d, DISPID_VT_GREET, vt::Args(Var::Missing())).result.Text(), u"Hello, nobody");
    EXPECT_EQ(vt::Call(m_d, DISPID_VT_GREET, vt::Args(Var::Str(u"Ann"))).result.Text(), u"Hello, Ann");
}

TEST_F(DispatchTest, InterfaceArgumentsAreQueriedAndResultsUpcast) {
    vt::CallResult self = vt::Get(m_d, DISPID_VT_SELF);
    ASSERT_EQ(self.hr, S_OK);
    ASSERT_EQ(self.result.v.vt, VT_DISPATCH);
    EXPECT_EQ(self.result.v.pdispVal, m_d);

    // IVtBase* parameter: the object's own IDispatch or IUnknown, asked for
    // IVtBase on the way in.
    vt::CallResult same = vt::Call(m_d, DISPID_VT_SAME, vt::Args(Var::Unknown(m_d)));
    ASSERT_EQ(same.hr, S_OK);
    EXPECT_EQ(same.result.v.vt, VT_BOOL);
    EXPECT_EQ(same.result.v.boolVal, VARIANT_TRUE);

    IDispatch* other = vt::CreateObject();
    same = vt::Call(m_d, DISPID_VT_SAME, vt::Args(Var::Dispatch(other)));
    other->Release();
    ASSERT_EQ(same.hr, S_OK);
    EXPECT_EQ(same.result.v.boolVal, VARIANT_FALSE);
}

TEST_F(DispatchTest, IndexedPropertyTakesItsIndexBeforeTheValue) {
    ASSERT_EQ(vt::Put(m_d, DISPID_VT_ITEM, Var::I4(77), vt::Args(Var::I4(2))).hr, S_OK);
    vt::CallResult r = vt::Get(m_d, DISPID_VT_ITEM, vt::Args(Var::I4(2)));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.v.lVal, 77);
}

// Every call here is refused before the member runs.
TEST_F(DispatchTest, BadCallsAreRefusedWithTheDocumentedErrors) {
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<Var> (*args)();
        std::vector<vt::Named> (*named)();
        HRESULT hr;
        UINT argErr;  // ~0u: not set
    };
    auto none = [] { return std::vector<Var>{}; };
    auto noNames = [] { return std::vector<vt::Named>{}; };
    const Case cases[] = {
        {"unknown DISPID", 999, DISPATCH_METHOD, none, noNames, DISP_E_MEMBERNOTFOUND, ~0u},
        {"put of a read-only property", DISPID_VT_COUNT, DISPATCH_PROPERTYPUT, [] { return vt::Args(); },
         [] { return vt::NamedArgs(DISPID_PROPERTYPUT, Var::I4(1)); }, DISP_E_MEMBERNOTFOUND, ~0u},
        {"method called as property get", DISPID_VT_CONFIGURE, DISPATCH_PROPERTYGET, none, noNames,
         DISP_E_MEMBERNOTFOUND, ~0u},
        {"too few arguments", DISPID_VT_ADD, DISPATCH_METHOD, [] { return vt::Args(Var::I4(1)); }, noNames,
         DISP_E_BADPARAMCOUNT, ~0u},
        {"too many arguments", DISPID_VT_ADD, DISPATCH_METHOD,
         [] { return vt::Args(Var::I4(1), Var::I4(2), Var::I4(3)); }, noNames, DISP_E_BADPARAMCOUNT, ~0u},
        {"first argument not a number", DISPID_VT_ADD, DISPATCH_METHOD,
         [] { return vt::Args(Var::Str(u"x"), Var::I4(1)); }, noNames, DISP_E_TYPEMISMATCH, 1},
        {"last argument not a number", DISPID_VT_ADD, DISPATCH_METHOD,
         [] { return vt::Args(Var::I4(1), Var::Str(u"y")); }, noNames, DISP_E_TYPEMISMATCH, 0},
        {"second of four not a number", DISPID_VT_CONFIGURE, DISPATCH_METHOD,
         [] { return vt::Args(Var::Str(u"n"), Var::Str(u"wide"), Var::Bool(true), Var::I4(1)); }, noNames,
         DISP_E_TYPEMISMATCH, 2},
        {"value out of range", DISPID_VT_ADD, DISPATCH_METHOD, [] { return vt::Args(Var::R8(1e20), Var::I4(1)); },
         noNames, DISP_E_OVERFLOW, 1},
        {"object argument that is no object", DISPID_VT_SAME, DISPATCH_METHOD, [] { return vt::Args(Var::I4(5)); },
         noNames, DISP_E_TYPEMISMATCH, 0},
        {"[out] argument not by reference", DISPID_VT_SPLIT, DISPATCH_METHOD,
         [] { return vt::Args(Var::R8(1), Var::I4(0)); }, noNames, DISP_E_TYPEMISMATCH, 0},
        {"[out] argument by reference to another type", DISPID_VT_SPLIT, DISPATCH_METHOD,
         [] {
             static BSTR target = nullptr;
             return vt::Args(Var::R8(1), Var::Ref(VT_BSTR, &target));
         },
         noNames, DISP_E_TYPEMISMATCH, 0},
        {"put without DISPID_PROPERTYPUT", DISPID_VT_LIMIT, DISPATCH_PROPERTYPUT, [] { return vt::Args(Var::I4(1)); },
         noNames, DISP_E_PARAMNOTFOUND, ~0u},
        {"put with an extra argument", DISPID_VT_LIMIT, DISPATCH_PROPERTYPUT, [] { return vt::Args(Var::I4(1)); },
         [] { return vt::NamedArgs(DISPID_PROPERTYPUT, Var::I4(1)); }, DISP_E_BADPARAMCOUNT, ~0u},
        {"named argument that does not exist", DISPID_VT_ADD, DISPATCH_METHOD, [] { return vt::Args(Var::I4(1)); },
         [] { return vt::NamedArgs(7, Var::I4(1)); }, DISP_E_PARAMNOTFOUND, 0},
        {"named argument given twice", DISPID_VT_ADD, DISPATCH_METHOD, [] { return vt::Args(Var::I4(1)); },
         [] { return vt::NamedArgs(0, Var::I4(1)); }, DISP_E_PARAMNOTFOUND, 0},
        {"required argument left out by name", DISPID_VT_ADD, DISPATCH_METHOD, none,
         [] { return vt::NamedArgs(1, Var::I4(1)); }, DISP_E_PARAMNOTOPTIONAL, ~0u},
        {"required argument passed as missing", DISPID_VT_ADD, DISPATCH_METHOD,
         [] { return vt::Args(Var::Missing(), Var::I4(1)); }, noNames, DISP_E_PARAMNOTOPTIONAL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::CallResult r = vt::Invoke(m_d, c.id, c.flags, c.args(), c.named());
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.argErr, c.argErr);
        EXPECT_EQ(r.result.v.vt, VT_EMPTY);
    }
    EXPECT_EQ(Count(), 0);
}

TEST_F(DispatchTest, MemberFailureArrivesInExcepInfoOrAsItself) {
    const HRESULT kChosen = _HRESULT_TYPEDEF_(0x80040777);
    vt::CallResult r = vt::Call(m_d, DISPID_VT_FAIL, vt::Args(Var::I4(kChosen)));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excep.scode, kChosen);
    EXPECT_EQ(r.excep.wCode, 0);
    EXPECT_EQ(r.excep.pfnDeferredFillIn, nullptr);

    r = vt::Invoke(m_d, DISPID_VT_FAIL, DISPATCH_METHOD, vt::Args(Var::I4(kChosen)), {}, vt::Want::NoExcep);
    EXPECT_EQ(r.hr, kChosen);

    // Property puts that the member refuses (an enumeration value it does
    // not know reaches it intact), and an index out of range.
    r = vt::Put(m_d, DISPID_VT_LIMIT, Var::I4(-1));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excep.scode, E_INVALIDARG);
    r = vt::Put(m_d, DISPID_VT_MODE, Var::I4(77));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excep.scode, E_INVALIDARG);
    r = vt::Get(m_d, DISPID_VT_ITEM, vt::Args(Var::I4(9)));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excep.scode, DISP_E_BADINDEX);
    EXPECT_EQ(r.result.v.vt, VT_EMPTY);

    EXPECT_EQ(vt::Call(m_d, DISPID_VT_FAIL, vt::Args(Var::I4(S_OK))).hr, S_OK);
}

TEST_F(DispatchTest, FirstCallsFromManyThreadsShareOneTypeInfo) {
    // Fresh objects, so that every thread's call is the first on its object.
    constexpr int kThreads = 8;
    std::vector<IDispatch*> objects;
    for (int i = 0; i < kThreads; ++i) objects.push_back(vt::CreateObject());
    std::vector<HRESULT> results(kThreads * 2, E_FAIL);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Two threads per object race to fill its cache.
            for (int k = 0; k < 2; ++k) {
                std::vector<DISPID> ids;
                results[i * 2 + k] = vt::Ids(objects[(i + k) % kThreads], {u"Limit"}, &ids);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);

    ITypeInfo* first = nullptr;
    ITypeInfo* last = nullptr;
    objects.front()->GetTypeInfo(0, 0, &first);
    objects.back()->GetTypeInfo(0, 0, &last);
    EXPECT_EQ(first, last);
    first->Release();
    last->Release();
    for (IDispatch* d : objects) d->Release();
}

}  // namespace
