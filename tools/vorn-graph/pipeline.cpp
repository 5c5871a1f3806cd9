#include "tools/vorn-graph/pipeline.h"

#include <cstdio>
#include <vector>

#include "tools/common/codenames.h"
#include "control.h"
#include "tools/vorn-graph/dumpsink.h"
#include "kernel.h"
#include "ocidl.h"
#include "objbase.h"
#include "tools/vorn-graph/propertysetter.h"
#include "registry.h"
#include "tools/vorn-graph/filterresolver.h"
#include "uuids.h"
#include "vornmedia.h"
#include "winsock2.h"
#include "interfaces/streamingasyncreader.h"

namespace {

// A filter set that keeps producing pins, or a chain of filters that keep
// accepting each other's output, is not followed without end.
constexpr int kMaxOutputsPerFilter = 64;
constexpr int kMaxRenderDepth = 8;
constexpr size_t kMaxTypePairs = 16;
constexpr LONG kEventPollMs = 100;

std::vector<CComPtr<IPin>> Pins(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    std::vector<CComPtr<IPin>> pins;
    for (int attempt = 0; attempt < 8; ++attempt) {
        pins.clear();
        CComPtr<IEnumPins> pEnum;
        if (FAILED(pFilter->EnumPins(&pEnum)) || !pEnum) return pins;
        HRESULT hr = S_OK;
        for (int i = 0; i < 4096; ++i) {
            CComPtr<IPin> pPin;
            ULONG cFetched = 0;
            hr = pEnum->Next(1, &pPin, &cFetched);
            if (hr != S_OK || !pPin) break;
            PIN_DIRECTION actual;
            if (SUCCEEDED(pPin->QueryDirection(&actual)) && actual == dir) pins.push_back(pPin);
        }
        if (hr != VFW_E_ENUM_OUT_OF_SYNC) break;
    }
    return pins;
}

bool IsConnected(IPin* pPin) {
    CComPtr<IPin> pPeer;
    return SUCCEEDED(pPin->ConnectedTo(&pPeer)) && pPeer;
}

std::string PinName(IPin* pPin) {
    PIN_INFO info = {};
    if (FAILED(pPin->QueryPinInfo(&info))) return "?";
    if (info.pFilter) info.pFilter->Release();
    info.achName[MAX_PIN_NAME - 1] = 0;
    return vorn::Utf16ToUtf8(info.achName);
}

// What a user can do nothing with as a code alone.
std::string ErrorReason(HRESULT hr) {
    if (hr == LIVEREADER_E_SILENT) return " (the server sent no valid packet within the reader's SilenceLimit)";
    if (hr == LIVEREADER_E_CUT_IN_PACKET) return " (the live stream ended in the middle of a packet)";
    // A live pull gives up when nothing at all arrives for its read window.
    if (hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) return " (the server sent nothing for 15 s)";
    return {};
}

// Why a demultiplexer fed by a live reader gave up while it connected,
// from what the reader holds: a server that never sent anything, or one
// whose bytes made no stream start. Empty for a source that is not live or
// a failure that is not the wait's.
std::string LiveStartReason(IPin* pSourcePin, HRESULT hr, ULONGLONG msWaited) {
    CComQIPtr<IStreamingAsyncReader> pLive(pSourcePin);
    if (!pLive) return {};
    if (hr != VFW_E_TIMEOUT) return ErrorReason(hr);
    LONGLONG llTotal = 0, llAvailable = 0;
    if (FAILED(pLive->Length(&llTotal, &llAvailable))) llAvailable = 0;
    const std::string seconds = std::to_string((msWaited + 500) / 1000);
    if (llAvailable <= 0) return " (the server sent no valid packet for " + seconds + " s: nothing came at all)";
    return " (the server sent no valid stream start for " + seconds + " s: " + std::to_string(llAvailable) +
           " bytes came without a stream header and a first sample)";
}

std::string Hex(LONG_PTR value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

HRESULT CPipeline::Create(std::string* pWhat) {
    HRESULT hr = m_graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER);
    // Without the graph manager nothing of the platform's runtime is
    // registered there: most often a prefix mistyped or never set up.
    if (hr == REGDB_E_CLASSNOTREG) {
        *pWhat = "no components are registered in " + vorn::Prefix() + " (run vorn-regsvr --all)";
    } else if (FAILED(hr)) {
        *pWhat = "cannot create the filter graph manager";
    }
    return hr;
}

HRESULT CPipeline::SetSite(IUnknown* pSite, std::string* pWhat) {
    CComQIPtr<IObjectWithSite> pWithSite(m_graph.p);
    HRESULT hr = pWithSite ? pWithSite->SetSite(pSite) : E_NOINTERFACE;
    if (FAILED(hr)) *pWhat = "cannot set the graph's site";
    return hr;
}

HRESULT CPipeline::AddElement(const CCommandLine::Element& element, IBaseFilter** ppFilter, std::string* pWhat) {
    CComPtr<IBaseFilter> pFilter;
    HRESULT hr = CFilterResolver::Create(element.filter, &pFilter);
    if (FAILED(hr)) {
        *pWhat = "no filter '" + element.filter + "'";
        return hr;
    }
    hr = m_graph->AddFilter(pFilter, vorn::Utf8ToUtf16(element.filter).c_str());
    if (FAILED(hr)) {
        *pWhat = "cannot add '" + element.filter + "' to the graph";
        return hr;
    }
    // A source takes its settings before it loads its location, so that
    // settings of the load itself (the live reader's User and Password)
    // apply to it; other filters take them after their location.
    CComQIPtr<IFileSourceFilter> pSourceFirst(pFilter.p);
    if (pSourceFirst) {
        hr = SetProperties(pFilter, element.filter, element.properties, pWhat);
        if (FAILED(hr)) return hr;
    }
    if (element.hasLocation) {
        const std::u16string location = vorn::Utf8ToUtf16(element.location);
        CComQIPtr<IFileSourceFilter> pSource(pFilter.p);
        CComQIPtr<IFileSinkFilter> pSink(pFilter.p);
        if (pSource) {
            hr = pSource->Load(location.c_str(), nullptr);
        } else if (pSink) {
            hr = pSink->SetFileName(location.c_str(), nullptr);
        } else {
            hr = E_NOINTERFACE;
        }
        if (FAILED(hr)) {
            *pWhat = "'" + element.filter + "' cannot take location=" + element.location;
            return hr;
        }
    }
    if (!pSourceFirst) {
        hr = SetProperties(pFilter, element.filter, element.properties, pWhat);
        if (FAILED(hr)) return hr;
    }
    *ppFilter = pFilter.Detach();
    return S_OK;
}

HRESULT CPipeline::AddDump(IPin* pOut) {
    CComPtr<CDumpSink> pSink;
    pSink.Attach(CDumpSink::Create(m_bDumpCrc));
    if (!pSink) return E_OUTOFMEMORY;
    HRESULT hr = m_graph->AddFilter(pSink, u"dump");
    if (FAILED(hr)) return hr;
    hr = m_graph->ConnectDirect(pOut, pSink->GetPin(0), nullptr);
    if (FAILED(hr)) m_graph->RemoveFilter(pSink);
    return hr;
}

HRESULT CPipeline::ConnectNeighbours(IBaseFilter* pUp, const std::string& upName, IBaseFilter* pDown,
                                     const std::string& downName, std::string* pWhat) {
    std::vector<CComPtr<IPin>> tried;
    for (int round = 0; round < kMaxOutputsPerFilter; ++round) {
        CComPtr<IPin> pOut;
        for (const CComPtr<IPin>& pPin : Pins(pUp, PINDIR_OUTPUT)) {
            bool seen = false;
            for (const CComPtr<IPin>& t : tried) seen = seen || t.p == pPin.p;
            if (!seen && !IsConnected(pPin)) {
                pOut = pPin;
                break;
            }
        }
        if (!pOut) break;
        tried.push_back(pOut);
        HRESULT hr;
        if (!pDown) {
            hr = AddDump(pOut);
        } else {
            CComPtr<IPin> pIn;
            for (const CComPtr<IPin>& pPin : Pins(pDown, PINDIR_INPUT)) {
                if (!IsConnected(pPin)) {
                    pIn = pPin;
                    break;
                }
            }
            hr = pIn ? m_graph->Connect(pOut, pIn) : VFW_E_ALREADY_CONNECTED;
            if (!pIn) {
                *pWhat = "'" + downName + "' has no free input pin for '" + upName + "' pin " + PinName(pOut);
                return hr;
            }
        }
        if (FAILED(hr)) {
            *pWhat = "cannot connect '" + upName + "' pin " + PinName(pOut) + " to '" + downName + "'";
            return hr;
        }
    }
    if (tried.empty()) {
        *pWhat = "'" + upName + "' has no output pin to connect to '" + downName + "'";
        return VFW_E_NOT_CONNECTED;
    }
    return S_OK;
}

HRESULT CPipeline::Build(const std::vector<CCommandLine::Element>& elements, std::string* pWhat) {
    std::vector<CComPtr<IBaseFilter>> filters;
    for (const CCommandLine::Element& element : elements) {
        CComPtr<IBaseFilter> pFilter;
        if (element.filter != "dump") {
            HRESULT hr = AddElement(element, &pFilter, pWhat);
            if (FAILED(hr)) return hr;
        }
        filters.push_back(pFilter);
    }
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        // A dump sink has no output: nothing follows it.
        if (!filters[i]) {
            *pWhat = "dump is a sink: nothing can follow it";
            return VFW_E_NOT_CONNECTED;
        }
        HRESULT hr = ConnectNeighbours(filters[i], elements[i].filter, filters[i + 1], elements[i + 1].filter, pWhat);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CPipeline::RenderOrDump(IPin* pOut, int depth, std::string* pWhy) {
    // A stream of a known format that a registered filter for it refused
    // (a demultiplexer that found no stream in the bytes, or no key) is a
    // failure: dumping its raw bytes instead would report success. Bytes of
    // no known format are dumped as they are.
    bool knownFormat = false;
    HRESULT hrRefused = S_OK;
    if (depth < kMaxRenderDepth) {
        std::vector<GUID> types;
        CComPtr<IEnumMediaTypes> pTypes;
        if (SUCCEEDED(pOut->EnumMediaTypes(&pTypes)) && pTypes) {
            AM_MEDIA_TYPE* pmt = nullptr;
            ULONG cFetched = 0;
            while (types.size() < 2 * kMaxTypePairs && pTypes->Next(1, &pmt, &cFetched) == S_OK && pmt) {
                types.push_back(pmt->majortype);
                types.push_back(pmt->subtype);
                DeleteMediaType(pmt);
                pmt = nullptr;
            }
        }
        if (types.empty()) types = {GUID_NULL, GUID_NULL};
        for (size_t i = 0; i < types.size(); i += 2) knownFormat = knownFormat || types[i + 1] != GUID_NULL;
        // An elementary stream (what a demultiplexer delivers) is dumped as
        // it is: decoders and renderers are not what a dump is for.
        for (size_t i = 0; i < types.size(); i += 2) {
            if (types[i] != MEDIATYPE_Stream && types[i] != GUID_NULL) return AddDump(pOut);
        }
        CComPtr<IFilterMapper2> pMapper;
        CComPtr<IEnumMoniker> pEnum;
        if (SUCCEEDED(pMapper.CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER)) &&
            SUCCEEDED(pMapper->EnumMatchingFilters(&pEnum, 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE,
                                                   static_cast<DWORD>(types.size() / 2), types.data(), nullptr, nullptr,
                                                   FALSE, FALSE, 0, nullptr, nullptr, nullptr)) &&
            pEnum) {
            for (int i = 0; i < 256; ++i) {
                CComPtr<IMoniker> pMoniker;
                ULONG cFetched = 0;
                if (pEnum->Next(1, &pMoniker, &cFetched) != S_OK || !pMoniker) break;
                CComPtr<IBaseFilter> pFilter;
                if (FAILED(pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&pFilter))) ||
                    !pFilter)
                    continue;
                std::u16string name = u"filter";
                CComPtr<IPropertyBag> pBag;
                if (SUCCEEDED(
                        pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag))) &&
                    pBag) {
                    VARIANT var;
                    VariantInit(&var);
                    var.vt = VT_BSTR;
                    if (SUCCEEDED(pBag->Read(u"FriendlyName", &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal)
                        name = var.bstrVal;
                    VariantClear(&var);
                }
                if (FAILED(m_graph->AddFilter(pFilter, name.c_str()))) continue;
                bool connected = false;
                for (const CComPtr<IPin>& pIn : Pins(pFilter, PINDIR_INPUT)) {
                    if (IsConnected(pIn)) continue;
                    const HRESULT hrConnect = m_graph->ConnectDirect(pOut, pIn, nullptr);
                    if (SUCCEEDED(hrConnect)) {
                        connected = true;
                        break;
                    }
                    hrRefused = hrConnect;
                    *pWhy = "'" + vorn::Utf16ToUtf8(name) + "' refused it";
                }
                if (!connected) {
                    m_graph->RemoveFilter(pFilter);
                    continue;
                }
                for (int round = 0; round < kMaxOutputsPerFilter; ++round) {
                    CComPtr<IPin> pNext;
                    for (const CComPtr<IPin>& pPin : Pins(pFilter, PINDIR_OUTPUT)) {
                        if (!IsConnected(pPin)) {
                            pNext = pPin;
                            break;
                        }
                    }
                    if (!pNext) break;
                    HRESULT hr = RenderOrDump(pNext, depth + 1, pWhy);
                    if (FAILED(hr)) return hr;
                }
                return S_OK;
            }
        }
    }
    if (knownFormat && FAILED(hrRefused)) return hrRefused;
    return AddDump(pOut);
}

HRESULT CPipeline::AddProtocolSource(const std::string& file,
                                     const std::vector<std::pair<std::string, std::string>>& properties,
                                     IBaseFilter** ppSource, std::string* pWhat) {
    const size_t colon = file.find("://");
    if (colon == std::string::npos || colon == 0) {
        *pWhat = "properties after render need a URL whose protocol names its source filter, not " + file;
        return E_INVALIDARG;
    }
    const std::u16string scheme = vorn::Utf8ToUtf16(file.substr(0, colon));
    WCHAR text[64] = {};
    DWORD cb = sizeof(text);
    CLSID clsid = GUID_NULL;
    if (RegGetValueW(HKEY_CLASSES_ROOT, scheme.c_str(), u"Source Filter", RRF_RT_REG_SZ, nullptr, text, &cb) !=
            ERROR_SUCCESS ||
        FAILED(CLSIDFromString(text, &clsid))) {
        *pWhat = "no source filter is registered for " + file.substr(0, colon) + "://";
        return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    }
    CComPtr<IBaseFilter> pFilter;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter));
    CComQIPtr<IFileSourceFilter> pLoad(pFilter.p);
    if (SUCCEEDED(hr) && !pLoad) hr = VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    if (FAILED(hr)) {
        *pWhat = "cannot create the source filter for " + file.substr(0, colon) + "://";
        return hr;
    }
    const std::u16string wfile = vorn::Utf8ToUtf16(file);
    hr = m_graph->AddFilter(pFilter, wfile.c_str());
    if (FAILED(hr)) {
        *pWhat = "cannot add the source of " + file + " to the graph";
        return hr;
    }
    hr = SetProperties(pFilter, "source of " + file, properties, pWhat);
    if (FAILED(hr)) return hr;
    hr = pLoad->Load(wfile.c_str(), nullptr);
    if (FAILED(hr)) {
        *pWhat = "cannot open " + file;
        return hr;
    }
    *ppSource = pFilter.Detach();
    return S_OK;
}

HRESULT CPipeline::SetProperties(IBaseFilter* pFilter, const std::string& filter,
                                 const std::vector<std::pair<std::string, std::string>>& properties,
                                 std::string* pWhat) {
    for (const auto& [name, value] : properties) {
        const HRESULT hr = CPropertySetter::Set(pFilter, name, value);
        if (FAILED(hr)) {
            // A password's value is never shown.
            const bool secret = lstrcmpiW(vorn::Utf8ToUtf16(name).c_str(), u"Password") == 0;
            *pWhat = "cannot set " + name + (secret ? std::string() : "=" + value) + " on '" + filter + "'";
            return hr;
        }
    }
    return S_OK;
}

HRESULT CPipeline::BuildRender(const std::string& file,
                               const std::vector<std::pair<std::string, std::string>>& properties, bool bDump,
                               std::string* pWhat) {
    const std::u16string wfile = vorn::Utf8ToUtf16(file);
    m_source = file;
    if (!bDump && properties.empty()) {
        HRESULT hr = m_graph->RenderFile(wfile.c_str(), nullptr);
        if (FAILED(hr)) *pWhat = "cannot render " + file;
        return hr;
    }
    CComPtr<IBaseFilter> pSource;
    HRESULT hr;
    if (!properties.empty()) {
        hr = AddProtocolSource(file, properties, &pSource, pWhat);
        if (FAILED(hr)) return hr;
    } else {
        hr = m_graph->AddSourceFilter(wfile.c_str(), wfile.c_str(), &pSource);
        if (FAILED(hr)) {
            *pWhat = "cannot open " + file;
            return hr;
        }
    }
    if (!bDump) {
        bool rendered = false;
        for (const CComPtr<IPin>& pPin : Pins(pSource, PINDIR_OUTPUT)) {
            if (SUCCEEDED(m_graph->Render(pPin))) rendered = true;
        }
        if (!rendered) {
            *pWhat = "cannot render " + file;
            return VFW_E_CANNOT_RENDER;
        }
        return S_OK;
    }
    for (int round = 0; round < kMaxOutputsPerFilter; ++round) {
        CComPtr<IPin> pOut;
        for (const CComPtr<IPin>& pPin : Pins(pSource, PINDIR_OUTPUT)) {
            if (!IsConnected(pPin)) {
                pOut = pPin;
                break;
            }
        }
        if (!pOut) break;
        std::string why;
        const ULONGLONG msStart = GetTickCount64();
        hr = RenderOrDump(pOut, 0, &why);
        if (FAILED(hr)) {
            *pWhat = "cannot render pin " + PinName(pOut) + " of " + file + (why.empty() ? "" : ": " + why) +
                     LiveStartReason(pOut, hr, GetTickCount64() - msStart);
            return hr;
        }
    }
    return S_OK;
}

HRESULT CPipeline::Run(unsigned seconds, const volatile sig_atomic_t* pStop, std::string* pWhat) {
    CComQIPtr<IMediaControl> pControl(m_graph.p);
    CComQIPtr<IMediaEventEx> pEvents(m_graph.p);
    if (!pControl || !pEvents) {
        *pWhat = "the graph has no IMediaControl";
        return E_NOINTERFACE;
    }
    HRESULT hr = pControl->Run();
    if (FAILED(hr)) {
        *pWhat = "cannot run the graph";
        return hr;
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    HRESULT result = S_OK;
    for (;;) {
        if (*pStop || (seconds && GetTickCount64() >= deadline)) break;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (pEvents->GetEvent(&code, &p1, &p2, kEventPollMs) != S_OK) continue;
        std::fprintf(stderr, "event %s %s %s\n", CCodeNames::Event(code).c_str(), Hex(p1).c_str(), Hex(p2).c_str());
        pEvents->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) {
            if (FAILED(static_cast<HRESULT>(p1))) {
                *pWhat = "the stream completed with an error";
                result = static_cast<HRESULT>(p1);
            }
            break;
        }
        if (code == EC_STREAM_ERROR_STILLPLAYING && static_cast<HRESULT>(p1) == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) {
            // A stored stream cut inside a packet: what is whole still plays.
            std::fprintf(stderr,
                         "vorn-graph: %s is cut: its data ends inside a packet that begins at byte %lld; every whole "
                         "packet before it is played\n",
                         m_source.empty() ? "the stream" : m_source.c_str(), static_cast<long long>(p2));
            continue;
        }
        if (code == EC_ERRORABORT || code == EC_STREAM_ERROR_STOPPED) {
            result = FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL;
            *pWhat = "the graph stopped on an error" + ErrorReason(result);
            break;
        }
        if (code == EC_USERABORT) break;
    }
    hr = pControl->Stop();
    if (SUCCEEDED(result) && FAILED(hr)) {
        *pWhat = "cannot stop the graph";
        result = hr;
    }
    return result;
}
