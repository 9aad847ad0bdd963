/*
 * Keeps the link to the desktop helper. desktop_start spawns the helper on a socket pair, or
 * desktop_attach takes a descriptor that is already open, and start_reader hands the descriptor to
 * a detached reader thread. All shared state sits in one heap-allocated link_state behind a mutex
 * and a condition variable: readiness, the descriptor and pid, answers that have not been
 * collected yet, and the event handler. Senders write encoded lines while holding the mutex.
 * desktop_ask tags its request with a serial and waits until the reader files the matching answer,
 * the link ends, the dialogs are ended, or a stop signal is pending. A generation number lets a
 * reader of an older link leave the current state untouched.
 */
#include "platform/gui/desktop.h"

#include "core/format.h"
#include "core/trace.h"
#include "platform/gui/desktop_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace gui {
namespace {

struct link_state {
    std::mutex m;
    std::condition_variable cv;
    int fd = -1;
    pid_t pid = 0;
    bool ready = false; // the helper opened its display
    bool ended = false; // the helper said no, or went away
    // Raised by each start_reader. A reader whose own number no longer matches returns without
    // touching the state.
    uint64_t generation = 0;
    uint64_t next_serial = 1;
    // Answers the reader has filed that no asker has collected yet, keyed by serial. Each asker
    // erases its own answer.
    std::map<uint64_t, std::string> answers;
    uint64_t dialogs_ended = 0; // serials at or below this are answered "cancel"
    std::function<void(const std::vector<std::string>&)> handler;
};

link_state& state() {
    static auto* s = new link_state; // the reader thread may outlive main's objects
    return *s;
}

void trace(const std::string& line) {
    cl::trace_out.write("desktop: " + line + "\n");
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. EINTR
// retries the send; any other failure, or a send of zero bytes, gives false.
bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The helper's lines, on a thread of their own: answers wake their waiters,
// everything else goes to the layer's handler, which only posts messages.
void read_loop(int fd, uint64_t generation) {
    auto& s = state();
    wire::line_reader reader;
    char buf[8192];
    bool bad_line_traced = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.feed(std::string_view(buf, size_t(n)));
        std::string line;
        std::vector<std::string> f;
        while (reader.next(line)) {
            // Only the first unreadable line is traced, so a helper that sends garbage cannot
            // flood the trace.
            if (!wire::decode(line, f) || f.empty()) {
                if (!bad_line_traced) trace("a line of the helper cannot be read: " + line);
                bad_line_traced = true;
                continue;
            }
            if (f[0] == "ready" || f[0] == "no-display") {
                std::lock_guard<std::mutex> lk(s.m);
                // A newer link has replaced this one, and its state is not this reader's to
                // change.
                if (s.generation != generation) return;
                (f[0] == "ready" ? s.ready : s.ended) = true;
                s.cv.notify_all();
                // no-display stops the reading at once; the cleanup below closes the link and
                // reaps the helper.
                if (f[0] == "no-display") break;
                continue;
            }
            if (f[0] == "answer" && f.size() >= 3) {
                std::lock_guard<std::mutex> lk(s.m);
                // strtoull gives 0 for a non-number. Serials start at 1, so no asker ever collects
                // an answer filed under 0.
                s.answers[std::strtoull(f[1].c_str(), nullptr, 10)] = f[2];
                s.cv.notify_all();
                continue;
            }
            if (f[0] == "trace" && f.size() >= 2) {
                trace(f[1]);
                continue;
            }
            // The handler is copied under the lock and called without it. That way it may call
            // back into this layer, which takes the mutex, and set_desktop_event_handler may
            // replace it meanwhile.
            std::function<void(const std::vector<std::string>&)> h;
            {
                std::lock_guard<std::mutex> lk(s.m);
                h = s.handler;
            }
            if (h) h(f);
        }
    }
    // End of stream or a receive error: mark the link ended, close it, and wake every waiter so
    // that asks return false.
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.generation != generation) return;
        const bool was_ready = s.ready;
        s.ended = true;
        s.ready = false;
        ::close(s.fd);
        s.fd = -1;
        pid = s.pid;
        s.pid = 0;
        s.cv.notify_all();
        if (was_ready) trace("the desktop has gone; the program goes on without it");
    }
    // The helper is reaped outside the lock. An attached descriptor has pid 0, so there is nothing
    // to reap.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

bool start_reader(int fd, pid_t pid) {
    auto& s = state();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lk(s.m);
        // Only one link runs at a time. On false the descriptor has not been taken over, and the
        // caller still closes it.
        if (s.fd >= 0) return false;
        s.fd = fd;
        s.pid = pid;
        s.ready = s.ended = false;
        generation = ++s.generation;
    }
    // The thread gets its descriptor and generation by value, so it keeps working on its own link
    // even after a newer one starts.
    std::thread(read_loop, fd, generation).detach();
    return true;
}

// A signal shows as pending only while it is blocked, so this sees SIGTERM or SIGINT only where
// they are blocked for a watcher. sigpending leaves them pending.
bool stop_signal_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

} // namespace

bool desktop_start(const std::string& helper_path, uint32_t wait_ms) {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // If both variables are unset or empty, there is no display to open, and nothing is traced.
    if ((!x || !*x) && (!w || !*w)) return false;
    if (::access(helper_path.c_str(), X_OK) != 0) {
        trace(cl::format_str("no desktop: the helper %? cannot be run (error %?)", helper_path,
                             errno));
        return false;
    }
    int sv[2];
    // With SOCK_CLOEXEC neither end survives exec. The dup2 onto 3 creates a descriptor without
    // close-on-exec, so the child keeps only that one.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // The helper speaks on its descriptor 3; nothing else of ours leaks into it.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with an empty signal mask. Without this it would inherit the parent's mask,
    // which may block SIGTERM and SIGINT.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // argv needs non-const char pointers, hence the copy of the path.
    std::string arg0 = helper_path;
    char* const argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, helper_path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        trace(cl::format_str("no desktop: the helper cannot be started (error %?)", rc));
        return false;
    }
    if (!start_reader(sv[0], pid)) {
        ::close(sv[0]);
        return false;
    }
    auto& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    // Wakes when the reader hears ready or no-display, or when the link ends. After a timeout both
    // flags stay false and the start fails.
    s.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return s.ready || s.ended; });
    if (s.ready) {
        trace("shown");
        return true;
    }
    trace("no desktop: the display cannot be opened");
    if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR); // the reader ends the link
    return false;
}

bool desktop_attach(int fd) {
    // The link counts as ready at once; no ready line is awaited. pid 0 means there is no child to
    // reap.
    if (!start_reader(fd, 0)) return false;
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.ready = true;
    return true;
}

bool desktop_shown() {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return s.ready && s.fd >= 0;
}

void desktop_stop() {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    if (s.fd < 0) return;
    // The reader sees the end of the stream and lets go of the helper.
    ::shutdown(s.fd, SHUT_WR);
    // Clearing ready makes later sends and asks fail, and asks that are already waiting wake up
    // and return false.
    s.ready = false;
    s.cv.notify_all();
}

void desktop_end_dialogs() {
    auto& s = state();
    {
        std::lock_guard<std::mutex> lk(s.m);
        // Every serial handed out so far counts as ended. For example, with next_serial at 8, asks
        // 1 to 7 return false on their next wake, while ask 8 would still wait.
        s.dialogs_ended = s.next_serial - 1;
        s.cv.notify_all();
    }
    // Called after the lock is released, because desktop_send takes the same non-recursive mutex.
    desktop_send({"end-dialogs"});
}

bool desktop_send(const std::vector<std::string>& fields) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    if (!s.ready || s.fd < 0) return false;
    return write_all(s.fd, wire::encode(fields));
}

bool desktop_ask(std::vector<std::string> fields, std::string& answer) {
    auto& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!s.ready || s.fd < 0 || fields.empty()) return false;
    // The serial goes right after the request's kind; for example, {"box", "36", title, text} is
    // sent as {"box", "7", "36", title, text}.
    const uint64_t serial = s.next_serial++;
    fields.insert(fields.begin() + 1, std::to_string(serial));
    if (!write_all(s.fd, wire::encode(fields))) return false;
    for (;;) {
        // The answer is looked for first, so an answer that has already been filed wins over ended
        // dialogs or a lost link.
        auto it = s.answers.find(serial);
        if (it != s.answers.end()) {
            answer = it->second;
            s.answers.erase(it);
            return true;
        }
        if (!s.ready || s.dialogs_ended >= serial) return false;
        // A stop signal ends the wait: a box must never keep the program
        // from stopping. The signal stays pending for its watcher.
        if (stop_signal_pending()) {
            // Raising dialogs_ended to at least this serial ends this ask and every earlier
            // waiting one. The lock is dropped because desktop_send takes it again.
            s.dialogs_ended = std::max(s.dialogs_ended, serial);
            lk.unlock();
            desktop_send({"end-dialogs"});
            return false;
        }
        // A stop signal never notifies the condition, so the wait times out every 100 ms to look
        // for one.
        s.cv.wait_for(lk, std::chrono::milliseconds(100));
    }
}

void set_desktop_event_handler(std::function<void(const std::vector<std::string>&)> handler) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.handler = std::move(handler);
}

} // namespace gui
