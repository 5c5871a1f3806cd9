#include "tools/vorn-graph/keysite.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "wincrypt.h"

namespace {

// A key text is a line, not a file's worth.
constexpr size_t kMaxKeyFile = 4096;

}  // namespace

bool CKeySite::Load(const std::string& path, std::string* pError) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *pError = "cannot read the key file " + path + ": " + std::strerror(errno);
        return false;
    }
    // A directory opens for reading and reads as nothing: an empty key
    // text that no one asked for. Asked of the open file, not the name,
    // so it is the file that is read.
    struct stat st = {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        *pError = "cannot read the key file " + path + ": not a regular file";
        return false;
    }
    std::string bytes(kMaxKeyFile + 1, '\0');
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    const int readError = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (readError != 0) {
        SecureZeroMemory(bytes.data(), bytes.size());
        *pError = "cannot read the key file " + path + ": " + std::strerror(readError);
        return false;
    }
    if (n > kMaxKeyFile) {
        SecureZeroMemory(bytes.data(), bytes.size());
        *pError = "the key file " + path + " is longer than 4096 bytes";
        return false;
    }
    size_t end = 0;
    while (end < n && bytes[end] != '\n' && bytes[end] != '\r') end++;
    m_text = vorn::Utf8ToUtf16(std::string_view(bytes.data(), end));
    SecureZeroMemory(bytes.data(), bytes.size());
    return true;
}

CKeySite::~CKeySite() {
    if (!m_text.empty()) SecureZeroMemory(m_text.data(), m_text.size() * sizeof(char16_t));
}

STDMETHODIMP CKeySite::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IServiceProvider) {
        *ppv = static_cast<IServiceProvider*>(this);
    } else if (riid == IID_IQVNetDmxSecurity) {
        *ppv = static_cast<IQVNetDmxSecurity*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

STDMETHODIMP CKeySite::QueryService(REFGUID guidService, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (guidService != SID_QVNetDmxSecurity) return E_NOINTERFACE;
    return QueryInterface(riid, ppv);
}

STDMETHODIMP CKeySite::GetKey(IUnknown* /*pGraph*/, IUnknown* /*pFilter*/, LPWSTR* pKey) {
    if (!pKey) return E_POINTER;
    m_cAsked++;
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((m_text.size() + 1) * sizeof(char16_t)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, m_text.data(), m_text.size() * sizeof(char16_t));
    p[m_text.size()] = 0;
    *pKey = p;
    return S_OK;
}
