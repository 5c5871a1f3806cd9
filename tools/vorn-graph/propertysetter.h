// Sets a filter's automation property from a command-line text: the
// property's DISPID from GetIDsOfNames, then Invoke with DISPATCH_PROPERTYPUT
// and the text as a VT_BSTR, which the automation layer coerces to the
// property's type. Filters that do not answer IDispatch itself (their dual
// interfaces do) are asked for each registered automation interface. A
// name that is a method (the sink's AddUser) is called instead, with the
// text split at its first ':' into two arguments: AddUser=name:password.
#pragma once

#include <string>

#include "strmif.h"

class CPropertySetter {
public:
    // DISP_E_UNKNOWNNAME when no automation interface of the filter knows
    // the name; otherwise Invoke's result.
    static HRESULT Set(IBaseFilter* pFilter, const std::string& name, const std::string& value);

private:
    static HRESULT Put(IDispatch* pDispatch, DISPID dispid, const std::string& value);
    // A member that is a method, not a property (e.g. the sink's AddUser):
    // called with the value split at its first ':' into two arguments.
    static HRESULT Call(IDispatch* pDispatch, DISPID dispid, const std::string& value);
};
