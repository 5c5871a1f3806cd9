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
// stream (ERROR_HANDLE_EOF; in the middle of a packet it is reported as
// LIVEREADER_E_CUT_IN_PACKET beside that); no whole, valid packet for the silence limit
// is LIVEREADER_E_SILENT, so a server that falls silent or sends garbage
// cannot keep a reader waiting for ever; Close is VFW_E_WRONG_STATE (the
// reader was stopped). Every end is written to the debug output with its
// reason.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "livereader/livewindow.h"
#include "livereader/liveurl.h"
#include "filtercommon/netparse.h"

// Follows the packet framing of the stream on its way to the window,
// without keeping its bytes: tells whole, valid packets (header and payload
// checksums right) from anything else, and whether the bytes so far end
// inside a packet. A damaged packet is skipped by its announced length; the
// hunt for the next header goes on behind it.
class CLivePacketWatch {
public:
    void Reset();
    // True when a whole, valid packet ended within these bytes.
    bool Take(const BYTE* pb, size_t cb);
    // Bytes of a packet (or of what could begin one) are waiting for the rest.
    bool InPacket() const { return m_cbHeader > 0 || m_cbLeft > 0; }

private:
    // Whether the m_cbHeader bytes collected can still begin a header.
    bool HeaderPrefixValid() const;

    BYTE m_header[NetPacketHeaderSize] = {};
    size_t m_cbHeader = 0;
    // Payload and checksum bytes still to come of the current packet.
    size_t m_cbLeft = 0;
    WORD m_crc = 0;
    BYTE m_abCrc[2] = {};
};

class CLiveConnection {
public:
    static constexpr DWORD kConnectTimeoutMs = 10000;
    static constexpr DWORD kDefaultSilenceLimitMs = 20000;
    static constexpr DWORD kMinSilenceLimitMs = 100;
    static constexpr DWORD kMaxSilenceLimitMs = 86400000;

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

    // The logon credentials for the next Open; called only while no
    // connection is open or under the filter lock (the receive thread reads
    // them only between Open and Close). The password is a secret: wiped
    // when replaced and when the object goes, never traced.
    const std::u16string& User() const { return m_user; }
    HRESULT SetUser(const WCHAR* psz, size_t cch);
    HRESULT SetPassword(const WCHAR* psz, size_t cch);

    // How long the receive thread waits for the next whole, valid packet;
    // E_INVALIDARG outside kMinSilenceLimitMs..kMaxSilenceLimitMs. Any
    // thread, at any time: the running connection's next wait takes it.
    HRESULT SetSilenceLimit(LONG ms);
    DWORD SilenceLimit() const { return m_dwSilenceLimitMs.load(); }

private:
    HRESULT Connect(const LiveAddress& address, DWORD dwTimeoutMs);
    // The steps between connect and streaming. A sink without logon and
    // encryption streams at once: nothing to do.
    HRESULT Negotiate();
    void ReceiveLoop();
    void CloseSocket();
    void WipePassword();
    // The client side of the server's handshake and its RC4 packet layer:
    // bytes received while either is in play go through here. S_OK: go on
    // receiving; a failure ends the stream with it.
    HRESULT TakeBytes(const BYTE* pb, size_t cb);
    HRESULT AnswerOffer(const BYTE* pbPayload, DWORD cbPayload);
    HRESULT AnswerChallenge(const BYTE* pbPayload, DWORD cbPayload);
    // One packet to the server, under the RC4 layer once it is agreed.
    HRESULT SendPacket(BYTE type, const BYTE* pbPayload, DWORD cbPayload);
    HRESULT SendAll(const BYTE* pb, size_t cb);
    // The stream's bytes to the window, through the packet watch.
    HRESULT Deliver(const BYTE* pb, size_t cb);

    CLiveWindow* const m_pWindow;
    // Owned by the thread that calls Open and Close (the filter's, under the
    // filter lock); the receive thread only reads them while it runs.
    int m_socket = -1;
    // Readable once Close has begun: wakes the connect wait and the
    // receive thread's poll.
    int m_wake = -1;
    std::thread m_thread;
    std::string m_peer;

    std::u16string m_user;
    // Heap copy of the password, wiped before it is freed.
    std::unique_ptr<WCHAR[]> m_password;
    size_t m_cchPassword = 0;

    // Handshake and RC4 state: reset by Open, then owned by the receive
    // thread. In the handshake until the first packet that is neither an
    // offer nor a challenge; after that, a plain stream passes straight to
    // the window and an encrypted one is decrypted packet by packet.
    bool m_bHandshake = true;
    bool m_bEncrypted = false;
    bool m_bLogonSent = false;
    BYTE m_bySequence = 0;
    BYTE m_abSendKey[16] = {};
    BYTE m_abReceiveKey[16] = {};
    CNetParse m_parse;
    // Owned by the receive thread (reset by Open before it starts).
    CLivePacketWatch m_watch;
    std::chrono::steady_clock::time_point m_lastPacket;
    std::atomic<DWORD> m_dwSilenceLimitMs{kDefaultSilenceLimitMs};
};
