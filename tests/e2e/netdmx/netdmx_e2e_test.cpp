// The demultiplexer as a user meets it: the components of the build
// registered into this program's fresh prefix with vorn-regsvr, graphs run by
// vorn-graph in child processes. Stored stream files are made by the
// multiplexer from MP4 files that ffmpeg writes, or written byte by byte
// here from the packet layout; the demultiplexer's output is compared with
// the multiplexer's input sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "objbase.h"
#include "streams.h"
#include "tests/support/referencecrc.h"
#include "tests/support/testsupport.h"
#include "interfaces/vornids.h"
#include "tests/support/graphdump.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vorn::test::ChildResult;
using vorn::test::RunChild;

// --- Bytes of the stream, written and read here from the layout ------------

uint8_t Crc8(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc8(p, n); }

uint16_t Crc16(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc16(p, n); }

// CRC-32 as the dump sink prints it (reflected, 0xEDB88320), bit by bit.
uint32_t Crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Little-endian, n bytes: Put(b, 0x0102, 2) appends 02 01; Get reads the same order back.
void Put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// 16 bytes: Data1, Data2 and Data3 little-endian, then Data4's 8 bytes as they stand; GetGuid
// reads this layout back.
void PutGuid(Bytes& b, const GUID& g) {
    Put(b, g.Data1, 4);
    Put(b, g.Data2, 2);
    Put(b, g.Data3, 2);
    for (int i = 0; i < 8; i++) b.push_back(g.Data4[i]);
}

GUID GetGuid(const uint8_t* p) {
    GUID g;
    g.Data1 = (uint32_t)Get(p, 4);
    g.Data2 = (uint16_t)Get(p + 4, 2);
    g.Data3 = (uint16_t)Get(p + 6, 2);
    for (int i = 0; i < 8; i++) g.Data4[i] = p[8 + i];
    return g;
}

// Builds a stream file packet by packet; the sequence byte rises by one per packet or Skip and
// wraps after 255.
class Writer {
public:
    Writer& Packet(uint8_t type, const Bytes& payload) {
        // Four magic bytes, type, sequence and 4-byte length make 10 bytes, and their CRC-8 makes
        // the header 11 bytes long.
        Bytes h = {'Z', 'K', 'S', 'F', type, m_sequence++};
        Put(h, payload.size(), 4);
        h.push_back(Crc8(h.data(), 10));
        bytes.insert(bytes.end(), h.begin(), h.end());
        // An empty payload has no CRC-16, so an empty packet takes 11 bytes and any other 13 +
        // length, e.g. 31 for an 18-byte header payload.
        if (!payload.empty()) {
            bytes.insert(bytes.end(), payload.begin(), payload.end());
            Put(bytes, Crc16(payload.data(), payload.size()), 2);
        }
        return *this;
    }
    Writer& Header(uint8_t count, int64_t base) {
        // Stream count, a 1, the base time and 8 zero bytes: 18 bytes, the least FirstHeaderGroup
        // accepts.
        Bytes p = {count, 1};
        Put(p, (uint64_t)base, 8);
        Put(p, 0, 8);
        return Packet(0, p);
    }
    Writer& Descriptor(uint8_t index, const GUID& major, int32_t bufferSize) {
        // 58 bytes: index at 0, flags 0 at 1, major type at 2, null subtype at 18, a zero at 34
        // read back as the sample size, buffer size at 38, null format type at 42, and no format
        // block.
        Bytes p = {index, 0};
        PutGuid(p, major);
        PutGuid(p, GUID_NULL);
        Put(p, 0, 4);
        Put(p, (uint32_t)bufferSize, 4);
        PutGuid(p, GUID_NULL);
        return Packet(1, p);
    }
    Writer& Sample(uint8_t index, uint8_t flags, int64_t start, int64_t duration, const Bytes& data) {
        // An 18-byte prefix (index, flags, start, duration), so the sample's data begins at
        // payload offset 18.
        Bytes p = {index, flags};
        Put(p, (uint64_t)start, 8);
        Put(p, (uint64_t)duration, 8);
        p.insert(p.end(), data.begin(), data.end());
        return Packet(2, p);
    }
    // Uses up a sequence number without writing anything, so a reader sees a gap where a packet
    // was lost.
    Writer& Skip() {
        m_sequence++;
        return *this;
    }

    Bytes bytes;

private:
    uint8_t m_sequence = 0;
};

// A valid packet found in a file: checked the way a reader checks it.
struct FoundPacket {
    uint8_t type;
    Bytes payload;
};

// A packet counts only if the magic and CRC-8 match, it fits in the file and its CRC-16 matches;
// otherwise the scan moves one byte on, so junk, damaged and cut packets simply vanish. Sequence
// numbers are not checked.
std::vector<FoundPacket> PacketsOf(const Bytes& file) {
    std::vector<FoundPacket> out;
    size_t p = 0;
    while (p + 11 <= file.size()) {
        const uint8_t* h = file.data() + p;
        const uint64_t length = Get(h + 6, 4);
        const bool header = h[0] == 'Z' && h[1] == 'K' && h[2] == 'S' && h[3] == 'F' && Crc8(h, 10) == h[10];
        const uint64_t size = length == 0 ? 11 : 13 + length;
        if (header && p + size <= file.size() &&
            (length == 0 || Crc16(h + 11, (size_t)length) == Get(h + 11 + length, 2))) {
            out.push_back({h[4], Bytes(h + 11, h + 11 + length)});
            p += (size_t)size;
        } else {
            p++;
        }
    }
    return out;
}

// --- Running the tools -----------------------------------------------------

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gives an empty Bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

ChildResult Graph(std::vector<std::string> args) {
    // Every graph runs against this program's prefix with a 60 s run limit, inside RunChild's
    // limit of 120.
    args.insert(args.begin(), {VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "--seconds", "60"});
    return RunChild(args, 120);
}

using vorn::test::DumpLine;
using vorn::test::DumpLines;
using vorn::test::Lines;

std::vector<DumpLine> OfPin(const std::vector<DumpLine>& lines, const std::string& pin) {
    std::vector<DumpLine> out;
    for (const DumpLine& d : lines) {
        if (d.pin == pin) out.push_back(d);
    }
    return out;
}

// Eight lowercase hex digits, as the dump prints its crc; 9 bytes leave room for the terminator.
std::string Hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", v);
    return text;
}

class NetDmxE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // All five components are registered once per suite into the test prefix.
        const ChildResult r =
            RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOW_RUNTIME, VORN_GRAPH_COMPONENT,
                      VORN_MEDIA_SOURCE, VORN_NETMUX_COMPONENT, VORN_NETDMX_COMPONENT});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    vorn::test::TempDir m_dir;
};

// A hand-made file: bytes that are no packet, a damaged packet and a lost
// one, each stream's samples with their own flags.
struct HandMade {
    Bytes file;
    // Per output pin name, the expected dump lines' fields in order.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> expected;
};

HandMade HandMadeFile() {
    HandMade h;
    Writer w;
    // 15 leading bytes: nine of text, then the magic followed by two zero bytes that fail the
    // CRC-8; hand.bin strips exactly these 15.
    w.bytes = {'n', 'o', ' ', 'p', 'a', 'c', 'k', 'e', 't', 'Z', 'K', 'S', 'F', 0, 0};
    const int64_t base = 20000000;
    w.Header(2, base).Descriptor(0, MEDIATYPE_Video, 4096).Descriptor(1, MEDIATYPE_Audio, 4096);
    auto sample = [&](uint8_t stream, uint8_t flags, int n, bool delivered, bool disc) {
        // 10 + n bytes of stream*50 + n, e.g. stream 1, n = 3 gives 13 bytes of 53, so every
        // sample's len and crc differ.
        const Bytes data(10 + (size_t)n, (uint8_t)(stream * 50 + n));
        const int64_t start = base + n * 400000;
        w.Sample(stream, flags, start, 400000, data);
        if (!delivered) return;
        // Stream 0 plays on Output 01, stream 1 on Output 02; times are relative to base, e.g. n =
        // 1 gives start 400000 and stop 800000; sync follows flag 0x04.
        h.expected[stream == 0 ? "Output 01" : "Output 02"].push_back({{"start", std::to_string(n * 400000)},
                                                                       {"stop", std::to_string(n * 400000 + 400000)},
                                                                       {"mstart", "-"},
                                                                       {"mstop", "-"},
                                                                       {"sync", (flags & 0x04) ? "1" : "0"},
                                                                       {"disc", disc ? "1" : "0"},
                                                                       {"len", std::to_string(data.size())},
                                                                       {"crc", Hex8(Crc32(data))}});
    };
    // Each stream's first sample carries 0x1C, so it is expected with sync and disc set.
    sample(0, 0x1C, 0, true, true);
    sample(1, 0x1C, 0, true, true);
    sample(0, 0x18, 1, true, false);
    // Damaged: one payload byte changed after its checksum was computed.
    const size_t damaged = w.bytes.size() + 20;
    sample(1, 0x1C, 1, false, false);
    w.bytes[damaged] ^= 0x01;
    // Everything up to the next header is dropped.
    sample(0, 0x18, 2, false, false);
    // A lost packet right before stream 1's sample 3.
    w.Skip();
    sample(1, 0x1C, 3, false, false);
    // A new header with another base; the expected times of samples 5 and 6 still count from
    // 20000000, so the test expects this base not to shift them.
    w.Header(2, 999);
    // Sample 4 lacks the sync flag and is expected to be dropped; delivery resumes at the sync
    // samples of n = 5, each with disc.
    sample(0, 0x18, 4, false, false);
    sample(0, 0x1C, 5, true, true);
    sample(1, 0x1C, 5, true, true);
    sample(0, 0x18, 6, true, false);
    h.file = w.bytes;
    return h;
}

// Only pins with expectations are checked; each must show exactly its samples in order plus one
// final end-of-stream line.
void ExpectDump(const std::vector<DumpLine>& lines, const HandMade& h) {
    for (const auto& [pin, want] : h.expected) {
        SCOPED_TRACE(pin);
        const std::vector<DumpLine> got = OfPin(lines, pin);
        ASSERT_EQ(got.size(), want.size() + 1);
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].fields, want[i]) << "sample " << i;
        EXPECT_TRUE(got.back().eos);
    }
}

TEST_F(NetDmxE2E, RenderingAStoredStreamFindsTheFileSourceAndTheDemultiplexer) {
    const HandMade h = HandMadeFile();
    // By its extension, and by its first bytes under another name.
    for (const char* name : {"hand.zks", "hand.bin"}) {
        SCOPED_TRACE(name);
        Bytes file = h.file;
        // Without the 15 leading bytes, hand.bin begins with a header packet and is recognised by
        // its content alone.
        if (std::string(name) == "hand.bin") file.erase(file.begin(), file.begin() + 15);
        WriteFile(m_dir / name, file);
        const ChildResult r = Graph({"render", m_dir / name, "--dump"});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
        ExpectDump(DumpLines(r.output), h);
    }
}

TEST_F(NetDmxE2E, RenderingAStoredFileThatHoldsNoStreamFailsAndDumpsNothing) {
    // The demultiplexer refuses these; render once dumped their raw bytes
    // instead and called it a success.
    Bytes random(70000);
    // A fixed-seed linear congruential sequence whose top byte fills each of 70000 bytes, so the
    // file is the same on every run.
    uint32_t state = 12345;
    for (uint8_t& b : random) {
        state = state * 1103515245u + 12345u;
        b = (uint8_t)(state >> 24);
    }
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {{"empty.zks", {}}, {"random.zks", random}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_dir / c.name, c.bytes);
        const ChildResult r = Graph({"render", m_dir / c.name, "--dump"});
        // Exit 1, no dump at all, and exactly one error line naming the demultiplexer.
        EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
        EXPECT_TRUE(r.output.empty()) << r.output;
        EXPECT_NE(r.errors.find("'VORN Network Demultiplexer (2.0)' refused it"), std::string::npos) << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << "one line: " << r.errors;
    }
}

// A stored stream that ends inside a packet (a recording stopped in the
// middle of a write) plays every whole packet, and vorn-graph says where the
// cut packet began; what played is all there was, so the status is 0.
TEST_F(NetDmxE2E, AFileCutInsideAPacketPlaysWhatIsWholeAndSaysWhereItIsCut) {
    const HandMade h = HandMadeFile();
    Writer tail;
    tail.bytes = h.file;
    // Where the appended packet begins: its payload is 18 + 300 = 318 bytes, so it is 331 bytes
    // whole.
    const size_t cutAt = tail.bytes.size();
    tail.Sample(0, 0x18, 2000000, 400000, Bytes(300, 0x5A));
    const struct {
        const char* name;
        size_t cbKept;  // of the cut packet
    } cases[] = {{"cut in the payload", 100}, {"cut in the header", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_dir / "cut.zks", Bytes(tail.bytes.begin(), tail.bytes.begin() + (ptrdiff_t)(cutAt + c.cbKept)));
        const ChildResult r = Graph({"render", m_dir / "cut.zks", "--dump"});
        EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
        // The same dump as the whole hand-made file: the cut sample is never delivered.
        ExpectDump(DumpLines(r.output), h);
        EXPECT_NE(
            r.errors.find("cut.zks is cut: its data ends inside a packet that begins at byte " + std::to_string(cutAt)),
            std::string::npos)
            << r.errors;
    }
    // A whole file says nothing of the kind.
    WriteFile(m_dir / "whole.zks", h.file);
    const ChildResult r = Graph({"render", m_dir / "whole.zks", "--dump"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.errors.find(" is cut"), std::string::npos) << r.errors;
}

TEST_F(NetDmxE2E, AHandMadeFilePlaysThroughFileSourceDemultiplexerAndDump) {
    const HandMade h = HandMadeFile();
    WriteFile(m_dir / "hand.zks", h.file);
    // The pipeline is named filter by filter, linked by "!", instead of letting render pick the
    // filters.
    const ChildResult r = Graph({"File Source (Async.)", "location=" + (m_dir / "hand.zks"), "!",
                                 "VORN Network Demultiplexer (2.0)", "!", "dump"});
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    ExpectDump(DumpLines(r.output), h);
}

// The descriptors of a stored stream's first header group.
struct Descriptor {
    int index;
    GUID major, sub, format;
    uint8_t flags;
    int32_t sampleSize;
    Bytes formatBlock;
};

struct StreamStart {
    int64_t baseTime = 0;
    int streams = 0;
    std::vector<Descriptor> descriptors;
};

// Collects the descriptors between the first header and the first sample or next header; a header
// under 18 bytes or a descriptor under 58 bytes is skipped.
StreamStart FirstHeaderGroup(const Bytes& file) {
    StreamStart s;
    bool inGroup = false;
    for (const FoundPacket& p : PacketsOf(file)) {
        if (p.type == 0) {
            if (inGroup) break;
            if (p.payload.size() < 18) continue;
            s.streams = p.payload[0];
            s.baseTime = (int64_t)Get(p.payload.data() + 2, 8);
            inGroup = true;
        } else if (p.type == 1 && inGroup && p.payload.size() >= 58) {
            const uint8_t* d = p.payload.data();
            // Offsets as Writer::Descriptor lays them out: major at 2, subtype at 18, format type
            // at 42, flags at 1, sample size at 34, format block from 58.
            s.descriptors.push_back({d[0], GetGuid(d + 2), GetGuid(d + 18), GetGuid(d + 42), d[1],
                                     (int32_t)Get(d + 34, 4), Bytes(d + 58, d + p.payload.size())});
        } else if (p.type == 2 && inGroup) {
            break;
        }
    }
    return s;
}

class RoundTrip : public NetDmxE2E {
protected:
    void MakeStreamFile() {
        const std::string mp4 = m_dir / "in.mp4";
        // Three seconds of 320x240 test video at 25 frames per second, one key frame per 25, plus
        // a 440 Hz tone, written as H.264 and AAC.
        const ChildResult made = RunChild({VORN_FFMPEG, "-loglevel", "error",    "-y",
                                           "-f",        "lavfi",     "-i",       "testsrc=size=320x240:rate=25",
                                           "-f",        "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
                                           "-t",        "3",         "-c:v",     "libx264",
                                           "-g",        "25",        "-pix_fmt", "yuv420p",
                                           "-c:a",      "aac",       mp4},
                                          120);
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        const ChildResult muxed = Graph({"Media File Source", "location=" + mp4, "!", "VORN Network Multiplexer (2.0)",
                                         "!", "File writer", "location=" + (m_dir / "out.zks")});
        ASSERT_EQ(muxed.exitCode, 0) << muxed.output << muxed.errors;
        // The MP4's own dump is the reference that the demultiplexer's output is compared with.
        m_source = Graph({"Media File Source", "location=" + mp4, "!", "dump"});
        ASSERT_EQ(m_source.exitCode, 0) << m_source.output << m_source.errors;
    }

    ChildResult m_source;
};

std::string OutputPinName(int index) {
    char name[32];
    // Two digits at least: index 0 gives "Output 01".
    std::snprintf(name, sizeof(name), "Output %.2d", index + 1);
    return name;
}

// "-" passes unchanged; otherwise the base is subtracted, e.g. "20400000" with base 20000000 gives
// "400000".
std::string Minus(const std::string& time, int64_t base) {
    if (time == "-") return time;
    return std::to_string(std::stoll(time) - base);
}

TEST_F(RoundTrip, TheMultiplexersFilePlaysBackToItsInputSampleBySample) {
    MakeStreamFile();
    // MakeStreamFile's asserts return only from MakeStreamFile, so the test must stop here itself.
    if (HasFatalFailure()) return;
    const Bytes file = ReadFile(m_dir / "out.zks");
    const StreamStart start = FirstHeaderGroup(file);
    ASSERT_EQ(start.streams, 2);
    ASSERT_EQ(start.descriptors.size(), 2u);

    const ChildResult played = Graph({"File Source (Async.)", "location=" + (m_dir / "out.zks"), "!",
                                      "VORN Network Demultiplexer (2.0)", "!", "dump"});
    ASSERT_EQ(played.exitCode, 0) << played.output << played.errors;
    const std::vector<DumpLine> source = DumpLines(m_source.output);
    const std::vector<DumpLine> output = DumpLines(played.output);

    for (const Descriptor& d : start.descriptors) {
        // The source names its pins Video and Audio; any major type other than video is taken as
        // audio.
        const std::string sourcePin = d.major == MEDIATYPE_Video ? "Video" : "Audio";
        const std::string outputPin = OutputPinName(d.index);
        SCOPED_TRACE(sourcePin + " -> " + outputPin);
        const std::vector<DumpLine> want = OfPin(source, sourcePin);
        const std::vector<DumpLine> got = OfPin(output, outputPin);
        ASSERT_GT(want.size(), 10u);
        ASSERT_EQ(got.size(), want.size());
        // The last line is the end of stream, checked on its own below.
        for (size_t i = 0; i + 1 < want.size(); i++) {
            SCOPED_TRACE("sample " + std::to_string(i));
            for (const char* field : {"len", "crc", "sync", "disc"}) {
                EXPECT_EQ(got[i].fields.at(field), want[i].fields.at(field)) << field;
            }
            // The multiplexer's times are expected back minus the base time from the stream's
            // first header.
            EXPECT_EQ(got[i].fields.at("start"), Minus(want[i].fields.at("start"), start.baseTime));
            EXPECT_EQ(got[i].fields.at("stop"), Minus(want[i].fields.at("stop"), start.baseTime));
        }
        EXPECT_TRUE(want.back().eos);
        EXPECT_TRUE(got.back().eos);
    }
}

TEST_F(RoundTrip, EachOutputCarriesItsDescriptorsMediaType) {
    MakeStreamFile();
    if (HasFatalFailure()) return;
    const StreamStart start = FirstHeaderGroup(ReadFile(m_dir / "out.zks"));
    ASSERT_EQ(start.descriptors.size(), 2u);

    // This test creates filters in its own process, so it initialises COM itself.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        IGraphBuilder* pGraph = nullptr;
        ASSERT_EQ(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, (void**)&pGraph),
            S_OK);
        const std::string path = m_dir / "out.zks";
        const std::u16string wpath(path.begin(), path.end());
        IBaseFilter* pSource = nullptr;
        ASSERT_EQ(pGraph->AddSourceFilter(wpath.c_str(), u"source", &pSource), S_OK);
        IBaseFilter* pDmx = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_QVNetDmx, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void**)&pDmx),
                  S_OK);
        ASSERT_EQ(pGraph->AddFilter(pDmx, u"VORN Network Demultiplexer (2.0)"), S_OK);
        IPin* pOut = nullptr;
        IPin* pIn = nullptr;
        ASSERT_EQ(pSource->FindPin(u"Output", &pOut), S_OK);
        ASSERT_EQ(pDmx->FindPin(u"Input 01", &pIn), S_OK);
        // The output pins are looked up only after the input has been connected.
        ASSERT_EQ(pGraph->ConnectDirect(pOut, pIn, nullptr), S_OK);

        for (const Descriptor& d : start.descriptors) {
            const std::string name = OutputPinName(d.index);
            SCOPED_TRACE(name);
            const std::u16string wname(name.begin(), name.end());
            IPin* pPin = nullptr;
            ASSERT_EQ(pDmx->FindPin(wname.c_str(), &pPin), S_OK);
            IEnumMediaTypes* pTypes = nullptr;
            ASSERT_EQ(pPin->EnumMediaTypes(&pTypes), S_OK);
            AM_MEDIA_TYPE* pmt = nullptr;
            ULONG fetched = 0;
            ASSERT_EQ(pTypes->Next(1, &pmt, &fetched), S_OK);
            EXPECT_EQ(pmt->majortype, d.major);
            EXPECT_EQ(pmt->subtype, d.sub);
            EXPECT_EQ(pmt->formattype, d.format);
            // Descriptor flag bit 0 gives fixed-size samples, bit 1 temporal compression.
            EXPECT_EQ(pmt->bFixedSizeSamples, (d.flags & 1) ? TRUE : FALSE);
            EXPECT_EQ(pmt->bTemporalCompression, (d.flags & 2) ? TRUE : FALSE);
            EXPECT_EQ((int32_t)pmt->lSampleSize, d.sampleSize);
            // The format block must equal the descriptor's bytes from offset 58 and must not be
            // empty.
            EXPECT_EQ(Bytes(pmt->pbFormat, pmt->pbFormat + pmt->cbFormat), d.formatBlock);
            EXPECT_GT(pmt->cbFormat, 0u);
            DeleteMediaType(pmt);
            pTypes->Release();
            pPin->Release();
        }
        IPin* pNone = nullptr;
        // Two descriptors give two outputs, so a third must not exist.
        EXPECT_NE(pDmx->FindPin(u"Output 03", &pNone), S_OK);
        pIn->Release();
        pOut->Release();
        pDmx->Release();
        pSource->Release();
        pGraph->Release();
    }
    CoUninitialize();
}

}  // namespace

namespace {

// The multiplexer's encrypted stream files, played back with the key text
// given to vorn-graph, which serves it as its graph site's key callback.
class EncryptedRoundTrip : public RoundTrip {
protected:
    // EXPECT rather than ASSERT, so the caller checks HasFailure after the call.
    std::string Encrypted(int mode) {
        const std::string path = m_dir / ("aes" + std::to_string(mode) + ".zks");
        const ChildResult muxed = Graph({"Media File Source", "location=" + (m_dir / "in.mp4"), "!",
                                         "VORN Network Multiplexer (2.0)", "UseEncryption=" + std::to_string(mode),
                                         "EncryptionKey=e2e secret", "!", "File writer", "location=" + path});
        EXPECT_EQ(muxed.exitCode, 0) << muxed.output << muxed.errors;
        return path;
    }
    std::string KeyFile(const std::string& name, const std::string& text) {
        const std::string path = m_dir / name;
        WriteFile(path, Bytes(text.begin(), text.end()));
        return path;
    }
    // The key-file option comes first when given; the empty word in the list becomes the location
    // of the file.
    ChildResult Play(const std::string& file, const std::string& keyFile) {
        std::vector<std::string> args;
        if (!keyFile.empty()) args = {"--key-file", keyFile};
        for (const char* word : {"File Source (Async.)", "", "!", "VORN Network Demultiplexer (2.0)", "!", "dump"}) {
            args.push_back(*word ? word : "location=" + file);
        }
        return Graph(args);
    }
};

TEST_F(EncryptedRoundTrip, BothKeySizesPlayBackSampleBySampleLikeThePlainStream) {
    MakeStreamFile();
    if (HasFatalFailure()) return;
    const Bytes plainFile = ReadFile(m_dir / "out.zks");
    const ChildResult plain = Play(m_dir / "out.zks", "");
    ASSERT_EQ(plain.exitCode, 0) << plain.output << plain.errors;
    const std::vector<DumpLine> want = DumpLines(plain.output);
    ASSERT_GT(want.size(), 20u);
    // The file's text ends in a newline, and playback with it is still expected to succeed.
    const std::string keyFile = KeyFile("key.txt", "e2e secret\n");

    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string path = Encrypted(mode);
        if (HasFailure()) return;
        const Bytes file = ReadFile(path);
        const std::vector<FoundPacket> packets = PacketsOf(file);
        ASSERT_FALSE(packets.empty());
        // The key exchange (33 bytes) and the 18-byte header padded to 32.
        EXPECT_EQ(packets[0].type, 7);
        EXPECT_EQ(packets[0].payload.size(), 65u);
        EXPECT_EQ(packets[0].payload[0], mode);
        // Only types 7 to 10 or an empty type 3, so no header, descriptor or sample packet appears
        // in clear.
        for (const FoundPacket& p : packets) {
            EXPECT_TRUE((p.type >= 7 && p.type <= 10) || (p.type == 3 && p.payload.empty())) << (int)p.type;
        }
        // No sample's bytes appear in clear.
        size_t checked = 0;
        for (const FoundPacket& p : PacketsOf(plainFile)) {
            // Only samples with at least 16 data bytes after the 18-byte prefix, so a match cannot
            // arise from a short run by chance.
            if (p.type != 2 || p.payload.size() < 18 + 16) continue;
            const Bytes data(p.payload.begin() + 18, p.payload.end());
            EXPECT_EQ(std::search(file.begin(), file.end(), std::boyer_moore_searcher(data.begin(), data.end())),
                      file.end());
            checked++;
        }
        EXPECT_GT(checked, 50u);

        const ChildResult played = Play(path, keyFile);
        ASSERT_EQ(played.exitCode, 0) << played.output << played.errors;
        // Each output's lines in order; the two outputs' threads interleave
        // differently from run to run.
        const std::vector<DumpLine> all = DumpLines(played.output);
        // Same total line count, then each pin's lines in order.
        EXPECT_EQ(all.size(), want.size());
        for (const char* pin : {"Output 01", "Output 02"}) {
            SCOPED_TRACE(pin);
            const std::vector<DumpLine> wantPin = OfPin(want, pin);
            const std::vector<DumpLine> got = OfPin(all, pin);
            ASSERT_GT(wantPin.size(), 10u);
            ASSERT_EQ(got.size(), wantPin.size());
            for (size_t i = 0; i < wantPin.size(); i++) {
                EXPECT_EQ(got[i].fields, wantPin[i].fields) << i;
                EXPECT_EQ(got[i].eos, wantPin[i].eos) << i;
            }
        }
    }
}

TEST_F(EncryptedRoundTrip, WithoutTheRightKeyTextNothingPlays) {
    MakeStreamFile();
    if (HasFatalFailure()) return;
    const std::string path = Encrypted(1);
    if (HasFailure()) return;
    // No key file at all, and key text that differs only in the case of its last letter.
    for (const std::string& keyFile : {std::string(), KeyFile("wrong.txt", "e2e secreT")}) {
        SCOPED_TRACE(keyFile.empty() ? "no key file" : "wrong key text");
        const ChildResult played = Play(path, keyFile);
        EXPECT_NE(played.exitCode, 0);
        EXPECT_TRUE(DumpLines(played.output).empty()) << played.output;
        // No error message may contain the key text.
        EXPECT_EQ(played.errors.find("e2e secre"), std::string::npos);
        // Rendered, the refused stream is a failure too, not its raw bytes.
        std::vector<std::string> args = {"render", path, "--dump"};
        if (!keyFile.empty()) args.insert(args.begin(), {"--key-file", keyFile});
        const ChildResult rendered = Graph(args);
        EXPECT_EQ(rendered.exitCode, 1) << rendered.output << rendered.errors;
        EXPECT_TRUE(rendered.output.empty()) << rendered.output;
        EXPECT_NE(rendered.errors.find("refused it"), std::string::npos) << rendered.errors;
        if (!keyFile.empty()) {
            // With a key file, the message must say that its key was refused.
            EXPECT_NE(rendered.errors.find("the key from --key-file was refused"), std::string::npos)
                << rendered.errors;
        }
        EXPECT_EQ(rendered.errors.find("e2e secre"), std::string::npos);
    }
}

}  // namespace
