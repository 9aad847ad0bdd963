/*
 * Tests the GENA publisher: subscribing through handle, the initial event and later NOTIFYs,
 * checks on callback addresses, and limits on the subscription table. counter is a small
 * automation service whose registered type has one getter, Count, so the publisher can read the
 * value into event bodies. callback_listener is an HTTP server on loopback, run by the same
 * io_context as the publisher, that records the SEQ header and Count of each NOTIFY. The delivery
 * test runs io.run to completion, which needs the listener to close its acceptor once it holds the
 * expected number of events.
 */
#include "platform/automation/type_info.h"
#include "platform/upnp/gena.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using clock_type = std::chrono::steady_clock;

// A SUBSCRIBE with the callback in angle brackets, as in the CALLBACK header, and a 300-second
// timeout.
upnp::gena_request subscription(const std::string& subscriber, const std::string& callback) {
    upnp::gena_request r;
    r.nt = "upnp:event";
    r.callback = "<" + callback + ">";
    r.timeout = "Second-300";
    r.subscriber = subscriber;
    return r;
}

// A service with one evented variable, Count.
struct counter_i : automation::idispatch_i {};
// Used both for registering counter_type and for loading type info in counter's constructor, so
// the two must match.
constexpr automation::guid iid_counter{0x7E1F0A01, 6, 5, {1, 2, 3, 4, 5, 6, 7, 9}};

struct counter : automation::idispatch<counter_i> {
    counter() { load_type_info(automation::program_type_library(), iid_counter); }
    int value = 0;
};

// Getter for Count: casts self back through counter_i to counter, following counter's base chain,
// and returns value as an i4.
automation::hresult counter_value(automation::idispatch_i* self, uint16_t, automation::dispparams&,
                                  automation::variant* r, automation::excepinfo*) {
    *r = automation::variant::from_i4(static_cast<counter*>(static_cast<counter_i*>(self))->value);
    return automation::s_ok;
}

const automation::type_info counter_type{
    iid_counter, L"icounter", {{1, L"Count", automation::member_get, 0, 0, counter_value}}};
// Runs during static initialization, after counter_type is defined above; the test asserts the
// flag before building a counter.
const bool counter_registered = (automation::program_type_library().add(&counter_type), true);

// A subscriber's callback on loopback: takes NOTIFYs one after another and
// keeps (SEQ, Count) of each; stops listening once it holds `want`.
struct callback_listener {
    tcp::acceptor acceptor;
    std::size_t want;
    unsigned short port;
    std::vector<std::pair<std::string, std::string>> got;

    // Binding to port 0 lets the system pick a free port, read back into port; this relies on port
    // being declared after acceptor. With want 0 the acceptor closes at once, so io.run has
    // nothing to wait for.
    callback_listener(asio::io_context& io, std::size_t want)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), want(want),
          port(acceptor.local_endpoint().port()) {
        if (want > 0)
            accept();
        else
            acceptor.close();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cb"; }
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            auto buffer = std::make_shared<beast::flat_buffer>();
            auto req = std::make_shared<http::request<http::string_body>>();
            // A request is recorded only if it was read without error, but every connection gets
            // an answer.
            http::async_read(*stream, *buffer, *req,
                             [this, stream, buffer, req](beast::error_code ec, std::size_t) {
                                 if (!ec)
                                     got.emplace_back(std::string((*req)["SEQ"]),
                                                      count_of(req->body()));
                                 answer(stream);
                             });
        });
    }
    void answer(const std::shared_ptr<beast::tcp_stream>& stream) {
        // The 11 is the HTTP/1.1 version; keep_alive(false) closes the connection after one
        // NOTIFY.
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        res->keep_alive(false);
        http::async_write(*stream, *res, [this, stream, res](beast::error_code, std::size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            // The next accept starts only after the answer, so NOTIFYs are taken one at a time.
            // Closing at want leaves io.run no further work.
            if (got.size() >= want)
                acceptor.close();
            else
                accept();
        });
    }
    // Returns the text between the first "<Count>" and "</Count>", where 7 is the length of
    // "<Count>"; if either tag is missing or they are out of order it returns "?".
    static std::string count_of(const std::string& body) {
        const std::size_t b = body.find("<Count>"), e = body.find("</Count>");
        if (b == std::string::npos || e == std::string::npos || e < b) return "?";
        return body.substr(b + 7, e - b - 7);
    }
};

} // namespace

// In "changes overtake the answer", two changes happen before send_initial, so SEQ 0 carries Count
// 2 and the one later change gives SEQ 1 with Count 3. When the answer was not written, no NOTIFY
// reaches the listener and the subscription is gone.
TEST(Gena, TheInitialEventComesFirstAndOnlyAfterTheAnswerWasWritten) {
    ASSERT_TRUE(counter_registered);
    using heard = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        int changes_before; // while the answer is on its way
        bool written;       // the answer reached the subscriber
        int changes_after;
        heard expected; // (SEQ, Count)
    } rows[] = {
        {"quiet start", 0, true, 2, {{"0", "0"}, {"1", "1"}, {"2", "2"}}},
        // The initial event carries what changed before it; nothing precedes it.
        {"changes overtake the answer", 2, true, 1, {{"0", "2"}, {"1", "3"}}},
        {"answer lost", 1, false, 2, {}},
    };
    for (const auto& r : rows) {
        asio::io_context io;
        // want is the number of expected events, so the listener stops right after the last one,
        // and for the "answer lost" row it never accepts.
        callback_listener cb(io, r.expected.size());
        automation::com_ptr<counter> service(new counter);
        upnp::gena_publisher p;
        p.service = automation::com_ptr<automation::idispatch_i>(service.get());
        p.evented = {{"Count", "ui4", true}};
        const auto a = p.handle(subscription("127.0.0.1", cb.url()), clock_type::now());
        ASSERT_EQ(a.status, 200) << r.name;
        ASSERT_TRUE(a.initial_event) << r.name;
        auto change = [&] {
            ++service->value;
            // 1 is the dispatch id of Count in counter_type.
            p.publish(io, {1});
        };
        for (int i = 0; i < r.changes_before; ++i)
            change();
        p.send_initial(io, a.sid, r.written);
        for (int i = 0; i < r.changes_after; ++i)
            change();
        io.run(); // ends when every NOTIFY was sent or refused
        EXPECT_EQ(cb.got, r.expected) << r.name;
        EXPECT_EQ(p.subscribers(), r.written ? 1u : 0u) << r.name;
    }
}

// The rows expect a callback to be kept only when its host is the subscriber's own literal address
// and its port is absent or in 1..65535. An IPv4-mapped subscriber matches the plain IPv4 host,
// fe80:0::1 matches fe80::1, and an empty subscriber matches nothing. When nothing is kept, handle
// answers 412.
TEST(Gena, CallbacksGoOnlyToTheSubscribersOwnAddressAndAValidPort) {
    const struct {
        const char* subscriber;
        const char* callback;
        bool kept;
    } rows[] = {
        {"192.168.1.20", "http://192.168.1.20:49152/event", true},
        {"192.168.1.20", "http://192.168.1.20/event", true}, // port 80
        {"::ffff:192.168.1.20", "http://192.168.1.20:5000/", true},
        {"fe80::1", "http://[fe80:0::1]:5000/", true},
        {"192.168.1.20", "http://192.168.1.21:49152/event", false}, // a third host
        {"192.168.1.20", "http://192.168.1.20:0/event", false},
        {"192.168.1.20", "http://192.168.1.20:65536/event", false},
        {"192.168.1.20", "http://192.168.1.20:http/event", false},
        {"192.168.1.20", "http://192.168.1.20:/event", false},
        {"192.168.1.20", "http://player.local:5000/event", false}, // no name look-ups
        {"", "http://192.168.1.20:5000/event", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(upnp::own_callbacks({r.callback}, r.subscriber).size(), r.kept ? 1u : 0u)
            << r.subscriber << " " << r.callback;
        upnp::gena_publisher p;
        const auto a = p.handle(subscription(r.subscriber, r.callback), clock_type::now());
        EXPECT_EQ(a.status, r.kept ? 200 : 412) << r.subscriber << " " << r.callback;
    }
}

TEST(Gena, OneAddressCannotLockOthersOut) {
    using upnp::gena_publisher;
    gena_publisher p;
    const auto now = clock_type::now();
    // One address subscribing without end keeps only its share, its newest.
    std::vector<std::string> sids;
    for (int i = 0; i < 200; ++i) {
        const auto a = p.handle(subscription("10.0.0.9", "http://10.0.0.9:4000/"), now);
        ASSERT_EQ(a.status, 200);
        sids.push_back(a.sid);
    }
    EXPECT_EQ(p.subscribers(), gena_publisher::max_per_subscriber);
    upnp::gena_request renew;
    renew.timeout = "Second-300";
    renew.sid = sids.front();
    // A renewal carries only a SID and a timeout; 412 means that SID is no longer in the table.
    EXPECT_EQ(p.handle(renew, now).status, 412); // the oldest went
    renew.sid = sids.back();
    EXPECT_EQ(p.handle(renew, now).status, 200);

    // Many addresses fill the table; a player then takes the slot of the
    // oldest subscription of the address that holds the most.
    for (int host = 1; p.subscribers() < gena_publisher::max_subscribers; ++host) {
        const std::string address = "10.0.1." + std::to_string(host);
        ASSERT_EQ(p.handle(subscription(address, "http://" + address + ":4000/"), now).status, 200);
    }
    const auto player = p.handle(subscription("10.0.2.1", "http://10.0.2.1:4000/"), now);
    EXPECT_EQ(player.status, 200);
    EXPECT_EQ(p.subscribers(), gena_publisher::max_subscribers);
    renew.sid = sids[200 - gena_publisher::max_per_subscriber];
    EXPECT_EQ(p.handle(renew, now).status, 412);

    // Expired subscriptions give their slots first.
    const auto later = now + std::chrono::seconds(301);
    EXPECT_EQ(p.handle(subscription("10.0.2.2", "http://10.0.2.2:4000/"), later).status, 200);
    EXPECT_EQ(p.subscribers(), 1u);
}
