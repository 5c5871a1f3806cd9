// CSourceFile: the file behind the asynchronous file source, opened for
// reading through the platform's CreateFile (so "c:\..." names the prefix's
// drive_c). Reads at a position are safe from several threads at once.
#pragma once

#include <mutex>
#include <string>

#include "kernel.h"

class CSourceFile {
public:
    CSourceFile() = default;
    ~CSourceFile() { Close(); }
    CSourceFile(const CSourceFile&) = delete;
    CSourceFile& operator=(const CSourceFile&) = delete;

    // Opens the file (shared for reading and writing by others), replacing
    // the one open before only when it succeeds. The platform's error as an
    // HRESULT (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ...); a directory
    // gives HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), as Windows answers.
    HRESULT Open(const std::u16string& path);
    void Close();

    // The file's size now. E_UNEXPECTED when no file is open.
    HRESULT Size(LONGLONG* pSize);
    // Reads up to cb bytes at pos; fewer only at the end of the file.
    HRESULT Read(LONGLONG pos, LONG cb, BYTE* pBuffer, LONG* pcbRead);

private:
    // Guards m_hFile and the file position between a seek and its read.
    // The innermost lock of the file source.
    std::mutex m_lock;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};
