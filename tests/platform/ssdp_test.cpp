#include "platform/upnp/ssdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address_v4;
using clock_type = upnp::answer_budget::clock;

upnp::host_network net(const char* address, const char* mask) {
    return {make_address_v4(address), make_address_v4(mask)};
}

} // namespace

TEST(Ssdp, AnAnswerNamesTheHostsAddressOnThePeersOwnNetworkAndNoneElsewhere) {
    const std::vector<upnp::host_network> host = {
        net("127.0.0.1", "255.0.0.0"),        net("192.168.1.5", "255.255.255.0"),
        net("10.0.0.2", "255.0.0.0"),         net("10.1.2.3", "255.255.0.0"),
        net("172.16.0.9", "255.255.255.255"),
    };
    const struct {
        const char* peer;
        const char* location;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.200.3.4", "127.0.0.1"},
        {"192.168.1.77", "192.168.1.5"},
        {"192.168.2.77", ""},
        {"10.9.9.9", "10.0.0.2"},
        {"10.1.200.1", "10.1.2.3"}, // the narrower of two networks that hold it
        {"172.16.0.9", "172.16.0.9"},
        {"172.16.0.10", ""},
        {"203.0.113.5", ""},
        {"0.0.0.0", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(upnp::local_address_for_peer(make_address_v4(r.peer), host), r.location)
            << r.peer;
    EXPECT_EQ(upnp::local_address_for_peer(make_address_v4("127.0.0.1"), {}), "");
}

TEST(Ssdp, EachPeerGetsABoundedNumberOfAnswersASecond) {
    const clock_type::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const struct {
        const char* peer;
        int ms;
        std::size_t wanted;
        std::size_t granted;
    } rows[] = {
        {"192.168.1.2", 0, 5, 5},                                // ssdp:all of one device
        {"192.168.1.2", 10, 5, 5},    {"192.168.1.2", 20, 5, 0}, // its second is spent
        {"192.168.1.3", 30, 3, 3},                               // another peer has its own
        {"192.168.1.3", 40, 9, 7},                               // part of what it asks
        {"192.168.1.4", 50, 1, 0}, // three peers of this second: no room
        {"192.168.1.2", 999, 1, 0},   {"192.168.1.2", 1000, 5, 5}, // a new second
        {"192.168.1.4", 1030, 1, 1},                               // room once .3's second ended
        {"192.168.1.3", 1040, 10, 0}, // .3 was let go; .2 and .4 hold the room
    };
    upnp::answer_budget budget(10, 2);
    for (const auto& r : rows)
        EXPECT_EQ(budget.take(make_address_v4(r.peer), r.wanted, at(r.ms)), r.granted)
            << r.peer << " at " << r.ms << " ms";
}
