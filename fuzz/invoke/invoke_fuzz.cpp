// IDispatch::Invoke through the platform's type information over arbitrary
// calls: any member (known or not), any dispatch flags, and DISPPARAMS with
// up to six arguments of every VARIANT type the coercion rules know, by
// value and by reference, some of them named, with and without a result,
// EXCEPINFO and argument-error slot; then GetIDsOfNames with an arbitrary
// name. The callee is the automation test component, whose type library
// has properties, methods with [out] and optional parameters, interface
// arguments and a base interface. Nothing may be read or written out of
// bounds, no reference or string leaks (LeakSanitizer), and an argument
// named in puArgErr was passed.
//
// Input: member selector, flags, argument count, named count, result and
// EXCEPINFO choice; per argument a kind byte and its value bytes; per
// named argument a DISPID selector; the rest is a name.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "fuzz/fuzzinput.h"
#include "objbase.h"
#include "tests/platform/automation/vtcomponent.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "invoke", pszWhat); }

constexpr DISPID kMembers[] = {DISPID_VT_COUNT,
                               DISPID_VT_NAME,
                               DISPID_VT_RATIO,
                               DISPID_VT_ENABLED,
                               DISPID_VT_CONFIGURE,
                               DISPID_VT_ADD,
                               DISPID_VT_FAIL,
                               DISPID_VT_MODE,
                               DISPID_VT_LIMIT,
                               DISPID_VT_SPLIT,
                               DISPID_VT_DESCRIBE,
                               DISPID_VT_GREET,
                               DISPID_VT_SELF,
                               DISPID_VT_SAME,
                               DISPID_VT_ITEM,
                               0,
                               -1,
                               -4,
                               DISPID_PROPERTYPUT,
                               9999};
constexpr DISPID kNamed[] = {DISPID_PROPERTYPUT, 0, 1, 2, 3, -1, 77};
constexpr int kMaxArgs = 6;

// What a by-reference argument points at; owned by the harness.
struct Slot {
    LONG l = 0;
    SHORT i = 0;
    DOUBLE d = 0;
    VARIANT_BOOL b = 0;
    BSTR bstr = nullptr;
    VARIANT var;
    Slot() { VariantInit(&var); }
    ~Slot() {
        SysFreeString(bstr);
        VariantClear(&var);
    }
};

BSTR Text(fuzz::Input& in) {
    size_t cb = 0;
    const uint8_t* pb = in.Bytes(in.Byte() % 24, &cb);
    std::u16string text(pb, pb + cb);
    return SysAllocStringLen(text.data(), (UINT)text.size());
}

// Fills *pv with an argument of the kind the input picks.
void MakeArg(fuzz::Input& in, IDispatch* pObject, Slot* pSlot, VARIANT* pv) {
    VariantInit(pv);
    const BYTE kind = in.Byte() % 30;
    switch (kind) {
        case 0:
            pv->vt = VT_EMPTY;
            break;
        case 1:
            pv->vt = VT_NULL;
            break;
        case 2:
            pv->vt = VT_I2;
            pv->iVal = (SHORT)in.LE16();
            break;
        case 3:
            pv->vt = VT_I4;
            pv->lVal = (LONG)in.LE32();
            break;
        case 4: {
            pv->vt = VT_R4;
            const DWORD bits = in.LE32();
            std::memcpy(&pv->fltVal, &bits, 4);
            break;
        }
        case 5:
        case 7: {
            pv->vt = kind == 5 ? VT_R8 : VT_DATE;
            const ULONGLONG bits = in.LE32() | ((ULONGLONG)in.LE32() << 32);
            std::memcpy(&pv->dblVal, &bits, 8);
            break;
        }
        case 6:
            pv->vt = VT_CY;
            pv->llVal = (LONGLONG)(in.LE32() | ((ULONGLONG)in.LE32() << 32));
            break;
        case 8:
            pv->vt = VT_BSTR;
            pv->bstrVal = Text(in);
            break;
        case 9:
        case 12:
            pv->vt = kind == 9 ? VT_DISPATCH : VT_UNKNOWN;
            pv->pdispVal = (in.Byte() & 1) ? pObject : nullptr;
            if (pv->pdispVal) pv->pdispVal->AddRef();
            break;
        case 10:
            pv->vt = VT_ERROR;
            pv->scode = DISP_E_PARAMNOTFOUND;
            break;  // an omitted argument
        case 11:
            pv->vt = VT_BOOL;
            pv->boolVal = (VARIANT_BOOL)in.LE16();
            break;
        case 13:
            pv->vt = VT_I1;
            pv->cVal = (CHAR)in.Byte();
            break;
        case 14:
            pv->vt = VT_UI1;
            pv->bVal = in.Byte();
            break;
        case 15:
            pv->vt = VT_UI2;
            pv->uiVal = in.LE16();
            break;
        case 16:
            pv->vt = VT_UI4;
            pv->ulVal = in.LE32();
            break;
        case 17:
        case 18:
            pv->vt = kind == 17 ? VT_I8 : VT_UI8;
            pv->ullVal = in.LE32() | ((ULONGLONG)in.LE32() << 32);
            break;
        case 19:
            pv->vt = VT_INT;
            pv->intVal = (INT)in.LE32();
            break;
        case 20:
            pv->vt = VT_UINT;
            pv->uintVal = in.LE32();
            break;
        case 21:
            pv->vt = VT_BYREF | VT_I4;
            pSlot->l = (LONG)in.LE32();
            pv->plVal = &pSlot->l;
            break;
        case 22:
            pv->vt = VT_BYREF | VT_R8;
            pSlot->d = (DOUBLE)(LONG)in.LE32() / 16;
            pv->pdblVal = &pSlot->d;
            break;
        case 23:
            pv->vt = VT_BYREF | VT_BSTR;
            pSlot->bstr = Text(in);
            pv->pbstrVal = &pSlot->bstr;
            break;
        case 24:
            pv->vt = VT_BYREF | VT_VARIANT;
            if (in.Byte() & 1) {
                pSlot->var.vt = VT_BSTR;
                pSlot->var.bstrVal = Text(in);
            } else {
                pSlot->var.vt = VT_I4;
                pSlot->var.lVal = (LONG)in.LE32();
            }
            pv->pvarVal = &pSlot->var;
            break;
        case 25:
            pv->vt = VT_BYREF | VT_BOOL;
            pSlot->b = (VARIANT_BOOL)in.LE16();
            pv->pboolVal = &pSlot->b;
            break;
        case 26:
            pv->vt = VT_BYREF | VT_I2;
            pSlot->i = (SHORT)in.LE16();
            pv->piVal = &pSlot->i;
            break;
        case 27:
            pv->vt = VT_ERROR;
            pv->scode = (SCODE)in.LE32();
            break;
        case 28: {
            const ULONG n = in.Byte() % 5;
            SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, n);
            if (psa) {
                for (LONG k = 0; k < (LONG)n; k++) {
                    LONG value = (LONG)in.LE32();
                    SafeArrayPutElement(psa, &k, &value);
                }
                pv->vt = VT_ARRAY | VT_I4;
                pv->parray = psa;
            }
            break;
        }
        default:
            pv->vt = VT_DECIMAL;
            break;
    }
}

struct Component {
    IClassFactory* factory = nullptr;
    Component() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Kept open for the whole run, as the COM runtime would keep it.
        void* module = dlopen(VT_COMPONENT_PATH, RTLD_NOW | RTLD_LOCAL);
        Check(module != nullptr, "the test component loads");
        auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
        Check(getClassObject && SUCCEEDED(getClassObject(CLSID_VtObject, IID_IClassFactory, (void**)&factory)),
              "the test component's class factory");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept for the life of the process: libFuzzer ends it from any point.
    static Component* component = new Component;
    IDispatch* pObject = nullptr;
    Check(SUCCEEDED(component->factory->CreateInstance(nullptr, IID_IDispatch, (void**)&pObject)), "an object is made");

    fuzz::Input in(data, size);
    const DISPID member = kMembers[in.Byte() % (sizeof(kMembers) / sizeof(kMembers[0]))];
    const WORD wFlags = in.Byte() & 0x0F;
    const UINT cArgs = in.Byte() % (kMaxArgs + 1);
    const UINT cNamed = in.Byte() % (cArgs + 1);
    const BYTE outputs = in.Byte();

    Slot slots[kMaxArgs];
    VARIANT args[kMaxArgs];
    DISPID named[kMaxArgs];
    for (UINT i = 0; i < cArgs; i++) MakeArg(in, pObject, &slots[i], &args[i]);
    for (UINT i = 0; i < cNamed; i++) named[i] = kNamed[in.Byte() % (sizeof(kNamed) / sizeof(kNamed[0]))];
    DISPPARAMS params = {cArgs ? args : nullptr, cNamed ? named : nullptr, cArgs, cNamed};

    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep = {};
    UINT argErr = ~0u;
    const HRESULT hr = pObject->Invoke(member, IID_NULL, 0, wFlags, &params, (outputs & 1) ? &result : nullptr,
                                       (outputs & 2) ? &excep : nullptr, (outputs & 4) ? &argErr : nullptr);
    // A failure that names an argument names one that was passed.
    Check(argErr == ~0u || (FAILED(hr) && argErr < cArgs), "the argument in error exists");
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    for (UINT i = 0; i < cArgs; i++) VariantClear(&args[i]);

    size_t cbName = 0;
    const uint8_t* pbName = in.Rest(&cbName);
    if (cbName > 0) {
        std::u16string name(pbName, pbName + cbName);
        LPOLESTR names[1] = {name.data()};
        DISPID id = 0;
        pObject->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    }
    pObject->Release();
    return 0;
}
