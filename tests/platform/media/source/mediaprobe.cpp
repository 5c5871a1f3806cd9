#include "tests/platform/media/source/mediaprobe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "tests/support/childprocess.h"

namespace mediatest {

namespace {

constexpr int kProgramSeconds = 120;

std::optional<int64_t> Number(const std::string& text) {
    if (text.empty() || text == "N/A") return std::nullopt;
    try {
        size_t used = 0;
        long long v = std::stoll(text, &used);
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// One line of ffprobe's hex dump: "00000000: 0000 0002 0910 ...  ascii".
// The hex part is the 40 columns after the offset, padded with spaces on
// the last line, so the ASCII column is never mistaken for bytes.
bool AppendDumpLine(const std::string& line, std::vector<uint8_t>* out) {
    if (line.size() < 10 || line[8] != ':' || line[9] != ' ') return false;
    for (size_t i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    const std::string hex = line.substr(10, 40);
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Sections of ffprobe's default writer: "[NAME]", key=value lines, a dump
// after "key=" for binary entries, "[/NAME]".
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<uint8_t> dump;

    std::string Get(const std::string& key) const {
        for (const auto& [k, v] : values) {
            if (k == key) return v;
        }
        return {};
    }
};

std::vector<Section> ParseSections(const std::string& text, const std::string& wanted) {
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "[" + wanted + "]") {
            sections.push_back({wanted, {}, {}});
            inside = true;
        } else if (line == "[/" + wanted + "]") {
            inside = false;
        } else if (inside && !AppendDumpLine(line, &sections.back().dump)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) sections.back().values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return sections;
}

std::string RunProbe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORN_FFPROBE, "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    vorn::test::ChildResult r = vorn::test::RunChild(argv, kProgramSeconds);
    EXPECT_EQ(r.exitCode, 0) << "ffprobe failed: " << r.errors;
    return r.exitCode == 0 ? r.output : std::string();
}

}  // namespace

std::vector<ProbedPacket> ProbedFile::PacketsOf(int stream) const {
    std::vector<ProbedPacket> out;
    for (const ProbedPacket& p : packets) {
        if (p.stream == stream) out.push_back(p);
    }
    return out;
}

int64_t ProbedFile::ToUnits(int stream, int64_t ts) const {
    const ProbedStream& s = streams.at(static_cast<size_t>(stream));
    const __int128 num = static_cast<__int128>(ts) * 10000000 * s.timeBaseNum;
    const __int128 den = s.timeBaseDen;
    // Half away from zero, as libavformat's rescaling rounds.
    const __int128 q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
    return static_cast<int64_t>(q);
}

int64_t ProbedFile::Origin() const {
    int64_t origin = std::numeric_limits<int64_t>::max();
    for (const ProbedStream& s : streams) {
        if ((s.codecType == "audio" || s.codecType == "video") && s.startPts)
            origin = std::min(origin, ToUnits(s.index, *s.startPts));
    }
    return origin == std::numeric_limits<int64_t>::max() ? 0 : origin;
}

ProbedFile Probe(const std::string& path) {
    ProbedFile file;
    const std::string streams =
        RunProbe({"-show_data", "-show_entries",
                  "stream=index,codec_name,codec_type,time_base,start_pts,bit_rate,sample_rate,channels,width,height,"
                  "extradata",
                  path});
    for (const Section& s : ParseSections(streams, "STREAM")) {
        ProbedStream st;
        st.index = static_cast<int>(Number(s.Get("index")).value_or(-1));
        st.codecName = s.Get("codec_name");
        st.codecType = s.Get("codec_type");
        const std::string tb = s.Get("time_base");
        const size_t slash = tb.find('/');
        if (slash != std::string::npos) {
            st.timeBaseNum = Number(tb.substr(0, slash)).value_or(0);
            st.timeBaseDen = Number(tb.substr(slash + 1)).value_or(1);
        }
        st.startPts = Number(s.Get("start_pts"));
        st.bitRate = Number(s.Get("bit_rate")).value_or(0);
        st.sampleRate = static_cast<int>(Number(s.Get("sample_rate")).value_or(0));
        st.channels = static_cast<int>(Number(s.Get("channels")).value_or(0));
        st.width = static_cast<int>(Number(s.Get("width")).value_or(0));
        st.height = static_cast<int>(Number(s.Get("height")).value_or(0));
        st.extradata = s.dump;
        EXPECT_EQ(st.index, static_cast<int>(file.streams.size())) << "streams out of order in " << path;
        file.streams.push_back(st);
    }

    const std::string packets =
        RunProbe({"-show_data", "-show_entries", "packet=stream_index,pts,dts,duration,flags,data", path});
    for (const Section& s : ParseSections(packets, "PACKET")) {
        ProbedPacket p;
        p.stream = static_cast<int>(Number(s.Get("stream_index")).value_or(-1));
        p.pts = Number(s.Get("pts"));
        p.dts = Number(s.Get("dts"));
        p.duration = Number(s.Get("duration")).value_or(0);
        p.key = s.Get("flags").find('K') != std::string::npos;
        p.data = s.dump;
        file.packets.push_back(std::move(p));
    }
    return file;
}

bool RunFfmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORN_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    vorn::test::ChildResult r = vorn::test::RunChild(argv, kProgramSeconds);
    EXPECT_EQ(r.exitCode, 0) << "ffmpeg failed: " << r.errors;
    return r.exitCode == 0;
}

}  // namespace mediatest
