// VariantChangeType: the coercions that automation callers rely on. Numbers
// pass through an exact integer or a double; conversions to integer types
// round half to even (as Windows does) and refuse values out of range with
// DISP_E_OVERFLOW; text is parsed and written without locale ('.' decimal
// point, no grouping).
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/com/cominternal.h"
#include "platform/com/variantvalue.h"

namespace {

using Int128 = __int128;

// A value read from a variant or from text: an exact integer when isReal is false, otherwise the
// double in real; the other field is unused.
struct Number {
    bool isReal;
    Int128 integer;
    double real;
};

Number IntegerNumber(Int128 v) { return Number{false, v, 0.0}; }
Number RealNumber(double v) { return Number{true, 0, v}; }

// The number a numeric (or empty, or boolean) variant holds. S_FALSE for
// types that are not numbers.
HRESULT ReadNumber(const VARIANT& v, Number* n) {
    switch (v.vt) {
        case VT_EMPTY:
            *n = IntegerNumber(0);
            return S_OK;
        case VT_I1:
            *n = IntegerNumber(v.cVal);
            return S_OK;
        case VT_UI1:
            *n = IntegerNumber(v.bVal);
            return S_OK;
        case VT_I2:
            *n = IntegerNumber(v.iVal);
            return S_OK;
        case VT_UI2:
            *n = IntegerNumber(v.uiVal);
            return S_OK;
        // VARIANT_TRUE is -1, so true reads as -1 and converting it to an unsigned type gives
        // DISP_E_OVERFLOW.
        case VT_BOOL:
            *n = IntegerNumber(v.boolVal);
            return S_OK;
        case VT_I4:
            *n = IntegerNumber(v.lVal);
            return S_OK;
        case VT_UI4:
            *n = IntegerNumber(v.ulVal);
            return S_OK;
        case VT_INT:
            *n = IntegerNumber(v.intVal);
            return S_OK;
        case VT_UINT:
            *n = IntegerNumber(v.uintVal);
            return S_OK;
        case VT_I8:
            *n = IntegerNumber(v.llVal);
            return S_OK;
        case VT_UI8:
            *n = IntegerNumber(v.ullVal);
            return S_OK;
        case VT_R4:
            *n = RealNumber(v.fltVal);
            return S_OK;
        case VT_R8:
            *n = RealNumber(v.dblVal);
            return S_OK;
        case VT_DATE:
            *n = RealNumber(v.date);
            return S_OK;
        case VT_CY:
            // Currency is scaled by 10000: 20000 becomes the integer 2, 12345 the double 1.2345.
            if (v.cyVal.int64 % 10000 == 0)
                *n = IntegerNumber(v.cyVal.int64 / 10000);
            else
                *n = RealNumber(double(v.cyVal.int64) / 10000.0);
            return S_OK;
        default:
            return S_FALSE;
    }
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// A decimal number: optional sign, digits with an optional fraction, an
// optional exponent; blanks around it are allowed.
HRESULT ParseNumber(BSTR text, Number* n) {
    // A null BSTR has length 0 and is refused below as DISP_E_TYPEMISMATCH.
    const UINT length = SysStringLen(text);
    UINT begin = 0;
    UINT end = length;
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    // No decimal number needs more characters than this; longer text is
    // refused before it is copied.
    if (end - begin == 0 || end - begin > 400) return DISP_E_TYPEMISMATCH;
    std::string ascii;
    for (UINT i = begin; i < end; ++i) {
        // Anything outside ASCII is refused, so the narrowing to char keeps every character.
        if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
        ascii.push_back(char(text[i]));
    }
    bool negative = false;
    size_t pos = 0;
    // ascii is not empty here, so index 0 exists; the sign is consumed and applied separately
    // because from_chars accepts no '+'.
    if (ascii[pos] == '+' || ascii[pos] == '-') negative = ascii[pos++] == '-';
    const size_t digitsBegin = pos;
    size_t digits = 0;
    bool integral = true;
    while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos, ++digits;
    if (pos < ascii.size() && ascii[pos] == '.') {
        integral = false;
        ++pos;
        while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos, ++digits;
    }
    // A lone sign or '.' has no digits and is refused.
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (pos < ascii.size() && (ascii[pos] == 'e' || ascii[pos] == 'E')) {
        integral = false;
        ++pos;
        if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) ++pos;
        const size_t expBegin = pos;
        while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos;
        if (pos == expBegin) return DISP_E_TYPEMISMATCH;
    }
    if (pos != ascii.size()) return DISP_E_TYPEMISMATCH;
    // Integer text without '.' or exponent is read exactly up to 30 digits, which fits Int128;
    // longer text goes through double. For example "-0042" becomes the integer -42.
    if (integral && digits <= 30) {
        Int128 value = 0;
        for (size_t i = digitsBegin; i < ascii.size(); ++i) value = value * 10 + (ascii[i] - '0');
        *n = IntegerNumber(negative ? -value : value);
        return S_OK;
    }
    double value = 0;
    auto result = std::from_chars(ascii.data() + digitsBegin, ascii.data() + ascii.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow the same way; a tiny value is 0.
        const size_t e = ascii.find_first_of("eE");
        // Underflow is told apart by a negative exponent: "1e-999" becomes 0 while "1e999" is
        // DISP_E_OVERFLOW.
        if (e != std::string::npos && ascii[e + 1] == '-') {
            *n = RealNumber(0.0);
            return S_OK;
        }
        return DISP_E_OVERFLOW;
    }
    if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) return DISP_E_TYPEMISMATCH;
    *n = RealNumber(negative ? -value : value);
    return S_OK;
}

// Integers are only range-checked; reals are rounded with nearbyint, which in the default rounding
// mode takes halves to even: 2.5 becomes 2, 3.5 becomes 4. NaN gives DISP_E_OVERFLOW.
HRESULT ToInteger(const Number& n, Int128 min, Int128 max, Int128* out) {
    if (!n.isReal) {
        if (n.integer < min || n.integer > max) return DISP_E_OVERFLOW;
        *out = n.integer;
        return S_OK;
    }
    if (std::isnan(n.real)) return DISP_E_OVERFLOW;
    const long double rounded = std::nearbyint(static_cast<long double>(n.real));
    // The upper test is against max + 1 on the rounded value: for VT_UI1, 255.4 rounds to 255 and
    // passes, 255.5 rounds to 256 and overflows.
    if (rounded < static_cast<long double>(min) || rounded >= static_cast<long double>(max) + 1.0L)
        return DISP_E_OVERFLOW;
    *out = static_cast<Int128>(rounded);
    return S_OK;
}

double ToReal(const Number& n) { return n.isReal ? n.real : static_cast<double>(n.integer); }

std::u16string Ascii(const char* begin, const char* end) {
    std::u16string text;
    // Exponent letters are written upper-case: 1e+20 becomes 1E+20.
    for (const char* p = begin; p != end; ++p) text.push_back(char16_t(*p == 'e' ? 'E' : *p));
    return text;
}

std::u16string FormatNumber(const Number& n, int precision) {
    char buffer[64];
    if (!n.isReal) {
        Int128 v = n.integer;
        const bool negative = v < 0;
        char* p = buffer + sizeof(buffer);
        // Digits are produced from the end of the buffer; for a negative value v % 10 is negative,
        // so each digit is negated, which also handles the lowest Int128 without negating the
        // whole value.
        do {
            const int digit = int(v % 10);
            *--p = char('0' + (negative ? -digit : digit));
            v /= 10;
        } while (v != 0);
        if (negative) *--p = '-';
        return Ascii(p, buffer + sizeof(buffer));
    }
    // General format with the given number of significant digits; 15 digits write 0.1 as 0.1 and
    // 1e20 as 1E+20.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), n.real, std::chars_format::general, precision);
    return Ascii(buffer, result.ptr);
}

// On failure out->vt is left as it was, so the caller's VARIANT stays clearable.
HRESULT WriteText(const std::u16string& text, VARIANT* out) {
    out->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
}

// Writes the number as type vt.
HRESULT WriteNumber(const Number& n, VARTYPE vt, USHORT flags, VARIANT* out) {
    // Each integer target is checked against its own range; on failure the member has been written
    // but out->vt stays unchanged, so the result is not taken as that type.
    Int128 i = 0;
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_I1:
            hr = ToInteger(n, INT8_MIN, INT8_MAX, &i);
            out->cVal = CHAR(i);
            break;
        case VT_UI1:
            hr = ToInteger(n, 0, UINT8_MAX, &i);
            out->bVal = BYTE(i);
            break;
        case VT_I2:
            hr = ToInteger(n, INT16_MIN, INT16_MAX, &i);
            out->iVal = SHORT(i);
            break;
        case VT_UI2:
            hr = ToInteger(n, 0, UINT16_MAX, &i);
            out->uiVal = USHORT(i);
            break;
        case VT_I4:
        case VT_INT:
            hr = ToInteger(n, INT32_MIN, INT32_MAX, &i);
            out->lVal = LONG(i);
            break;
        case VT_UI4:
        case VT_UINT:
            hr = ToInteger(n, 0, UINT32_MAX, &i);
            out->ulVal = ULONG(i);
            break;
        case VT_I8:
            hr = ToInteger(n, INT64_MIN, INT64_MAX, &i);
            out->llVal = LONGLONG(i);
            break;
        case VT_UI8:
            hr = ToInteger(n, 0, UINT64_MAX, &i);
            out->ullVal = ULONGLONG(i);
            break;
        case VT_R4: {
            const double d = ToReal(n);
            // Finite doubles beyond float range overflow; infinities and NaN pass through to the
            // float.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
            out->fltVal = float(d);
            break;
        }
        case VT_R8:
            out->dblVal = ToReal(n);
            break;
        case VT_DATE:
            out->date = ToReal(n);
            break;
        case VT_CY: {
            // The scaled value must fit a 64-bit integer: 1.5 becomes 15000. An integer source is
            // first held to the int64 range, then ToInteger checks the scaled value.
            Number scaled = n.isReal ? RealNumber(n.real * 10000.0) : IntegerNumber(n.integer * 10000);
            if (!n.isReal && (n.integer > INT64_MAX || n.integer < INT64_MIN)) return DISP_E_OVERFLOW;
            hr = ToInteger(scaled, INT64_MIN, INT64_MAX, &i);
            out->cyVal.int64 = LONGLONG(i);
            break;
        }
        case VT_BOOL:
            // Any nonzero number is VARIANT_TRUE; 0 and 0.0 are VARIANT_FALSE.
            out->boolVal = (n.isReal ? n.real != 0.0 : n.integer != 0) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_BSTR:
            return WriteText(FormatNumber(n, 15), out);
        default:
            return DISP_E_TYPEMISMATCH;
    }
    (void)flags;
    if (FAILED(hr)) return hr;
    out->vt = vt;
    return S_OK;
}

// The types Coerce can produce; any other valid type is DISP_E_BADVARTYPE.
bool IsCoercionTarget(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_ERROR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return true;
        default:
            return false;
    }
}

// ASCII-only case folding with an exact length match: "TRUE" equals "true", " true" does not.
bool EqualsIgnoringCase(BSTR text, const char* word) {
    const UINT length = SysStringLen(text);
    UINT i = 0;
    for (; word[i]; ++i) {
        if (i >= length) return false;
        char16_t c = text[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        char w = word[i];
        if (w >= 'a' && w <= 'z') w = char(w - 32);
        if (c != char16_t(w)) return false;
    }
    return i == length;
}

HRESULT Coerce(const VARIANT& source, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out);

// An object converts through its value property (DISPID_VALUE), unless the
// caller asked not to.
HRESULT CoerceObjectValue(IDispatch* object, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
    // VARIANT_NOVALUEPROP or a null object refuses the conversion; any failure of Invoke is
    // reported as DISP_E_TYPEMISMATCH.
    if (!object || (flags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // A value property that is itself an object would recurse without end.
    if (value.vt == VT_DISPATCH)
        hr = DISP_E_TYPEMISMATCH;
    else
        hr = Coerce(value, lcid, flags | VARIANT_NOVALUEPROP, vt, out);
    // value is cleared on every path, whatever Coerce did with it.
    VariantClear(&value);
    return hr;
}

HRESULT Coerce(const VARIANT& source, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
    // out starts empty, so callers can clear it whether or not the coercion succeeds.
    VariantInit(out);
    // Same type, arrays included, is a plain duplicate.
    if (source.vt == vt) return vorn::com::DuplicateVariant(source, out);
    if ((vt & VT_ARRAY) || (source.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (!IsCoercionTarget(vt)) return DISP_E_BADVARTYPE;
    if (vt == VT_EMPTY) return S_OK;
    // Only an empty source becomes VT_NULL; a null source converts to nothing except VT_EMPTY and
    // itself.
    if (vt == VT_NULL) {
        if (source.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        out->vt = VT_NULL;
        return S_OK;
    }
    if (source.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    // IDispatch derives from IUnknown, so the same pointer is returned with an added reference.
    if (source.vt == VT_DISPATCH && vt == VT_UNKNOWN) {
        if (source.pdispVal) source.pdispVal->AddRef();
        out->punkVal = source.pdispVal;
        out->vt = VT_UNKNOWN;
        return S_OK;
    }
    // A null IUnknown becomes a null IDispatch; otherwise the interface is obtained through
    // QueryInterface.
    if (source.vt == VT_UNKNOWN && vt == VT_DISPATCH) {
        if (source.punkVal &&
            FAILED(source.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal))))
            return DISP_E_TYPEMISMATCH;
        out->vt = VT_DISPATCH;
        return S_OK;
    }
    if (source.vt == VT_DISPATCH) return CoerceObjectValue(source.pdispVal, lcid, flags, vt, out);
    // Beyond the interface cases above, interfaces and error codes convert to and from nothing.
    if (source.vt == VT_UNKNOWN || source.vt == VT_ERROR || vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;

    if (source.vt == VT_BSTR) {
        if (vt == VT_DATE) return DISP_E_TYPEMISMATCH;
        // "true" or "false" in any case give a boolean; other text goes through the number parser,
        // so "0" is false and "2" is true.
        if (vt == VT_BOOL) {
            if (EqualsIgnoringCase(source.bstrVal, "true") || EqualsIgnoringCase(source.bstrVal, "false")) {
                out->boolVal = EqualsIgnoringCase(source.bstrVal, "true") ? VARIANT_TRUE : VARIANT_FALSE;
                out->vt = VT_BOOL;
                return S_OK;
            }
        }
        Number n;
        HRESULT hr = ParseNumber(source.bstrVal, &n);
        if (FAILED(hr)) return hr;
        return WriteNumber(n, vt, flags, out);
    }

    if (vt == VT_BSTR) {
        if (source.vt == VT_EMPTY) return WriteText(u"", out);
        if (source.vt == VT_DATE) return DISP_E_TYPEMISMATCH;
        // Without those flags a boolean is written as a number, -1 or 0.
        if (source.vt == VT_BOOL && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)))
            return WriteText(source.boolVal ? u"True" : u"False", out);
        Number n;
        if (ReadNumber(source, &n) != S_OK) return DISP_E_TYPEMISMATCH;
        // A float is written with 7 digits: 0.1f widens to about 0.100000001 as a double, and 7
        // digits bring it back to 0.1.
        if (source.vt == VT_R4) return WriteText(FormatNumber(n, 7), out);
        return WriteNumber(n, VT_BSTR, flags, out);
    }

    Number n;
    if (ReadNumber(source, &n) != S_OK) return DISP_E_TYPEMISMATCH;
    return WriteNumber(n, vt, flags, out);
}

}  // namespace

VORNAPI HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                    VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!vorn::com::IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    if ((vt & VT_BYREF) || !vorn::com::IsValidVariantType(vt) || (vt == VT_DECIMAL)) return DISP_E_BADVARTYPE;
    if (pvarSrc->vt == VT_DECIMAL) return DISP_E_BADVARTYPE;
    VARIANT source;
    // A VT_BYREF source is read through its reference into an owned value, any other is
    // duplicated; Coerce works on this copy only.
    HRESULT hr = (pvarSrc->vt & VT_BYREF) ? vorn::com::DereferenceVariant(*pvarSrc, &source)
                                          : vorn::com::DuplicateVariant(*pvarSrc, &source);
    if (FAILED(hr)) return hr;
    VARIANT result;
    hr = Coerce(source, lcid, wFlags, vt, &result);
    VariantClear(&source);
    if (FAILED(hr)) {
        // result was reset by Coerce, so clearing it after a failure is harmless.
        VariantClear(&result);
        return hr;
    }
    // pvargDest may be pvarSrc, whose value has been copied by now.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

VORNAPI HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    // Same as VariantChangeTypeEx with LCID 0; the locale is only passed on to an object's value
    // property.
    return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}
