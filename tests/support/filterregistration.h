// What a filter's DllRegisterServer left in the filter mapper's category
// key: the friendly name and the FilterData block parsed by the mapper
// itself. The registration tests of the components share it; the runtime
// component (the mapper) must be registered and COM initialised.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "strmif.h"
#include "uuids.h"

namespace vorn::test {

struct FilterRegistration {
    std::string friendlyName;
    DWORD version = 0;
    DWORD merit = 0;
    ULONG cPins = 0;
};

// Reads HKCR\CLSID\{category}\Instance\{clsid}; a failure names the step
// that failed.
::testing::AssertionResult ReadFilterRegistration(REFCLSID clsid, FilterRegistration* pRegistration,
                                                  REFCLSID category = CLSID_LegacyAmFilterCategory);

}  // namespace vorn::test
