// Where access files are read: an event loop reads a small one itself, as it
// reads a small static file, and hands a request whose configuration needs a
// large one to a pool thread first, so that the clients the loop serves do
// not wait for it.
#include "core/timer.h"
#include "platform/khttp/khttp.h"
#include "server/config/config_cache.h"
#include "server/http_server.h"
#include "server_test_support.h"
#include "tests/common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using test_support::server_fixture;

namespace {

// One GET on a fresh connection; the status line of the answer.
std::string get_status(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[1024];
        for (int i = 0; i < 100 && got.find("\r\n") == std::string::npos; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

class access_file_loop : public server_fixture {
  protected:
    void SetUp() override {
        server_fixture::SetUp();
        if (!cl::global_timers_running()) {
            cl::start_global_timers();
            started_timers_ = true;
        }
        khttp::service_options o;
        o.listen_address = "127.0.0.1";
        khttp::configure(o);
    }
    void TearDown() override {
        the_http_server().stop();
        pool_.reset();
        if (started_timers_) cl::stop_global_timers();
        server_fixture::TearDown();
    }

    std::unique_ptr<cl::thread_pool> pool_ = std::make_unique<cl::thread_pool>();
    bool started_timers_ = false;
};

TEST_F(access_file_loop, a_large_access_file_is_read_off_the_event_loop) {
    const struct {
        const char* folder;
        std::size_t size; // of the access file, padded with comment lines
        bool read_on_loop;
    } rows[] = {
        {"small", 100, true},
        {"medium", 60 * 1024, true},
        {"large", 200 * 1024, false},
    };
    for (const auto& row : rows) {
        std::string text = "DefaultType text/x-" + std::string(row.folder) + "\n";
        while (text.size() < row.size)
            text += "# padding padding padding padding padding padding padding padding\n";
        write_file(pub_path() / row.folder / ".htaccess", text);
        write_file(pub_path() / row.folder / "a.txt", "a");
    }
    server_config::config_info_cache cache;
    std::mutex lock;
    std::map<std::string, bool> built_on_loop;
    the_http_server().set_processor([&](_http_server& s, std::shared_ptr<khttp::request> r) {
        const std::string path = cl::utf16_to_utf8(r->abs_path);
        cl::sh_ptr<config_info> c = cache.get(r->abs_path, L"GET");
        {
            std::lock_guard<std::mutex> g(lock);
            built_on_loop[path] = _http_server::running_on_loop();
        }
        khttp::response resp;
        resp.status = c ? 200 : 500;
        resp.reason = "OK";
        resp.known_headers[khttp::header_content_length] = "0";
        khttp::send_response(s.queue(), r->request_id, 0, resp);
    });
    const uint16_t port = tq_test::free_port();
    ASSERT_TRUE(the_http_server().start(port, 0, L"127.0.0.1", L"", *pool_));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        const std::string path = "/" + std::string(row.folder) + "/a.txt";
        EXPECT_EQ(get_status(port, path), "HTTP/1.1 200 OK");
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(built_on_loop.count(path), 1u);
        EXPECT_EQ(built_on_loop[path], row.read_on_loop);
    }
    // Once built, the configuration is used on the loop whatever it was
    // read from.
    EXPECT_EQ(get_status(port, "/large/a.txt"), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(built_on_loop["/large/a.txt"]);
}

} // namespace
