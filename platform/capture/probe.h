// What a media file says about itself: its length, picture size, audio
// channels and sample rate, and the codecs and container that decide which
// player profile it fits. Read with libavformat from a descriptor the caller
// opened, so the caller alone decides which file may be read.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace capture {

struct media_facts {
    int64_t duration_ms = -1;                               // -1: unknown
    int width = 0, height = 0;                              // 0: no picture
    int channels = 0, sample_rate = 0, bits_per_sample = 0; // 0: no sound, or unknown
    std::string container;   // libavformat's short name of the demuxer ("mp3", "wav", ...)
    std::string video_codec; // codec names ("h264", "mjpeg", "png", ...), "" when absent
    std::string audio_codec;
    int video_profile = -1; // the codec's profile number (H.264: 66, 77, 100, ...)
    int audio_profile = -1; // AAC: 1 is LC
};

// Reads the facts of the file open on fd (read from the current offset, the
// descriptor is not closed). False when the file cannot be understood; then
// `why` names the reason. `stop` ends a read early when it turns true.
bool probe_media(int fd, media_facts& out, std::string& why, const std::atomic<bool>* stop);

} // namespace capture
