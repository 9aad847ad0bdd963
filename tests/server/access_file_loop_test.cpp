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

#include <mutex>

using test_support::server_fixture;

namespace {

std::string get_status(uint16_t port, const std::string& path) {
    const std::string got =
        tq_test::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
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
