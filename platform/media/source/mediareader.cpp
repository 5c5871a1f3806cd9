#include "mediareader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

extern "C" {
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
    : m_pContext(nullptr), m_nextDrain(0), m_bEnded(false), m_rtOrigin(0), m_bInterrupted(false) {}

CMediaReader::~CMediaReader() { Close(); }

void CMediaReader::Close() {
    for (AVBSFContext*& bsf : m_filters) av_bsf_free(&bsf);
    m_filters.clear();
    m_wanted.clear();
    if (m_pContext) avformat_close_input(&m_pContext);
}

int CMediaReader::InterruptCallback(void* opaque) { return static_cast<CMediaReader*>(opaque)->m_bInterrupted ? 1 : 0; }

HRESULT CMediaReader::Open(const std::string& path) {
    if (m_pContext) return E_UNEXPECTED;
    struct stat sb = {};
    if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (stat(path.c_str(), &sb) != 0) return FromErrno(errno);
    // A pipe or a device would be read as an endless live stream.
    if (!S_ISREG(sb.st_mode)) return VFW_E_INVALID_FILE_FORMAT;

    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return E_OUTOFMEMORY;
    ctx->interrupt_callback.callback = &CMediaReader::InterruptCallback;
    ctx->interrupt_callback.opaque = this;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The explicit protocol keeps a name with a colon from being taken for
    // a URL.
    const std::string url = "file:" + path;
    int ret = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) return FromAvError(ret);  // ctx was freed
    m_pContext = ctx;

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
        AVBSFContext* bsf = m_filters[idx];
        if (!bsf) return Convert(pkt.release(), pPacket);
        // A frame that the conversion refuses (damaged length prefixes) is
        // dropped; the stream goes on at the next one.
        if (av_bsf_send_packet(bsf, pkt.get()) < 0) continue;
        m_nextDrain = static_cast<size_t>(idx);
    }
}
