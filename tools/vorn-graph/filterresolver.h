// How vorn-graph turns a filter argument into a filter: a braced CLSID is
// created directly; any other name is a friendly name, looked up in the
// DirectShow filter category through the system device enumerator, then
// among the registered COM classes' names.
#pragma once

#include <string>

#include "strmif.h"

class CFilterResolver {
public:
    // VFW_E_NOT_FOUND when no registered filter has the name.
    static HRESULT Create(const std::string& name, IBaseFilter** ppFilter);

private:
    static HRESULT FromCategory(const std::u16string& name, IBaseFilter** ppFilter);
    static HRESULT FromClassNames(const std::u16string& name, IBaseFilter** ppFilter);
};
