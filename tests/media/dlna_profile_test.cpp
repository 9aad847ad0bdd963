/*
 * Checks that dlna_profile_of names a DLNA profile only when both a file's probed facts and its
 * MIME type fit it, and that dlna_field turns a profile name into the fourth protocolInfo field.
 * The three helpers build capture::media_facts as a probe reports them: sound for audio alone,
 * picture for a single still image, and movie for H.264 video over 48 kHz sound. Each table row
 * pairs a type and facts with the profile expected, where empty means none.
 */
#include "media/dlna_profiles.h"
#include "platform/capture/probe.h"

#include <gtest/gtest.h>

namespace {

capture::media_facts sound(const char* container, const char* codec, int channels, int rate) {
    capture::media_facts f;
    f.container = container;
    f.audio_codec = codec;
    f.channels = channels;
    f.sample_rate = rate;
    // audio_profile is 1 for every sound, so the rows differ only in container, codec, channels
    // and rate.
    f.audio_profile = 1;
    return f;
}

capture::media_facts picture(const char* codec, int w, int h) {
    capture::media_facts f;
    f.container = "image2";
    f.video_codec = codec;
    f.width = w;
    f.height = h;
    return f;
}

capture::media_facts movie(const char* container, int profile, int w, int h, const char* audio,
                           int channels) {
    capture::media_facts f = sound(container, audio, channels, 48000);
    f.video_codec = "h264";
    f.video_profile = profile;
    f.width = w;
    f.height = h;
    return f;
}

// The container name reported for the MP4 family; rows with mpegts or matroska instead get no
// AVC_MP4 profile.
const char* const mp4 = "mov,mp4,m4a,3gp,3g2,mj2";

TEST(dlna_profile, only_what_the_file_is) {
    struct row {
        const char* mime;
        capture::media_facts facts;
        const char* profile;
    };
    // The JPEG rows pin the edges: 640x480 is SM, one pixel wider is MED, 1024x768 is still MED,
    // one row taller is LRG, up to 4096x4096, and a side of 4097 gets none. The type must agree
    // with the facts: PNG data as image/jpeg, or MP4 facts as video/quicktime, get no profile.
    const row rows[] = {
        {"audio/mpeg", sound("mp3", "mp3", 2, 44100), "MP3"},
        {"audio/mpeg", sound("mp3", "mp3", 1, 32000), "MP3"},
        {"audio/mpeg", sound("mp3", "mp3", 2, 22050), ""}, // a half rate is MP3X
        {"audio/mpeg", sound("mp3", "mp3", 6, 48000), ""},
        {"audio/mpeg", sound("wav", "pcm_s16le", 2, 44100), ""}, // named .mp3, is not
        {"audio/wav", sound("wav", "pcm_s16le", 2, 48000), "LPCM"},
        {"audio/x-wav", sound("wav", "pcm_s16le", 1, 44100), "LPCM"},
        {"audio/wav", sound("wav", "pcm_u8", 2, 44100), ""},
        {"audio/wav", sound("wav", "pcm_s24le", 2, 48000), ""},
        {"audio/wav", sound("wav", "pcm_s16le", 2, 96000), ""},
        {"audio/flac", sound("flac", "flac", 2, 44100), ""},
        {"image/jpeg", picture("mjpeg", 640, 480), "JPEG_SM"},
        {"image/jpeg", picture("mjpeg", 641, 480), "JPEG_MED"},
        {"image/jpeg", picture("mjpeg", 1024, 768), "JPEG_MED"},
        {"image/jpeg", picture("mjpeg", 1024, 769), "JPEG_LRG"},
        {"image/jpeg", picture("mjpeg", 4096, 4096), "JPEG_LRG"},
        {"image/jpeg", picture("mjpeg", 4097, 100), ""},
        {"image/jpeg", picture("png", 100, 100), ""},
        {"image/png", picture("png", 500, 500), "PNG_LRG"},
        {"image/png", picture("png", 5000, 500), ""},
        {"video/mp4", movie(mp4, 100, 1920, 1080, "aac", 2), "AVC_MP4_HP_HD_AAC"},
        {"video/mp4", movie(mp4, 100, 320, 240, "aac", 2), "AVC_MP4_HP_HD_AAC"},
        {"video/mp4", movie(mp4, 77, 720, 576, "aac", 6), "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/mp4", movie(mp4, 578, 352, 288, "aac", 2), "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/mp4", movie(mp4, 100, 720, 576, "aac", 6), ""},
        {"video/mp4", movie(mp4, 100, 3840, 2160, "aac", 2), ""},
        {"video/mp4", movie(mp4, 244, 1280, 720, "aac", 2), ""}, // High 4:4:4
        {"video/mp4", movie(mp4, 100, 1280, 720, "mp3", 2), ""},
        {"video/mp4", movie("mpegts", 100, 1280, 720, "aac", 2), ""},
        {"video/quicktime", movie(mp4, 100, 1280, 720, "aac", 2), ""},
        {"video/x-matroska", movie("matroska,webm", 100, 1280, 720, "aac", 2), ""},
    };
    // i numbers the rows so that a failure names its row.
    int i = 0;
    for (const row& r : rows) {
        EXPECT_EQ(media::dlna_profile_of(r.mime, r.facts), r.profile) << "row " << i;
        ++i;
    }
}

TEST(dlna_profile, field_of_a_profile) {
    // No profile gives *; a named profile gives PN followed by fixed PS, CI, OP and FLAGS values.
    EXPECT_EQ(media::dlna_field(""), "*");
    EXPECT_EQ(media::dlna_field("JPEG_SM"),
              "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_PS=1;DLNA.ORG_CI=0;DLNA.ORG_OP=01;"
              "DLNA.ORG_FLAGS=01500000000000000000000000000000");
}

} // namespace
