/*
 * Keeps one TCP connection to a live stream server and feeds what it receives into a CLiveWindow
 * from its own receive thread. Open resets state, connects within a time-out and starts
 * ReceiveLoop. Close wakes every wait through an eventfd, joins the thread and closes both
 * descriptors, which is why Open and the destructor both call it first. While the handshake is
 * open or the RC4 layer is on, received bytes go through TakeBytes, which answers an encryption
 * offer or logon challenge and passes on either the plain stream or decrypted packets; otherwise
 * they go straight to Deliver. CLivePacketWatch follows the delivered bytes, and only whole
 * packets with matching checksums move the silence deadline that ends the stream.
 */
#include "livereader/liveconnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "kernel.h"
#include "filtercommon/handshakedigest.h"
#include "filtercommon/md5encode.h"
#include "platform/net/wsaerror.h"
#include "interfaces/netsnkhandshake.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4packet.h"
#include "wincrypt.h"
#include "vfwmsgs.h"
#include "vornmedia.h"
#include "winerror.h"

namespace {

// One receive at most; the window copies it into its chunks.
constexpr size_t kReceiveSize = 65536;

// Maps errno to its Winsock code through WsaErrorFromErrno; when that yields no positive code, the
// result is the generic E_FAIL.
HRESULT FromErrno(int error) {
    const int wsa = vorn::net::WsaErrorFromErrno(error);
    return wsa > 0 ? HRESULT_FROM_WIN32(wsa) : E_FAIL;
}

void Debug(const std::string& text) { OutputDebugStringA(("Live Network Reader: " + text + "\n").c_str()); }

}  // namespace

// Drops a partial header and any payload in progress, so the next byte is judged as a possible
// header start; Open calls it for every new connection.
void CLivePacketWatch::Reset() {
    m_cbHeader = 0;
    m_cbLeft = 0;
}

// The first up to four gathered bytes must match the packet magic, so a partial header with a
// matching prefix counts as valid. Once the header is whole, its CRC8 over PacketHeaderCrcSpan
// must equal the stored byte and the payload length must not exceed NetPacketMaxPayload.
bool CLivePacketWatch::HeaderPrefixValid() const {
    const size_t cbMagic = m_cbHeader < 4 ? m_cbHeader : 4;
    if (std::memcmp(m_header, NetPacketMagicBytes, cbMagic) != 0) return false;
    if (m_cbHeader < static_cast<size_t>(NetPacketHeaderSize)) return true;
    return Crc8(m_header, PacketHeaderCrcSpan) == m_header[PacketHeaderCrcOffset] &&
           NetPacketReadLE32(m_header + PacketHeaderPayloadLengthOffset) <= NetPacketMaxPayload;
}

// Takes a chunk of the stream, which may split packets anywhere, and returns true if at least one
// packet completed in it with valid checksums. State carries across calls: m_cbHeader counts
// header bytes gathered, and m_cbLeft counts payload plus its two CRC bytes still due. For a
// 10-byte payload m_cbLeft starts at 12; ten bytes run through Crc16 and the last two land in
// m_abCrc.
bool CLivePacketWatch::Take(const BYTE* pb, size_t cb) {
    bool bPacket = false;
    while (cb > 0) {
        // Only the running CRC is kept, not the payload itself; the two trailing CRC bytes are
        // left for the next branch.
        if (m_cbLeft > 2) {
            const size_t n = std::min(cb, m_cbLeft - 2);
            m_crc = Crc16(pb, n, m_crc);
            pb += n;
            cb -= n;
            m_cbLeft -= n;
            continue;
        }
        if (m_cbLeft > 0) {
            // An m_cbLeft of 2 fills m_abCrc[0] and of 1 fills m_abCrc[1]. A mismatch only leaves
            // bPacket unset, and scanning for a header resumes with the next byte.
            m_abCrc[2 - m_cbLeft] = *pb++;
            --cb;
            if (--m_cbLeft == 0 && NetPacketReadLE16(m_abCrc) == m_crc) bPacket = true;
            continue;
        }
        m_header[m_cbHeader++] = *pb++;
        --cb;
        // Bytes that cannot begin a header are dropped one at a time, so a
        // header that starts inside a rejected candidate is still found.
        while (m_cbHeader > 0 && !HeaderPrefixValid()) {
            std::memmove(m_header, m_header + 1, --m_cbHeader);
        }
        // A zero-length payload has no CRC trailer (SendPacket writes one only for a non-empty
        // payload), so that packet is complete at its header.
        if (m_cbHeader == static_cast<size_t>(NetPacketHeaderSize)) {
            const DWORD cbPayload = NetPacketReadLE32(m_header + PacketHeaderPayloadLengthOffset);
            m_cbHeader = 0;
            if (cbPayload == 0) {
                bPacket = true;
            } else {
                m_cbLeft = static_cast<size_t>(cbPayload) + 2;
                m_crc = Crc16Init;
            }
        }
    }
    return bPacket;
}

// The destructor does not delete the window, and it calls End on it through Close, so the window
// must outlive the connection.
CLiveConnection::CLiveConnection(CLiveWindow* pWindow) : m_pWindow(pWindow) {}

// Both bounds are inclusive. The receive thread reloads the value every round, so a change reaches
// a running connection within about a second.
HRESULT CLiveConnection::SetSilenceLimit(LONG ms) {
    if (ms < static_cast<LONG>(kMinSilenceLimitMs) || ms > static_cast<LONG>(kMaxSilenceLimitMs)) return E_INVALIDARG;
    m_dwSilenceLimitMs = static_cast<DWORD>(ms);
    return S_OK;
}

// Close stops the receive thread before the password is wiped.
CLiveConnection::~CLiveConnection() {
    Close();
    WipePassword();
}

// A null pointer stores an empty name. cch counts characters, and the text need not be terminated.
HRESULT CLiveConnection::SetUser(const WCHAR* psz, size_t cch) {
    try {
        m_user.assign(psz != nullptr ? psz : u"", psz != nullptr ? cch : 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The previous password is wiped first, so a null pointer or a zero count simply clears it.
// Exactly cch characters are copied with no terminator, and m_cchPassword holds the length.
HRESULT CLiveConnection::SetPassword(const WCHAR* psz, size_t cch) {
    WipePassword();
    if (psz == nullptr || cch == 0) return S_OK;
    m_password.reset(new (std::nothrow) WCHAR[cch]);
    if (!m_password) return E_OUTOFMEMORY;
    std::memcpy(m_password.get(), psz, cch * sizeof(WCHAR));
    m_cchPassword = cch;
    return S_OK;
}

// Zeroes the characters before freeing them, so the text does not stay behind in freed memory.
void CLiveConnection::WipePassword() {
    if (m_password) SecureZeroMemory(m_password.get(), m_cchPassword * sizeof(WCHAR));
    m_password.reset();
    m_cchPassword = 0;
}

// Any earlier connection, including its receive thread, is shut down first. The eventfd is the
// signal that Close writes to interrupt the waits in Connect, SendAll and ReceiveLoop. Handshake
// flags, the sequence and both parsers are reset, so the new server's first bytes are judged
// afresh.
HRESULT CLiveConnection::Open(const LiveAddress& address, DWORD dwConnectTimeoutMs) {
    Close();
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return FromErrno(errno);
    m_peer = address.text;
    m_bHandshake = true;
    m_bEncrypted = false;
    m_bLogonSent = false;
    m_bySequence = 0;
    m_parse.Clear();
    m_watch.Reset();
    // Starts the silence clock at the open, so a server that sends nothing is ended once the limit
    // passes.
    m_lastPacket = std::chrono::steady_clock::now();
    HRESULT hr = Connect(address, dwConnectTimeoutMs);
    if (SUCCEEDED(hr)) hr = Negotiate();
    if (SUCCEEDED(hr)) {
        // The window is restarted before the thread exists, so the thread's first Append lands in
        // the restarted window.
        m_pWindow->Restart();
        try {
            m_thread = std::thread(&CLiveConnection::ReceiveLoop, this);
        } catch (const std::system_error&) {
            hr = E_OUTOFMEMORY;
        }
    }
    // A failure at any step closes both descriptors. No thread is running at that point, since
    // creating it is the last step.
    if (FAILED(hr)) {
        CloseSocket();
        return hr;
    }
    Debug("connected to " + m_peer);
    return S_OK;
}

// For a non-blocking connect, an immediate success returns at once and any error other than
// EINPROGRESS is returned as its HRESULT. EINPROGRESS waits for the socket to become writable, for
// at most dwTimeoutMs from now.
HRESULT CLiveConnection::Connect(const LiveAddress& address, DWORD dwTimeoutMs) {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0) return FromErrno(errno);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address.ipv4;
    peer.sin_port = htons(address.port);
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) return S_OK;
    if (errno != EINPROGRESS) {
        const int error = errno;
        Debug("cannot connect to " + address.text + ": " + std::to_string(error));
        return FromErrno(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            Debug("no answer from " + address.text + " within " + std::to_string(dwTimeoutMs) + " ms");
            return FromErrno(ETIMEDOUT);
        }
        // The wake descriptor is polled beside the socket so that Close can abandon the connect,
        // which then returns VFW_E_WRONG_STATE.
        pollfd fds[2] = {{m_socket, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FromErrno(errno);
        if (fds[1].revents) return VFW_E_WRONG_STATE;
        // A poll that timed out loops back, so the deadline check above yields the ETIMEDOUT
        // result.
        if (n == 0) continue;
        int error = 0;
        socklen_t cb = sizeof(error);
        // Writability alone is not success: SO_ERROR holds the outcome of the connect.
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &cb) != 0) error = errno;
        if (error != 0) {
            Debug("cannot connect to " + address.text + ": error " + std::to_string(error));
            return FromErrno(error);
        }
        return S_OK;
    }
}

// A server may open with an encryption offer and a logon challenge; the
// receive thread answers them as they come (TakeBytes), so a server that
// streams at once is not kept waiting here.
HRESULT CLiveConnection::Negotiate() { return S_OK; }

namespace {

// getrandom may return fewer bytes than asked, so it is called until the buffer is full. An
// interrupted call is retried, and any other failure or a zero count gives false.
bool RandomBytes(BYTE* pb, size_t cb) {
    while (cb > 0) {
        const ssize_t got = getrandom(pb, cb, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pb += got;
        cb -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// Runs on the receive thread. New bytes are appended to m_parse, and the loop consumes as many
// whole packets as are there; incomplete data stays buffered and the call returns S_OK to wait for
// more. Errors from the answers end the stream with their own code, while a failed Append or
// Deliver becomes E_OUTOFMEMORY.
HRESULT CLiveConnection::TakeBytes(const BYTE* pb, size_t cb) {
    if (FAILED(m_parse.Append(pb, static_cast<LONG>(cb)))) return E_OUTOFMEMORY;
    for (;;) {
        if (m_bHandshake && !m_bEncrypted) {
            // Only an offer or a challenge at the very start is taken
            // here; anything else is a plain stream, passed on byte for byte.
            const BYTE* pbStart = m_parse.m_pData;
            const size_t cbHave = static_cast<size_t>(m_parse.m_cbUsed);
            const size_t cbMagic = cbHave < 4 ? cbHave : 4;
            // With fewer than four bytes only that many are compared, so a prefix of the magic
            // keeps the decision open.
            bool plain = std::memcmp(pbStart, NetPacketMagicBytes, cbMagic) != 0;
            if (!plain && cbHave < static_cast<size_t>(NetPacketHeaderSize)) return S_OK;
            if (!plain) {
                const BYTE type = pbStart[PacketHeaderTypeOffset];
                plain = type != (BYTE)NetPacketType::EncryptionOffer && type != (BYTE)NetPacketType::LogonChallenge;
            }
            // A plain stream ends the handshake for good. Everything buffered goes to the window
            // in one piece, and later receives bypass TakeBytes.
            if (plain) {
                m_bHandshake = false;
                const HRESULT hr = Deliver(pbStart, cbHave);
                m_parse.Clear();
                return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
            }
            // A non-zero result means no whole packet is at the front yet, and the bytes stay
            // buffered.
            if (m_parse.FindPacket() != 0) return S_OK;
            BYTE* pbPacket = m_parse.m_pData;
            const DWORD cbPayload = NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset);
            const HRESULT hr = pbPacket[PacketHeaderTypeOffset] == (BYTE)NetPacketType::EncryptionOffer
                                   ? AnswerOffer(pbPacket + NetPacketHeaderSize, cbPayload)
                                   : AnswerChallenge(pbPacket + NetPacketHeaderSize, cbPayload);
            m_parse.RemovePacket();
            if (FAILED(hr)) return hr;
            // After an offer m_bEncrypted is set, so the next round parses packets under the RC4
            // layer.
            continue;
        }
        // Under the RC4 layer: whole packets, each decrypted.
        if (m_parse.FindPacket() != 0) return S_OK;
        BYTE* pbPacket = m_parse.m_pData;
        const DWORD cbPayload = NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset);
        // Every packet of the server is marked; others are not its own.
        if ((pbPacket[PacketHeaderTypeOffset] & RC4PayloadFlag) == 0) {
            m_parse.RemovePacket();
            continue;
        }
        // Decrypts in place with the key derived from the server's nonce.
        RemoveRC4PacketLayer(pbPacket, m_abReceiveKey);
        // A challenge may still come under encryption, but only until the first data packet has
        // ended the handshake.
        if (m_bHandshake && pbPacket[PacketHeaderTypeOffset] == (BYTE)NetPacketType::LogonChallenge) {
            const HRESULT hr = AnswerChallenge(pbPacket + NetPacketHeaderSize, cbPayload);
            m_parse.RemovePacket();
            if (FAILED(hr)) return hr;
            continue;
        }
        m_bHandshake = false;
        // The whole decrypted packet, with its header and CRC, goes to the window and the watch.
        const HRESULT hr = Deliver(pbPacket, static_cast<size_t>(NetPacketSize(cbPayload)));
        m_parse.RemovePacket();
        if (FAILED(hr)) return E_OUTOFMEMORY;
    }
}

// Accepts only an RC4 offer of the exact size. The answer holds the mode byte, then the 16-byte
// MD5 over the server nonce, the client nonce and the answer salt, then the 16-byte client nonce
// at offset 17.
HRESULT CLiveConnection::AnswerOffer(const BYTE* pbPayload, DWORD cbPayload) {
    if (cbPayload != NetSnkOfferPayloadSize || pbPayload[0] != NetSnkEncryptionModeRC4) {
        Debug(m_peer + " offered an encryption this reader does not know");
        return E_FAIL;
    }
    const BYTE* pbServerNonce = pbPayload + 1;
    BYTE answer[NetSnkAnswerPayloadSize];
    answer[0] = NetSnkEncryptionModeRC4;
    BYTE* pbClientNonce = answer + 17;
    if (!RandomBytes(pbClientNonce, 16)) return E_FAIL;
    CMD5Encode md5;
    md5.Update(pbServerNonce, 16);
    md5.Update(pbClientNonce, 16);
    md5.Update(NetSnkAnswerSalt, 16);
    md5.Final(answer + 1);
    // The server's send key is what this side receives with, and its
    // receive key what this side sends with.
    md5.Update(pbServerNonce, 16);
    md5.Update(NetSnkSendKeySalt, 16);
    md5.Final(m_abReceiveKey);
    md5.Update(pbClientNonce, 16);
    md5.Update(NetSnkReceiveKeySalt, 16);
    md5.Final(m_abSendKey);
    // m_bEncrypted is still false here, so the answer itself goes out without the RC4 layer; only
    // later packets use m_abSendKey.
    const HRESULT hr = SendPacket((BYTE)NetPacketType::EncryptionAnswer, answer, sizeof answer);
    SecureZeroMemory(answer, sizeof answer);
    if (FAILED(hr)) return hr;
    m_bEncrypted = true;
    return S_OK;
}

// The response holds 16 random bytes, then the MD5 over the user digest, the password digest,
// those random bytes and the server's 16-byte challenge. The user name follows from offset 32 as
// little-endian UTF-16. The password enters the packet only through that MD5.
HRESULT CLiveConnection::AnswerChallenge(const BYTE* pbPayload, DWORD cbPayload) {
    if (cbPayload != NetSnkChallengePayloadSize) {
        Debug(m_peer + " sent a logon challenge of the wrong size");
        return E_FAIL;
    }
    // Fails only when both are missing; a user with no password digests an empty text.
    if (m_user.empty() && !m_password) {
        Debug(m_peer + " asks for a logon and no User and Password are set");
        return E_ACCESSDENIED;
    }
    const size_t cchName = m_user.size();
    // Each name character takes two bytes after the fixed part, so this bound keeps the response
    // within NetPacketMaxPayload.
    if (cchName > (NetPacketMaxPayload - NetSnkResponseMinPayloadSize) / 2) return E_INVALIDARG;
    std::unique_ptr<BYTE[]> response(new (std::nothrow) BYTE[NetSnkResponseMinPayloadSize + 2 * cchName]);
    if (!response) return E_OUTOFMEMORY;
    BYTE* pbValue = response.get();
    if (!RandomBytes(pbValue, 16)) return E_FAIL;
    BYTE hu[16], hp[16];
    DigestText(hu, m_user.c_str(), cchName, NetSnkUserNameSalt);
    DigestText(hp, m_password ? m_password.get() : u"", m_cchPassword, NetSnkPasswordSalt);
    CMD5Encode md5;
    md5.Update(hu, 16);
    md5.Update(hp, 16);
    md5.Update(pbValue, 16);
    md5.Update(pbPayload, 16);
    md5.Final(response.get() + 16);
    SecureZeroMemory(hp, sizeof hp);
    for (size_t i = 0; i < cchName; i++) {
        response[32 + 2 * i] = static_cast<BYTE>(m_user[i]);
        response[33 + 2 * i] = static_cast<BYTE>(m_user[i] >> 8);
    }
    const HRESULT hr = SendPacket((BYTE)NetPacketType::LogonResponse, response.get(),
                                  static_cast<DWORD>(NetSnkResponseMinPayloadSize + 2 * cchName));
    if (FAILED(hr)) return hr;
    // Remembered so that a server close before any data arrives is read as a refused logon.
    m_bLogonSent = true;
    return S_OK;
}

// Writes the header, the payload and, for a non-empty payload, its little-endian CRC16, then
// applies the RC4 layer when encryption is on. The sequence byte counts this side's packets and
// wraps after 255. The buffer is zeroed after sending because it held answer or logon data.
HRESULT CLiveConnection::SendPacket(BYTE type, const BYTE* pbPayload, DWORD cbPayload) {
    const size_t cbPacket = static_cast<size_t>(NetPacketSize(cbPayload));
    std::unique_ptr<BYTE[]> packet(new (std::nothrow) BYTE[cbPacket]);
    if (!packet) return E_OUTOFMEMORY;
    BYTE* pb = packet.get();
    std::memcpy(pb, NetPacketMagicBytes, 4);
    pb[PacketHeaderTypeOffset] = type;
    pb[PacketHeaderSequenceOffset] = m_bySequence++;
    NetPacketWriteLE32(pb + PacketHeaderPayloadLengthOffset, cbPayload);
    pb[PacketHeaderCrcOffset] = Crc8(pb, PacketHeaderCrcSpan);
    if (cbPayload > 0) {
        std::memcpy(pb + NetPacketHeaderSize, pbPayload, cbPayload);
        NetPacketWriteLE16(pb + NetPacketHeaderSize + cbPayload, Crc16(pbPayload, cbPayload));
    }
    if (m_bEncrypted) ApplyRC4PacketLayer(pb, m_abSendKey);
    const HRESULT hr = SendAll(pb, cbPacket);
    SecureZeroMemory(pb, cbPacket);
    return hr;
}

// Sends on the non-blocking socket until every byte is out, with one kConnectTimeoutMs deadline
// for the whole packet. A full send buffer waits for writability, and a signal from Close ends
// that wait with VFW_E_WRONG_STATE.
HRESULT CLiveConnection::SendAll(const BYTE* pb, size_t cb) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (cb > 0) {
        const ssize_t sent = send(m_socket, pb, cb, MSG_NOSIGNAL);
        if (sent > 0) {
            pb += sent;
            cb -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return FromErrno(ETIMEDOUT);
        pollfd fds[2] = {{m_socket, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return FromErrno(errno);
        if (n > 0 && fds[1].revents) return VFW_E_WRONG_STATE;
    }
    return S_OK;
}

// The watch sees the same bytes as the window, so only whole packets with valid checksums move the
// silence deadline. Append's result is returned.
HRESULT CLiveConnection::Deliver(const BYTE* pb, size_t cb) {
    if (m_watch.Take(pb, cb)) m_lastPacket = std::chrono::steady_clock::now();
    return m_pWindow->Append(pb, cb);
}

// The receive thread's body, started by Open and stopped by Close through the wake descriptor.
// Every way out calls End on the window: LIVEREADER_E_SILENT for silence, a failing receive step's
// code, E_ACCESSDENIED for a refused logon, end of file (with LIVEREADER_E_CUT_IN_PACKET when cut)
// when the server goes, and VFW_E_WRONG_STATE when woken or on a poll error.
void CLiveConnection::ReceiveLoop() {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kReceiveSize]);
    if (!buffer) {
        m_pWindow->End(E_OUTOFMEMORY);
        return;
    }
    for (;;) {
        // Bytes that never make a valid packet count as silence: only whole
        // packets move the deadline.
        const DWORD dwLimit = m_dwSilenceLimitMs.load();
        // Example: with a limit of 5000 ms and the last packet 4200 ms ago, 800 ms are left and
        // the poll waits at most that long; at 5000 ms the stream ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              m_lastPacket + std::chrono::milliseconds(dwLimit) - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            Debug("no valid packet from " + m_peer + " for " + std::to_string(dwLimit) + " ms: the stream is ended");
            m_pWindow->End(LIVEREADER_E_SILENT);
            return;
        }
        // At most a second at a time, so a shorter limit set meanwhile
        // is seen soon.
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) break;
        if (n == 0) continue;
        const ssize_t got = recv(m_socket, buffer.get(), kReceiveSize, 0);
        if (got > 0) {
            HRESULT hr = S_OK;
            // Until the handshake ends, and for as long as RC4 is on, bytes go through the packet
            // parser; after a plain start they go straight to the window.
            if (m_bHandshake || m_bEncrypted) {
                hr = TakeBytes(buffer.get(), static_cast<size_t>(got));
            } else if (FAILED(Deliver(buffer.get(), static_cast<size_t>(got)))) {
                hr = E_OUTOFMEMORY;
            }
            if (FAILED(hr)) {
                if (hr == E_OUTOFMEMORY) Debug("out of memory for the bytes from " + m_peer);
                m_pWindow->End(hr);
                return;
            }
            continue;
        }
        // Would-block and interrupted receives are retried; a zero count or any other error means
        // the server has gone.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (m_bHandshake && m_bLogonSent) {
            // The server ends a refused logon by closing, without a word.
            Debug(m_peer + " closed the connection after the logon: the user name or password was refused");
            m_pWindow->End(E_ACCESSDENIED);
            return;
        }
        // The server has gone, whether it closed or reset the connection:
        // what came is all there is of the stream. Bytes of a packet still
        // waiting for the rest mean the stream was cut, not ended: the data
        // ends as always, and the cut is reported beside it. (Under the RC4
        // layer only whole packets reach the watch; what a server leaves
        // unfinished there at its close is not taken for a cut.)
        const int error = errno;
        if (m_watch.InPacket()) {
            Debug(m_peer + " ended the connection in the middle of a packet");
            m_pWindow->End(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), LIVEREADER_E_CUT_IN_PACKET);
            return;
        }
        Debug(got == 0 ? m_peer + " closed the stream" : m_peer + " broke the stream: error " + std::to_string(error));
        m_pWindow->End(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
        return;
    }
    m_pWindow->End(VFW_E_WRONG_STATE);
}

// Wakes whatever wait the receive thread or Connect is in, then joins the thread, so the
// descriptors are closed only once no thread uses them. With no connection open, both descriptors
// are -1 and nothing happens.
void CLiveConnection::Close() {
    if (m_wake >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(m_wake, &one, sizeof(one));
        (void)written;
    }
    if (m_thread.joinable()) m_thread.join();
    // An open socket at this point means the stream was stopped rather than ended, so the window
    // is told so even if the thread already reported an end.
    if (m_socket >= 0) m_pWindow->End(VFW_E_WRONG_STATE);
    CloseSocket();
}

// Marks both descriptors -1 after closing them, so a second call does nothing.
void CLiveConnection::CloseSocket() {
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
}
