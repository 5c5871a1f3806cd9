// CLiveConnection: one TCP connection to a stream server and the thread that
// receives from it into a CLiveWindow.
//
// Open connects (waiting at most its time-out) and then runs Negotiate, the
// place of the steps a server may ask for before it streams (a logon); only
// then does the receive thread start. Close wakes the receive thread, ends
// it and closes the socket; it returns promptly whatever the peer does.
//
// The end of a connection, as reads at the end of the data see it:
// the peer closing or resetting it, or a receive failing, is the end of the
// stream (ERROR_HANDLE_EOF); Close is VFW_E_WRONG_STATE (the reader was
// stopped). Every end is written to the debug output with its reason.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "livewindow.h"
#include "liveurl.h"

class CLiveConnection {
public:
    static constexpr DWORD kConnectTimeoutMs = 10000;

    explicit CLiveConnection(CLiveWindow* pWindow);
    ~CLiveConnection();
    CLiveConnection(const CLiveConnection&) = delete;
    CLiveConnection& operator=(const CLiveConnection&) = delete;

    // Connects, negotiates and starts receiving. A failure leaves nothing
    // open: HRESULT_FROM_WIN32 of the Winsock error of the connect
    // (WSAECONNREFUSED for a closed port, WSAETIMEDOUT when the time-out
    // passed), or of Negotiate.
    HRESULT Open(const LiveAddress& address, DWORD dwConnectTimeoutMs = kConnectTimeoutMs);
    // Whether a connection is held (from Open to Close, also after the peer
    // closed its side).
    bool IsOpen() const { return m_socket >= 0; }
    void Close();

private:
    HRESULT Connect(const LiveAddress& address, DWORD dwTimeoutMs);
    // The steps between connect and streaming. A sink without logon and
    // encryption streams at once: nothing to do.
    HRESULT Negotiate();
    void ReceiveLoop();
    void CloseSocket();

    CLiveWindow* const m_pWindow;
    // Owned by the thread that calls Open and Close (the filter's, under the
    // filter lock); the receive thread only reads them while it runs.
    int m_socket = -1;
    // Readable once Close has begun: wakes the connect wait and the
    // receive thread's poll.
    int m_wake = -1;
    std::thread m_thread;
    std::string m_peer;
};
