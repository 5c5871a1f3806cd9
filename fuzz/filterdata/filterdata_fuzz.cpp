// The filter mapper's FilterData blobs over arbitrary bytes: what the
// registry hands IAMFilterData::ParseFilterData and the mapper's own
// queries. The format is strict, so a blob that decodes encodes back to
// exactly its bytes; the REGFILTER2 that ParseFilterData hands out lies in
// one block whose every array, GUID and string is read here (ASan sees a
// pointer out of it), and registering that REGFILTER2 again gives the same
// blob unless a name held a NUL, where the caller's form ends it.
#include <cstring>
#include <vector>

#include "platform/dshow/runtime/filterdata.h"
#include "fuzz/fuzzinput.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "filterdata", pszWhat); }

// Reads every byte of a NUL-terminated name; its length, or 0 for none.
size_t NameLength(const WCHAR* psz) {
    if (!psz) return 0;
    size_t n = 0;
    while (psz[n]) n++;
    return n;
}

bool NamesHoldNul(const CFilterData& fd) {
    for (const CFilterData::Pin& pin : fd.Pins()) {
        for (const auto* name : {&pin.name, &pin.connectsToPin}) {
            if (*name && (*name)->find(u'\0') != std::u16string::npos) return true;
        }
    }
    return false;
}

// Touches everything the block's REGFILTER2 points at; the sum keeps the
// reads from being dropped.
unsigned Walk(const REGFILTER2& rf2) {
    unsigned sum = 0;
    auto guid = [&](const GUID* p) {
        if (p) sum += p->Data1 + p->Data4[7];
    };
    auto types = [&](const REGPINTYPES* p, UINT n) {
        for (UINT i = 0; i < n; i++) {
            guid(p[i].clsMajorType);
            guid(p[i].clsMinorType);
        }
    };
    if (rf2.dwVersion == 1) {
        for (ULONG i = 0; i < rf2.cPins; i++) {
            const REGFILTERPINS& pin = rf2.rgPins[i];
            sum += (unsigned)NameLength(pin.strName) + (unsigned)NameLength(pin.strConnectsToPin);
            guid(pin.clsConnectsToFilter);
            types(pin.lpMediaType, pin.nMediaTypes);
        }
    } else {
        for (ULONG i = 0; i < rf2.cPins2; i++) {
            const REGFILTERPINS2& pin = rf2.rgPins2[i];
            guid(pin.clsPinCategory);
            types(pin.lpMediaType, pin.nMediaTypes);
            for (UINT m = 0; m < pin.nMediums; m++) sum += pin.lpMedium[m].dw1 + pin.lpMedium[m].clsMedium.Data1;
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFilterData fd;
    if (fd.Decode(data, size) != S_OK) return 0;
    const std::vector<BYTE> encoded = fd.Encode();
    Check(encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), data, size) == 0),
          "a decoded blob encodes back to its bytes");

    BYTE* pBlock = nullptr;
    Check(fd.ToTaskMemory(&pBlock) == S_OK && pBlock, "a decoded record is handed out");
    const REGFILTER2* prf2 = nullptr;
    std::memcpy(&prf2, pBlock, sizeof(prf2));
    volatile unsigned sum = Walk(*prf2);
    (void)sum;

    CFilterData again;
    Check(again.Set(*prf2) == S_OK, "a handed-out record registers again");
    if (!NamesHoldNul(fd)) Check(again.Encode() == encoded, "registering it again gives the same blob");
    CoTaskMemFree(pBlock);
    return 0;
}
