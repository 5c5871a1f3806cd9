#include "platform/dshow/runtime/sourcefile.h"

#include "winerror.h"

namespace {

HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT CSourceFile::Open(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return LastErrorResult();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = hFile;
    return S_OK;
}

void CSourceFile::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}

HRESULT CSourceFile::Size(LONGLONG* pSize) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_hFile == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(m_hFile, &size)) return LastErrorResult();
    *pSize = size.QuadPart;
    return S_OK;
}

HRESULT CSourceFile::Read(LONGLONG pos, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_hFile == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
    LARGE_INTEGER target = {};
    target.QuadPart = pos;
    if (!SetFilePointerEx(m_hFile, target, nullptr, FILE_BEGIN)) return LastErrorResult();
    while (*pcbRead < cb) {
        DWORD got = 0;
        if (!ReadFile(m_hFile, pBuffer + *pcbRead, DWORD(cb - *pcbRead), &got, nullptr)) return LastErrorResult();
        if (got == 0) break;
        *pcbRead += LONG(got);
    }
    return S_OK;
}
