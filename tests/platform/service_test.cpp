/*
 * Tests the service module against a shell script that replaces systemctl in `service::manager()`,
 * with the unit and runtime folders under a per-process temporary root. The fixture saves the
 * whole manager configuration before overriding it and restores it in TearDown. The first test
 * drives install, description, start, state query, stop and removal, then compares the exact
 * sequence of script invocations. The second checks failures when the runtime folder or the
 * program is missing. The notify test binds a datagram socket, points NOTIFY_SOCKET at it and
 * reads what `set_status` sends, including the causes it reports when sending cannot work.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Streams the whole file through its buffer in binary mode, so line endings and embedded bytes
// come back unchanged.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A stand-in systemctl: logs its arguments, answers is-active from a file.
class FakeManager : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TQ_TEST_TMP");
        // The process id keeps concurrent test processes apart; TQ_TEST_TMP replaces /tmp when
        // set.
        root_ = fs::path(base ? base : "/tmp") / ("svc_" + std::to_string(getpid()));
        // Clears anything left by an earlier run that had the same process id.
        fs::remove_all(root_);
        fs::create_directories(root_ / "units");
        fs::create_directories(root_ / "run");
        const fs::path tool = root_ / "systemctl";
        // The script appends "$*" to `calls`; `is-active` prints the `state` file and exits 0, and
        // `stop` writes "inactive" into `state`, so a query after a stop sees a stopped service.
        std::ofstream(tool) << "#!/bin/sh\n"
                               "echo \"$*\" >> '"
                            << (root_ / "calls").string()
                            << "'\n"
                               "if [ \"$1\" = is-active ]; then cat '"
                            << (root_ / "state").string()
                            << "'; exit 0; fi\n"
                               "if [ \"$1\" = stop ]; then echo inactive > '"
                            << (root_ / "state").string() << "'; fi\nexit 0\n";
        // owner_all includes execute, which the manager needs to run the script.
        fs::permissions(tool, fs::perms::owner_all);
        std::ofstream(root_ / "state") << "inactive\n";
        // Copied before the three overrides below, so TearDown puts back the real configuration.
        saved_ = service::manager();
        service::manager().systemctl = tool.string();
        service::manager().unit_dir = (root_ / "units").string();
        service::manager().runtime_dir = (root_ / "run").string();
    }
    void TearDown() override {
        service::manager() = saved_;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    service::manager_config saved_;
};

} // namespace

TEST_F(FakeManager, InstallWritesTheUnitAndRemoveDeletesIt) {
    uint32_t err = 0;
    ASSERT_TRUE(service::open_manager(err));
    EXPECT_FALSE(service::service_installed("tq"));
    // The program path holds a blank, so it is quoted and must reach ExecStart as written.
    ASSERT_TRUE(service::create_service("tq", "tq web server", "\"/opt/tq dir/tq\" -service", err));
    // A multi-line description is set first and then replaced; the unit must hold only the second
    // one.
    ASSERT_TRUE(service::set_description("tq", "a long\ndescription", err));
    ASSERT_TRUE(service::set_description("tq", "the description", err));
    const std::string unit = read_all(root_ / "units" / "tq.service");
    EXPECT_NE(unit.find("Description=tq web server\nX-Description=the description\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("a long"), std::string::npos) << "replaced, not added";
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"/opt/tq dir/tq\" -service\n"), std::string::npos);
    ASSERT_TRUE(service::start_service("tq", err));
    // Switching the state file makes the next `is-active` report active, which `query_state` maps
    // to `service_running`.
    std::ofstream(root_ / "state") << "active\n";
    uint32_t state = 0;
    ASSERT_TRUE(service::query_state("tq", state));
    EXPECT_EQ(state, service::service_running);
    ASSERT_TRUE(service::control_stop_service("tq", err));
    ASSERT_TRUE(service::query_state("tq", state));
    EXPECT_EQ(state, service::service_stopped);
    ASSERT_TRUE(service::delete_service("tq", err));
    EXPECT_FALSE(service::service_installed("tq"));
    // Only install, start, query, stop and delete run the script: `open_manager`,
    // `service_installed` and `set_description` add nothing to the log.
    EXPECT_EQ(read_all(root_ / "calls"), "daemon-reload\nenable tq.service\n"
                                         "start --no-block tq.service\nis-active tq.service\n"
                                         "stop --no-block tq.service\nis-active tq.service\n"
                                         "disable tq.service\ndaemon-reload\n");
}

TEST_F(FakeManager, NoRunningManagerIsAnError) {
    // Without the runtime folder the manager counts as not running.
    fs::remove_all(root_ / "run");
    uint32_t err = 0;
    EXPECT_FALSE(service::open_manager(err));
    EXPECT_EQ(err, service::error_file_not_found);
    service::manager().systemctl = (root_ / "missing").string();
    // A program that cannot be started yields -1 rather than an exit status.
    EXPECT_EQ(service::run_program(service::manager().systemctl, {"x"}), -1);
    uint32_t state = 0;
    EXPECT_FALSE(service::query_state("tq", state));
}

TEST(ServiceNotify, StatusReachesTheNotifySocket) {
    const char* base = std::getenv("TQ_TEST_TMP");
    const fs::path dir = fs::path(base ? base : "/tmp") / ("notify_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "n.sock").string();
    // Notify messages are single datagrams, so a SOCK_DGRAM socket is bound at the path the
    // service will send to.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // Copied now because the variable is changed below and restored at the end.
    const char* old = std::getenv("NOTIFY_SOCKET");
    const std::string saved = old ? old : "";
    ::unsetenv("NOTIFY_SOCKET");
    uint32_t err = 0;
    // With NOTIFY_SOCKET unset, the dispatcher cannot start and reports the connect error.
    EXPECT_FALSE(service::start_dispatcher([] {}, err));
    EXPECT_EQ(err, service::error_failed_service_controller_connect);
    EXPECT_FALSE(service::notify("READY=1\n"));
    // A failure says its cause, never a fixed number.
    std::string why;
    EXPECT_FALSE(service::register_handler([](uint32_t, uint32_t) { return 0u; }, &why));
    EXPECT_EQ(why, "no service dispatcher runs");
    const std::string gone = (dir / "gone.sock").string();
    // Two causes are checked: no variable at all, and a variable naming a socket that does not
    // exist; only the start of each message is compared.
    for (const auto& [socket_path, cause] :
         {std::pair<const char*, std::string>{nullptr, "NOTIFY_SOCKET is not set"},
          {gone.c_str(), "cannot send to NOTIFY_SOCKET " + gone + ": No such file or directory"}}) {
        // The null row leaves the variable unset, as it was left above.
        if (socket_path) ::setenv("NOTIFY_SOCKET", socket_path, 1);
        why.clear();
        service::service_status starting;
        starting.current_state = service::service_start_pending;
        EXPECT_FALSE(service::set_status(starting, &why));
        EXPECT_EQ(why.substr(0, cause.size()), cause);
    }

    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // Reads one datagram per call; a failed recv yields an empty string.
    auto next = [&] {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? size_t(n) : 0);
    };
    service::service_status s;
    s.current_state = service::service_running;
    EXPECT_TRUE(service::set_status(s));
    // Running sends READY=1 as well as the status text.
    EXPECT_EQ(next(), "READY=1\nSTATUS=running\n");
    s.current_state = service::service_stop_pending;
    EXPECT_TRUE(service::set_status(s));
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=stopping\n");
    s.current_state = service::service_stopped;
    EXPECT_TRUE(service::set_status(s));
    // A stopped state after stop_pending carries no second STOPPING=1.
    EXPECT_EQ(next(), "STATUS=stopped\n") << "stopping is told once";

    if (old)
        ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
    else
        ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    fs::remove_all(dir);
}
