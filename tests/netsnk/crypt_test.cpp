// MD5 and RC4 against their published vectors, and the RC4 packet layer of
// CCryptConnection over a recording transport. The expected wire bytes are
// built here from the packet layout, not by the layer's own code.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "netsnk/cryptconnection.h"
#include "netsnk/netsnk.h"
#include "netsnk/netsnkconnection.h"
#include "filtercommon/md5encode.h"
#include "interfaces/netpacket.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4encode.h"
#include "tests/netsnk/snktest.h"

namespace {

// Lowercase hex, two digits per byte, high nibble first, to match the published digests.
std::string Hex(const BYTE* pb, size_t cb) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < cb; i++) {
        s += digits[pb[i] >> 4];
        s += digits[pb[i] & 15];
    }
    return s;
}

TEST(Md5, PublishedVectors) {
    struct {
        std::string input;
        size_t repeat;
        const char* digest;
    } cases[] = {
        {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 1,
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"a", 1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        CMD5Encode md5;
        // The million-"a" vector is fed one byte per Update, which exercises block buffering
        // across many calls.
        for (size_t i = 0; i < c.repeat; i++) md5.Update(c.input.data(), c.input.size());
        BYTE digest[16];
        md5.Final(digest);
        EXPECT_EQ(Hex(digest, 16), c.digest);
        // Final starts a new digest: the same input gives the same value.
        for (size_t i = 0; i < c.repeat; i++) md5.Update(c.input.data(), c.input.size());
        md5.Final(digest);
        EXPECT_EQ(Hex(digest, 16), c.digest);
    }
}

// The split points sit around MD5's 64-byte block and the 56-byte point where the length no longer
// fits in the final block, so buffered partial blocks must carry over correctly.
TEST(Md5, SplitUpdatesGiveTheSameDigest) {
    std::vector<BYTE> data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (BYTE)(i * 7 + 3);
    CMD5Encode whole;
    whole.Update(data.data(), data.size());
    BYTE expected[16];
    whole.Final(expected);
    for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
        CMD5Encode md5;
        md5.Update(data.data(), split);
        md5.Update(data.data() + split, data.size() - split);
        BYTE digest[16];
        md5.Final(digest);
        EXPECT_EQ(Hex(digest, 16), Hex(expected, 16)) << split;
    }
}

// Each vector is checked once into a separate buffer and once in place in two calls, which shows
// the keystream continues across calls.
TEST(Rc4, PublishedVectors) {
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        CRC4Encode rc4;
        rc4.SetKey((const BYTE*)c.key, strlen(c.key));
        std::vector<BYTE> out(strlen(c.plain));
        rc4.Crypt(out.data(), (const BYTE*)c.plain, out.size());
        EXPECT_EQ(Hex(out.data(), out.size()), c.cipher);
        // In place and in two pieces, after a new key set-up: the same.
        rc4.SetKey((const BYTE*)c.key, strlen(c.key));
        std::vector<BYTE> inPlace((const BYTE*)c.plain, (const BYTE*)c.plain + out.size());
        rc4.Crypt(inPlace.data(), inPlace.data(), 2);
        rc4.Crypt(inPlace.data() + 2, inPlace.data() + 2, inPlace.size() - 2);
        EXPECT_EQ(inPlace, out);
    }
}

// ---------------------------------------------------------------------------
// The layer, written out from the packet layout.

const BYTE kWriteKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// CCryptConnection is built with kWriteKey for what it sends and kReadKey for what it receives, so
// expected send bytes use the first key and fed receive bytes use the second.
const BYTE kReadKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// An unciphered packet. Each field is written at its fixed offset, and the CRC-16 follows only
// when there is a payload, so a packet with n payload bytes is 11 + n + 2 bytes (17 give 30) and
// an empty one is 11.
std::vector<BYTE> Plain(BYTE type, BYTE sequence, const std::vector<BYTE>& payload) {
    std::vector<BYTE> p(NetPacketHeaderSize);
    std::memcpy(p.data(), NetPacketMagicBytes, 4);
    p[4] = type;
    p[5] = sequence;
    NetPacketWriteLE32(&p[6], (DWORD)payload.size());
    p[10] = Crc8(p.data(), 10);
    if (!payload.empty()) {
        p.insert(p.end(), payload.begin(), payload.end());
        const WORD crc = Crc16(payload.data(), payload.size());
        p.push_back((BYTE)crc);
        p.push_back((BYTE)(crc >> 8));
    }
    return p;
}

// The wire form: flag set, header CRC over the flagged header, payload
// XORed with RC4 keyed by MD5(sequence | key), CRC-16 over the cipher text.
std::vector<BYTE> Wire(BYTE type, BYTE sequence, std::vector<BYTE> payload, const BYTE key[16]) {
    // An empty payload is not ciphered, so an end-of-stream packet differs from its plain form
    // only in the flag and the header CRC.
    if (!payload.empty()) {
        BYTE packetKey[16];
        CMD5Encode md5;
        md5.Update(&sequence, 1);
        md5.Update(key, 16);
        md5.Final(packetKey);
        CRC4Encode rc4;
        rc4.SetKey(packetKey, 16);
        rc4.Crypt(payload.data(), payload.data(), payload.size());
    }
    // The flag is ORed in before Plain computes the header CRC, so the CRC covers the flagged
    // type.
    return Plain((BYTE)(type | RC4PayloadFlag), sequence, payload);
}

// Deterministic bytes (seed + 13·i, truncated to a byte), so packets built with different seeds
// have different contents.
std::vector<BYTE> Payload(size_t cb, BYTE seed) {
    std::vector<BYTE> v(cb);
    for (size_t i = 0; i < cb; i++) v[i] = (BYTE)(seed + i * 13);
    return v;
}

// A transport whose Recv hands out queued chunks; with none left, it times
// out (counting how often it was asked).
class FeedTransport : public snktest::FakeTransport {
public:
    // Counts every call and keeps the last time-out. It copies at most cb bytes from the front
    // chunk and drops the chunk only once it is used up, so one chunk can span several reads. With
    // nothing queued it returns m_hrEmpty and reports 0 bytes.
    STDMETHODIMP Recv(BYTE* pb, ULONG cb, ULONG* pcb, ULONG nTimeout) override {
        ++m_cRecvs;
        m_lastTimeout = nTimeout;
        *pcb = 0;
        if (m_chunks.empty()) return m_hrEmpty;
        std::vector<BYTE>& chunk = m_chunks.front();
        const ULONG n = (ULONG)std::min<size_t>(cb, chunk.size());
        std::memcpy(pb, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + n);
        if (chunk.empty()) m_chunks.pop_front();
        *pcb = n;
        return S_OK;
    }
    std::deque<std::vector<BYTE>> m_chunks;
    int m_cRecvs = 0;
    ULONG m_lastTimeout = 0;
    // What Recv returns once the queue is empty; the end-of-read cases change it.
    HRESULT m_hrEmpty = QVNET_E_TIMEDOUT;
};

class CryptLayer : public ::testing::Test {
protected:
    // The layer wraps m_inner. Loop-driven tests call TearDown and SetUp again so each case starts
    // with an empty queue and a fresh layer.
    void SetUp() override {
        m_inner = new FeedTransport;
        m_crypt = new CCryptConnection(m_inner, kWriteKey, kReadKey);
    }
    void TearDown() override {
        m_crypt->Release();
        // The test owns its fake transport: its count only shows who holds it.
        m_inner->Release();
        delete m_inner;
        m_inner = nullptr;
    }
    // The layer must report every byte as taken, even while it holds a partial packet back.
    HRESULT Send(const std::vector<BYTE>& bytes, LONGLONG start, LONGLONG stop) {
        ULONG sent = 0;
        std::vector<BYTE> copy = bytes;
        HRESULT hr = m_crypt->Send(copy.data(), (ULONG)copy.size(), &sent, 1000, start, stop);
        EXPECT_EQ(sent, copy.size());
        return hr;
    }
    FeedTransport* m_inner = nullptr;
    CCryptConnection* m_crypt = nullptr;
};

// 17 payload bytes make a 30-byte packet cut at 10, 20 and 30; it leaves as one send spanning
// {0,30}. Payloads of 87 and 287 make 100- and 300-byte packets in one Send over {0,400}, and the
// span is shared by bytes: {0,100} and {100,400}. The 11-byte end-of-stream keeps its {5,5}.
TEST_F(CryptLayer, SendsWholePacketsWithTheirShareOfTheTimeSpan) {
    struct {
        const char* name;
        // Packets (sizes of payload) and how their bytes are cut into Sends
        // with the span each Send carries.
        std::vector<size_t> payloads;
        std::vector<size_t> cuts;  // byte offsets where Sends end
        std::vector<std::pair<LONGLONG, LONGLONG>> spans;
        std::vector<std::pair<LONGLONG, LONGLONG>> expected;
    } cases[] = {
        // 17 payload bytes make a 30-byte packet.
        {"split over three Sends", {17}, {10, 20, 30}, {{0, 10}, {10, 20}, {20, 30}}, {{0, 30}}},
        {"two packets in one Send", {87, 287}, {400}, {{0, 400}}, {{0, 100}, {100, 400}}},
        {"end-of-stream alone", {0}, {11}, {{5, 5}}, {{5, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<BYTE> stream, expectedWire;
        for (size_t i = 0; i < c.payloads.size(); i++) {
            // Type 3 marks the empty end-of-stream packet and type 2 the others; sequences start
            // at 7. The plain form goes in and the write-key wire form is expected out.
            const BYTE type = c.payloads[i] == 0 ? 3 : 2;
            auto plain = Plain(type, (BYTE)(i + 7), Payload(c.payloads[i], (BYTE)i));
            auto wire = Wire(type, (BYTE)(i + 7), Payload(c.payloads[i], (BYTE)i), kWriteKey);
            stream.insert(stream.end(), plain.begin(), plain.end());
            expectedWire.insert(expectedWire.end(), wire.begin(), wire.end());
        }
        size_t from = 0;
        for (size_t k = 0; k < c.cuts.size(); k++) {
            std::vector<BYTE> piece(stream.begin() + from, stream.begin() + c.cuts[k]);
            EXPECT_EQ(Send(piece, c.spans[k].first, c.spans[k].second), S_OK);
            if (k + 1 < c.cuts.size()) {
                EXPECT_TRUE(m_inner->Sent().empty()) << "nothing before the packet is whole";
            }
            from = c.cuts[k];
        }
        const auto sent = m_inner->Sent();
        ASSERT_EQ(sent.size(), c.expected.size());
        std::vector<BYTE> all;
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].tStart, c.expected[i].first) << i;
            EXPECT_EQ(sent[i].tStop, c.expected[i].second) << i;
            all.insert(all.end(), sent[i].bytes.begin(), sent[i].bytes.end());
        }
        EXPECT_EQ(all, expectedWire);
    }
}

// 3 ORed with the flag gives 0x43, and the header CRC is recomputed over the flagged header.
TEST_F(CryptLayer, EndOfStreamLeavesAsElevenBytesWithTheFlag) {
    ASSERT_EQ(Send(Plain(3, 4, {}), 0, 0), S_OK);
    const auto sent = m_inner->Sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 11u);
    EXPECT_EQ(sent[0].bytes[4], 0x43);
    EXPECT_EQ(sent[0].bytes[10], Crc8(sent[0].bytes.data(), 10));
}

TEST_F(CryptLayer, TheSequenceByteChangesTheCipherText) {
    const auto payload = Payload(64, 9);
    ASSERT_EQ(Send(Plain(2, 1, payload), 0, 0), S_OK);
    ASSERT_EQ(Send(Plain(2, 2, payload), 0, 0), S_OK);
    const auto sent = m_inner->Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Bytes 11 up to the last two are the payload: without the header and the CRC-16.
    std::vector<BYTE> a(sent[0].bytes.begin() + 11, sent[0].bytes.end() - 2);
    std::vector<BYTE> b(sent[1].bytes.begin() + 11, sent[1].bytes.end() - 2);
    // The per-packet key includes the sequence, so the same 64 bytes cipher differently under
    // sequences 1 and 2, and neither matches the plain text.
    EXPECT_NE(a, b);
    EXPECT_NE(a, payload);
}

TEST_F(CryptLayer, BytesThatAreNoPacketAreNeverSent) {
    // Three stray bytes, then the magic followed by seven bytes of 9 in place of a real header,
    // then one real packet. Only the real packet must reach the transport, ciphered.
    std::vector<BYTE> junk = {1, 2, 3, 'Z', 'K', 'S', 'F', 9, 9, 9, 9, 9, 9, 9};
    auto plain = Plain(2, 0, Payload(20, 1));
    junk.insert(junk.end(), plain.begin(), plain.end());
    ASSERT_EQ(Send(junk, 0, 0), S_OK);
    const auto sent = m_inner->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Wire(2, 0, Payload(20, 1), kWriteKey));
}

// The unmarked 43-byte packet is skipped, and the marked one is deciphered back to its plain 187 +
// 13 = 200 bytes. All 243 bytes came in one inner read made with the caller's 3000 ms; the second
// read used 0, so it did not wait.
TEST_F(CryptLayer, ReceiveSkipsUnmarkedPacketsAndHandsOutPlainOnes) {
    auto unmarked = Plain(2, 0, Payload(30, 2));
    auto marked = Wire(2, 1, Payload(200 - 13, 3), kReadKey);
    std::vector<BYTE> both = unmarked;
    both.insert(both.end(), marked.begin(), marked.end());
    m_inner->m_chunks.push_back(both);
    std::vector<BYTE> buffer(1024);
    ULONG got = 0;
    EXPECT_EQ(m_crypt->Recv(buffer.data(), 1024, &got, 3000), S_OK);
    ASSERT_EQ(got, 200u);
    buffer.resize(got);
    EXPECT_EQ(buffer, Plain(2, 1, Payload(200 - 13, 3)));
    // One read with the caller's time-out, one more that does not wait.
    EXPECT_EQ(m_inner->m_cRecvs, 2);
    EXPECT_EQ(m_inner->m_lastTimeout, 0u);
}

// A 63-byte packet arrives as 20 and 43 bytes and is read back in 7-byte pieces, nine reads in
// all, which shows the layer keeps the rest of a deciphered packet between calls. The loop stops
// at 20 reads in case it never completes.
TEST_F(CryptLayer, ReceiveHandsOutAPacketAcrossSmallReads) {
    auto marked = Wire(4, 5, Payload(50, 4), kReadKey);
    // Arrives in two pieces; read out in buffers of 7 bytes.
    m_inner->m_chunks.push_back(std::vector<BYTE>(marked.begin(), marked.begin() + 20));
    m_inner->m_chunks.push_back(std::vector<BYTE>(marked.begin() + 20, marked.end()));
    std::vector<BYTE> out;
    for (int i = 0; i < 20 && out.size() < marked.size(); i++) {
        BYTE buffer[7];
        ULONG got = 0;
        ASSERT_EQ(m_crypt->Recv(buffer, sizeof buffer, &got, 100), S_OK);
        out.insert(out.end(), buffer, buffer + got);
    }
    EXPECT_EQ(out, Plain(4, 5, Payload(50, 4)));
}

// Only an unmarked packet is queued, so the result comes from the inner connection's empty state.
// Time-out and reset pass through, while a closed peer (S_OK with nothing) and S_FALSE both end as
// S_OK with 0 bytes.
TEST_F(CryptLayer, ReceiveEndsAsTheInnerConnectionDoes) {
    struct {
        const char* name;
        HRESULT hrEmpty;
        HRESULT expected;
    } cases[] = {
        // Only unmarked packets: nothing is heard, the time-out comes.
        {"time-out", QVNET_E_TIMEDOUT, QVNET_E_TIMEDOUT},
        {"reset", QVNET_E_CONNRESET, QVNET_E_CONNRESET},
        // The peer closed: S_OK with nothing, at once, not a spin until
        // the time-out.
        {"closed", S_OK, S_OK},
        {"disconnected", S_FALSE, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_inner->m_chunks.push_back(Plain(2, 0, Payload(10, 1)));
        m_inner->m_hrEmpty = c.hrEmpty;
        BYTE buffer[64];
        // Starts at 99 to show that Recv sets the count to 0.
        ULONG got = 99;
        EXPECT_EQ(m_crypt->Recv(buffer, sizeof buffer, &got, 200), c.expected);
        EXPECT_EQ(got, 0u);
        // (This fake times out without waiting, so only the other ends
        // count reads.)
        if (c.hrEmpty != QVNET_E_TIMEDOUT) {
            EXPECT_LE(m_inner->m_cRecvs, 3) << "no spinning on the inner connection";
        }
    }
}

// Whatever the inner Send returns, S_FALSE included, comes back unchanged, and Send still reports
// all bytes as taken.
TEST_F(CryptLayer, SendReportsWhatTheInnerConnectionSaid) {
    struct {
        const char* name;
        HRESULT inner;
    } cases[] = {
        {"queued", S_OK},
        // No queue took the bytes: the socket is closing.
        {"not queued", S_FALSE},
        {"failed", QVNET_E_CONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_inner->m_hrSend = c.inner;
        EXPECT_EQ(Send(Plain(2, 0, Payload(20, 1)), 0, 10), c.inner);
    }
}

// A connection built on the crypt layer over a fake inner transport and listed in the sink. The
// test drops its own reference to the layer once the connection holds one. The sink's Receive
// still succeeds when the inner Send returns S_FALSE, but that client then leaves the list.
TEST(CryptClient, AClientWhoseTransportTakesNothingLeavesTheList) {
    CNetSnk* sink = snktest::NewSink();
    snktest::FakeTransport inner;
    CCryptConnection* crypt = new CCryptConnection(&inner, kWriteKey, kReadKey);
    CNetSnkConnection* p = new CNetSnkConnection(crypt, 1);
    p->Interface()->AddRef();
    p->Add(sink);
    crypt->Release();
    snktest::SampleSource samples;
    struct {
        const char* name;
        HRESULT inner;
        LONG listed;
    } steps[] = {{"queued", S_OK, 1}, {"not queued", S_FALSE, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        inner.m_hrSend = step.inner;
        IMediaSample* sample = samples.Make(Plain(2, 0, Payload(100, 1)), true, 0, 10);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sink->Receive(sample), S_OK);
        sample->Release();
        EXPECT_EQ(snktest::ConnectionCount(sink), step.listed);
    }
    sink->NonDelegatingRelease();
}

// The 4096-byte payload is handed out whole, 4096 + 13 bytes, into an 8192-byte buffer. One more
// byte makes the packet count as damaged, so the read times out with nothing. A run of unmarked
// packets, 24 of 513 bytes (12312 bytes), ends with ERROR_INVALID_DATA. Each input is fed in
// 1000-byte chunks.
TEST_F(CryptLayer, ReceiveHoldsToTheHandshakesBound) {
    std::vector<BYTE> unmarked;
    while (unmarked.size() < 12000) {
        const auto packet = Plain(2, 0, Payload(500, 2));
        unmarked.insert(unmarked.end(), packet.begin(), packet.end());
    }
    struct {
        const char* name;
        std::vector<BYTE> bytes;
        HRESULT expected;
        size_t handedOut;
    } cases[] = {
        {"4096 bytes of payload", Wire(0x80, 1, Payload(4096, 3), kReadKey), S_OK, 4096 + 13},
        // Treated as damaged, not waited for: 16 MiB could follow.
        {"4097 bytes of payload", Wire(0x80, 1, Payload(4097, 3), kReadKey), QVNET_E_TIMEDOUT, 0},
        {"a flood of unmarked packets", unmarked, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.bytes.size(); i += 1000) {
            m_inner->m_chunks.emplace_back(c.bytes.begin() + (ptrdiff_t)i,
                                           c.bytes.begin() + (ptrdiff_t)std::min(i + 1000, c.bytes.size()));
        }
        std::vector<BYTE> buffer(8192);
        ULONG got = 0;
        EXPECT_EQ(m_crypt->Recv(buffer.data(), (ULONG)buffer.size(), &got, 200), c.expected);
        EXPECT_EQ(got, c.handedOut);
    }
}

// IsConnected and Disconnect pass through to the inner transport, and Disconnect is counted once.
// The layer answers IQVNetConnection1 but not IQVNetConnection.
TEST_F(CryptLayer, ForwardsTheOtherOperationsAndAnswersItsBaseInterface) {
    EXPECT_EQ(m_crypt->IsConnected(), S_OK);
    EXPECT_EQ(m_crypt->Disconnect(), S_OK);
    EXPECT_EQ(m_inner->m_cDisconnects.load(), 1);
    EXPECT_EQ(m_crypt->IsConnected(), S_FALSE);
    IUnknown* p = nullptr;
    EXPECT_EQ(m_crypt->QueryInterface(IID_IQVNetConnection1, (void**)&p), S_OK);
    if (p) p->Release();
    EXPECT_EQ(m_crypt->QueryInterface(IID_IQVNetConnection, (void**)&p), E_NOINTERFACE);
}

}  // namespace
