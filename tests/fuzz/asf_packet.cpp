// An ASF data packet as a live stream's writer hands it on, read by the
// packet helpers a stream client's copy goes through: none reads past the
// packet, and one that refuses a packet leaves its bytes as they were.
#include "platform/capture/capture.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 70000 || size < 1) return 0;
    const unsigned stream = data[0] & 3;
    const std::vector<uint8_t> in(data + 1, data + size);
    // An exact-size heap copy each, so a read past the end is seen.
    std::vector<uint8_t> packet = in;
    uint32_t ms = 0;
    capture::packet_send_time(packet.data(), packet.size(), ms);
    capture::packet_starts_key_frame(packet.data(), packet.size(), stream);
    if (!capture::hide_before_key_frame(packet.data(), packet.size(), stream) && packet != in)
        std::abort();
    packet = in;
    const uint32_t base = size > 8 ? uint32_t(data[1]) << 8 : 0;
    if (!capture::rebase_packet_times(packet.data(), packet.size(), base) && packet != in)
        std::abort();
    packet = in;
    if (capture::rebase_packet_times(packet.data(), packet.size(), 0) && packet != in) std::abort();
    return 0;
}
