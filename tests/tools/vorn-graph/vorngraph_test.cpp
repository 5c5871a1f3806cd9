// vorn-graph as a user runs it: the dump sink's exact lines, filters with
// several outputs, properties, the errors it reports, and files copied
// through the platform's file source and file writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "kernel.h"
#include "objbase.h"
#include "tests/tools/vorn-graph/patternsource.h"
#include "registry.h"
#include "tests/support/testsupport.h"
#include "uuids.h"
#include "tests/support/graphdump.h"

namespace {

namespace fs = std::filesystem;
using vorn::test::ChildResult;
using vorn::test::RunChild;

// CRC-32 (reflected, polynomial 0xEDB88320), bit by bit: independent of the
// table-driven zlib code that vorn-graph uses.
uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", v);
    return text;
}

using vorn::test::Lines;

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

bool ClassRegistered(REFCLSID clsid) {
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    HKEY hkey = nullptr;
    const std::string key = "CLSID\\" + vorn::Utf16ToUtf8(text) + "\\InprocServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

ChildResult Graph(std::vector<std::string> args, int timeoutSeconds = 60) {
    args.insert(args.begin(), {VORN_GRAPH, "--prefix", vorn::test::TestPrefix()});
    return RunChild(args, timeoutSeconds);
}

class VornGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool registered = false;
        if (registered) return;
        // Every component of the build, then the pattern source of this test.
        RunChild({VORN_REGSVR, "--all"}, 120);
        ChildResult result = RunChild({VORN_REGSVR, VORN_PATTERN_SOURCE});
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        registered = true;
    }
};

TEST(Crc32, MatchesTheCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST_F(VornGraph, DumpPrintsOneExactLinePerSampleAndEachStreamsEnd) {
    ChildResult r = Graph({"VORN Test Pattern Source", "!", "dump"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    std::string pattern(1000, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7) & 0xFF);
    const std::vector<std::string> expectedPattern = {
        "Pattern start=0 stop=400000 mstart=0 mstop=5 sync=1 disc=1 len=5 crc=" + Hex8(Crc32("hello")),
        "Pattern start=400000 stop=- mstart=- mstop=- sync=0 disc=0 len=1000 crc=" + Hex8(Crc32(pattern)),
        "Pattern start=- stop=- mstart=- mstop=- sync=0 disc=0 len=0 crc=00000000",
        "Pattern eos",
    };
    EXPECT_EQ(LinesStartingWith(r.output, "Pattern "), expectedPattern);
    // The second output had a dump sink of its own.
    const std::vector<std::string> expectedSecond = {
        "Second start=0 stop=100 mstart=- mstop=- sync=0 disc=0 len=5 crc=" + Hex8(Crc32("world")),
        "Second eos",
    };
    EXPECT_EQ(LinesStartingWith(r.output, "Second "), expectedSecond);
    EXPECT_EQ(Lines(r.output).size(), 6u) << r.output;
    EXPECT_EQ(Crc32("hello"), 0x3610a686u);
    // One EC_COMPLETE once both streams ended, and it ended the run.
    EXPECT_EQ(LinesStartingWith(r.errors, "event EC_COMPLETE "), std::vector<std::string>{"event EC_COMPLETE 0x0 0x0"});
}

TEST_F(VornGraph, NoCrcDumpsTheSameLinesWithoutTheChecksum) {
    ChildResult r = Graph({"--nocrc", "VORN Test Pattern Source", "!", "dump"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    const std::vector<std::string> expected = {
        "Pattern start=0 stop=400000 mstart=0 mstop=5 sync=1 disc=1 len=5 crc=-",
        "Pattern start=400000 stop=- mstart=- mstop=- sync=0 disc=0 len=1000 crc=-",
        "Pattern start=- stop=- mstart=- mstop=- sync=0 disc=0 len=0 crc=-",
        "Pattern eos",
    };
    EXPECT_EQ(LinesStartingWith(r.output, "Pattern "), expected);
    EXPECT_EQ(
        LinesStartingWith(r.output, "Second "),
        (std::vector<std::string>{"Second start=0 stop=100 mstart=- mstop=- sync=0 disc=0 len=5 crc=-", "Second eos"}));
    // Without a dump there is nothing for it to change: refused, not ignored.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--nocrc", "VORN Test Pattern Source"}, {"--nocrc", "render", "/nonexistent/clip.zks"}}) {
        ChildResult refused = Graph(args);
        EXPECT_NE(refused.exitCode, 0) << args[1];
        EXPECT_NE(refused.errors.find("--nocrc goes with a dump"), std::string::npos) << refused.errors;
    }
}

TEST_F(VornGraph, SetsPropertiesThroughTheFiltersAutomation) {
    ChildResult r = Graph({"VORN Test Pattern Source", "Repeat=3", "!", "dump"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(LinesStartingWith(r.output, "Pattern start=400000 ").size(), 3u) << r.output;

    OLECHAR clsid[39];
    StringFromGUID2(CLSID_VornPatternSource, clsid, 39);
    r = Graph({vorn::Utf16ToUtf8(clsid), "repeat=0", "!", "dump"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(LinesStartingWith(r.output, "Pattern start=400000 ").empty()) << r.output;
}

TEST_F(VornGraph, ReportsFailuresWithTheHresultsName) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{"No Such Filter", "!", "dump"}, 1, "no filter 'No Such Filter': 0x80040216 VFW_E_NOT_FOUND"},
        {{"{00000000-0000-0000-0000-0000000000FF}", "!", "dump"}, 1, "REGDB_E_CLASSNOTREG"},
        {{"VORN Test Pattern Source", "Bogus=1", "!", "dump"}, 1, "DISP_E_UNKNOWNNAME"},
        {{"VORN Test Pattern Source", "Repeat=many", "!", "dump"}, 1, "cannot set Repeat=many"},
        {{"VORN Test Pattern Source", "location=x", "!", "dump"}, 1, "E_NOINTERFACE"},
        {{}, 2, "no graph given"},
        {{"VORN Test Pattern Source", "!"}, 2, "usage:"},
        {{"!", "dump"}, 2, "usage:"},
        {{"VORN Test Pattern Source", "stray", "!", "dump"}, 2, "is not Name=value"},
        {{"dump"}, 2, "cannot start a graph"},
        {{"--seconds", "0", "VORN Test Pattern Source"}, 2, "--seconds"},
        {{"--bogus", "VORN Test Pattern Source"}, 2, "unknown option --bogus"},
        {{"render"}, 2, "render takes exactly one file"},
        {{"VORN Test Pattern Source", "--key-file"}, 2, "--key-file needs a value"},
        {{"--key-file", "/nonexistent/key.txt", "VORN Test Pattern Source"}, 2, "cannot read the key file"},
        {{"--key-file", "/", "VORN Test Pattern Source"}, 2, "cannot read the key file /: not a regular file"},
        // The last --prefix counts; one that cannot be a directory.
        {{"--prefix", "/dev/null/vorn", "VORN Test Pattern Source", "!", "dump"},
         1,
         "cannot use the prefix /dev/null/vorn: Not a directory"},
    };
    for (const Case& c : cases) {
        ChildResult r = Graph(c.args);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << "\n" << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << joined << "\n" << r.errors;
    }
    // A prefix that holds no registered components, as a mistyped one does,
    // is named as such rather than by the graph manager it lacks.
    vorn::test::TempDir dir;
    for (const std::string& prefix : {dir / "typo", dir.path()}) {
        const ChildResult r = RunChild({VORN_GRAPH, "--prefix", prefix, "render", dir / "any.zks", "--dump"});
        EXPECT_EQ(r.exitCode, 1) << r.errors;
        EXPECT_NE(r.errors.find("vorn-graph: no components are registered in " + prefix + " (run vorn-regsvr --all)"),
                  std::string::npos)
            << r.errors;
    }
}

TEST_F(VornGraph, SecondsEndsARunThatDoesNotComplete) {
    // Without a sink the pattern source's streams never reach a renderer,
    // so only the time limit ends the run.
    ChildResult r = Graph({"--seconds", "1", "VORN Test Pattern Source"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.errors.find("EC_COMPLETE"), std::string::npos) << r.errors;
}

TEST_F(VornGraph, ASignalStopsTheGraphCleanly) {
    // A graph that never completes; the signal must end it with status 0.
    // The signal may come before the handlers are in place on a slow
    // machine, which kills the child instead: the next attempt waits longer.
    for (int delayMs : {300, 2000, 5000}) {
        const std::string prefix = vorn::test::TestPrefix();
        std::vector<std::string> args = {VORN_GRAPH, "--prefix", prefix, "VORN Test Pattern Source"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, VORN_GRAPH, nullptr, nullptr, argv.data(), environ), 0);
        Sleep(delayMs);
        kill(pid, SIGINT);
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 20000 && done == 0; waited += 20) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) Sleep(20);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "vorn-graph did not stop within 20 s of SIGINT";
        }
        if (WIFSIGNALED(status)) continue;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    FAIL() << "vorn-graph was killed by SIGINT every time";
}

// Deterministic bytes (xorshift64*) of any length.
void WriteData(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    std::vector<char> chunk(1 << 20);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        for (size_t i = 0; i < n; i += 8) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const uint64_t v = state * 0x2545F4914F6CDD1Dull;
            for (size_t k = 0; k < 8 && i + k < n; ++k) chunk[i + k] = static_cast<char>(v >> (8 * k));
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0) return true;
    }
}

TEST_F(VornGraph, CopiesFilesByteForByteThroughTheFileSourceAndWriter) {
    if (!ClassRegistered(CLSID_AsyncReader) || !ClassRegistered(CLSID_FileWriter))
        GTEST_SKIP() << "the file source and file writer are not registered";
    vorn::test::TempDir dir;
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, uint64_t{100} << 20}) {
        SCOPED_TRACE(size);
        const std::string in = dir / ("in" + std::to_string(size));
        const std::string out = dir / ("out" + std::to_string(size));
        WriteData(in, size);
        ChildResult r = Graph({"File Source (Async.)", "location=" + in, "!", "File writer", "location=" + out}, 50);
        ASSERT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(fs::file_size(out), size);
        EXPECT_TRUE(SameBytes(in, out));
        fs::remove(in);
        fs::remove(out);
    }
}

TEST_F(VornGraph, RenderDumpReadsAPlainFileThroughTheFileSource) {
    if (!ClassRegistered(CLSID_AsyncReader)) GTEST_SKIP() << "the file source is not registered";
    vorn::test::TempDir dir;
    const std::string path = dir / "plain.bin";
    WriteData(path, 150000);
    std::string data;
    {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    ChildResult r = Graph({"render", path, "--dump"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_FALSE(lines.empty());
    // Whatever the source calls its pin, each line carries it first; the
    // bytes of the samples are the file's in order.
    const std::string pin = lines[0].substr(0, lines[0].find(" start="));
    size_t offset = 0;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind(pin + " ", 0), 0u) << line;
        if (line == pin + " eos") break;
        const size_t lenAt = line.find(" len=");
        ASSERT_NE(lenAt, std::string::npos) << line;
        const size_t len = std::stoul(line.substr(lenAt + 5));
        ASSERT_LE(offset + len, data.size());
        EXPECT_NE(line.find(" crc=" + Hex8(Crc32(data.substr(offset, len)))), std::string::npos) << line;
        offset += len;
    }
    EXPECT_EQ(offset, data.size());
    EXPECT_EQ(lines.back(), pin + " eos");
}

}  // namespace
