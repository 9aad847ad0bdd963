// The front end on the kernel HTTP service: URL lists, the connection limit,
// the sweep of closed connections, a receive loop that outlives failing
// requests, the connection registry's listings and the disconnect handlers.
#include "core/timer.h"
#include "platform/khttp/khttp.h"
#include "server/http_server.h"
#include "server/script_host.h"
#include "server/server_settings.h"
#include "tests/common/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq_test::free_port;

// Each row gives host, http port, https port, relative path and proxy port, and the URLs url_list
// must return. An https port of 0, or one equal to the http port, adds no https URL. The relative
// path ends with exactly one slash. A proxy port adds a "+" URL without the path, and with an
// empty host it is the only URL.
TEST(front_urls, registered_urls_by_settings) {
    const struct {
        const wchar_t* host;
        uint32_t http, https;
        const wchar_t* rel;
        const wchar_t* proxy;
        std::vector<std::wstring> expected;
    } cases[] = {
        {L"+", 80, 0, L"", L"", {L"http://+:80/"}},
        {L"+", 80, 0, L"dav", L"", {L"http://+:80/dav/"}},
        {L"+", 80, 0, L"dav/", L"", {L"http://+:80/dav/"}},
        {L"+", 80, 443, L"", L"", {L"http://+:80/", L"https://+:443/"}},
        {L"+", 80, 80, L"", L"", {L"http://+:80/"}},
        {L"", 80, 443, L"", L"8080", {L"http://+:8080/"}},
        {L"127.0.0.1",
         8080,
         8443,
         L"a",
         L"3128",
         {L"http://127.0.0.1:8080/a/", L"https://127.0.0.1:8443/a/", L"http://+:3128/"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_http_server::url_list(c.host, c.http, c.https, c.rel, c.proxy), c.expected);
}

// Script host that records each discarded-output run as "url:param". Each wide character of the
// param is narrowed to char, so the expected strings hold only ASCII.
class recording_host : public script_host {
  public:
    std::string get_user_value(const std::wstring&, const std::string&,
                               const std::string&) override {
        return {};
    }
    void run_script_discard_output(const std::string& url, const std::wstring& param) override {
        ran.push_back(url + ":" + std::string(param.begin(), param.end()));
    }
    std::vector<std::string> ran;
};

// Handlers are kept per connection id. Running them for 7 runs both of 7's handlers in the order
// they were added and removes them, so a second run for 7 adds nothing and only 8's handler is
// left.
TEST(front_registry, disconnect_handlers_run_once_for_their_connection) {
    recording_host host;
    // The script host is process-wide; it is reset to nullptr at the end so no later test calls
    // into this stack object.
    set_script_host(&host);
    add_disconnect_handler({"/a.jss", L"1", 7});
    add_disconnect_handler({"/b.jss", L"2", 8});
    add_disconnect_handler({"/c.jss", L"3", 7});
    run_disconnect_handlers(7);
    EXPECT_EQ(host.ran, (std::vector<std::string>{"/a.jss:1", "/c.jss:3"}));
    run_disconnect_handlers(7);
    EXPECT_EQ(host.ran.size(), 2u);
    EXPECT_EQ(disconnect_handler_count(), 1u);
    run_disconnect_handlers(8);
    EXPECT_EQ(host.ran.back(), "/b.jss:2");
    EXPECT_EQ(disconnect_handler_count(), 0u);
    set_script_host(nullptr);
}

TEST(front_registry, listings_of_connections_and_downloads) {
    _http_server server;
    std::vector<std::wstring> keys, values;
    server.list_connections(keys, values);
    // An empty server still lists one totals row under key "-1", with five counters.
    ASSERT_EQ(keys, std::vector<std::wstring>{L"-1"});
    EXPECT_EQ(values[0], L"0,0,0,0,0");
    keys.clear();
    values.clear();
    server.list_downloads(keys, values, L"/srv/pub/");
    EXPECT_TRUE(keys.empty());

    // The file report makes connection 5's record with user "ann"; set_client_text adds the
    // address shown in listings.
    server.set_transfer_file(5, "ann");
    server.set_client_text(5, "127.0.0.1:4000");
    server.set_transfer_progress(5, L"/srv/pub/a/b.txt", 40);
    server.set_transfer_progress(5, L"/else/c\\d.txt", 10);
    server.set_transfer_progress(6, L"/srv/pub/none", 1); // no record: ignored
    server.add_bytes_received(10);
    server.add_bytes_sent(20);
    server.count_request();

    keys.clear();
    values.clear();
    server.list_connections(keys, values);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"-1", L"0"}));
    // After 10 bytes received, 20 sent and one request, the totals read "10,20,1,1,0", so the
    // first three fields are those counts. The connection row is "address,user".
    EXPECT_EQ(values, (std::vector<std::wstring>{L"10,20,1,1,0", L"127.0.0.1:4000,ann"}));

    keys.clear();
    values.clear();
    server.list_downloads(keys, values, L"/srv/pub/");
    // Keys are "index,address,user", with the index counted across the whole listing. Values are
    // "progress,path", in path order: "/else/c\d.txt" sorts before "/srv/pub/a/b.txt". A path
    // under the root loses that prefix; one outside keeps its full text, with backslashes turned
    // into slashes.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"0,127.0.0.1:4000,ann", L"1,127.0.0.1:4000,ann"}));
    EXPECT_EQ(values, (std::vector<std::wstring>{L"10,/else/c/d.txt", L"40,a/b.txt"}));

    // Progress transfer_done ends the transfer, so that path leaves the download listing.
    server.set_transfer_progress(5, L"/srv/pub/a/b.txt", transfer_done);
    keys.clear();
    values.clear();
    server.list_downloads(keys, values, L"/srv/pub/");
    EXPECT_EQ(values, (std::vector<std::wstring>{L"10,/else/c/d.txt"}));

    // Later transfers of the connection, one of them reported twice: each
    // path is listed once, with its latest progress, in path order.
    server.set_transfer_progress(5, L"/srv/pub/z.txt", 5);
    server.set_transfer_progress(5, L"/srv/pub/0.txt", 7);
    server.set_transfer_progress(5, L"/srv/pub/z.txt", 60);
    server.set_transfer_progress(5, L"/else/c\\d.txt", transfer_done);
    server.set_transfer_progress(5, L"/srv/pub/z.txt", transfer_done);
    server.set_transfer_progress(5, L"/srv/pub/m.txt", 1);
    server.set_transfer_progress(5, L"/srv/pub/z.txt", 2);
    keys.clear();
    values.clear();
    server.list_downloads(keys, values, L"/srv/pub/");
    // Traced: z.txt goes 5, 60, done and then 2, so it is listed again at 2. /else/c\d.txt is done
    // and gone. 0.txt (7) and m.txt (1) stay.
    EXPECT_EQ(values, (std::vector<std::wstring>{L"7,0.txt", L"1,m.txt", L"2,z.txt"}));

    // Connections are listed in the order of their ids, whatever the order
    // they came in.
    for (const uint64_t id : {9, 2}) {
        server.set_transfer_file(id, "bob");
        server.set_client_text(id, "10.0.0." + std::to_string(id) + ":1");
        server.set_transfer_progress(id, L"/srv/pub/b.txt", 3);
    }
    keys.clear();
    values.clear();
    server.list_connections(keys, values);
    // Element 0 is the totals row. The rest follow ids 2, 5, 9, though 9 was added before 2.
    EXPECT_EQ(
        std::vector<std::wstring>(values.begin() + 1, values.end()),
        (std::vector<std::wstring>{L"10.0.0.2:1,bob", L"127.0.0.1:4000,ann", L"10.0.0.9:1,bob"}));
    keys.clear();
    values.clear();
    server.list_downloads(keys, values, L"/srv/pub/");
    // Connection 2 has one download, 5 has three (0.txt, m.txt, z.txt) and 9 has one, so the
    // running index goes from 0 to 4.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"0,10.0.0.2:1,bob", L"1,127.0.0.1:4000,ann",
                                               L"2,127.0.0.1:4000,ann", L"3,127.0.0.1:4000,ann",
                                               L"4,10.0.0.9:1,bob"}));
}

// A request finds its connection's entry at its first report and sends the
// later ones straight to it; an entry held past the sweep of its closed
// connection brings that connection back into no listing.
TEST(front_registry, a_request_keeps_the_entry_it_found) {
    const struct {
        const char* what;
        bool file_first; // the access decision reported the request's file
        bool sweep_between;
        bool held;
        std::vector<std::wstring> downloads;
        std::size_t connections;
    } rows[] = {
        {"file, then progress", true, false, true, {L"40,a.txt"}, 1},
        // Progress before any record is dropped; the file report makes one.
        {"progress of an unknown connection", false, false, true, {}, 1},
        {"connection swept between", true, true, true, {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        _http_server server;
        // held starts empty. The overloads taking it fill it with the entry found or made, and
        // later calls use it instead of looking the id up.
        std::shared_ptr<connection_record> held;
        if (row.file_first) server.set_transfer_file(5, held, "ann");
        const connection_record* first = held.get();
        // In these unit tests a sweep drops the entry. A held pointer then keeps a record that no
        // listing reaches, so the "swept" row expects no downloads and no connections.
        if (row.sweep_between) server.sweep_connections();
        server.set_transfer_progress(5, held, L"/srv/pub/a.txt", 40);
        server.set_transfer_file(5, held, "bob");
        EXPECT_EQ(held != nullptr, row.held);
        // The held entry is never replaced by a later report, even one for another user.
        if (first) {
            EXPECT_EQ(held.get(), first);
        }
        std::vector<std::wstring> keys, values;
        server.list_downloads(keys, values, L"/srv/pub/");
        EXPECT_EQ(values, row.downloads);
        EXPECT_EQ(server.connection_count(), row.connections);
    }
}

// Each request reports its user with no entry in hand (a thread remembers
// entries): the latest user is listed, an entry swept in between is made
// again, and a server made anew or beside keeps entries of its own.
TEST(front_registry, a_connection_reports_its_user_with_each_request) {
    // Each list entry is a user to report in turn, or nullptr for a sweep. Row 3 shows that an
    // entry swept away is made again. Row 4 shows that a sweep after the last report leaves no
    // entry.
    const struct {
        std::vector<const char*> users; // in turn; nullptr: a sweep
        std::wstring listed;            // empty: no entry
    } rows[] = {{{"ann", "ann"}, L",ann"},
                {{"ann", "bob"}, L",bob"},
                {{"ann", nullptr, "ann"}, L",ann"},
                {{"ann", "ann", nullptr}, L""}};
    for (const auto& row : rows) {
        _http_server server, beside;
        for (const char* user : row.users) {
            // held and other are made fresh every turn, so each report must look its entry up by
            // id rather than reuse one.
            std::shared_ptr<connection_record> held, other;
            if (!user) server.sweep_connections();
            if (user) server.set_transfer_file(7, held, user);
            if (user) beside.set_transfer_file(7, other, user);
        }
        std::vector<std::wstring> keys, values;
        server.list_connections(keys, values);
        // values[1] is connection 7's row. No client text was set, so it starts with the comma.
        EXPECT_EQ(values.size() > 1 ? values[1] : L"", row.listed) << row.users.size();
        // beside only saw its own reports and none of server's sweeps, so it always holds exactly
        // one entry.
        EXPECT_EQ(beside.connection_count(), 1u);
    }
}

// A connection's requests report their transfers while another thread lists
// the downloads: each listing reads whole entries (entries are reused for
// paths of other lengths, so a read beside a write touches freed text), and
// the last one lists what was reported last.
TEST(front_registry, reports_beside_listings) {
    const struct {
        const char* what;
        bool held; // the request has the entry in hand, else it is looked up
    } rows[] = {{"entry in hand", true}, {"entry looked up", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        _http_server server;
        server.set_transfer_file(5, "ann");
        std::atomic<bool> done{false};
        std::atomic<int> bad{0};
        // Lists downloads concurrently with the reports. Every valid value is digits, a comma and
        // x's, so any other character means a torn or freed read.
        std::thread lister([&] {
            std::vector<std::wstring> keys, values;
            // The round cap ends the thread even if done is never set.
            for (int i = 0; i < 1000000 && !done.load(); ++i) {
                keys.clear();
                values.clear();
                server.list_downloads(keys, values, L"/srv/pub/");
                for (const std::wstring& v : values)
                    if (v.find_first_not_of(L"0123456789,x") != std::wstring::npos) ++bad;
            }
        });
        // Mirrors the expected state. std::map keeps paths sorted, matching the listing's path
        // order.
        std::map<std::wstring, uint32_t> active;
        std::shared_ptr<connection_record> held;
        for (int i = 0; i < 20000; ++i) {
            std::shared_ptr<connection_record> none;
            // Path lengths cycle through 1 to 61 x's: i=0 gives 1 and i=1 gives 8, so entries keep
            // being reused for paths of new lengths.
            const std::wstring path = L"/srv/pub/" + std::wstring(1 + (i * 7) % 61, L'x');
            // Every third report (i % 3 == 2) ends its path's transfer; the others report i % 100.
            const uint32_t progress = i % 3 == 2 ? transfer_done : static_cast<uint32_t>(i % 100);
            // In the in-hand row one pointer is reused across all reports. In the other row an
            // empty pointer forces a lookup each time.
            server.set_transfer_progress(5, row.held ? held : none, path, progress);
            if (progress == transfer_done)
                active.erase(path);
            else
                active[path] = progress;
        }
        done = true;
        lister.join();
        EXPECT_EQ(bad.load(), 0);
        std::vector<std::wstring> keys, values, expected;
        server.list_downloads(keys, values, L"/srv/pub/");
        for (const auto& [path, progress] : active)
            expected.push_back(std::to_wstring(progress) + L"," + path.substr(9));
        EXPECT_EQ(values, expected);
    }
}

// --- the live front end on loopback ---

class client {
  public:
    // Connects to the loopback address on port. On failure the socket is closed and fd_ is -1, so
    // ok() reports false.
    explicit client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A 10-second receive timeout makes a missing response end recv with an error instead of
        // hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    // MSG_NOSIGNAL turns a write to a connection the server closed into an error return rather
    // than SIGPIPE. The result is ignored.
    void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads one response head (and its body when it has a Content-Length).
    std::string response() {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            const std::size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t cl = got.find("Content-Length: ");
                // Only a Content-Length inside the head counts, and the match is case-sensitive.
                // The 16 skips "Content-Length: ".
                if (cl != std::string::npos && cl < head_end)
                    length = std::stoul(got.substr(cl + 16));
                // For example, a head ending at offset 40 with length 8 is complete once 52 bytes
                // have arrived (40 + 4 + 8).
                if (got.size() >= head_end + 4 + length) {
                    rest_ = got.substr(head_end + 4 + length);
                    return got.substr(0, head_end + 4 + length);
                }
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // On close, timeout or error, whatever arrived so far is returned, which may be
            // partial or empty.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the server closed the connection.
    bool closed_by_peer() {
        char c;
        // recv returns 0 only on an orderly shutdown. Pending data, the timeout or an error all
        // give false, and a pending byte is consumed.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    std::string rest_;
};

// Text up to the first CRLF, or the whole response if it has none.
std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

class live_front : public ::testing::Test {
  protected:
    void SetUp() override {
        // Timers are started only if not already running, and the flag ensures TearDown stops only
        // timers this fixture started.
        if (!cl::global_timers_running()) {
            cl::start_global_timers();
            started_timers_ = true;
        }
        khttp::service_options o;
        o.listen_address = "127.0.0.1";
        khttp::configure(o);
        port_ = free_port();
        pool_ = std::make_unique<cl::thread_pool>();
        server_ = std::make_unique<_http_server>();
        // Numbers each request. "/throw" throws before any answer. Every other path gets 200 with
        // body "served n", sent as a head marked with more data to follow, then the body.
        server_->set_processor([this](_http_server& s, std::shared_ptr<khttp::request> r) {
            const int n = ++served_;
            if (r->abs_path == L"/throw") throw std::runtime_error("failing request");
            khttp::response resp;
            resp.status = 200;
            resp.reason = "OK";
            const std::string body = "served " + std::to_string(n);
            const std::string length = std::to_string(body.size());
            resp.known_headers[khttp::header_content_length] = length;
            khttp::send_response(s.queue(), r->request_id, khttp::send_flag_more_data, resp);
            khttp::send_body(s.queue(), r->request_id, 0, body.data(), body.size());
        });
    }
    // The server is stopped and destroyed before the pool it was started on.
    void TearDown() override {
        server_->stop();
        server_.reset();
        pool_.reset();
        if (started_timers_) cl::stop_global_timers();
    }
    void start(uint32_t max_connections) {
        server_->set_max_connections(max_connections);
        // The https port is 0 and the relative path is empty, so exactly one URL is registered.
        ASSERT_TRUE(server_->start(port_, 0, L"127.0.0.1", L"", *pool_));
        ASSERT_EQ(server_->registered_urls().size(), 1u);
    }
    std::string get(client& c, const std::string& path = "/") {
        c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return c.response();
    }

    uint16_t port_ = 0;
    std::unique_ptr<cl::thread_pool> pool_;
    std::unique_ptr<_http_server> server_;
    std::atomic<int> served_{0};
    bool started_timers_ = false;
};

TEST_F(live_front, second_client_over_the_limit_gets_503_and_the_first_is_still_served) {
    start(1);
    client first(port_);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(status_line(get(first)), "HTTP/1.1 200 OK");

    client second(port_);
    ASSERT_TRUE(second.ok());
    const std::string refused = get(second);
    // The refusal's reason phrase ends with a space, and the comparison depends on it.
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable ");
    // The refused connection is closed by the server rather than kept open.
    EXPECT_TRUE(second.closed_by_peer());

    EXPECT_EQ(status_line(get(first)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get(first)), "HTTP/1.1 200 OK");
    // Only the first client holds a place; the refused one was never counted.
    EXPECT_EQ(server_->connection_count(), 1u);

    // Once the first client has gone, the sweep frees its place.
    first.close();
    // Polls up to 100 times 50 ms (5 s) for the sweep to notice the closed connection.
    for (int i = 0; i < 100 && server_->connection_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_->connection_count(), 0u);
    client third(port_);
    EXPECT_EQ(status_line(get(third)), "HTTP/1.1 200 OK");
}

TEST_F(live_front, a_failing_request_does_not_end_the_loop) {
    start(100);
    {
        client c(port_);
        c.send("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The request that failed before any answer still gets one.
        EXPECT_EQ(status_line(c.response()), "HTTP/1.1 500 Internal Server Error");
    }
    {
        client bad(port_);
        bad.send("GARBAGE\r\n\r\n");
        const std::string r = bad.response();
        // A malformed request line gets 400. Only the status code is checked, not the reason
        // phrase.
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400");
    }
    client c(port_);
    const std::string r = get(c);
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    // The server's request counter and the processor's count together must cover at least two
    // requests.
    EXPECT_GE(server_->requests() + static_cast<uint64_t>(served_.load()), 2u);
}

// stop must be harmless on a server never started and when called twice; after stop no URL stays
// registered.
TEST_F(live_front, stop_without_start_and_twice) {
    _http_server idle;
    idle.stop();
    idle.stop();
    start(10);
    server_->stop();
    server_->stop();
    EXPECT_TRUE(server_->registered_urls().empty());
}

} // namespace
