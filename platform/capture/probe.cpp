/*
 * Reads the facts of a media file through libavformat from a descriptor the caller opened. A
 * custom AVIOContext feeds the demuxer: its read, seek and interrupt callbacks all work on one
 * stack-held source that pairs the descriptor with the stop flag. probe_media allocates the buffer
 * and the I/O context, attaches them to a format context, opens and probes it, and then fills
 * media_facts from the best video and the best audio stream. Header values are kept only when they
 * look plausible. Two scope guards release the format context first, then the I/O context and its
 * buffer, on every return.
 */
#include "platform/capture/probe.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace capture {

namespace {

struct source {
    int fd;
    const std::atomic<bool>* stop;
};

// Retries a read cut short by a signal. A read of 0 bytes becomes AVERROR_EOF, and any other
// failure becomes its errno wrapped by AVERROR.
int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* s = static_cast<source*>(opaque);
    for (;;) {
        const ssize_t n = ::read(s->fd, buf, std::size_t(size));
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<source*>(opaque);
    // AVSEEK_SIZE asks for the file's size, not for a move. The size comes from seeking to the
    // end, and then the old offset is restored, so the demuxer goes on reading from where it was.
    if (whence & AVSEEK_SIZE) {
        const off_t here = ::lseek(s->fd, 0, SEEK_CUR);
        const off_t end = ::lseek(s->fd, 0, SEEK_END);
        ::lseek(s->fd, here, SEEK_SET);
        return end < 0 ? AVERROR(errno) : int64_t(end);
    }
    // AVSEEK_FORCE is only a hint. With it removed, whence is a plain SEEK_SET, SEEK_CUR or
    // SEEK_END for lseek.
    const off_t r = ::lseek(s->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : int64_t(r);
}

int interrupted(void* opaque) {
    auto* s = static_cast<source*>(opaque);
    // libavformat polls this during blocking work, and a 1 makes the open or probe give up and
    // fail. A null stop pointer never interrupts.
    return s->stop && s->stop->load() ? 1 : 0;
}

// A value a header gives, when it is a plausible one; 0 (unknown) else: a
// damaged header gives any number, and a player is better off without one.
int plausible(int v, int most) {
    return v > 0 && v <= most ? v : 0;
}

std::string error_text(int r) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    return text;
}

} // namespace

bool probe_media(int fd, media_facts& out, std::string& why, const std::atomic<bool>* stop) {
    out = media_facts{};
    source src{fd, stop};
    constexpr int buffer_size = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    if (!buffer) {
        why = "out of memory";
        return false;
    }
    // A write flag of 0 and no write callback make the context read-only. src lives in this frame,
    // so every use of io has to end before the function returns.
    AVIOContext* io = avio_alloc_context(buffer, buffer_size, 0, &src, read_packet, nullptr, seek);
    if (!io) {
        av_free(buffer);
        why = "out of memory";
        return false;
    }
    // Holds io by reference and frees the buffer io points to at the end, which libavformat may
    // have swapped for another, rather than the one allocated above.
    struct io_closer {
        AVIOContext*& io;
        ~io_closer() {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    } io_close{io};
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        why = "out of memory";
        return false;
    }
    // AVFMT_FLAG_CUSTOM_IO tells avformat_close_input to leave pb alone, so io_closer is what
    // frees it.
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->interrupt_callback = AVIOInterruptCB{interrupted, &src};
    // On failure the context is freed by the open itself.
    int r = avformat_open_input(&fmt, nullptr, nullptr, nullptr);
    if (r < 0) {
        why = "not a media file (" + error_text(r) + ")";
        return false;
    }
    // Declared after io_close, so its destructor runs first: the format context is closed while
    // its I/O context still exists.
    struct fmt_closer {
        AVFormatContext*& f;
        ~fmt_closer() { avformat_close_input(&f); }
    } fmt_close{fmt};
    r = avformat_find_stream_info(fmt, nullptr);
    if (r < 0) {
        why = "no stream information (" + error_text(r) + ")";
        return false;
    }
    out.container = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0)
        out.duration_ms = fmt->duration / (AV_TIME_BASE / 1000);
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0) {
        const AVCodecParameters* p = fmt->streams[v]->codecpar;
        out.width = plausible(p->width, 65535);
        out.height = plausible(p->height, 65535);
        // One implausible side drops both sides, so a picture size is either whole or absent:
        // 70000x480 becomes 0x0.
        if (out.width == 0 || out.height == 0) out.width = out.height = 0;
        out.video_codec = avcodec_get_name(p->codec_id);
        out.video_profile = p->profile;
    }
    const int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a >= 0) {
        const AVCodecParameters* p = fmt->streams[a]->codecpar;
        out.channels = plausible(p->ch_layout.nb_channels, 64);
        out.sample_rate = plausible(p->sample_rate, 1000000);
        out.bits_per_sample = plausible(p->bits_per_coded_sample, 64);
        out.audio_codec = avcodec_get_name(p->codec_id);
        out.audio_profile = p->profile;
    }
    // A file with neither kind of stream fails, even though the container was read.
    if (v < 0 && a < 0) {
        why = "neither picture nor sound";
        return false;
    }
    return true;
}

} // namespace capture
