// Kernel services of the Windows stand-in: handles, threads, waitable objects,
// critical sections, interlocked operations, time, timer queues, files, named
// file mappings, modules, the process heap and debug output.
//
// Every failing call sets a non-zero last error (GetLastError); a last error of
// 0 after a failure would turn into S_OK through HRESULT_FROM_WIN32.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

#include "wintypes.h"
#include "threadsafety.h"

// ---------------------------------------------------------------------------
// Last error and handles

VORNAPI DWORD GetLastError(void);
VORNAPI void SetLastError(DWORD dwErrCode);

// Closes any handle of this library (thread, event, semaphore, mutex, file,
// file mapping, timer queue). The object lives on while other handles or
// waiters still hold it.
VORNAPI BOOL CloseHandle(HANDLE hObject);
VORNAPI BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget,
                             DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

// Number of kernel handles this process holds open.
VORNAPI BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount);

// ---------------------------------------------------------------------------
// Threads and processes

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
// dwStackSize is the stack's reservation, also below the default one.
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff

// The handle is signalled when the thread ends; GetExitCodeThread gives
// STILL_ACTIVE until then, the start routine's result afterwards.
VORNAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                            LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                            LPDWORD lpThreadId);
VORNAPI DWORD ResumeThread(HANDLE hThread);
VORNAPI BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
VORNAPI BOOL SetThreadPriority(HANDLE hThread, int nPriority);
VORNAPI int GetThreadPriority(HANDLE hThread);
VORNAPI DWORD GetThreadId(HANDLE hThread);
VORNAPI DWORD GetCurrentThreadId(void);
VORNAPI DWORD GetCurrentProcessId(void);
// Pseudo handles, as on Windows: valid only in the calling thread/process and
// never closed.
VORNAPI HANDLE GetCurrentThread(void);
VORNAPI HANDLE GetCurrentProcess(void);

// ---------------------------------------------------------------------------
// Waitable objects

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Object names live in one in-process namespace shared by events, semaphores,
// mutexes and file mappings. Opening an existing name succeeds and sets the
// last error to ERROR_ALREADY_EXISTS.
VORNAPI HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                            LPCSTR lpName);
VORNAPI HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                            LPCWSTR lpName);
#define CreateEvent CreateEventA
VORNAPI BOOL SetEvent(HANDLE hEvent);
VORNAPI BOOL ResetEvent(HANDLE hEvent);
VORNAPI BOOL PulseEvent(HANDLE hEvent);

VORNAPI HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount, LONG lMaximumCount,
                                LPCSTR lpName);
VORNAPI HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount, LONG lMaximumCount,
                                LPCWSTR lpName);
#define CreateSemaphore CreateSemaphoreA
VORNAPI BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

VORNAPI HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bInitialOwner, LPCSTR lpName);
VORNAPI HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bInitialOwner, LPCWSTR lpName);
#define CreateMutex CreateMutexA
VORNAPI BOOL ReleaseMutex(HANDLE hMutex);

// Any-of waits: the lowest signalled index wins and only the object that
// satisfies the wait is consumed (an auto-reset event is reset, a semaphore
// decremented, a mutex acquired). bWaitAll waits until all are signalled and
// then consumes all of them at once.
VORNAPI DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
VORNAPI DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// ---------------------------------------------------------------------------
// Critical sections (recursive)

// A capability for the thread-safety analysis, so that scoped holders of a
// bare critical section can be annotated; the calls below carry no
// annotations of their own (callers lock and unlock across functions).
typedef struct VORN_CAPABILITY("mutex") _RTL_CRITICAL_SECTION {
    pthread_mutex_t Mutex;
    volatile DWORD OwningThread;
    volatile LONG RecursionCount;
    DWORD SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

VORNAPI void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VORNAPI BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
VORNAPI void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VORNAPI void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VORNAPI void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VORNAPI BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---------------------------------------------------------------------------
// Interlocked operations: full barriers, as on Windows.

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------
// Time

VORNAPI void Sleep(DWORD dwMilliseconds);
// Milliseconds since an arbitrary start, 32 bits, wrapping after 49.7 days.
VORNAPI DWORD GetTickCount(void);
VORNAPI ULONGLONG GetTickCount64(void);
VORNAPI DWORD timeGetTime(void);
// A 10 MHz counter from CLOCK_MONOTONIC.
VORNAPI BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
VORNAPI BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
VORNAPI void GetLocalTime(LPSYSTEMTIME lpSystemTime);
VORNAPI void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// 100 ns units since 1601-01-01 UTC.
VORNAPI void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// ---------------------------------------------------------------------------
// Timer queues

typedef void(CALLBACK* WAITORTIMERCALLBACK)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);
#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTEINTIMERTHREAD 0x00000020
#define WT_EXECUTEONLYONCE 0x00000008
#define WT_EXECUTELONGFUNCTION 0x00000010

VORNAPI HANDLE CreateTimerQueue(void);
// CompletionEvent: NULL returns at once; INVALID_HANDLE_VALUE waits for
// running callbacks to finish (except the caller's own, which cannot be
// waited for); an event handle is signalled once they have finished.
VORNAPI BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent);
VORNAPI BOOL DeleteTimerQueue(HANDLE TimerQueue);
// TimerQueue NULL uses the process's default queue.
VORNAPI BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                                   DWORD DueTime, DWORD Period, ULONG Flags);
VORNAPI BOOL ChangeTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, ULONG DueTime, ULONG Period);
VORNAPI BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent);

// ---------------------------------------------------------------------------
// Files. A path "c:\dir\name" (any drive letter, either slash) names
// <prefix>/drive_c/dir/name; any other path is a host path. The final path
// component is opened with O_NOFOLLOW.

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

VORNAPI HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
VORNAPI HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
#define CreateFile CreateFileA
// Overlapped I/O is not supported: lpOverlapped must be NULL.
VORNAPI BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                      LPOVERLAPPED lpOverlapped);
VORNAPI BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                       LPOVERLAPPED lpOverlapped);
VORNAPI DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
VORNAPI BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                              DWORD dwMoveMethod);
VORNAPI DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
VORNAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
VORNAPI BOOL SetEndOfFile(HANDLE hFile);
VORNAPI BOOL FlushFileBuffers(HANDLE hFile);
VORNAPI BOOL DeleteFileA(LPCSTR lpFileName);
VORNAPI BOOL DeleteFileW(LPCWSTR lpFileName);
#define DeleteFile DeleteFileA
VORNAPI BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
VORNAPI BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
#define CreateDirectory CreateDirectoryA
VORNAPI DWORD GetFileAttributesA(LPCSTR lpFileName);
VORNAPI DWORD GetFileAttributesW(LPCWSTR lpFileName);
#define GetFileAttributes GetFileAttributesA

// ---------------------------------------------------------------------------
// Named file mappings, in-process only: hFile must be INVALID_HANDLE_VALUE
// (memory backed). The mapping lives while a handle or a view holds it.

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

VORNAPI HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                  DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
VORNAPI HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                  DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
#define CreateFileMapping CreateFileMappingA
VORNAPI HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
VORNAPI HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
#define OpenFileMapping OpenFileMappingA
VORNAPI LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                             DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
VORNAPI BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

// ---------------------------------------------------------------------------
// Modules. An HMODULE is the dlopen handle of a shared object. The names of
// the Windows system DLLs whose calls this library provides ("ole32.dll",
// "oleaut32.dll", "kernel32.dll", ...) name this library itself.

typedef INT_PTR(WINAPI* FARPROC)(void);

VORNAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName);
VORNAPI HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
#define GetModuleHandle GetModuleHandleA
VORNAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
VORNAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
#define GetModuleFileName GetModuleFileNameA
VORNAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName);
VORNAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
#define LoadLibrary LoadLibraryA
VORNAPI BOOL FreeLibrary(HMODULE hLibModule);
VORNAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
VORNAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
// The module that contains the given address (what a component's DllMain
// needs to learn its own handle).
VORNAPI HMODULE VornModuleFromAddress(const void* address);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---------------------------------------------------------------------------
// Process heap

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008

VORNAPI HANDLE GetProcessHeap(void);
VORNAPI LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
VORNAPI LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
VORNAPI BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
VORNAPI SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
// Gives the free pages of the heap back to the system. The stand-in does not
// measure the largest free block: it answers 0 with the last error
// NO_ERROR, which callers must not read as a failure.
VORNAPI SIZE_T HeapCompact(HANDLE hHeap, DWORD dwFlags);

#define CopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define MoveMemory(d, s, n) std::memmove((d), (s), (n))
#define FillMemory(d, n, c) std::memset((d), (c), (n))
#define ZeroMemory(d, n) std::memset((d), 0, (n))

VORNAPI int MulDiv(int nNumber, int nNumerator, int nDenominator);

// ---------------------------------------------------------------------------
// Texts. The "ANSI" code page is UTF-8.

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

VORNAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                LPWSTR lpWideCharStr, int cchWideChar);
VORNAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
VORNAPI int lstrlenA(LPCSTR lpString);
VORNAPI int lstrlenW(LPCWSTR lpString);
VORNAPI LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
VORNAPI LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
VORNAPI int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
// Case-insensitive over ASCII and Latin-1 letters.
VORNAPI int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
VORNAPI int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

// ---------------------------------------------------------------------------
// Debug output: written to stderr when VORN_DEBUG_OUTPUT is set in the
// environment, otherwise discarded.

VORNAPI void OutputDebugStringA(LPCSTR lpOutputString);
VORNAPI void OutputDebugStringW(LPCWSTR lpOutputString);
#define OutputDebugString OutputDebugStringA

// ---------------------------------------------------------------------------
// Platform helpers of our own (C++).

namespace vorn {

// UTF-8 <-> UTF-16 conversion; invalid sequences become U+FFFD.
VORNAPI_CXX std::u16string Utf8ToUtf16(std::string_view text);
VORNAPI_CXX std::string Utf16ToUtf8(std::u16string_view text);

// The prefix directory that holds all persistent platform state:
// $VORN_PREFIX, else $XDG_DATA_HOME/vorn, else $HOME/.local/share/vorn.
// Resolved and created on first use.
VORNAPI_CXX std::string Prefix();
// Chooses the prefix for this process (a program's --prefix option); takes
// effect for everything opened afterwards.
VORNAPI_CXX void SetPrefix(const std::string& dir);
// Whether the prefix can hold the platform's state: it exists or can be
// made, is a directory, and this process may create files in it. When not,
// *pError names the prefix and the operating system's reason (a registry
// that cannot be opened otherwise shows only as classes not registered).
VORNAPI_CXX bool CheckPrefix(std::string* pError);
// "c:\a\b" -> "<prefix>/drive_c/a/b"; other paths are returned unchanged.
VORNAPI_CXX std::string HostPath(std::string_view windowsPath);

}  // namespace vorn
