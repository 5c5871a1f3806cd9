// A script-like automation client for the tests: VARIANT arguments in source
// order, GetIDsOfNames and IDispatch::Invoke, and the objects of the test
// component.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "oleauto.h"

namespace vt {

// A VARIANT that frees what it holds.
class Var {
public:
    Var() { VariantInit(&v); }
    Var(Var&& other) noexcept : v(other.v) { VariantInit(&other.v); }
    Var& operator=(Var&& other) noexcept;
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    ~Var() { VariantClear(&v); }

    static Var I4(LONG x);
    static Var I2(SHORT x);
    static Var R8(double x);
    static Var Bool(bool x);
    static Var Str(const char16_t* text);
    static Var Unknown(IUnknown* p);    // AddRef'ed
    static Var Dispatch(IDispatch* p);  // AddRef'ed
    static Var Missing();               // an omitted optional argument
    static Var Ref(VARTYPE vt, void* target);

    std::u16string Text() const;  // the BSTR held

    VARIANT v;
};

struct CallResult {
    CallResult() { excep = EXCEPINFO{}; }
    CallResult(CallResult&& other) noexcept { *this = std::move(other); }
    CallResult& operator=(CallResult&& other) noexcept;
    ~CallResult();
    void FreeExcep();

    HRESULT hr = E_UNEXPECTED;
    Var result;
    EXCEPINFO excep;
    UINT argErr = ~0u;
};

struct Named {
    DISPID id;
    Var value;
};

// Argument lists of move-only Vars.
template <class... V>
std::vector<Var> Args(V&&... values) {
    std::vector<Var> args;
    args.reserve(sizeof...(values));
    (args.push_back(std::forward<V>(values)), ...);
    return args;
}

inline std::vector<Named> NamedArgs(DISPID id, Var value) {
    std::vector<Named> named;
    named.push_back({id, std::move(value)});
    return named;
}

enum class Want { ResultAndExcep, NoResult, NoExcep };

// Invokes with the positional arguments in source order; named arguments go
// in front of them in rgvarg, as Windows lays them out.
CallResult Invoke(IDispatch* d, DISPID id, WORD flags, std::vector<Var> args, std::vector<Named> named = {},
                  Want want = Want::ResultAndExcep);
CallResult Get(IDispatch* d, DISPID id, std::vector<Var> indexes = {});
CallResult Put(IDispatch* d, DISPID id, Var value, std::vector<Var> indexes = {});
CallResult Call(IDispatch* d, DISPID id, std::vector<Var> args = {});

// GetIDsOfNames for a member and its parameter names.
HRESULT Ids(IDispatch* d, std::vector<std::u16string> names, std::vector<DISPID>* ids);

std::string ComponentPath();
// A new object of the test component, through its class factory.
IDispatch* CreateObject();

}  // namespace vt
