#include "platform/dshow/runtime/filterdata.h"

#include <cstring>
#include <new>

namespace {

constexpr BYTE kMagic[4] = {'V', 'F', 'D', 'T'};
constexpr WORD kFormatVersion = 1;

constexpr DWORD kPin1Rendered = 0x01;
constexpr DWORD kPin1Output = 0x02;
constexpr DWORD kPin1Zero = 0x04;
constexpr DWORD kPin1Many = 0x08;
constexpr DWORD kPin1ConnectsToFilter = 0x10;
constexpr DWORD kPin1Name = 0x20;
constexpr DWORD kPin1ConnectsToPin = 0x40;
constexpr DWORD kPin1AllFlags = 0x7F;

constexpr DWORD kPin2Category = 0x01;
constexpr DWORD kPin2AllOptions = 0x01;

constexpr size_t kGuidBytes = 16;
constexpr size_t kTypeBytes = 2 * kGuidBytes;
constexpr size_t kMediumBytes = kGuidBytes + 8;
// The smallest encoded pins: flags and a type count (version 1); flags,
// instances, options and two counts (version 2).
constexpr size_t kMinPin1Bytes = 8;
constexpr size_t kMinPin2Bytes = 20;

const HRESULT kCorrupt = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

class Writer {
public:
    void Bytes(const void* p, size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void U16(WORD v) {
        BYTE b[2] = {BYTE(v), BYTE(v >> 8)};
        Bytes(b, 2);
    }
    void U32(DWORD v) {
        BYTE b[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
        Bytes(b, 4);
    }
    void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        Bytes(g.Data4, 8);
    }
    void String(const std::u16string& s) {
        U32(DWORD(s.size()));
        for (char16_t c : s) U16(WORD(c));
    }
    std::vector<BYTE>& Out() { return m_out; }

private:
    std::vector<BYTE> m_out;
};

// Reads from a bounded buffer; every read checks the remaining length and
// a failed read leaves the reader failed, so callers check once at the end
// of a step.
class Reader {
public:
    Reader(const BYTE* p, size_t n) : m_p(p), m_left(n) {}
    bool Ok() const { return m_ok; }
    size_t Left() const { return m_left; }
    bool Bytes(void* out, size_t n) {
        if (!m_ok || n > m_left) return m_ok = false;
        std::memcpy(out, m_p, n);
        m_p += n;
        m_left -= n;
        return true;
    }
    WORD U16() {
        BYTE b[2] = {};
        Bytes(b, 2);
        return WORD(b[0] | (b[1] << 8));
    }
    DWORD U32() {
        BYTE b[4] = {};
        Bytes(b, 4);
        return DWORD(b[0]) | (DWORD(b[1]) << 8) | (DWORD(b[2]) << 16) | (DWORD(b[3]) << 24);
    }
    GUID Guid() {
        GUID g = {};
        g.Data1 = U32();
        g.Data2 = U16();
        g.Data3 = U16();
        Bytes(g.Data4, 8);
        return g;
    }
    // A count of elements of elementBytes each that must fit in what is left.
    bool Count(size_t elementBytes, DWORD* count) {
        *count = U32();
        if (m_ok && elementBytes && *count > m_left / elementBytes) m_ok = false;
        return m_ok;
    }
    bool String(std::u16string* s) {
        DWORD units = 0;
        if (!Count(2, &units) || units > CFilterData::kMaxStringUnits) return m_ok = false;
        s->resize(units);
        for (DWORD i = 0; i < units; i++) (*s)[i] = char16_t(U16());
        return m_ok;
    }

private:
    const BYTE* m_p;
    size_t m_left;
    bool m_ok = true;
};

bool CopyString(const WCHAR* text, std::u16string* out) {
    size_t n = 0;
    while (text[n]) {
        if (++n > CFilterData::kMaxStringUnits) return false;
    }
    out->assign(text, n);
    return true;
}

HRESULT CopyTypes(UINT count, const REGPINTYPES* types, std::vector<CFilterData::PinType>* out) {
    if (count > CFilterData::kMaxTypes) return E_INVALIDARG;
    if (count && !types) return E_POINTER;
    out->resize(count);
    for (UINT i = 0; i < count; i++) {
        (*out)[i].major = types[i].clsMajorType ? *types[i].clsMajorType : GUID_NULL;
        (*out)[i].minor = types[i].clsMinorType ? *types[i].clsMinorType : GUID_NULL;
    }
    return S_OK;
}

// Places the parts of the task-memory record. The same walk runs twice:
// without a base it only measures, with one it also writes.
class Arena {
public:
    explicit Arena(BYTE* base) : m_base(base) {}
    template <class T>
    T* Take(size_t count) {
        m_used = (m_used + alignof(T) - 1) & ~(alignof(T) - 1);
        T* p = m_base ? reinterpret_cast<T*>(m_base + m_used) : nullptr;
        m_used += sizeof(T) * count;
        return count ? p : nullptr;
    }
    const WCHAR* String(const std::optional<std::u16string>& s) {
        if (!s) return nullptr;
        WCHAR* p = Take<WCHAR>(s->size() + 1);
        if (p) {
            std::memcpy(p, s->data(), s->size() * sizeof(WCHAR));
            p[s->size()] = 0;
        }
        return p;
    }
    const GUID* Guid(const std::optional<GUID>& g) {
        if (!g) return nullptr;
        GUID* p = Take<GUID>(1);
        if (p) *p = *g;
        return p;
    }
    const REGPINTYPES* Types(const std::vector<CFilterData::PinType>& types) {
        REGPINTYPES* p = Take<REGPINTYPES>(types.size());
        GUID* guids = Take<GUID>(2 * types.size());
        if (p) {
            for (size_t i = 0; i < types.size(); i++) {
                guids[2 * i] = types[i].major;
                guids[2 * i + 1] = types[i].minor;
                p[i].clsMajorType = &guids[2 * i];
                p[i].clsMinorType = &guids[2 * i + 1];
            }
        }
        return p;
    }
    size_t Used() const { return m_used; }
    bool Writing() const { return m_base != nullptr; }

private:
    BYTE* m_base;
    size_t m_used = 0;
};

void Lay(Arena& arena, DWORD dwVersion, DWORD dwMerit, const std::vector<CFilterData::Pin>& pins) {
    REGFILTER2** head = arena.Take<REGFILTER2*>(1);
    REGFILTER2* rf2 = arena.Take<REGFILTER2>(1);
    if (arena.Writing()) {
        *head = rf2;
        std::memset(rf2, 0, sizeof(*rf2));
        rf2->dwVersion = dwVersion;
        rf2->dwMerit = dwMerit;
    }
    if (dwVersion == 1) {
        REGFILTERPINS* out = arena.Take<REGFILTERPINS>(pins.size());
        if (arena.Writing()) {
            rf2->cPins = ULONG(pins.size());
            rf2->rgPins = out;
        }
        for (size_t i = 0; i < pins.size(); i++) {
            const CFilterData::Pin& pin = pins[i];
            const WCHAR* name = arena.String(pin.name);
            const CLSID* filter = arena.Guid(pin.connectsToFilter);
            const WCHAR* toPin = arena.String(pin.connectsToPin);
            const REGPINTYPES* types = arena.Types(pin.types);
            if (!arena.Writing()) continue;
            out[i] = REGFILTERPINS{name,  pin.rendered,           pin.output, pin.zero, pin.many, filter,
                                   toPin, UINT(pin.types.size()), types};
        }
    } else {
        REGFILTERPINS2* out = arena.Take<REGFILTERPINS2>(pins.size());
        if (arena.Writing()) {
            rf2->cPins2 = ULONG(pins.size());
            rf2->rgPins2 = out;
        }
        for (size_t i = 0; i < pins.size(); i++) {
            const CFilterData::Pin& pin = pins[i];
            const REGPINTYPES* types = arena.Types(pin.types);
            REGPINMEDIUM* mediums = arena.Take<REGPINMEDIUM>(pin.mediums.size());
            const CLSID* category = arena.Guid(pin.category);
            if (!arena.Writing()) continue;
            if (mediums) std::memcpy(mediums, pin.mediums.data(), pin.mediums.size() * sizeof(REGPINMEDIUM));
            out[i] = REGFILTERPINS2{pin.flags, pin.instances, UINT(pin.types.size()), types, UINT(pin.mediums.size()),
                                    mediums,   category};
        }
    }
}

bool DecodeTypes(Reader& in, std::vector<CFilterData::PinType>* types) {
    DWORD count = 0;
    if (!in.Count(kTypeBytes, &count)) return false;
    types->resize(count);
    for (auto& type : *types) {
        type.major = in.Guid();
        type.minor = in.Guid();
    }
    return in.Ok();
}

bool DecodePin1(Reader& in, CFilterData::Pin* pin) {
    const DWORD flags = in.U32();
    if (!in.Ok() || (flags & ~kPin1AllFlags)) return false;
    pin->rendered = flags & kPin1Rendered;
    pin->output = flags & kPin1Output;
    pin->zero = flags & kPin1Zero;
    pin->many = flags & kPin1Many;
    if (flags & kPin1Name) {
        pin->name.emplace();
        if (!in.String(&*pin->name)) return false;
    }
    if (flags & kPin1ConnectsToFilter) pin->connectsToFilter = in.Guid();
    if (flags & kPin1ConnectsToPin) {
        pin->connectsToPin.emplace();
        if (!in.String(&*pin->connectsToPin)) return false;
    }
    return DecodeTypes(in, &pin->types);
}

bool DecodePin2(Reader& in, CFilterData::Pin* pin) {
    pin->flags = in.U32();
    pin->instances = in.U32();
    const DWORD options = in.U32();
    if (!in.Ok() || (options & ~kPin2AllOptions)) return false;
    if (options & kPin2Category) pin->category = in.Guid();
    if (!DecodeTypes(in, &pin->types)) return false;
    DWORD count = 0;
    if (!in.Count(kMediumBytes, &count)) return false;
    pin->mediums.resize(count);
    for (REGPINMEDIUM& medium : pin->mediums) {
        medium.clsMedium = in.Guid();
        medium.dw1 = in.U32();
        medium.dw2 = in.U32();
    }
    return in.Ok();
}

}  // namespace

HRESULT CFilterData::Set(const REGFILTER2& rf2) {
    if (rf2.dwVersion != 1 && rf2.dwVersion != 2) return E_INVALIDARG;
    const ULONG cPins = rf2.dwVersion == 1 ? rf2.cPins : rf2.cPins2;
    if (cPins > kMaxPins) return E_INVALIDARG;
    if (cPins && !(rf2.dwVersion == 1 ? static_cast<const void*>(rf2.rgPins) : rf2.rgPins2)) return E_POINTER;

    std::vector<Pin> pins(cPins);
    for (ULONG i = 0; i < cPins; i++) {
        Pin& pin = pins[i];
        HRESULT hr;
        if (rf2.dwVersion == 1) {
            const REGFILTERPINS& src = rf2.rgPins[i];
            if (src.strName && !CopyString(src.strName, &pin.name.emplace())) return E_INVALIDARG;
            pin.rendered = src.bRendered;
            pin.output = src.bOutput;
            pin.zero = src.bZero;
            pin.many = src.bMany;
            if (src.clsConnectsToFilter) pin.connectsToFilter = *src.clsConnectsToFilter;
            if (src.strConnectsToPin && !CopyString(src.strConnectsToPin, &pin.connectsToPin.emplace())) {
                return E_INVALIDARG;
            }
            hr = CopyTypes(src.nMediaTypes, src.lpMediaType, &pin.types);
        } else {
            const REGFILTERPINS2& src = rf2.rgPins2[i];
            pin.flags = src.dwFlags;
            pin.instances = src.cInstances;
            if (src.clsPinCategory) pin.category = *src.clsPinCategory;
            hr = CopyTypes(src.nMediaTypes, src.lpMediaType, &pin.types);
            if (SUCCEEDED(hr)) {
                if (src.nMediums > kMaxMediums) return E_INVALIDARG;
                if (src.nMediums && !src.lpMedium) return E_POINTER;
                pin.mediums.assign(src.lpMedium, src.lpMedium + src.nMediums);
            }
        }
        if (FAILED(hr)) return hr;
    }
    m_dwVersion = rf2.dwVersion;
    m_dwMerit = rf2.dwMerit;
    m_pins = std::move(pins);
    return S_OK;
}

std::vector<BYTE> CFilterData::Encode() const {
    Writer out;
    out.Bytes(kMagic, sizeof(kMagic));
    out.U16(kFormatVersion);
    out.U16(0);
    out.U32(m_dwVersion);
    out.U32(m_dwMerit);
    out.U32(DWORD(m_pins.size()));
    for (const Pin& pin : m_pins) {
        if (m_dwVersion == 1) {
            DWORD flags = (pin.rendered ? kPin1Rendered : 0) | (pin.output ? kPin1Output : 0) |
                          (pin.zero ? kPin1Zero : 0) | (pin.many ? kPin1Many : 0) |
                          (pin.connectsToFilter ? kPin1ConnectsToFilter : 0) | (pin.name ? kPin1Name : 0) |
                          (pin.connectsToPin ? kPin1ConnectsToPin : 0);
            out.U32(flags);
            if (pin.name) out.String(*pin.name);
            if (pin.connectsToFilter) out.Guid(*pin.connectsToFilter);
            if (pin.connectsToPin) out.String(*pin.connectsToPin);
        } else {
            out.U32(pin.flags);
            out.U32(pin.instances);
            out.U32(pin.category ? kPin2Category : 0);
            if (pin.category) out.Guid(*pin.category);
        }
        out.U32(DWORD(pin.types.size()));
        for (const PinType& type : pin.types) {
            out.Guid(type.major);
            out.Guid(type.minor);
        }
        if (m_dwVersion == 2) {
            out.U32(DWORD(pin.mediums.size()));
            for (const REGPINMEDIUM& medium : pin.mediums) {
                out.Guid(medium.clsMedium);
                out.U32(medium.dw1);
                out.U32(medium.dw2);
            }
        }
    }
    return std::move(out.Out());
}

HRESULT CFilterData::Decode(const BYTE* pb, size_t cb) {
    if (!pb && cb) return E_POINTER;
    Reader in(pb, cb);
    BYTE magic[4] = {};
    in.Bytes(magic, sizeof(magic));
    const WORD format = in.U16();
    const WORD reserved = in.U16();
    const DWORD dwVersion = in.U32();
    const DWORD dwMerit = in.U32();
    DWORD cPins = 0;
    const size_t minPin = dwVersion == 1 ? kMinPin1Bytes : kMinPin2Bytes;
    if (!in.Count(minPin, &cPins)) return kCorrupt;
    if (std::memcmp(magic, kMagic, sizeof(magic)) != 0 || format != kFormatVersion || reserved != 0 ||
        (dwVersion != 1 && dwVersion != 2) || cPins > kMaxPins) {
        return kCorrupt;
    }
    std::vector<Pin> pins(cPins);
    for (Pin& pin : pins) {
        if (!(dwVersion == 1 ? DecodePin1(in, &pin) : DecodePin2(in, &pin))) return kCorrupt;
        if (pin.types.size() > kMaxTypes || pin.mediums.size() > kMaxMediums) return kCorrupt;
    }
    if (in.Left() != 0) return kCorrupt;
    m_dwVersion = dwVersion;
    m_dwMerit = dwMerit;
    m_pins = std::move(pins);
    return S_OK;
}

HRESULT CFilterData::ToTaskMemory(BYTE** ppBlock) const {
    if (!ppBlock) return E_POINTER;
    *ppBlock = nullptr;
    Arena measure(nullptr);
    Lay(measure, m_dwVersion, m_dwMerit, m_pins);
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(measure.Used()));
    if (!block) return E_OUTOFMEMORY;
    Arena write(block);
    Lay(write, m_dwVersion, m_dwMerit, m_pins);
    *ppBlock = block;
    return S_OK;
}
