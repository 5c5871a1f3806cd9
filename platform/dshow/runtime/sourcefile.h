// CSourceFile: the file behind the asynchronous file source, opened for
// reading through the platform's CreateFile (so "c:\..." names the prefix's
// drive_c). Reads at a position are safe from several threads at once.
//
// Small reads are served from a read-ahead block: a reader that walks the
// file in small requests (a parser's 8 KiB) costs one system read per block
// instead of a seek and a read per request. The block holds only bytes that
// were in the file when it was read; a request beyond them (a file that is
// still growing) reads the file again, so nothing past the end is ever
// remembered. A writer that rewrites bytes inside the block after it was
// read is seen only once the reader leaves the block.
#pragma once

#include <string>
#include <vector>

#include "kernel.h"
#include "annotatedmutex.h"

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

    // Reads of this size and larger go straight to the file.
    static constexpr LONG kReadAhead = 256 * 1024;

private:
    // Reads from the file itself, with m_lock held.
    HRESULT ReadAt(LONGLONG pos, LONG cb, BYTE* pBuffer, LONG* pcbRead) VORN_REQUIRES(m_lock);

    // Guards every member below and the file position between a seek and
    // its read. The innermost lock of the file source.
    vorn::Mutex m_lock;
    HANDLE m_hFile VORN_GUARDED_BY(m_lock) = INVALID_HANDLE_VALUE;
    // The read-ahead block: m_cbBlock bytes of the file from m_blockPos.
    std::vector<BYTE> m_block VORN_GUARDED_BY(m_lock);
    LONGLONG m_blockPos VORN_GUARDED_BY(m_lock) = 0;
    LONG m_cbBlock VORN_GUARDED_BY(m_lock) = 0;
};
