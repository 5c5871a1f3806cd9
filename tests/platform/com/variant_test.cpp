// VARIANT life cycle and VariantChangeType's coercions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernel.h"
#include "oleauto.h"

namespace {

// Owns a VARIANT for the length of a test.
struct Var {
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    VARIANT v;
};

VARIANT Make(VARTYPE vt, double number, const char16_t* text = nullptr) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
        case VT_I2:
            v.iVal = SHORT(number);
            break;
        case VT_I4:
            v.lVal = LONG(number);
            break;
        case VT_UI1:
            v.bVal = BYTE(number);
            break;
        case VT_R8:
            v.dblVal = number;
            break;
        case VT_BOOL:
            v.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_BSTR:
            v.bstrVal = SysAllocString(text);
            break;
        default:
            break;
    }
    return v;
}

// The numeric value of a coerced variant, to compare in the table.
double NumberOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_I2:
            return v.iVal;
        case VT_I4:
            return v.lVal;
        case VT_UI1:
            return v.bVal;
        case VT_R8:
            return v.dblVal;
        case VT_BOOL:
            return v.boolVal;
        default:
            return NAN;
    }
}

struct Coercion {
    VARTYPE from;
    double number;
    const char16_t* text;
    VARTYPE to;
    USHORT flags;
    HRESULT hr;
    double expected;               // numeric targets
    const char16_t* expectedText;  // VT_BSTR target
};

const double kNan = std::nan("");

const Coercion kCoercions[] = {
    // Integers: range checks.
    {VT_I4, 255, nullptr, VT_UI1, 0, S_OK, 255, nullptr},
    {VT_I4, 300, nullptr, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_I4, -1, nullptr, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_I4, -32768, nullptr, VT_I2, 0, S_OK, -32768, nullptr},
    {VT_I4, 40000, nullptr, VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_UI1, 200, nullptr, VT_I2, 0, S_OK, 200, nullptr},
    // Reals round half to even, then check the range.
    {VT_R8, 2.5, nullptr, VT_I4, 0, S_OK, 2, nullptr},
    {VT_R8, 3.5, nullptr, VT_I4, 0, S_OK, 4, nullptr},
    {VT_R8, -2.5, nullptr, VT_I4, 0, S_OK, -2, nullptr},
    {VT_R8, 255.4, nullptr, VT_UI1, 0, S_OK, 255, nullptr},
    {VT_R8, 255.5, nullptr, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_R8, 1e10, nullptr, VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_R8, kNan, nullptr, VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    // Booleans are -1 and 0.
    {VT_BOOL, 1, nullptr, VT_I4, 0, S_OK, -1, nullptr},
    {VT_BOOL, 1, nullptr, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_I4, 5, nullptr, VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
    {VT_R8, 0, nullptr, VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
    // Text to numbers.
    {VT_BSTR, 0, u"123", VT_I4, 0, S_OK, 123, nullptr},
    {VT_BSTR, 0, u"  -7 ", VT_I2, 0, S_OK, -7, nullptr},
    {VT_BSTR, 0, u"1.5", VT_I4, 0, S_OK, 2, nullptr},
    {VT_BSTR, 0, u"1e3", VT_R8, 0, S_OK, 1000, nullptr},
    {VT_BSTR, 0, u"70000", VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_BSTR, 0, u"99999999999999999999999999999999", VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_BSTR, 0, u"1e999", VT_R8, 0, DISP_E_OVERFLOW, 0, nullptr},
    {VT_BSTR, 0, u"12abc", VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_BSTR, 0, u"", VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_BSTR, 0, u"-", VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_BSTR, 0, u"1e", VT_R8, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_BSTR, 0, u"\u0661", VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_BSTR, 0, u"True", VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
    {VT_BSTR, 0, u"false", VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
    {VT_BSTR, 0, u"2", VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
    {VT_BSTR, 0, u"yes", VT_BOOL, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    // Numbers to text.
    {VT_I4, -42, nullptr, VT_BSTR, 0, S_OK, 0, u"-42"},
    {VT_UI1, 200, nullptr, VT_BSTR, 0, S_OK, 0, u"200"},
    {VT_R8, 0.1, nullptr, VT_BSTR, 0, S_OK, 0, u"0.1"},
    {VT_R8, -1.5, nullptr, VT_BSTR, 0, S_OK, 0, u"-1.5"},
    {VT_BOOL, 1, nullptr, VT_BSTR, 0, S_OK, 0, u"-1"},
    {VT_BOOL, 1, nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"True"},
    {VT_BOOL, 0, nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"False"},
    // Empty and null.
    {VT_EMPTY, 0, nullptr, VT_I4, 0, S_OK, 0, nullptr},
    {VT_EMPTY, 0, nullptr, VT_BSTR, 0, S_OK, 0, u""},
    {VT_NULL, 0, nullptr, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_I4, 1, nullptr, VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    {VT_I4, 1, nullptr, VARTYPE(0x7F), 0, DISP_E_BADVARTYPE, 0, nullptr},
};

TEST(VariantChangeType, CoercesAsTheTableSays) {
    for (const Coercion& c : kCoercions) {
        SCOPED_TRACE(testing::Message() << "from vt " << c.from << " (" << c.number << ", "
                                        << (c.text ? vorn::Utf16ToUtf8(c.text) : "") << ") to vt " << c.to);
        Var source;
        source.v = Make(c.from, c.number, c.text);
        Var result;
        result.v.vt = VT_I4;
        result.v.lVal = 12345;
        HRESULT hr = VariantChangeType(&result.v, &source.v, c.flags, c.to);
        EXPECT_EQ(hr, c.hr);
        if (FAILED(hr)) {
            // A failed coercion leaves the destination alone.
            EXPECT_EQ(result.v.vt, VT_I4);
            EXPECT_EQ(result.v.lVal, 12345);
            continue;
        }
        ASSERT_EQ(result.v.vt, c.to);
        if (c.expectedText) {
            EXPECT_EQ(std::u16string(result.v.bstrVal, SysStringLen(result.v.bstrVal)), c.expectedText);
        } else if (c.to != VT_EMPTY) {
            EXPECT_EQ(NumberOf(result.v), c.expected);
        }
    }
}

TEST(VariantChangeType, ConvertsInPlaceAndThroughReferences) {
    Var v;
    v.v = Make(VT_BSTR, 0, u"77");
    ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.v.vt, VT_I4);
    EXPECT_EQ(v.v.lVal, 77);

    LONG target = 1234;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    Var converted;
    ASSERT_EQ(VariantChangeType(&converted.v, &ref, 0, VT_I2), S_OK);
    EXPECT_EQ(converted.v.iVal, 1234);
    target = 100000;
    EXPECT_EQ(VariantChangeType(&converted.v, &ref, 0, VT_I2), DISP_E_OVERFLOW);
}

TEST(Variant, CopyDuplicatesWhatItOwns) {
    Var source;
    source.v = Make(VT_BSTR, 0, u"abc");
    Var copy;
    ASSERT_EQ(VariantCopy(&copy.v, &source.v), S_OK);
    ASSERT_EQ(copy.v.vt, VT_BSTR);
    EXPECT_NE(copy.v.bstrVal, source.v.bstrVal);
    EXPECT_EQ(std::u16string(copy.v.bstrVal), u"abc");

    BSTR referenced = SysAllocString(u"by reference");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &referenced;
    Var indirect;
    ASSERT_EQ(VariantCopyInd(&indirect.v, &ref), S_OK);
    ASSERT_EQ(indirect.v.vt, VT_BSTR);
    EXPECT_NE(indirect.v.bstrVal, referenced);
    EXPECT_EQ(std::u16string(indirect.v.bstrVal), u"by reference");
    // A reference owns nothing: clearing it leaves the string alone.
    EXPECT_EQ(VariantClear(&ref), S_OK);
    SysFreeString(referenced);
}

TEST(Variant, ClearRefusesUnknownTypes) {
    VARIANT v;
    VariantInit(&v);
    v.vt = 0x7F;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 0x7F);
    v.vt = VT_VARIANT;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    Var copy;
    EXPECT_EQ(VariantCopy(&copy.v, &v), DISP_E_BADVARTYPE);
}

// Counts its references, to see that variants keep and release them.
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
    LONG refs = 1;
};

TEST(Variant, HoldsOneReferenceOnAnInterface) {
    Counted object;
    {
        Var v;
        v.v.vt = VT_UNKNOWN;
        v.v.punkVal = &object;
        object.AddRef();
        Var copy;
        ASSERT_EQ(VariantCopy(&copy.v, &v.v), S_OK);
        EXPECT_EQ(object.refs, 3);
        // IUnknown that is not IDispatch cannot become one.
        Var dispatch;
        EXPECT_EQ(VariantChangeType(&dispatch.v, &v.v, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(object.refs, 3);
    }
    EXPECT_EQ(object.refs, 1);
}

}  // namespace
