// The sink's handshake on real sockets, against a client written here from
// the packet layouts: the encryption offer and answer in clear, the logon
// challenge and response (under the RC4 layer when both are on), the
// refusals, and what a silent or vanished client costs the others.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/netsnk/handshakeclient.h"

namespace snktest {
namespace {

TEST_F(SinkHandshake, BothStepsAdmitTheClientAndTheStreamArrivesEncrypted) {
    Start(true, true);
    TestClient c(Raw());
    c.Negotiate();
    ASSERT_TRUE(c.Send(0x80, c.Response(u"viewer", u"pass word", 1)));
    ASSERT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }));
    EXPECT_EQ(LastUsername(), u"viewer");

    const std::vector<BYTE> payload = Bytes(500, 7);
    TestClient framer(-1);
    framer.m_sequence = 9;
    ASSERT_EQ(Deliver(framer.Frame(2, payload, false), 0, 10), S_OK);
    Packet p;
    ASSERT_TRUE(c.Read(&p));
    EXPECT_EQ(p.type, 0x42);
    EXPECT_EQ(p.sequence, 9);
    EXPECT_EQ(p.payload, payload);
}

TEST_F(SinkHandshake, LogonAloneAdmitsOnlyTheRightNameAndPassword) {
    struct {
        const char* name;
        std::u16string user, proofUser, password;
        bool admitted;
    } cases[] = {
        {"right", u"Admin", u"Admin", u"s3cret", true},
        {"wrong password", u"Admin", u"Admin", u"secret", false},
        {"name with another case", u"admin", u"admin", u"s3cret", false},
        {"unknown user", u"guest", u"guest", u"s3cret", false},
        {"proof for another name", u"Admin", u"viewer", u"s3cret", false},
        {"empty name", u"", u"", u"", false},
    };
    Start(true, false);
    LONG admitted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(Raw());
        std::vector<BYTE> response = client.Response(c.proofUser, c.password, 0);
        // The name the sink looks up is the one sent, whatever the proof.
        response.resize(32);
        const auto name = Utf16Bytes(c.user);
        response.insert(response.end(), name.begin(), name.end());
        ASSERT_TRUE(client.Send(0x80, response));
        if (c.admitted) {
            ++admitted;
            EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == admitted; }));
            EXPECT_EQ(LastUsername(), c.user);
        } else {
            EXPECT_TRUE(client.Closed(5000)) << "refused at once, not waited out";
            EXPECT_EQ(ConnectionCount(m_sink), admitted);
        }
    }
}

TEST_F(SinkHandshake, MalformedAnswersAndResponsesAreRefusedAtOnce) {
    struct {
        const char* name;
        bool encryption;
        // Changes the well-formed packet's payload.
        void (*spoil)(std::vector<BYTE>*);
    } cases[] = {
        {"answer of 32 bytes", true, [](std::vector<BYTE>* p) { p->pop_back(); }},
        {"answer of 34 bytes", true, [](std::vector<BYTE>* p) { p->push_back(0); }},
        {"answer with mode 0", true, [](std::vector<BYTE>* p) { (*p)[0] = 0; }},
        {"answer with a wrong proof", true, [](std::vector<BYTE>* p) { (*p)[5] ^= 1; }},
        {"response of 31 bytes", false, [](std::vector<BYTE>* p) { p->resize(31); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start(!c.encryption, c.encryption);
        TestClient client(Raw());
        const auto start = std::chrono::steady_clock::now();
        std::vector<BYTE> payload;
        BYTE type;
        if (c.encryption) {
            Packet offer;
            ASSERT_TRUE(client.Read(&offer));
            payload = client.Answer(offer.payload);
            type = 0x81;
        } else {
            payload = client.Response(u"Admin", u"s3cret", 0);
            type = 0x80;
        }
        c.spoil(&payload);
        ASSERT_TRUE(client.Send(type, payload));
        EXPECT_TRUE(client.Closed(5000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(ConnectionCount(m_sink), 0);
    }
}

TEST_F(SinkHandshake, AnUnrelatedPacketBeforeTheAwaitedOneInTheSameReadIsSkipped) {
    Start(false, true);
    TestClient client(Raw());
    Packet offer;
    ASSERT_TRUE(client.Read(&offer));
    std::vector<BYTE> both = client.Frame(4, Bytes(40, 3), false);
    const auto answer = client.Frame(0x81, client.Answer(offer.payload), false);
    both.insert(both.end(), answer.begin(), answer.end());
    ASSERT_TRUE(client.Write(both));
    EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }));
}

TEST_F(SinkHandshake, AClientThatClosesDoesNotHoldUpTheNext) {
    // The handshake's read sees the end of the connection at once and
    // drops the client, instead of reading an empty socket until the step's
    // limit.
    Start(true, true);
    {
        TestClient gone(Raw());
        Packet offer;
        ASSERT_TRUE(gone.Read(&offer));
        HostClose(gone.m_fd);
        m_clients.pop_back();
    }
    const auto start = std::chrono::steady_clock::now();
    TestClient next(Raw());
    next.Negotiate();
    ASSERT_TRUE(next.Send(0x80, next.Response(u"Admin", u"s3cret", 1)));
    EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SinkHandshake, AResponseInClearIsNeverHeardAndTheWholeHandshakeHasOneDeadline) {
    // After the negotiation the sink hears only marked packets: the clear
    // response is dropped and the handshake runs out 15 s after the client
    // came, however late it answered the offer (not 15 s after the answer).
    // A client that comes meanwhile is admitted at once.
    Start(true, true);
    const auto start = std::chrono::steady_clock::now();
    TestClient clear(Raw());
    Packet offer;
    ASSERT_TRUE(clear.Read(&offer));
    std::this_thread::sleep_for(std::chrono::seconds(9));
    ASSERT_TRUE(clear.Send(0x81, clear.Answer(offer.payload)));
    clear.m_encrypted = true;
    const auto response = clear.Response(u"Admin", u"s3cret", 1);
    ASSERT_TRUE(clear.Write(clear.Frame(0x80, response, false)));

    const auto nextStart = std::chrono::steady_clock::now();
    TestClient next(Raw());
    next.Negotiate();
    ASSERT_TRUE(next.Send(0x80, next.Response(u"Admin", u"s3cret", 1)));
    EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - nextStart, std::chrono::seconds(5));

    EXPECT_TRUE(clear.Closed(25000));
    const auto closedAfter = std::chrono::steady_clock::now() - start;
    EXPECT_GT(closedAfter, std::chrono::seconds(12));
    EXPECT_LT(closedAfter, std::chrono::seconds(21));
    EXPECT_EQ(ConnectionCount(m_sink), 1);
}

TEST_F(SinkHandshake, HundredsOfSilentSocketsDoNotKeepAViewerOut) {
    // Each silent socket holds at most its own slot, and a new client takes
    // the slot of the oldest: the viewer who knows the password is in as
    // soon as its packets have crossed.
    constexpr int kSilent = 200;
    // Both ends of every socket, the handshakes' threads and their events
    // live in this process: more descriptors than the usual 1024.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Start(true, true);
    for (int i = 0; i < kSilent; i++) ASSERT_GE(Raw(), 0) << "socket " << i;
    ASSERT_TRUE(Eventually([&] { return LastID() == kSilent; }, 20000)) << LastID() << " accepted";

    const auto start = std::chrono::steady_clock::now();
    TestClient viewer(Raw());
    viewer.Negotiate();
    ASSERT_TRUE(viewer.Send(0x80, viewer.Response(u"viewer", u"pass word", 1)));
    ASSERT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }, 2000));
    EXPECT_EQ(LastUsername(), u"viewer");
    const std::vector<BYTE> payload = Bytes(300, 5);
    TestClient framer(-1);
    ASSERT_EQ(Deliver(framer.Frame(2, payload, false), 0, 10), S_OK);
    Packet p;
    ASSERT_TRUE(viewer.Read(&p, 2000));
    EXPECT_EQ(p.payload, payload);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0) << "admitted and served";
    std::printf("behind %d silent sockets: admitted and served in %.3f s\n", kSilent, seconds);
}

TEST_F(SinkHandshake, AClientSendingBytesThatMakeNoHandshakePacketIsDroppedAtOnce) {
    // A few KiB without the awaited packet end the handshake: the client is
    // not read and parsed until the deadline.
    std::vector<BYTE> junk(32 * 1024);
    for (size_t i = 0; i < junk.size(); i++) {
        junk[i] = (BYTE)(i * 31 + 7);
        if (junk[i] == 'Z') junk[i] = 'Y';
    }
    std::vector<BYTE> unrelated;
    while (unrelated.size() < junk.size()) {
        TestClient framer(-1);
        const auto packet = framer.Frame(4, Bytes(200, 1), false);
        unrelated.insert(unrelated.end(), packet.begin(), packet.end());
    }
    // A marked header announcing 16 MiB, whose payload never ends.
    std::vector<BYTE> huge = {'Z', 'K', 'S', 'F', 0xC0, 1, 0, 0, 0, 1, 0};
    huge[10] = Crc8(huge.data(), 10);
    huge.insert(huge.end(), junk.begin(), junk.end());
    struct {
        const char* name;
        bool login, encryption;
        // Whether the client answers the offer before it sends the bytes.
        bool negotiate;
        const std::vector<BYTE>* bytes;
    } cases[] = {
        {"bytes instead of the answer", false, true, false, &junk},
        {"other packets instead of the answer", false, true, false, &unrelated},
        {"bytes instead of the response", true, false, false, &junk},
        {"bytes under the layer instead of the response", true, true, true, &junk},
        {"packets in clear under the layer", true, true, true, &unrelated},
        {"a 16 MiB packet under the layer", true, true, true, &huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start(c.login, c.encryption);
        TestClient client(Raw());
        if (c.negotiate) client.Negotiate();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Write(*c.bytes));
        EXPECT_TRUE(client.Closed(8000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "long before 15 s";
        EXPECT_EQ(ConnectionCount(m_sink), 0);
    }
}

TEST_F(SinkHandshake, StopEndsEveryHandshakeInProgressAtOnce) {
    Start(true, true);
    for (int i = 0; i < 20; i++) Raw();
    TestClient offered(Raw());
    Packet offer;
    ASSERT_TRUE(offered.Read(&offer));
    TestClient challenged(Raw());
    challenged.Negotiate();
    Packet challenge;
    ASSERT_TRUE(challenged.Read(&challenge));
    ASSERT_TRUE(Eventually([&] { return LastID() == 22; }));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_sink->Stop(), S_OK);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0);
    std::printf("stopped with 22 handshakes in progress in %.3f s\n", seconds);
    EXPECT_TRUE(offered.Closed(5000));
    EXPECT_TRUE(challenged.Closed(5000));
    EXPECT_EQ(ConnectionCount(m_sink), 0);
}

TEST_F(SinkHandshake, StopEndsTheLogonOfASilentClient) {
    Start(true, false);
    TestClient silent(Raw());
    Packet challenge;
    ASSERT_TRUE(silent.Read(&challenge));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_sink->Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(silent.Closed(5000));
    EXPECT_EQ(ConnectionCount(m_sink), 0);
}

}  // namespace
}  // namespace snktest
