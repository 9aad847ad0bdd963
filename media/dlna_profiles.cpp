/*
 * Maps MIME types to DLNA profile texts and decides which profile a probed file really fits.
 * fill_dlna_profiles loads a fixed table into a file-local map, which dlna_profiles hands out by
 * reference, so it must run before any reader. dlna_profile_of checks the probe facts (container,
 * codecs, sample rate, channels, picture size) against each profile's limits and returns an empty
 * name when none fits. dlna_field turns that name into the fourth protocolInfo field, with "*" for
 * an empty name.
 */
#include "media/dlna_profiles.h"

#include "core/text.h"
#include "platform/capture/probe.h"

namespace media {

namespace {
// Filled only by fill_dlna_profiles; a read before that sees an empty map.
std::map<std::string, std::wstring> profiles;
}

const std::map<std::string, std::wstring>& dlna_profiles() {
    return profiles;
}

void fill_dlna_profiles() {
    static const std::pair<const char*, const wchar_t*> rows[] = {
        {"audio/mpeg", L"DLNA.ORG_PN=MP3"},
        {"audio/x-ms-wma", L"DLNA.ORG_PN=WMAFULL"},
        {"audio/x-aac", L"DLNA.ORG_PN=AAC"},
        {"audio/ogg", L"DLNA.ORG_PN=OGG"},
        {"audio/flac", L"DLNA.ORG_PN=FLAC"},
        {"audio/ac3", L"DLNA.ORG_PN=AC3"},
        {"video/x-ms-asf", L"DLNA.ORG_PN=VC1_ASF_AP_L1_WMA"},
        {"video/x-ms-wmv", L"DLNA.ORG_PN=WMVMED_BASE"},
        {"video/mp4", L"DLNA.ORG_PN=AVC_TS_HD"},
        {"video/x-flv", L"DLNA.ORG_PN=AVC_TS_HD"},
        {"video/quicktime", L"DLNA.ORG_PN=AVC_TS_HD"},
        {"video/x-msvideo", L"DLNA.ORG_PN=AVI"},
        {"video/x-matroska", L"DLNA.ORG_PN=MATROSKA"},
        {"video/webm", L"DLNA.ORG_PN=MATROSKA"},
        {"video/mpeg", L"DLNA.ORG_PN=MPEG1"},
        {"image/jpeg", L"DLNA.ORG_PN=JPEG"},
        {"image/png", L"DLNA.ORG_PN=PNG"},
    };
    // Assignment rather than insert, so a second call overwrites each key with the same text and
    // adds no rows.
    for (const auto& [mime, text] : rows)
        profiles[mime] = text;
}

namespace {

// Case-insensitive match of mime against any listed type; an empty list gives false.
bool is_type(std::string_view mime, std::initializer_list<std::string_view> types) {
    for (const std::string_view t : types)
        if (cl::iequals(mime, t)) return true;
    return false;
}

// True only for a known size (both sides positive) that fits w by h as given: 1920x1080 fits
// within(f, 1920, 1080), while 1080x1920 does not.
bool within(const capture::media_facts& f, int w, int h) {
    return f.width > 0 && f.height > 0 && f.width <= w && f.height <= h;
}

// H.264 profile numbers as libavcodec gives them.
constexpr int h264_baseline = 66, h264_constrained_baseline = 66 | 512, h264_main = 77,
              h264_high = 100;
constexpr int aac_low_complexity = 1;

// Returns a name only for H.264 with AAC-LC, and rfind(..., 0) == 0 tests that the container name
// starts with "mov,mp4".
std::string video_profile(const capture::media_facts& f) {
    // MP4 only: the same streams in a transport stream or a QuickTime file
    // are other profiles, which a player tells apart by the name.
    if (f.container.rfind("mov,mp4", 0) != 0 || f.video_codec != "h264") return {};
    if (f.audio_codec != "aac" || f.audio_profile != aac_low_complexity) return {};
    const int p = f.video_profile;
    // Constrained baseline is 66 with bit 512 set, so it must be listed apart from plain 66.
    const bool main_or_less =
        p == h264_baseline || p == h264_constrained_baseline || p == h264_main;
    // SD is tried first: 640x480 Main with stereo gets the SD name, 1280x720 High with stereo gets
    // the HD name, and 1280x720 Main with 6 channels fits neither.
    if (main_or_less && within(f, 720, 576) && f.channels <= 6) return "AVC_MP4_MP_SD_AAC_MULT5";
    if ((main_or_less || p == h264_high) && within(f, 1920, 1080) && f.channels <= 2)
        return "AVC_MP4_HP_HD_AAC";
    return {};
}

} // namespace

// Each MIME branch returns on its own, so an unlisted type and a file failing its branch both give
// "".
std::string dlna_profile_of(std::string_view mime, const capture::media_facts& f) {
    if (is_type(mime, {"audio/mpeg"})) {
        const bool rate =
            f.sample_rate == 32000 || f.sample_rate == 44100 || f.sample_rate == 48000;
        // A 22050 Hz or 6-channel MP3 gets no profile.
        if (f.container == "mp3" && f.audio_codec == "mp3" && rate && f.channels >= 1 &&
            f.channels <= 2)
            return "MP3";
        return {};
    }
    if (is_type(mime, {"audio/wav", "audio/x-wav", "audio/wave", "audio/L16"})) {
        const bool rate = f.sample_rate == 44100 || f.sample_rate == 48000;
        // 16-bit PCM in either byte order, with no video stream.
        if ((f.audio_codec == "pcm_s16le" || f.audio_codec == "pcm_s16be") && rate &&
            f.channels >= 1 && f.channels <= 2 && f.video_codec.empty())
            return "LPCM";
        return {};
    }
    if (is_type(mime, {"image/jpeg"})) {
        if (f.video_codec != "mjpeg") return {};
        // Smallest class first so the tightest one wins: 800x600 misses 640x480 and gets JPEG_MED,
        // while 5000x3000 fits none.
        if (within(f, 640, 480)) return "JPEG_SM";
        if (within(f, 1024, 768)) return "JPEG_MED";
        if (within(f, 4096, 4096)) return "JPEG_LRG";
        return {};
    }
    if (is_type(mime, {"image/png"}))
        return f.video_codec == "png" && within(f, 4096, 4096) ? "PNG_LRG" : std::string();
    if (is_type(mime, {"video/mp4"})) return video_profile(f);
    return {};
}

std::string dlna_field(std::string_view profile) {
    // A known profile is followed by fixed parameter fields.
    if (profile.empty()) return "*";
    return "DLNA.ORG_PN=" + std::string(profile) +
           ";DLNA.ORG_PS=1;DLNA.ORG_CI=0;DLNA.ORG_OP=01;"
           "DLNA.ORG_FLAGS=01500000000000000000000000000000";
}

} // namespace media
