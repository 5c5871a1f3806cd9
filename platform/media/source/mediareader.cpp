#include "platform/media/source/mediareader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "vfwmsgs.h"
#include "winerror.h"

namespace {

constexpr AVRational kUnits = {1, 10000000};

HRESULT FromErrno(int err) {
    switch (err) {
        case ENOENT:
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        case ENOMEM:
            return E_OUTOFMEMORY;
        default:
            return VFW_E_INVALID_FILE_FORMAT;
    }
}

HRESULT FromAvError(int ret) {
    if (ret == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (ret == AVERROR_EXIT) return E_ABORT;
    if (ret < 0 && ret > -4096) return FromErrno(-ret);
    return VFW_E_INVALID_FILE_FORMAT;
}

bool IsPictureOrSound(const AVStream* st) {
    const AVMediaType type = st->codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
           !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

}  // namespace

CMediaReader::CMediaReader()
    : m_nDemuxed(0), m_pContext(nullptr), m_nextDrain(0), m_bEnded(false), m_rtOrigin(0), m_bInterrupted(false) {}

CMediaReader::~CMediaReader() { Close(); }

void CMediaReader::StopKeyParsers() {
    for (KeyParser& kp : m_keyParsers) {
        if (kp.parser) av_parser_close(kp.parser);
        avcodec_free_context(&kp.codec);
    }
    m_keyParsers.clear();
}

void CMediaReader::Close() {
    StopKeyParsers();
    for (AVBSFContext*& bsf : m_filters) av_bsf_free(&bsf);
    m_filters.clear();
    m_wanted.clear();
    if (m_pContext) avformat_close_input(&m_pContext);
}

int CMediaReader::InterruptCallback(void* opaque) { return static_cast<CMediaReader*>(opaque)->m_bInterrupted ? 1 : 0; }

bool CMediaReader::CanParseKeysItself() const {
    if (!m_pContext->iformat || std::strcmp(m_pContext->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
    if (m_pContext->nb_streams == 0) return false;
    for (unsigned i = 0; i < m_pContext->nb_streams; ++i) {
        const AVCodecParameters* par = m_pContext->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_AAC) continue;
        // avcC: version 1, then the NAL length size in the low bits of byte 4.
        if (par->codec_id == AV_CODEC_ID_H264 && par->extradata && par->extradata_size >= 7 && par->extradata[0] == 1)
            continue;
        return false;
    }
    return true;
}

HRESULT CMediaReader::StartKeyParsers() {
    m_keyParsers.assign(m_pContext->nb_streams, KeyParser());
    for (unsigned i = 0; i < m_pContext->nb_streams; ++i) {
        const AVCodecParameters* par = m_pContext->streams[i]->codecpar;
        if (par->codec_id != AV_CODEC_ID_H264) continue;
        KeyParser& kp = m_keyParsers[i];
        kp.lengthSize = (par->extradata[4] & 3) + 1;
        kp.codec = avcodec_alloc_context3(nullptr);
        kp.parser = av_parser_init(AV_CODEC_ID_H264);
        if (!kp.codec || !kp.parser || avcodec_parameters_to_context(kp.codec, par) < 0) return E_OUTOFMEMORY;
        // Whole frames, as libavformat gives its header parsers.
        kp.parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    return S_OK;
}

bool CMediaReader::ParserKey(size_t stream, const AVPacket* pkt) {
    KeyParser& kp = m_keyParsers[stream];
    // The parser starts every frame as no key frame; only an IDR slice, a
    // recovery-point SEI or the parameter sets that SEI parsing reads can
    // change that. A frame whose length prefixes do not add up goes to the
    // parser too.
    bool bAsk = false;
    const int n = kp.lengthSize;
    int pos = 0;
    while (pos < pkt->size) {
        if (pkt->size - pos < n) {
            bAsk = true;
            break;
        }
        uint32_t len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | pkt->data[pos + i];
        pos += n;
        if (len == 0 || len > static_cast<uint32_t>(pkt->size - pos)) {
            bAsk = true;
            break;
        }
        const int type = pkt->data[pos] & 0x1F;
        if (type == 5 || type == 6 || type == 7 || type == 8) {
            bAsk = true;
            break;
        }
        pos += static_cast<int>(len);
    }
    if (!bAsk) return false;

    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(kp.parser, kp.codec, &out, &outSize, pkt->data, pkt->size, pkt->pts, pkt->dts, pkt->pos);
    const int key = kp.parser->key_frame;
    const int type = kp.parser->pict_type;
    return key == 1 || (key == -1 && type == AV_PICTURE_TYPE_I) ||
           (key == -1 && type == AV_PICTURE_TYPE_NONE && (pkt->flags & AV_PKT_FLAG_KEY));
}

HRESULT CMediaReader::SwitchToParsers(AVPacketPtr* pPkt) {
    // Its demuxer ends up in this reader, and so answers this reader's
    // Interrupt from the start.
    CMediaReader parsed;
    HRESULT hr = parsed.OpenWith(m_path, false, this);
    if (FAILED(hr)) return hr;
    if (parsed.StreamCount() != StreamCount()) return VFW_E_INVALID_FILE_FORMAT;
    for (size_t i = 0; i < m_wanted.size(); ++i) {
        parsed.m_pContext->streams[i]->discard = m_wanted[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    AVPacketPtr pkt(av_packet_alloc());
    if (!pkt) return E_OUTOFMEMORY;
    uint64_t seen = 0;
    for (;;) {
        if (m_bInterrupted) return E_ABORT;
        av_packet_unref(pkt.get());
        const int ret = av_read_frame(parsed.m_pContext, pkt.get());
        if (ret == AVERROR_EOF) return VFW_E_INVALID_FILE_FORMAT;
        if (ret < 0) return m_bInterrupted ? E_ABORT : FromAvError(ret);
        const int idx = pkt->stream_index;
        if (idx < 0 || static_cast<size_t>(idx) >= m_wanted.size() || !m_wanted[idx]) continue;
        if (seen++ == m_nDemuxed) break;
    }
    const AVPacket* mine = pPkt->get();
    if (pkt->stream_index != mine->stream_index || pkt->size != mine->size || pkt->pos != mine->pos ||
        (pkt->size > 0 && std::memcmp(pkt->data, mine->data, static_cast<size_t>(pkt->size)) != 0)) {
        return VFW_E_INVALID_FILE_FORMAT;
    }
    // The old demuxer goes with parsed.
    std::swap(m_pContext, parsed.m_pContext);
    StopKeyParsers();
    *pPkt = std::move(pkt);
    return S_OK;
}

HRESULT CMediaReader::Open(const std::string& path, bool bStreaming) { return OpenWith(path, bStreaming, this); }

HRESULT CMediaReader::OpenWith(const std::string& path, bool bStreaming, CMediaReader* pInterrupter) {
    if (m_pContext) return E_UNEXPECTED;
    struct stat sb = {};
    if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (stat(path.c_str(), &sb) != 0) return FromErrno(errno);
    // A pipe or a device would be read as an endless live stream.
    if (!S_ISREG(sb.st_mode)) return VFW_E_INVALID_FILE_FORMAT;

    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return E_OUTOFMEMORY;
    ctx->interrupt_callback.callback = &CMediaReader::InterruptCallback;
    ctx->interrupt_callback.opaque = pInterrupter;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The explicit protocol keeps a name with a colon from being taken for
    // a URL.
    const std::string url = "file:" + path;
    int ret = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) return FromAvError(ret);  // ctx was freed
    m_pContext = ctx;
    m_path = path;

    // Before the stream information is read, which would start the
    // demuxer's parsers.
    if (bStreaming && CanParseKeysItself()) {
        HRESULT hr = StartKeyParsers();
        if (FAILED(hr)) {
            Close();
            return hr;
        }
        m_pContext->flags |= AVFMT_FLAG_NOPARSE;
    }

    ret = avformat_find_stream_info(m_pContext, nullptr);
    if (ret < 0) {
        Close();
        return ret == AVERROR(ENOMEM) ? E_OUTOFMEMORY : VFW_E_INVALID_FILE_FORMAT;
    }

    bool haveOrigin = false;
    REFERENCE_TIME origin = std::numeric_limits<REFERENCE_TIME>::max();
    for (unsigned i = 0; i < m_pContext->nb_streams; ++i) {
        const AVStream* st = m_pContext->streams[i];
        if (!IsPictureOrSound(st) || st->start_time == AV_NOPTS_VALUE) continue;
        origin = std::min(origin, av_rescale_q(st->start_time, st->time_base, kUnits));
        haveOrigin = true;
    }
    if (!haveOrigin && m_pContext->start_time != AV_NOPTS_VALUE) {
        origin = av_rescale_q(m_pContext->start_time, AV_TIME_BASE_Q, kUnits);
        haveOrigin = true;
    }
    m_rtOrigin = haveOrigin ? origin : 0;

    m_filters.assign(m_pContext->nb_streams, nullptr);
    m_wanted.assign(m_pContext->nb_streams, true);
    return S_OK;
}

int CMediaReader::StreamCount() const { return m_pContext ? static_cast<int>(m_pContext->nb_streams) : 0; }

AVStream* CMediaReader::Stream(int i) const {
    if (i < 0 || i >= StreamCount()) return nullptr;
    return m_pContext->streams[i];
}

HRESULT CMediaReader::Select(const std::vector<bool>& wanted) {
    if (!m_pContext) return E_UNEXPECTED;
    const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
    for (size_t i = 0; i < m_wanted.size(); ++i) {
        AVStream* st = m_pContext->streams[i];
        const bool want = i < wanted.size() && wanted[i];
        m_wanted[i] = want;
        st->discard = want ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        av_bsf_free(&m_filters[i]);
        // The filter passes a stream that is Annex B already unchanged.
        if (!want || st->codecpar->codec_id != AV_CODEC_ID_H264) continue;
        if (!annexB) return E_FAIL;
        AVBSFContext* bsf = nullptr;
        int ret = av_bsf_alloc(annexB, &bsf);
        if (ret < 0) return E_OUTOFMEMORY;
        ret = avcodec_parameters_copy(bsf->par_in, st->codecpar);
        bsf->time_base_in = st->time_base;
        if (ret >= 0) ret = av_bsf_init(bsf);
        if (ret < 0) {
            av_bsf_free(&bsf);
            return ret == AVERROR(ENOMEM) ? E_OUTOFMEMORY : VFW_E_INVALID_FILE_FORMAT;
        }
        m_filters[i] = bsf;
    }
    return S_OK;
}

HRESULT CMediaReader::Convert(AVPacket* pkt, MediaPacket* pOut) {
    const AVStream* st = m_pContext->streams[pkt->stream_index];
    pOut->stream = pkt->stream_index;
    pOut->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    pOut->hasStart = ts != AV_NOPTS_VALUE;
    pOut->hasStop = pOut->hasStart && pkt->duration > 0;
    if (pOut->hasStart) {
        pOut->start = av_rescale_q(ts, st->time_base, kUnits) - m_rtOrigin;
        // The stop is the end's own rounding, so that consecutive frames
        // join without gaps.
        if (pOut->hasStop) pOut->stop = av_rescale_q(ts + pkt->duration, st->time_base, kUnits) - m_rtOrigin;
    }
    pOut->packet.reset(pkt);
    return S_OK;
}

bool CMediaReader::TakeFiltered(MediaPacket* pOut) {
    while (m_nextDrain < m_filters.size()) {
        AVBSFContext* bsf = m_filters[m_nextDrain];
        if (bsf) {
            AVPacketPtr pkt(av_packet_alloc());
            if (pkt && av_bsf_receive_packet(bsf, pkt.get()) == 0) {
                pkt->stream_index = static_cast<int>(m_nextDrain);
                Convert(pkt.release(), pOut);
                return true;
            }
        }
        ++m_nextDrain;
    }
    return false;
}

HRESULT CMediaReader::Read(MediaPacket* pPacket) {
    if (!pPacket) return E_POINTER;
    if (!m_pContext) return E_UNEXPECTED;
    for (;;) {
        if (m_bInterrupted) return E_ABORT;
        // Whatever a filter holds goes out before the next packet is read;
        // m_nextDrain walks the filters from the one last fed.
        if (TakeFiltered(pPacket)) return S_OK;
        if (m_bEnded) return S_FALSE;

        AVPacketPtr pkt(av_packet_alloc());
        if (!pkt) return E_OUTOFMEMORY;
        int ret = av_read_frame(m_pContext, pkt.get());
        if (ret == AVERROR_EOF) {
            m_bEnded = true;
            for (AVBSFContext* bsf : m_filters) {
                if (bsf) av_bsf_send_packet(bsf, nullptr);
            }
            m_nextDrain = 0;
            continue;
        }
        if (ret < 0) return m_bInterrupted ? E_ABORT : FromAvError(ret);

        // Streams that appear after the header (MPEG-TS) were not selected.
        const int idx = pkt->stream_index;
        if (idx < 0 || static_cast<size_t>(idx) >= m_wanted.size() || !m_wanted[idx]) continue;
        if (static_cast<size_t>(idx) < m_keyParsers.size() && m_keyParsers[idx].parser) {
            if (pkt->size <= 0) continue;
            if (pkt->duration <= 0) {
                HRESULT hr = SwitchToParsers(&pkt);
                if (FAILED(hr)) return hr;
            } else if (ParserKey(static_cast<size_t>(idx), pkt.get())) {
                pkt->flags |= AV_PKT_FLAG_KEY;
            } else {
                pkt->flags &= ~AV_PKT_FLAG_KEY;
            }
        }
        m_nDemuxed++;
        AVBSFContext* bsf = m_filters[idx];
        if (!bsf) return Convert(pkt.release(), pPacket);
        // A frame that the conversion refuses (damaged length prefixes) is
        // dropped; the stream goes on at the next one.
        if (av_bsf_send_packet(bsf, pkt.get()) < 0) continue;
        m_nextDrain = static_cast<size_t>(idx);
    }
}
