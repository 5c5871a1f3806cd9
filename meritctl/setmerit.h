// SetMerit: re-registers a filter of the filter category with another merit,
// under its registered friendly name, with its pins and media types as they
// stand in its registration record.
#pragma once

#include "objbase.h"

// S_OK when the filter already had the merit (nothing is written) or was
// registered again; a failure of any COM step otherwise, in particular when
// the class is not registered in the filter category.
HRESULT SetMerit(const CLSID& filter, DWORD merit);
