#include "platform/dshow/runtime/sourcefile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "winerror.h"
#include "annotatedmutex.h"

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
    vorn::MutexLock lock(m_lock);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = hFile;
    m_cbBlock = 0;
    return S_OK;
}

void CSourceFile::Close() {
    vorn::MutexLock lock(m_lock);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_cbBlock = 0;
    std::vector<BYTE>().swap(m_block);
}

HRESULT CSourceFile::Size(LONGLONG* pSize) {
    vorn::MutexLock lock(m_lock);
    if (m_hFile == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(m_hFile, &size)) return LastErrorResult();
    *pSize = size.QuadPart;
    return S_OK;
}

HRESULT CSourceFile::Read(LONGLONG pos, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    vorn::MutexLock lock(m_lock);
    if (m_hFile == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
    if (cb >= kReadAhead) return ReadAt(pos, cb, pBuffer, pcbRead);
    if (m_block.empty()) {
        try {
            m_block.resize(kReadAhead);
        } catch (const std::bad_alloc&) {
            return ReadAt(pos, cb, pBuffer, pcbRead);
        }
    }
    while (*pcbRead < cb) {
        const LONGLONG at = pos + *pcbRead;
        if (at < m_blockPos || at >= m_blockPos + m_cbBlock) {
            // Not in the block (or at its end, where a growing file may have
            // more now): the block moves to the wanted byte.
            LONG got = 0;
            m_cbBlock = 0;
            const HRESULT hr = ReadAt(at, kReadAhead, m_block.data(), &got);
            if (FAILED(hr)) return hr;
            m_blockPos = at;
            m_cbBlock = got;
            if (got == 0) break;  // the end of the file
        }
        const LONG n = LONG(std::min<LONGLONG>(cb - *pcbRead, m_blockPos + m_cbBlock - at));
        std::memcpy(pBuffer + *pcbRead, m_block.data() + (at - m_blockPos), size_t(n));
        *pcbRead += n;
    }
    return S_OK;
}

HRESULT CSourceFile::ReadAt(LONGLONG pos, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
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
