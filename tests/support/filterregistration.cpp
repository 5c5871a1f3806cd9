/*
 * Reads one filter's registration back in two steps. It first takes the friendly name and the raw
 * FilterData from the registry key. It then has the filter mapper's IAMFilterData parse the
 * FilterData into a REGFILTER2 and copies out its version, merit and pin count. Each early return
 * is an AssertionFailure that names the step, and for COM calls it gives the HRESULT in hex.
 */
#include "tests/support/filterregistration.h"

#include "objbase.h"
#include "registry.h"
#include "tests/support/registrytext.h"

namespace vorn::test {

::testing::AssertionResult ReadFilterRegistration(REFCLSID clsid, FilterRegistration* pRegistration,
                                                  REFCLSID category) {
    const std::string instance = "CLSID\\" + GuidText(category) + "\\Instance\\" + GuidText(clsid);
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, instance.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no key " << instance;
    BYTE blob[4096];
    DWORD cb = sizeof blob, type = 0;
    // cb goes in as the buffer size and comes back as the length of the data, which is what
    // ParseFilterData is given.
    LONG lData = RegQueryValueExA(hkey, "FilterData", nullptr, &type, blob, &cb);
    char name[256] = {};
    DWORD cbName = sizeof name;
    LONG lName = RegQueryValueExA(hkey, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(name), &cbName);
    // The key is closed before either result is checked, so no return path leaves it open.
    RegCloseKey(hkey);
    if (lData != ERROR_SUCCESS) return ::testing::AssertionFailure() << "no FilterData below " << instance;
    if (lName != ERROR_SUCCESS) return ::testing::AssertionFailure() << "no FriendlyName below " << instance;
    pRegistration->friendlyName = name;

    IFilterMapper2* pMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&pMapper));
    if (FAILED(hr)) return ::testing::AssertionFailure() << "no filter mapper: 0x" << std::hex << hr;
    IAMFilterData* pData = nullptr;
    hr = pMapper->QueryInterface(IID_IAMFilterData, reinterpret_cast<void**>(&pData));
    // Only IAMFilterData is needed, so the mapper is released at once.
    pMapper->Release();
    if (FAILED(hr)) return ::testing::AssertionFailure() << "the mapper has no IAMFilterData: 0x" << std::hex << hr;
    BYTE* pParsed = nullptr;
    hr = pData->ParseFilterData(blob, cb, &pParsed);
    pData->Release();
    if (FAILED(hr) || !pParsed)
        return ::testing::AssertionFailure() << "FilterData does not parse: 0x" << std::hex << hr;
    // The block starts with a pointer to the REGFILTER2 inside it.
    const REGFILTER2* prf2 = *reinterpret_cast<REGFILTER2* const*>(pParsed);
    // The fields are copied before CoTaskMemFree, since prf2 points into the freed block.
    pRegistration->version = prf2->dwVersion;
    pRegistration->merit = prf2->dwMerit;
    pRegistration->cPins = prf2->cPins;
    CoTaskMemFree(pParsed);
    return ::testing::AssertionSuccess();
}

}  // namespace vorn::test
