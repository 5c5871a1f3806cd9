// The live reader's receiving side fed arbitrary server bytes over a real
// connection on 127.0.0.1: the reader connects to a listener of the harness,
// which sends the input's bytes and closes; the reader's receive thread
// answers an offer and a challenge as they come, removes the RC4 layer and
// fills its window, which the harness pulls from as the demultiplexer does
// (ReadData until the end). Every run ends within its time-outs, without a
// crash; a stream that opens with neither an offer nor a challenge comes out
// byte for byte; after an offer the reader passes on whole packets only.
//
// The first input byte: bit 0 gives the reader a user and password; bit 1
// frames the rest as a record list (type, sequence step, length of 2
// bytes little-endian, payload; each written out as a packet) in which the harness,
// once it has framed an offer (type 6, 17 bytes, mode 1), puts every further
// packet under the RC4 layer with the send key of that offer's nonce, as the
// sink does; clear, the rest goes out as it is. The second byte is the size
// of each send, 1 to 256 bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "filtercommon/framepacket.h"
#include "filtercommon/md5encode.h"
#include "filtercommon/netparse.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4packet.h"
#include "fuzz/fuzzinput.h"
#include "interfaces/netsnkhandshake.h"
#include "livereader/liveconnection.h"
#include "livereader/livewindow.h"
#include "winerror.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "livereceive", pszWhat); }

const HRESULT kAtEnd = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// WSAETIMEDOUT (winsock2.h clashes with the BSD socket headers used here).
const HRESULT kTimedOut = HRESULT_FROM_WIN32(10060);
// Far beyond what a run on a busy machine takes; a wait this long is a hang.
const ULONG kWaitMs = 20000;

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t cb = sizeof address;
        Check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), cb) == 0 && listen(fd, 4) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &cb) == 0,
              "a listener on 127.0.0.1");
        port = ntohs(address.sin_port);
    }
};

// The server's bytes: the records framed, and after a framed offer every
// packet under the RC4 layer. *pbEncrypted: an offer was framed.
std::vector<BYTE> ServerBytes(const uint8_t* data, size_t size, bool* pbEncrypted) {
    std::vector<BYTE> out;
    fuzz::Input input(data, size);
    BYTE sequence = 0;
    BYTE key[16] = {};
    *pbEncrypted = false;
    while (input.Left() >= 4) {
        BYTE type = input.Byte();
        sequence = (BYTE)(sequence + input.Byte());
        size_t cb = 0;
        const BYTE* pb = input.Bytes(input.LE16(), &cb);
        if (*pbEncrypted) type = (BYTE)(type & ~RC4PayloadFlag);
        std::vector<BYTE> packet(NetPacketHeaderSize);
        FramePacketHeader(packet.data(), type, sequence, cb);
        if (cb > 0) {
            packet.insert(packet.end(), pb, pb + cb);
            BYTE crc[NetPacketCrcSize];
            FramePayloadCrc(crc, Crc16(pb, (DWORD)cb));
            packet.insert(packet.end(), crc, crc + sizeof crc);
        }
        if (*pbEncrypted) ApplyRC4PacketLayer(packet.data(), key);
        out.insert(out.end(), packet.begin(), packet.end());
        if (!*pbEncrypted && type == (BYTE)NetPacketType::EncryptionOffer && cb == NetSnkOfferPayloadSize &&
            pb[0] == NetSnkEncryptionModeRC4) {
            CMD5Encode md5;
            md5.Update(pb + 1, 16);
            md5.Update(NetSnkSendKeySalt, 16);
            md5.Final(key);
            *pbEncrypted = true;
        }
    }
    return out;
}

// Whether the stream opens the handshake: the reader treats it as a plain
// stream otherwise.
bool OpensHandshake(const std::vector<BYTE>& bytes) {
    const size_t cbMagic = bytes.size() < 4 ? bytes.size() : 4;
    if (std::memcmp(bytes.data(), NetPacketMagicBytes, cbMagic) != 0) return false;
    if (bytes.size() < (size_t)NetPacketHeaderSize) return true;
    const BYTE type = bytes[PacketHeaderTypeOffset];
    return type == (BYTE)NetPacketType::EncryptionOffer || type == (BYTE)NetPacketType::LogonChallenge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    static Listener* listener = new Listener;
    const bool bUser = (data[0] & 1) != 0;
    const bool bFramed = (data[0] & 2) != 0;
    const size_t piece = (size_t)data[1] + 1;
    bool bEncrypted = false;
    const std::vector<BYTE> bytes =
        bFramed ? ServerBytes(data + 2, size - 2, &bEncrypted) : std::vector<BYTE>(data + 2, data + size);
    if (bytes.empty()) return 0;

    CLiveWindow window;
    CLiveConnection connection(&window);
    if (bUser) {
        connection.SetUser(u"viewer", 6);
        connection.SetPassword(u"secret", 6);
    }
    LiveAddress address;
    address.ipv4 = htonl(INADDR_LOOPBACK);
    address.port = listener->port;
    address.text = "127.0.0.1:" + std::to_string(listener->port);
    Check(SUCCEEDED(connection.Open(address, kWaitMs)), "the reader connects");
    pollfd pfd = {listener->fd, POLLIN, 0};
    Check(poll(&pfd, 1, (int)kWaitMs) == 1, "the reader's connection arrives");
    const int server = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    Check(server >= 0, "the reader's connection is accepted");

    // The server's side: everything, then its close. A reader that has
    // given up stops taking; the rest then goes nowhere.
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t cb = bytes.size() - pos < piece ? bytes.size() - pos : piece;
        const ssize_t sent = send(server, bytes.data() + pos, cb, MSG_NOSIGNAL);
        if (sent <= 0) break;
        pos += (size_t)sent;
    }
    shutdown(server, SHUT_WR);

    // The pull, as the demultiplexer's live pull loop reads.
    std::vector<BYTE> out;
    std::vector<BYTE> buffer(65536);
    HRESULT hr = S_OK;
    for (int i = 0; i < 1 << 20; i++) {
        LONG cbRead = 0;
        hr = window.ReadData(kWaitMs, (LONGLONG)out.size(), (LONG)buffer.size(), buffer.data(), &cbRead);
        if (FAILED(hr)) break;
        Check(cbRead > 0 && cbRead <= (LONG)buffer.size(), "a read that returns holds bytes");
        out.insert(out.end(), buffer.begin(), buffer.begin() + cbRead);
    }
    Check(hr != kTimedOut, "the stream ends when the server closes");
    connection.Close();
    // What the reader answered is read, so that the close is orderly.
    BYTE sink[4096];
    while (recv(server, sink, sizeof sink, 0) > 0) {
    }
    close(server);

    if (!OpensHandshake(bytes)) {
        Check(hr == kAtEnd, "a plain stream ends at the server's close");
        Check(out == bytes, "a plain stream comes out byte for byte");
    } else if (bEncrypted && hr == kAtEnd) {
        CNetParse parse;
        if (!out.empty()) parse.Append(out.data(), (LONG)out.size());
        size_t cbPackets = 0;
        while (parse.FindPacketAtEnd() == 0) {
            cbPackets += (size_t)NetPacketSize(NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset));
            parse.RemovePacket();
        }
        Check(cbPackets == out.size(), "only whole packets come out");
    }
    return 0;
}
