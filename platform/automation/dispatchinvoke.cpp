// ITypeInfo::Invoke: from DISPPARAMS to a call of the member's invoker.
//
// Windows' rules, kept here: rgvarg holds the arguments last first, named
// arguments at the front in the order of rgdispidNamedArgs; a property put
// gets its value as the named argument DISPID_PROPERTYPUT and answers
// DISP_E_PARAMNOTFOUND without it; every [in] argument is coerced to the
// declared type with VariantChangeType, and *puArgErr names the rgvarg index
// of the first one that fails; a member's failure HRESULT comes back as
// DISP_E_EXCEPTION with EXCEPINFO.scode set when the caller passed an
// EXCEPINFO, and as itself otherwise.
#include <cstring>

#include "platform/automation/typelibrary.h"
#include "platform/com/variantvalue.h"

namespace vorn::automation {

namespace tl = vorn::typelib;

namespace {

constexpr UINT kNoArg = ~0u;

// Bytes that a value of this type occupies in a VARIANT's union; 0 for the
// types that a by-reference argument cannot carry into a call here (a
// VARIANT by reference is handled apart).
size_t PayloadSize(VARTYPE vt) {
    if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
    return vt == VT_VARIANT ? 0 : vorn::com::ValueSize(vt);
}

// out holds, without owning it, the value that the by-reference ref points to.
bool Deref(const VARIANT& ref, VARIANT& out) {
    const VARTYPE vt = static_cast<VARTYPE>(ref.vt & ~VT_BYREF);
    const size_t n = PayloadSize(vt);
    if (!n || !ref.byref) return false;
    std::memset(&out, 0, sizeof out);
    out.vt = vt;
    std::memcpy(&out.llVal, ref.byref, n);
    return true;
}

// The arguments of one call, in the member's parameter order. temps[i] is
// what args[i] points to unless the caller's VARIANT could be passed as it
// is; owned[i] says that temps[i] holds something Invoke must free.
struct CallFrame {
    VARIANT temps[tl::kMaxParams];
    bool owned[tl::kMaxParams] = {};
    VARIANT* args[tl::kMaxParams] = {};

    CallFrame() { std::memset(temps, 0, sizeof temps); }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;
    ~CallFrame() {
        for (size_t i = 0; i < tl::kMaxParams; ++i) {
            if (owned[i]) VariantClear(&temps[i]);
        }
    }

    void Empty(size_t i, VARTYPE vt) {
        temps[i].vt = vt == VT_VARIANT ? static_cast<VARTYPE>(VT_EMPTY) : vt;
        owned[i] = true;
        args[i] = &temps[i];
    }
};

}  // namespace

STDMETHODIMP TypeInformation::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* dp, VARIANT* pVarResult,
                                     EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!pvInstance || !dp) return E_INVALIDARG;
    if ((dp->cArgs && !dp->rgvarg) || dp->cNamedArgs > dp->cArgs || (dp->cNamedArgs && !dp->rgdispidNamedArgs)) {
        return E_INVALIDARG;
    }
    if (!m_itf) return DISP_E_MEMBERNOTFOUND;
    const tl::MemberDesc* m = FindMember(memid, wFlags);
    if (!m) return DISP_E_MEMBERNOTFOUND;

    auto argError = [puArgErr](HRESULT hr, UINT index) {
        if (puArgErr && index != kNoArg) *puArgErr = index;
        return hr;
    };

    // Match the arguments to the parameters. A [out, retval] parameter is
    // never passed; a put's value only as DISPID_PROPERTYPUT.
    const bool put = m->kind == INVOKE_PROPERTYPUT || m->kind == INVOKE_PROPERTYPUTREF;
    const UINT cParams = m->cParams;
    const bool hasRetval = cParams && (m->params[cParams - 1].flags & PARAMFLAG_FRETVAL);
    const UINT cFormal = hasRetval ? cParams - 1 : cParams;
    const UINT cPositionalMax = put ? cFormal - 1 : cFormal;
    const UINT cArgs = dp->cArgs;
    const UINT cNamed = dp->cNamedArgs;
    const UINT cPositional = cArgs - cNamed;

    if (put) {
        bool valueNamed = false;
        for (UINT j = 0; j < cNamed; ++j) valueNamed |= dp->rgdispidNamedArgs[j] == DISPID_PROPERTYPUT;
        if (!valueNamed) return DISP_E_PARAMNOTFOUND;
    }
    if (cArgs > cFormal || cPositional > cPositionalMax) return DISP_E_BADPARAMCOUNT;

    UINT argOf[tl::kMaxParams];
    for (UINT& a : argOf) a = kNoArg;
    for (UINT p = 0; p < cPositional; ++p) argOf[p] = cArgs - 1 - p;
    for (UINT j = 0; j < cNamed; ++j) {
        const DISPID id = dp->rgdispidNamedArgs[j];
        UINT formal = kNoArg;
        if (id == DISPID_PROPERTYPUT) {
            if (put) formal = cFormal - 1;
        } else if (id >= 0 && static_cast<UINT>(id) < cPositionalMax) {
            formal = static_cast<UINT>(id);
        }
        if (formal == kNoArg || argOf[formal] != kNoArg) return argError(DISP_E_PARAMNOTFOUND, j);
        argOf[formal] = j;
    }
    for (UINT f = 0; f < cFormal; ++f) {
        if (argOf[f] == kNoArg && !(m->params[f].flags & PARAMFLAG_FOPT)) {
            return cNamed ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
        }
    }

    // Bring every argument to its declared type.
    CallFrame frame;
    for (UINT f = 0; f < cParams; ++f) {
        const tl::ParamDesc& p = m->params[f];
        if (p.flags & PARAMFLAG_FRETVAL) {
            frame.Empty(f, p.vt);
            continue;
        }
        const UINT r = argOf[f];
        if (r == kNoArg) {
            frame.temps[f].vt = VT_ERROR;
            frame.temps[f].scode = DISP_E_PARAMNOTFOUND;
            frame.args[f] = &frame.temps[f];
            continue;
        }
        VARIANT& a = dp->rgvarg[r];
        if (p.flags & PARAMFLAG_FOUT) {
            // The caller's variable, of the declared type or a VARIANT,
            // receives the value after a successful call.
            const VARTYPE target = static_cast<VARTYPE>(a.vt & ~VT_BYREF);
            if (!(a.vt & VT_BYREF) || !a.byref || (target != p.vt && target != VT_VARIANT)) {
                return argError(DISP_E_TYPEMISMATCH, r);
            }
            frame.Empty(f, p.vt);
            continue;
        }
        if (p.vt == VT_VARIANT) {
            frame.args[f] = &a;
            continue;
        }
        const VARIANT* src = &a;
        if (a.vt == (VT_BYREF | VT_VARIANT)) {
            if (!a.pvarVal) return argError(DISP_E_TYPEMISMATCH, r);
            src = a.pvarVal;
        }
        VARIANT deref;
        if (src->vt & VT_BYREF) {
            if (!Deref(*src, deref)) return argError(DISP_E_TYPEMISMATCH, r);
            src = &deref;
        }
        if (src->vt == VT_ERROR && src->scode == DISP_E_PARAMNOTFOUND && p.vt != VT_ERROR) {
            return argError(DISP_E_PARAMNOTOPTIONAL, r);
        }
        if (src->vt == p.vt) {
            frame.temps[f] = *src;  // borrowed: the caller keeps ownership
            frame.args[f] = &frame.temps[f];
            continue;
        }
        HRESULT hr = VariantChangeType(&frame.temps[f], src, 0, p.vt);
        if (FAILED(hr)) {
            std::memset(&frame.temps[f], 0, sizeof(VARIANT));
            return argError(hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH, r);
        }
        frame.owned[f] = true;
        frame.args[f] = &frame.temps[f];
    }

    UINT bad = tl::kNoBadArg;
    HRESULT hr = m->invoke(pvInstance, frame.args, &bad);
    if (bad != tl::kNoBadArg) return argError(DISP_E_TYPEMISMATCH, bad < cParams ? argOf[bad] : kNoArg);
    if (FAILED(hr)) {
        if (!pExcepInfo) return hr;
        std::memset(pExcepInfo, 0, sizeof *pExcepInfo);
        pExcepInfo->scode = hr;
        return DISP_E_EXCEPTION;
    }

    // Hand the results over; what is handed over is no longer ours to free.
    for (UINT f = 0; f < cFormal; ++f) {
        if (!(m->params[f].flags & PARAMFLAG_FOUT)) continue;
        VARIANT& a = dp->rgvarg[argOf[f]];
        if ((a.vt & ~VT_BYREF) == VT_VARIANT) {
            VariantClear(a.pvarVal);
            *a.pvarVal = frame.temps[f];
        } else {
            std::memcpy(a.byref, &frame.temps[f].llVal, PayloadSize(m->params[f].vt));
        }
        frame.owned[f] = false;
    }
    if (pVarResult && !put) {
        if (hasRetval) {
            *pVarResult = frame.temps[cParams - 1];
            frame.owned[cParams - 1] = false;
        } else {
            VariantInit(pVarResult);
        }
    }
    return S_OK;
}

}  // namespace vorn::automation
