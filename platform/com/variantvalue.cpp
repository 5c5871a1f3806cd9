#include "platform/com/variantvalue.h"

namespace vorn::com {

size_t ValueSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

bool IsValidVariantType(VARTYPE vt) {
    if (vt & ~VARTYPE(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return ValueSize(base) != 0;
    if (vt & VT_BYREF) return ValueSize(base) != 0 || base == VT_DECIMAL;
    return base == VT_EMPTY || base == VT_NULL || base == VT_DECIMAL || (ValueSize(base) != 0 && base != VT_VARIANT);
}

HRESULT DuplicateValue(VARTYPE vt, const void* from, void* to) {
    switch (vt) {
        case VT_BSTR: {
            BSTR source;
            std::memcpy(&source, from, sizeof(source));
            BSTR copy = nullptr;
            if (source) {
                copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
                if (!copy) return E_OUTOFMEMORY;
            }
            std::memcpy(to, &copy, sizeof(copy));
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* object;
            std::memcpy(&object, from, sizeof(object));
            if (object) object->AddRef();
            std::memcpy(to, &object, sizeof(object));
            return S_OK;
        }
        case VT_VARIANT: {
            auto* target = static_cast<VARIANT*>(to);
            VariantInit(target);
            return VariantCopy(target, static_cast<const VARIANT*>(from));
        }
        default:
            std::memcpy(to, from, ValueSize(vt));
            return S_OK;
    }
}

void ClearValue(VARTYPE vt, void* value) {
    switch (vt) {
        case VT_BSTR: {
            BSTR text;
            std::memcpy(&text, value, sizeof(text));
            SysFreeString(text);
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* object;
            std::memcpy(&object, value, sizeof(object));
            if (object) object->Release();
            break;
        }
        case VT_VARIANT:
            VariantClear(static_cast<VARIANT*>(value));
            break;
        default:
            break;
    }
    std::memset(value, 0, ValueSize(vt));
}

HRESULT DuplicateVariant(const VARIANT& source, VARIANT* copy) {
    *copy = source;
    const VARTYPE vt = source.vt;
    if (vt & VT_BYREF) return S_OK;
    if (vt & VT_ARRAY) {
        copy->parray = nullptr;
        if (!source.parray) return S_OK;
        HRESULT hr = SafeArrayCopy(source.parray, &copy->parray);
        if (FAILED(hr)) VariantInit(copy);
        return hr;
    }
    if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        HRESULT hr = DuplicateValue(vt, &source.bstrVal, &copy->bstrVal);
        if (FAILED(hr)) VariantInit(copy);
        return hr;
    }
    return S_OK;
}

HRESULT DereferenceVariant(const VARIANT& source, VARIANT* value) {
    VariantInit(value);
    const VARTYPE target = source.vt & ~VARTYPE(VT_BYREF);
    if (!source.byref) return E_INVALIDARG;
    if (target == VT_VARIANT) {
        const VARIANT* inner = source.pvarVal;
        if (inner->vt & VT_BYREF) return E_INVALIDARG;
        return DuplicateVariant(*inner, value);
    }
    if (target & VT_ARRAY) {
        SAFEARRAY* array = *source.pparray;
        value->vt = target;
        if (!array) return S_OK;
        HRESULT hr = SafeArrayCopy(array, &value->parray);
        if (FAILED(hr)) VariantInit(value);
        return hr;
    }
    if (target == VT_DECIMAL) return DISP_E_BADVARTYPE;
    const size_t size = ValueSize(target);
    if (size == 0) return DISP_E_BADVARTYPE;
    HRESULT hr = DuplicateValue(target, source.byref, &value->llVal);
    if (FAILED(hr)) return hr;
    value->vt = target;
    return S_OK;
}

}  // namespace vorn::com
