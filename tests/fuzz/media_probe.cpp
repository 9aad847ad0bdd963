// A shared file's header as the media store's background pass reads it,
// through our own read and seek callbacks over a descriptor, then the
// profile choice for the types the file may be served as. A read never
// fails on the bytes; what it gives is within the ranges the answers print.
#include "media/dlna_profiles.h"
#include "platform/capture/probe.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    static const int fd = memfd_create("media_probe", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    capture::media_facts facts;
    std::string why;
    const std::atomic<bool> stop{false};
    if (!capture::probe_media(fd, facts, why, &stop)) {
        if (why.empty()) std::abort(); // a refusal always says why
        return 0;
    }
    if (facts.duration_ms < -1 || facts.width < 0 || facts.height < 0 || facts.channels < 0 ||
        facts.sample_rate < 0)
        std::abort();
    for (const char* mime : {"audio/mpeg", "audio/wav", "image/jpeg", "image/png", "video/mp4"}) {
        const std::string profile = media::dlna_profile_of(mime, facts);
        if (!profile.empty() && media::dlna_field(profile).find(profile) == std::string::npos)
            std::abort();
    }
    return 0;
}
