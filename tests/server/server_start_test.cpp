// Server start and stop: the firewall steps in order, the early end without a
// type library, the proxy's client session, the held objects, a live start on
// loopback and the statistics line at stop.
#include "core/format.h"
#include "core/ini_file.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/trace.h"
#include "server/access/auth_digest.h"
#include "server/access_log.h"
#include "server/http_server.h"
#include "server/request_thread.h"
#include "server/server_dirs.h"
#include "server/server_settings.h"
#include "server/server_start.h"
#include "server/start_services.h"
#include "tests/common/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tq_test::exchange;
using tq_test::free_port;

// Shared, ordered log of every call the fake firewall receives, one text entry per call. SetUp
// clears it so each test compares only its own calls. It is a global rather than a member because
// the fake's instances are created through the factory.
std::vector<std::string> firewall_calls;
// Value that is_enabled reports. SetUp sets it back to true, and only the disabled-firewall test
// turns it off.
bool firewall_enabled = true;

class fake_firewall : public firewall_ports {
  public:
    bool init(uint32_t profiles) override {
        firewall_calls.push_back("init " + std::to_string(profiles));
        return true;
    }
    bool is_enabled() override { return firewall_enabled; }
    // Records "add <port> tcp|udp <name>". It refuses only port 2869, so the start path's trace
    // for a refused port can be looked for while every other port succeeds.
    bool add_port(uint32_t port, bool tcp, const std::wstring& name) override {
        firewall_calls.push_back("add " + std::to_string(port) + (tcp ? " tcp " : " udp ") +
                                 cl::utf16_to_utf8(name));
        return port != 2869; // one refusal, traced
    }
    bool remove_port(uint32_t port, bool tcp) override {
        firewall_calls.push_back("remove " + std::to_string(port) + (tcp ? " tcp" : " udp"));
        return true;
    }
};

// Factory handed to set_firewall_factory. It returns a fresh fake on each call, which is why the
// recorded calls and the enabled flag live in globals.
std::unique_ptr<firewall_ports> make_fake_firewall() {
    return std::make_unique<fake_firewall>();
}

// typelib decides whether start gets past its type-library check. open_http_session counts its
// calls and answers 12029, which start then reports as an unstarted session.
class fake_services : public start_services {
  public:
    bool type_library_loads() override { return typelib; }
    uint32_t open_http_session() override {
        ++sessions;
        return 12029;
    }
    bool typelib = true;
    int sessions = 0;
};

// Keeps every trace line in one string so the tests can search it for exact lines, newline
// included.
class capture_sink : public cl::trace_base {
  public:
    void write(std::string_view text, bool) override { text_.append(text); }
    void flush(bool) override {}
    std::string text_;
};

class server_start_test : public ::testing::Test {
  protected:
    // Starts the global timers only when nothing else has, and remembers that so TearDown stops
    // only what this fixture started.
    void SetUp() override {
        if (!cl::global_timers_running()) {
            cl::start_global_timers();
            started_timers_ = true;
        }
        // The folder goes under TQ_TEST_TMP when that is set, otherwise under the system temporary
        // directory. mkdtemp replaces the XXXXXX in place, and a null result fails the test before
        // anything else is installed.
        const char* base = std::getenv("TQ_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string tmpl = (root / "startXXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ / "pub");
        firewall_calls.clear();
        firewall_enabled = true;
        set_firewall_factory(make_fake_firewall);
        set_start_services(&services_);
        cl::trace_out.add(&sink_);
        set_public_dir(L"");
        // A port that is free now, used by configure as server_port and by the live start for
        // listening.
        port_ = free_port();
    }
    // Undoes SetUp: the sink is detached first, then the fakes are unhooked, and both settings
    // blocks go back to default-constructed values so no configuration leaks into the next test.
    void TearDown() override {
        cl::trace_out.remove(&sink_);
        set_firewall_factory(nullptr);
        set_start_services(nullptr);
        shell_settings() = shell_values();
        server_settings() = server_values();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (started_timers_) cl::stop_global_timers();
    }
    // Writes global.ini with CRLF lines: the [param] section with the port and loopback host, then
    // extra appended as is. It then points the shell settings at it. data_dir ends in a slash, and
    // install_dir is the same folder.
    void configure(const std::string& extra, bool media = false) {
        std::ofstream f(dir_ / "global.ini", std::ios::binary);
        f << "[param]\r\nserver_port=" << port_ << "\r\nhost_name=127.0.0.1\r\n" << extra;
        f.close();
        ini_.set_path(cl::utf8_to_utf16((dir_ / "global.ini").string()), true);
        shell_values& s = shell_settings();
        s.data_dir = cl::utf8_to_utf16(dir_.string()) + L"/";
        s.install_dir = s.data_dir;
        s.global_ini = &ini_;
        s.product_name = L"Tesk qvel";
        s.enable_media_server = media;
    }

    std::filesystem::path dir_;
    cl::ini_file ini_;
    fake_services services_;
    capture_sink sink_;
    uint16_t port_ = 0;
    bool started_timers_ = false;
};

TEST_F(server_start_test, live_start_serves_and_stop_undoes_it_in_order) {
    // https_port equals the HTTP port, so the firewall list below has that port only once. The
    // unknown object name drives the CLSID failure trace. The media flag is on, and the expected
    // calls include the uPnP ports 1900 and 2869.
    configure("https_port=" + std::to_string(port_) +
                  "\r\n[active_x_objects]\r\nx=No.Such.Object\r\n",
              true);
    ASSERT_TRUE(server_start());
    EXPECT_NE(server_pool(), nullptr);
    EXPECT_NE(request_thread_state(), nullptr);
    // The Digest secret: a 32-bit hash (at most 8 hex digits), then a draw
    // of the 64-bit generator. The first generator alone stays below its
    // modulus (5 hex digits); the combined one has 9 or 10 digits but for
    // a few draws in a million.
    EXPECT_GT(digest_secret().size(), 8u + 5u) << digest_secret();
    EXPECT_EQ(the_http_server().registered_urls(),
              std::vector<std::wstring>{cl::format_wstr(L"http://127.0.0.1:%?/", port_)});
    EXPECT_TRUE(the_access_log().is_open());
    EXPECT_EQ(the_access_log().path(), cl::utf8_to_utf16((dir_ / "pub/logs/access.log").string()));
    // A request reaches the processor.
    const std::string r = exchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(r.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(services_.sessions, 0); // no proxy port, no session
    server_stop();
    EXPECT_EQ(server_pool(), nullptr);
    EXPECT_FALSE(the_access_log().is_open());
    EXPECT_TRUE(the_http_server().registered_urls().empty());

    // "init 7" appears twice, once for start and once for stop, and the removals follow the order
    // of the adds. The failed add of 2869 is still removed.
    const std::string p = std::to_string(port_);
    // The same port for HTTPS is opened and closed once.
    EXPECT_EQ(firewall_calls, (std::vector<std::string>{
                                  "init 7", "add " + p + " tcp Tesk qvel",
                                  "add " + p + " udp Tesk qvel", "add 1900 udp Tesk qvel uPnP",
                                  "add 2869 tcp Tesk qvel uPnP", "init 7", "remove " + p + " tcp",
                                  "remove " + p + " udp", "remove 1900 udp", "remove 2869 tcp"}));
    EXPECT_NE(sink_.text_.find("unable to add TCP port 2869 to Windows firewall\n"),
              std::string::npos);
    EXPECT_NE(sink_.text_.find("unable to get CLSID for No.Such.Object (800401f3)\n"),
              std::string::npos);
    // Statistics line written by server_stop, expected exactly as given.
    EXPECT_NE(sink_.text_.find("R 0/0, M 0/0, W 0/0, S 0/0 SW 0\n"), std::string::npos);
    EXPECT_NE(sink_.text_.find("Adding url http://127.0.0.1:" + p + "/\n"), std::string::npos);
}

// The firewall reports disabled and a proxy port is configured. Start opens one session, the fake
// answers 12029, and start traces the failure yet still returns true.
TEST_F(server_start_test, disabled_firewall_gets_one_line_and_no_ports) {
    firewall_enabled = false;
    configure("https_port=0\r\nproxy_port=" + std::to_string(free_port()) + "\r\n");
    ASSERT_TRUE(server_start());
    EXPECT_EQ(services_.sessions, 1);
    EXPECT_NE(sink_.text_.find("unable to start WinHttp session: 12029\n"), std::string::npos);
    server_stop();
    EXPECT_NE(sink_.text_.find("Windows firewall not enabled\n"), std::string::npos);
    // rfind with position 0 tests only for a prefix, so no entry may begin with "add".
    for (const std::string& call : firewall_calls)
        EXPECT_EQ(call.rfind("add", 0), std::string::npos) << call;
}

// Without the type library, start returns false before any pool, URL or firewall call exists. Stop
// must then run on that half-started state without creating any.
TEST_F(server_start_test, missing_type_library_ends_start_early_and_stop_copes) {
    services_.typelib = false;
    configure("");
    EXPECT_FALSE(server_start());
    EXPECT_EQ(server_pool(), nullptr);
    EXPECT_TRUE(the_http_server().registered_urls().empty());
    EXPECT_NE(sink_.text_.find("Unable to load TypeLib"), std::string::npos);
    server_stop();
    EXPECT_EQ(server_pool(), nullptr);
    EXPECT_TRUE(firewall_calls.empty());
}

} // namespace
