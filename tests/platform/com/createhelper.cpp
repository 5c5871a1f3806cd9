// A second process for the tests: creates the test server's object through
// the registry of $VORN_PREFIX and prints the HRESULT of CoCreateInstance.
// Exits 0 when the object was created and works, 1 otherwise.
#include <cstdio>

#include "objbase.h"
#include "tests/platform/com/testserver.h"

int main() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ITestValue* value = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VornTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                                  reinterpret_cast<void**>(&value));
    std::printf("0x%08X\n", unsigned(hr));
    int rc = 1;
    if (SUCCEEDED(hr)) {
        LONG read = 0;
        if (SUCCEEDED(value->SetValue(42)) && SUCCEEDED(value->GetValue(&read)) && read == 42) rc = 0;
        value->Release();
    }
    CoUninitialize();
    return rc;
}
