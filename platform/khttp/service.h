// Internal parts of the HTTP service: the one service object with its I/O
// threads, listeners and registrations, and the request queue.
#pragma once
#include "platform/khttp/khttp.h"
#include "platform/khttp/url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>
#include <unordered_map>

namespace khttp {

class connection;

struct overlapped::state {
    std::atomic<uint32_t> status{0};
};

// The bytes a request record's texts and its list of other headers hold:
// they keep their room for the next head, and the list room for as many
// fields as the largest head had, so that a head of thousands of empty
// fields leaves megabytes behind. A record that holds more than a common
// head needs (a browser's, cookies included, takes a few KiB) is let go
// rather than kept. `all_slots` false reads only the slots its last head
// filled, for a record that a connection fills: that gives back a slot's
// large room when its next head begins.
std::size_t record_room(const request& r, bool all_slots);
constexpr std::size_t kept_record_room = 32 * 1024;

// A queued request and the connection it came on, so that the thread that
// receives it finds the connection without a look-up.
struct queued_request {
    request r;
    std::shared_ptr<connection> c;
};

class request_queue {
  public:
    std::mutex m_;
    std::condition_variable cv_;
    std::list<queued_request> pending_;
    // Entries whose requests were received, kept (a few) for the next ones:
    // their strings keep their room, so a queued request costs no allocation
    // once the queue is warm.
    std::list<queued_request> spare_;
    static constexpr std::size_t spare_limit = 64;
    bool closed_ = false;
    int waiting_ = 0; // receivers asleep on cv_
    // Set before the queue's prefixes are added and never changed after:
    // read by the I/O threads without the lock.
    request_handler handler_;

    // Receivers asleep in receive_request now.
    int waiting_receivers() {
        std::lock_guard<std::mutex> l(m_);
        return waiting_;
    }
};

struct registration {
    url_prefix prefix;
    std::wstring text;
    std::weak_ptr<request_queue> queue;
    request_queue* owner = nullptr;
    uint64_t context = 0;
};

struct listener {
    uint16_t port = 0;
    bool secure = false;
    int users = 0; // registrations on this port
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<boost::asio::steady_timer> retry;
};

struct route {
    std::shared_ptr<request_queue> queue;
    uint64_t context = 0;
};

// Makes id the calling thread's current request (0: none).
void set_current_request(uint64_t id, std::shared_ptr<connection> c);

// The core that loop `index` of `loops` keeps to, or -1 for none. With one
// loop for each core the process may run on, each loop has a core of its
// own: left to the scheduler, loops that sleep and wake with the traffic are
// woken beside each other on one core while another process's work holds the
// others, and the loops then share that core.
int loop_core(std::size_t index, std::size_t loops, const cpu_set_t& allowed);

class service {
  public:
    static service& get();

    // Options and time-outs, read by connections as they need them.
    service_options options() const;
    void set_options(const service_options& o);
    void set_idle(std::chrono::milliseconds idle);

    uint32_t start();
    uint32_t stop();
    bool running() const;

    // failure: what went wrong, when the result is not 0.
    uint32_t add(const queue_handle& q, const std::wstring& text, uint64_t context,
                 url_failure* failure = nullptr);
    uint32_t remove(const queue_handle& q, const std::wstring& text);
    void close_queue(const queue_handle& q);

    // Without the service lock: registrations are read from a snapshot that
    // every change replaces.
    std::optional<route> find_route(bool secure, uint16_t port, std::string_view host,
                                    std::wstring_view path);

    void add_queue(const queue_handle& q);

    uint64_t next_connection_id() { return next_connection_++; }
    // Each thread takes request ids in runs of its own, and a run's
    // requests share one shard of the table below: loops on different cores
    // neither bounce the counter's cache line nor meet on one shard's lock
    // for every request.
    static constexpr uint64_t request_id_run = 4096;
    uint64_t next_request_id() {
        thread_local uint64_t next = 0, end = 0;
        if (next == end) {
            next = next_request_.fetch_add(request_id_run, std::memory_order_relaxed);
            end = next + request_id_run;
        }
        return next++;
    }
    static std::size_t request_shard_of(uint64_t id) {
        return (id / request_id_run) % request_shards;
    }

    void add_connection(uint64_t id, const std::shared_ptr<connection>& c);
    void remove_connection(uint64_t id);
    std::shared_ptr<connection> find_connection(uint64_t id);
    using request_map = std::unordered_map<uint64_t, std::shared_ptr<connection>>;
    // node: an entry of an earlier request to reuse (empty: a new one), or
    // where the entry goes when it is removed, so that a connection's
    // requests come and go without allocating.
    void add_request(uint64_t id, const std::shared_ptr<connection>& c,
                     request_map::node_type& node);
    void remove_request(uint64_t id, request_map::node_type* node = nullptr);
    // The calling thread's current request first (the one it received or
    // runs on its I/O loop), then the shared table.
    std::shared_ptr<connection> find_request(uint64_t id);

  private:
    service() = default;
    uint32_t add_prefix(const queue_handle& q, const std::wstring& text, uint64_t context,
                        url_failure& failure);
    uint32_t open_listener(uint16_t port, bool secure, listener& l, std::string& why);
    void accept_next(const std::shared_ptr<listener>& l);
    void release_listener(uint16_t port);
    // Publishes registrations_ to the snapshot find_route reads (lock held).
    void publish_routes();

    // The requests in flight, spread over locks of their own: threads that
    // answer requests on different connections do not meet on one lock.
    struct alignas(64) request_shard {
        std::mutex m;
        request_map map;
    };
    static constexpr std::size_t request_shards = 64;
    std::array<request_shard, request_shards> requests_;
    std::atomic<std::shared_ptr<const std::vector<registration>>> routes_;
    std::atomic<uint64_t> routes_generation_{0}; // counts the snapshots published

    mutable std::mutex m_;
    service_options options_;
    int init_count_ = 0;
    // One event loop per I/O thread: the acceptors run on the first, each
    // accepted connection is given to the loops in turn and stays there.
    std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::size_t next_loop_ = 0;
    std::vector<std::thread> threads_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::map<uint16_t, std::shared_ptr<listener>> listeners_;
    std::vector<registration> registrations_;
    std::vector<std::weak_ptr<request_queue>> queues_;
    // I/O contexts of earlier runs: a server thread may still hold a
    // connection of one, so they live until the program ends.
    std::vector<std::unique_ptr<boost::asio::io_context>> retired_;
    std::unordered_map<uint64_t, std::weak_ptr<connection>> connections_;
    std::atomic<uint64_t> next_connection_{0x1000};
    std::atomic<uint64_t> next_request_{0x2000};
};

} // namespace khttp
