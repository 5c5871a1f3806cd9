// A connection that plays a client which answers the sink as a real client
// does, for the handshake target: it reads the sink's offer nonce and (under
// RC4) its challenge from what the sink sends, and hands out the scripted
// client packets one at a time, each only when the sink reads, so that an
// answer or a logon response can be computed from what the sink has just
// said. After an answer it computed, every further packet goes under the
// RC4 layer with the client's send key, as a client's does.
//
// The script is a record list: type (1 byte), control (1 byte), length (2
// bytes, little-endian), payload. Control bit 0: the harness fills in the
// proof (an answer: mode RC4, MD5(N | R | answer salt), R from the first 16
// payload bytes; a logon response: V from the first 16 payload bytes, the
// proof MD5(Hu | Hp | V | C), and the name); bit 1: the name is "Admin",
// else the payload after V as UTF-16LE; bit 2: the proof uses Admin's
// password, else a wrong one.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "filtercommon/framepacket.h"
#include "filtercommon/handshakedigest.h"
#include "filtercommon/md5encode.h"
#include "filtercommon/netparse.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4packet.h"
#include "fuzz/fuzzinput.h"
#include "interfaces/netsnkhandshake.h"
#include "interfaces/qvnetcon.h"

class CClientTransport final : public IQVNetConnection {
public:
    static constexpr const char16_t* kUser = u"Admin";
    static constexpr const char16_t* kPassword = u"pw";

    CClientTransport(fuzz::Input* pScript, size_t cbPiece) : m_pScript(pScript), m_cbPiece(cbPiece) {}

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    // What the sink says: its offer nonce in the clear, its challenge under
    // the RC4 layer with its send key once the harness has answered.
    STDMETHODIMP Send(BYTE* pb, ULONG cb, ULONG* pcbSent, ULONG, LONGLONG, LONGLONG) override {
        if (pcbSent) *pcbSent = cb;
        m_sent.Append(pb, (LONG)cb);
        while (m_sent.FindPacket() == 0) {
            BYTE* pbPacket = m_sent.m_pData;
            const DWORD cbPayload = NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset);
            if (m_bAnswered && (pbPacket[PacketHeaderTypeOffset] & RC4PayloadFlag)) {
                RemoveRC4PacketLayer(pbPacket, m_serverKey);
            }
            const BYTE type = pbPacket[PacketHeaderTypeOffset];
            if (type == (BYTE)NetPacketType::EncryptionOffer && cbPayload == NetSnkOfferPayloadSize) {
                std::memcpy(m_nonce, pbPacket + NetPacketHeaderSize + 1, 16);
                m_bOffer = true;
            } else if (type == (BYTE)NetPacketType::LogonChallenge && cbPayload == NetSnkChallengePayloadSize) {
                std::memcpy(m_challenge, pbPacket + NetPacketHeaderSize, 16);
                m_bChallenge = true;
            }
            m_sent.RemovePacket();
        }
        return S_OK;
    }

    // One scripted packet at a time, in pieces; the close once the script
    // is done (S_OK with no bytes).
    STDMETHODIMP Recv(BYTE* pb, ULONG cb, ULONG* pcb, ULONG) override {
        ++m_cRecvs;
        if (m_pos == m_packet.size()) NextPacket();
        size_t n = m_packet.size() - m_pos;
        if (n > m_cbPiece) n = m_cbPiece;
        if (n > cb) n = cb;
        if (n > 0) std::memcpy(pb, m_packet.data() + m_pos, n);
        m_pos += n;
        m_cbHandedOut += n;
        *pcb = (ULONG)n;
        return S_OK;
    }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP IsConnected() override { return S_OK; }
    STDMETHODIMP GetPeerName(LPWSTR*) override { return E_FAIL; }
    STDMETHODIMP CancelBlockingCall() override { return S_OK; }
    STDMETHODIMP GetQueuedDuration(double* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHODIMP FlushBuffers() override { return S_OK; }

    ULONG m_cRef = 1;
    size_t m_cRecvs = 0;
    size_t m_cbHandedOut = 0;
    // What the sink sees first of each step, as the script ordered it: the
    // kind of the first answer and of the first logon response, and whether
    // an oversized packet (which the sink's finder drops byte by byte, so
    // that what it held may be read as packets) came before.
    enum class First { None, Proved, Other };
    First m_firstAnswer = First::None;
    First m_firstResponse = First::None;
    bool m_bRightProofSent = false;

private:
    void NextPacket() {
        m_packet.clear();
        m_pos = 0;
        if (m_pScript->Left() < 4) return;
        BYTE type = m_pScript->Byte();
        const BYTE control = m_pScript->Byte();
        size_t cbGiven = 0;
        const BYTE* pbGiven = m_pScript->Bytes(m_pScript->LE16(), &cbGiven);
        std::vector<BYTE> payload(pbGiven, pbGiven + cbGiven);
        if (m_bKeys) type = (BYTE)(type & ~RC4PayloadFlag);
        const bool bProve = (control & 1) != 0;
        if (cbGiven > 4096) m_bOversized = true;

        if (type == (BYTE)NetPacketType::EncryptionAnswer) {
            if (m_firstAnswer == First::None) {
                m_firstAnswer = bProve && m_bOffer && !m_bAnswered && !m_bOversized ? First::Proved : First::Other;
            }
            if (bProve && m_bOffer && !m_bAnswered) payload = Answer(payload);
        } else if (type == (BYTE)NetPacketType::LogonResponse) {
            const bool bRight = bProve && m_bChallenge && (control & 2) && (control & 4);
            if (m_firstResponse == First::None) {
                m_firstResponse = bRight && !m_bOversized ? First::Proved : First::Other;
            }
            if (bProve && m_bChallenge) payload = Response(payload, control);
            m_bRightProofSent = m_bRightProofSent || bRight;
        }

        BYTE header[NetPacketHeaderSize];
        FramePacketHeader(header, type, m_sequence++, payload.size());
        m_packet.assign(header, header + sizeof header);
        if (!payload.empty()) {
            m_packet.insert(m_packet.end(), payload.begin(), payload.end());
            BYTE crc[NetPacketCrcSize];
            FramePayloadCrc(crc, Crc16(payload.data(), (DWORD)payload.size()));
            m_packet.insert(m_packet.end(), crc, crc + sizeof crc);
        }
        if (m_bKeys) ApplyRC4PacketLayer(m_packet.data(), m_clientKey);
        // The keys of a computed answer hold from the next packet on.
        if (m_bAnswered && !m_bKeys) m_bKeys = true;
    }

    std::vector<BYTE> Answer(const std::vector<BYTE>& given) {
        std::vector<BYTE> answer(NetSnkAnswerPayloadSize, 0);
        answer[0] = NetSnkEncryptionModeRC4;
        if (!given.empty()) std::memcpy(answer.data() + 17, given.data(), given.size() < 16 ? given.size() : 16);
        CMD5Encode md5;
        md5.Update(m_nonce, 16);
        md5.Update(answer.data() + 17, 16);
        md5.Update(NetSnkAnswerSalt, 16);
        md5.Final(answer.data() + 1);
        md5.Update(m_nonce, 16);
        md5.Update(NetSnkSendKeySalt, 16);
        md5.Final(m_serverKey);
        md5.Update(answer.data() + 17, 16);
        md5.Update(NetSnkReceiveKeySalt, 16);
        md5.Final(m_clientKey);
        m_bAnswered = true;
        return answer;
    }

    std::vector<BYTE> Response(const std::vector<BYTE>& given, BYTE control) {
        std::u16string name;
        if (control & 2) {
            name = kUser;
        } else {
            for (size_t i = 16; i + 1 < given.size(); i += 2) name += (char16_t)(given[i] | (given[i + 1] << 8));
        }
        const std::u16string password = (control & 4) ? kPassword : u"wrong";
        std::vector<BYTE> response(NetSnkResponseMinPayloadSize + 2 * name.size(), 0);
        if (!given.empty()) std::memcpy(response.data(), given.data(), given.size() < 16 ? given.size() : 16);
        BYTE hu[16], hp[16];
        DigestText(hu, name.c_str(), name.size(), NetSnkUserNameSalt);
        DigestText(hp, password.c_str(), password.size(), NetSnkPasswordSalt);
        CMD5Encode md5;
        md5.Update(hu, 16);
        md5.Update(hp, 16);
        md5.Update(response.data(), 16);
        md5.Update(m_challenge, 16);
        md5.Final(response.data() + 16);
        for (size_t i = 0; i < name.size(); i++) {
            response[32 + 2 * i] = (BYTE)name[i];
            response[33 + 2 * i] = (BYTE)(name[i] >> 8);
        }
        return response;
    }

    fuzz::Input* m_pScript;
    size_t m_cbPiece;
    std::vector<BYTE> m_packet;
    size_t m_pos = 0;
    BYTE m_sequence = 0;
    CNetParse m_sent;
    bool m_bOffer = false;
    bool m_bChallenge = false;
    bool m_bAnswered = false;
    bool m_bKeys = false;
    bool m_bOversized = false;
    BYTE m_nonce[16] = {};
    BYTE m_challenge[16] = {};
    BYTE m_serverKey[16] = {};
    BYTE m_clientKey[16] = {};
};
