// CKeySite: vorn-graph's answer to the demultiplexer's search for a key
// callback. Set as the graph's site, it offers the service
// SID_QVNetDmxSecurity, whose GetKey hands out the key text read from the
// file that --key-file names (its first line, UTF-8). The text is kept only
// here and wiped when the object goes; it is never printed.
#pragma once

#include <atomic>
#include <string>

#include "objbase.h"
#include "interfaces/qvnetdmx.h"

class CKeySite : public IServiceProvider, public IQVNetDmxSecurity {
public:
    // Reads the key text; false with a message (which never holds the text)
    // for a file that cannot be read.
    bool Load(const std::string& path, std::string* pError);
    ~CKeySite();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Lives on vorn-graph's stack, longer than the graph.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP QueryService(REFGUID guidService, REFIID riid, void** ppv) override;
    STDMETHODIMP GetKey(IUnknown* pGraph, IUnknown* pFilter, LPWSTR* pKey) override;

    // Whether a demultiplexer asked for the key: a stream that then fails to
    // open refused it.
    bool WasAsked() const { return m_cAsked.load() > 0; }

private:
    std::u16string m_text;
    // GetKey may come from any filter's thread.
    std::atomic<int> m_cAsked{0};
};
