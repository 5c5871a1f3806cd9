// The client's side of the sink's handshake on a plain socket, written here
// from the packet layouts (the encryption offer and answer, the logon
// challenge and response, the RC4 layer), and the sink fixture that starts
// a sink asking for either step.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "interfaces/netsnkhandshake.h"
#include "tests/netsnk/clientpacket.h"
#include "tests/netsnk/sockfixture.h"

namespace snktest {

// Each UTF-16 unit becomes two bytes, low byte first: u"A" gives 0x41, 0x00. The empty string
// gives no bytes.
inline std::vector<BYTE> Utf16Bytes(const std::u16string& s) {
    std::vector<BYTE> v;
    for (char16_t c : s) {
        v.push_back((BYTE)c);
        v.push_back((BYTE)(c >> 8));
    }
    return v;
}

// The payload excludes the two-byte payload CRC that follows it on the wire.
struct Packet {
    BYTE type = 0;
    BYTE sequence = 0;
    std::vector<BYTE> payload;
};

// The client's side of the exchange.
class TestClient {
public:
    explicit TestClient(int fd) : m_fd(fd) {}

    // Every call uses up one sequence number, sent or not, and wraps after 255. The caller's
    // payload is copied, so it stays in clear. Encryption is keyed by this packet's sequence and
    // m_sendKey.
    std::vector<BYTE> Frame(BYTE type, const std::vector<BYTE>& payloadIn, bool encrypt) {
        std::vector<BYTE> payload = payloadIn;
        const BYTE sequence = m_sequence++;
        if (encrypt) {
            type |= RC4PayloadFlag;
            CryptPayload(sequence, m_sendKey, &payload);
        }
        return FramePacket(type, sequence, payload);
    }
    bool Write(const std::vector<BYTE>& bytes) { return netcontest::HostWriteAll(m_fd, bytes.data(), bytes.size()); }
    // After Negotiate, every Send is marked and encrypted. Write sends bytes exactly as given, so
    // tests can put clear or junk bytes under the layer.
    bool Send(BYTE type, const std::vector<BYTE>& payload) { return Write(Frame(type, payload, m_encrypted)); }

    // One packet as it came (decrypted when the layer is on and it is marked).
    bool Read(Packet* p, int timeoutMs = 5000) {
        // The header is 11 bytes: four magic bytes, then the type, the sequence, a LE32 payload
        // length at offset 6, and a CRC8 of the first ten bytes at offset 10.
        BYTE header[11];
        // The method fails on a short read, a wrong magic or a wrong CRC. It never resyncs.
        if (HostReadExactly(m_fd, header, 11, timeoutMs) != 11) return false;
        if (std::memcmp(header, NetPacketMagicBytes, 4) != 0 || header[10] != Crc8(header, 10)) return false;
        p->type = header[4];
        p->sequence = header[5];
        const DWORD cb = NetPacketReadLE32(header + 6);
        p->payload.assign(cb, 0);
        // A payload of zero bytes has no CRC16 trailer, so nothing more is read.
        if (cb > 0) {
            std::vector<BYTE> rest(cb + 2);
            if (HostReadExactly(m_fd, rest.data(), rest.size(), timeoutMs) != rest.size()) return false;
            if (NetPacketReadLE16(&rest[cb]) != Crc16(rest.data(), cb)) return false;
            p->payload.assign(rest.begin(), rest.begin() + cb);
        }
        if (m_encrypted && (p->type & RC4PayloadFlag)) CryptPayload(p->sequence, m_receiveKey, &p->payload);
        return true;
    }

    // Reads the offer and answers it; the layer is on from then.
    void Negotiate() {
        // m_encrypted is set only after Send, so the answer itself goes out in clear.
        Packet offer;
        ASSERT_TRUE(Read(&offer));
        EXPECT_EQ(offer.type, 6);
        EXPECT_EQ(offer.sequence, 0);
        // The offer is a mode byte of 1 followed by a 16-byte nonce, which Answer reads from
        // offset 1.
        ASSERT_EQ(offer.payload.size(), 17u);
        EXPECT_EQ(offer.payload[0], 1);
        ASSERT_TRUE(Send(0x81, Answer(offer.payload)));
        m_encrypted = true;
    }
    // The answer is 33 bytes: mode 1, a 16-byte MD5 proof over the nonce, r and a salt, then r.
    // The malformed-answer tests trim this, pad it, zero the mode or flip a proof byte.
    std::vector<BYTE> Answer(const std::vector<BYTE>& offer) {
        const BYTE* n = offer.data() + 1;
        Bytes16 r;
        for (int i = 0; i < 16; i++) r[i] = (BYTE)(0x30 + i * 5);
        const Bytes16 proof = Md5({{n, 16}, {r.data(), 16}, {NetSnkAnswerSalt, 16}});
        // Each side's receive key pairs with the other side's send salt.
        m_receiveKey = Md5({{n, 16}, {NetSnkSendKeySalt, 16}});
        m_sendKey = Md5({{r.data(), 16}, {NetSnkReceiveKeySalt, 16}});
        std::vector<BYTE> answer = {1};
        answer.insert(answer.end(), proof.begin(), proof.end());
        answer.insert(answer.end(), r.begin(), r.end());
        return answer;
    }

    // Reads the challenge (checking its sequence) and builds the response.
    std::vector<BYTE> Response(const std::u16string& name, const std::u16string& password, BYTE challengeSequence) {
        Packet challenge;
        EXPECT_TRUE(Read(&challenge));
        // EXPECT is used rather than ASSERT, so a response is still built from whatever arrived.
        EXPECT_EQ(challenge.type, m_encrypted ? 0x45 : 5);
        EXPECT_EQ(challenge.sequence, challengeSequence);
        EXPECT_EQ(challenge.payload.size(), 16u);
        return ResponseTo(challenge, name, password);
    }
    // The response to a challenge read already.
    std::vector<BYTE> ResponseTo(Packet challenge, const std::u16string& name, const std::u16string& password) {
        // A short or failed read leaves the payload padded with zeros, so the proof is still
        // computed over 16 bytes.
        challenge.payload.resize(16);
        const std::vector<BYTE> nameBytes = Utf16Bytes(name), passwordBytes = Utf16Bytes(password);
        const Bytes16 hu = Md5({{nameBytes.data(), nameBytes.size()}, {NetSnkUserNameSalt, 16}});
        const Bytes16 hp = Md5({{passwordBytes.data(), passwordBytes.size()}, {NetSnkPasswordSalt, 16}});
        Bytes16 v;
        for (int i = 0; i < 16; i++) v[i] = (BYTE)(0x90 + i);
        const Bytes16 proof = Md5({{hu.data(), 16}, {hp.data(), 16}, {v.data(), 16}, {challenge.payload.data(), 16}});
        // The layout is v (16 bytes), then the proof (16 bytes), then the UTF-16 name. Cutting it
        // to 32 bytes keeps the proof and drops the name.
        std::vector<BYTE> response(v.begin(), v.end());
        response.insert(response.end(), proof.begin(), proof.end());
        response.insert(response.end(), nameBytes.begin(), nameBytes.end());
        return response;
    }

    // The sink closed the connection (a read sees the end) within the time.
    bool Closed(int timeoutMs) {
        BYTE b[256];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            errno = 0;
            const long n = HostReadSome(m_fd, b, sizeof b, 200);
            if (n == 0) return true;
            if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return true;
        }
        return false;
    }

    int m_fd;
    bool m_encrypted = false;
    // The sequence number for the next outgoing packet.
    BYTE m_sequence = 0;
    // Both keys stay zero until Answer derives them.
    Bytes16 m_sendKey{}, m_receiveKey{};
};

class SinkHandshake : public SinkOnSockets {
protected:
    // The users are added before Pause, so they are in place before Pause is called and any client
    // can come.
    void Start(bool login, bool encryption) {
        Connect();
        m_sink->put_RequireLogin(login ? VARIANT_TRUE : VARIANT_FALSE);
        m_sink->put_UseEncryption(encryption ? NetSnk_Encryption_RC4 : NetSnk_Encryption_None);
        AddUser(u"Admin", u"s3cret");
        AddUser(u"viewer", u"pass word");
        ASSERT_EQ(Pause(), S_OK);
    }
    void AddUser(const char16_t* name, const char16_t* password) {
        BSTR n = SysAllocString(name), p = SysAllocString(password);
        LONG index = -1;
        EXPECT_EQ(m_sink->AddUser(n, p, &index), S_OK);
        SysFreeString(n);
        SysFreeString(p);
    }
    // The descriptor is recorded in m_clients even when it is negative.
    int Raw() {
        int fd = HostConnect(m_port);
        EXPECT_GE(fd, 0);
        m_clients.push_back(fd);
        return fd;
    }
    std::u16string LastUsername() {
        IQVNetSnkConnection* pConn = nullptr;
        if (m_sink->get_LastConnection(&pConn) != S_OK || pConn == nullptr) return u"<none>";
        BSTR name = nullptr;
        pConn->get_Username(&name);
        std::u16string s = name ? std::u16string(name, SysStringLen(name)) : u"<null>";
        SysFreeString(name);
        pConn->Release();
        return s;
    }
};

}  // namespace snktest
