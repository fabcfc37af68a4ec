// The probe's HDR read: a PQ or HLG stream whose container carries no static
// metadata usually brings it with its first decoded picture (HEVC SEI), so
// that picture is decoded once at open.
#include "core/av_ptr.h"
#include "core/decode.h"
#include "core/rewind.h"
#include "describe/describe.h"

namespace {

constexpr int kProbePackets = 64;

// A packet queue owned for the length of one function.
struct local_queue {
    kova_q q{};
    explicit local_queue(int32_t capacity) { kova_q_init(&q, capacity); }
    ~local_queue() { kova_q_free(&q); }
    local_queue(const local_queue &) = delete;
    local_queue &operator=(const local_queue &) = delete;
};

// How the first picture is read. quick: only the stream's first packet goes
// in, followed at once by the end of input, so that the decoder gives out
// that packet's picture without waiting for the later ones its reordering
// would otherwise want (a picture's side data comes with its own packet).
// Otherwise packets go in until a picture comes out.
enum class read_mode { quick, until_picture };

// Decodes the stream's first picture (at most 64 packets of any stream
// read) and completes its HDR record from it. 1 when a picture came, 0 when
// none did, -1 when the decoder could not be opened: the demuxer has not
// moved then.
int read_first_picture(kova_engine *e, kova_stream *s, AVPacket *pkt, AVFrame *frame, read_mode mode)
{
    const AVCodec *codec = avcodec_find_decoder(s->st->codecpar->codec_id);
    if (!codec) return -1;
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), s->st->codecpar) < 0) return -1;
    // Only the side data is looked at, never the pixels: the loop filters
    // (deblocking, SAO) are skipped, which changes no side data.
    dec->skip_loop_filter = AVDISCARD_ALL;
    kova_limit_pixels(dec.get(), e->cfg.max_pixels);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return -1;
    dec->pkt_timebase = s->st->time_base;

    local_queue input(kProbePackets);
    int read = 0;
    bool ended = false;
    int32_t end_sent = 0;
    for (;;) {
        int32_t failed = 0;
        const int r = kova_decode_step(dec.get(), &input.q, ended, &end_sent, frame, &failed);
        if (r == KOVA_DECODE_FRAME) {
            kova_hdr_from_frame(s, frame);
            av_frame_unref(frame);
            return 1;
        }
        if (r == KOVA_DECODE_FED) continue;
        // A refused packet ends the read; a picture that failed to come out
        // does not: the next packet may bring one.
        const bool read_on = r == KOVA_DECODE_NEEDS_INPUT || (r < 0 && failed == KOVA_DECODE_CALL_RECEIVE);
        if (!read_on || ended || read >= kProbePackets) return 0;
        read++;
        if (av_read_frame(e->fmt, pkt) < 0) return 0;
        if (pkt->stream_index == s->index) {
            if (kova_q_push(&input.q, pkt) < 0) {
                av_packet_unref(pkt);
                return 0;
            }
            ended = mode == read_mode::quick;
        }
        av_packet_unref(pkt);
    }
}

// Undoes the read: playback starts at the first packet, as after the open.
void rewind(kova_engine *e)
{
    kova_rewind_source(e->fmt, e->start_time_us, -1, kova_rewind_to::first_packet);
    e->demux_eof = 0;
}

} // namespace

void kova_hdr_probe_frames(kova_engine *e)
{
    bool want_hdr = false;
    for (int i = 0; i < e->nb_streams; i++)
        if (e->streams[i].kind == KOVA_KIND_VIDEO && e->streams[i].hdr.transfer != 0) want_hdr = true;
    if (!want_hdr) return;
    // The read is undone by seeking back to the start. A host-I/O source
    // without seek cannot go back: the packets read here (the first key
    // frame, the first audio) would be lost to playback.
    if (e->avio && !e->io.seek) return;

    kova::packet_ptr pkt = kova::make_packet();
    kova::frame_ptr frame = kova::make_frame();
    if (!pkt || !frame) return;
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        if (s->kind != KOVA_KIND_VIDEO || s->hdr.transfer == 0) continue;
        if (s->hdr.has_mastering || s->hdr.has_cll || s->hdr.has_dovi) continue;
        const int got = read_first_picture(e, s, pkt.get(), frame.get(), read_mode::quick);
        if (got < 0) continue;
        rewind(e);
        // A first packet that makes no picture on its own (a stream that
        // starts without a key frame): the whole read, from the start again.
        if (got == 0 && read_first_picture(e, s, pkt.get(), frame.get(), read_mode::until_picture) >= 0) rewind(e);
    }
}
