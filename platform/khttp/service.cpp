/*
 * Runs the HTTP service as one process-wide object: a set of single-threaded asio loops, each on
 * its own thread, plus the listeners, connections, request map and URL registrations they share
 * under one mutex. start() builds the loops, and add_prefix opens a listener on the first loop for
 * each new port. accept_next hands each accepted socket to the next loop in turn and registers it
 * as a connection. find_route picks a registration for a request from a per-thread snapshot of the
 * routes, and receive_request hands queued requests to server threads. The send calls find the
 * connection by request id, using the thread-local current request when it matches, and stop()
 * tears all this down in a fixed order.
 */
#include "platform/khttp/service.h"

#include "core/blocks.h"
#include "core/own_count.h"
#include "platform/khttp/connection.h"
#include "platform/khttp/tls.h"
#include "platform/win32/errors.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <bit>

namespace khttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Reads the current descriptor flags and adds FD_CLOEXEC to them, so a program started through
// exec does not inherit the socket; a negative descriptor is skipped.
void set_cloexec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Maps an asio error to the win32-style codes the public calls return. An address in use becomes a
// sharing violation and access denied stays access denied; any other system error goes through the
// errno mapping, and any other category gives a generic failure.
uint32_t from_asio(const error_code& ec) {
    if (ec == asio::error::address_in_use) return win32::error_sharing_violation;
    if (ec == asio::error::access_denied) return win32::error_access_denied;
    if (ec.category() == boost::system::system_category()) return win32::from_errno(ec.value());
    return win32::error_gen_failure;
}

} // namespace

// A function-local static, so it is built on the first call and the language makes that first
// build thread-safe.
service& service::get() {
    static service s;
    return s;
}

// Returns a copy taken under the lock, so the caller never sees a set half written by set_options.
service_options service::options() const {
    std::lock_guard<std::mutex> l(m_);
    return options_;
}

void service::set_options(const service_options& o) {
    std::lock_guard<std::mutex> l(m_);
    options_ = o;
    // A zero thread count is raised to one, so start() builds at least one loop from options set
    // here.
    if (options_.io_threads == 0) options_.io_threads = 1;
}

void service::set_idle(std::chrono::milliseconds idle) {
    std::lock_guard<std::mutex> l(m_);
    options_.timeouts.idle = idle;
}

// ios_ is filled by start() and emptied near the end of stop(), so "running" means the loops
// exist.
bool service::running() const {
    std::lock_guard<std::mutex> l(m_);
    return !ios_.empty();
}

namespace {
// Set on the service's own threads.
thread_local bool io_thread = false;
// The loop this thread runs, or null on threads that are not the service's own.
thread_local asio::io_context* io_loop = nullptr;
// The request the calling thread answers and its connection: the thread that
// received a request (or runs it on its loop) sends for it without a look-up.
thread_local uint64_t current_request_id = 0;
// A strong reference: the connection stays alive while it is this thread's current one.
// remove_request, the end of an I/O thread, or a later call here lets it go.
thread_local std::shared_ptr<connection> current_connection;
} // namespace

bool on_io_thread() {
    return io_thread;
}

asio::io_context* current_loop() {
    return io_loop;
}

// Passing 0 and null clears the current request. Moving in the new pointer drops the thread's
// previous reference, which may be the last one.
void set_current_request(uint64_t id, std::shared_ptr<connection> c) {
    current_request_id = id;
    current_connection = std::move(c);
}

// Pins loops only when there are at least two and the process may run on exactly as many CPUs. The
// index-th allowed CPU is returned. Example: allowed CPUs {2,3,5} with 3 loops gives loop 0→2, 1→3
// and 2→5; with 4 loops, or with 1, every loop gets -1 and is not pinned.
int loop_core(std::size_t index, std::size_t loops, const cpu_set_t& allowed) {
    if (loops < 2 || static_cast<std::size_t>(CPU_COUNT(&allowed)) != loops) return -1;
    std::size_t seen = 0;
    // seen++ compares before it counts, so index 0 matches the first allowed CPU.
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &allowed) && seen++ == index) return core;
    return -1;
}

// Counted: only the first call builds the loops, and each later call just raises init_count_. Each
// start() needs its own stop().
uint32_t service::start() {
    std::lock_guard<std::mutex> l(m_);
    if (init_count_++ > 0) return 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the affinity cannot be read, the empty set makes loop_core return -1 for every loop, so
    // nothing is pinned.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
    for (std::size_t i = 0; i < options_.io_threads; ++i) {
        // One thread per loop: the scheduler needs no locking of its own.
        ios_.push_back(std::make_unique<asio::io_context>(1));
        // The work guard keeps run() from returning while a loop has no handlers. stop() clears
        // work_ so the loops can finish.
        work_.emplace_back(ios_.back()->get_executor());
    }
    // Publishes the current registrations (none after a stop) and moves the generation on, so
    // threads drop any snapshot they kept from before.
    publish_routes();
    for (std::size_t i = 0; i < ios_.size(); ++i) {
        const int core = loop_core(i, ios_.size(), allowed);
        // The lambda keeps a raw pointer to its loop. That is sound because stop() joins the
        // threads before it moves the loops out of ios_.
        threads_.emplace_back([io = ios_[i].get(), core] {
            if (core >= 0) {
                cpu_set_t own;
                CPU_ZERO(&own);
                CPU_SET(core, &own);
                // Without it the loop runs where the scheduler puts it.
                ::pthread_setaffinity_np(pthread_self(), sizeof own, &own);
            }
            io_thread = true;
            io_loop = io;
            // A loop holds every request it has read until its answer is out.
            cl::keep_blocks(64);
            // A normal return from run() ends the thread. An exception thrown out of run() is
            // swallowed and run() is entered again, carrying on with the handlers still queued.
            for (;;) {
                try {
                    io->run();
                    break;
                } catch (...) {
                    // A fault in one connection's handler must not stop the
                    // service; the handler's connection is left to its timers.
                }
            }
            // Drops the thread's reference to its last connection before the thread ends.
            set_current_request(0, nullptr);
        });
    }
    return 0;
}

// Undoes one start(); the last call tears down. Under the lock it closes the acceptors, collects
// the live connections, drops every registration and closes every queue. Outside the lock it
// aborts the connections, lets the loops stop and joins them. It then closes what remains and
// clears the maps.
uint32_t service::stop() {
    std::vector<std::shared_ptr<connection>> open;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    {
        std::lock_guard<std::mutex> l(m_);
        // stop() without a matching start() is refused.
        if (init_count_ == 0) return win32::error_invalid_parameter;
        if (--init_count_ > 0) return 0;
        for (auto& [port, lst] : listeners_) {
            error_code ec;
            lst->acceptor->close(ec);
            // A pending accept retry is cancelled so that its timer handler does not run on after
            // the stop.
            if (lst->retry) lst->retry->cancel();
        }
        // connections_ holds weak references. Only those still alive are collected, and the strong
        // copies in open keep them alive until close_after_stop.
        for (auto& [id, w] : connections_)
            if (auto c = w.lock()) open.push_back(c);
        registrations_.clear();
        publish_routes();
        // Server threads still waiting on a queue are let go.
        for (auto& wq : queues_) {
            if (auto q = wq.lock()) {
                std::lock_guard<std::mutex> ql(q->m_);
                q->closed_ = true;
                // Queued requests are dropped. Woken waiters in receive_request see closed_ and
                // return operation_aborted.
                q->pending_.clear();
                q->cv_.notify_all();
            }
        }
        queues_.clear();
    }
    // Called without the service lock held.
    for (auto& c : open)
        c->abort_from_outside();
    {
        std::lock_guard<std::mutex> l(m_);
        // Dropping the work guards lets each run() return once its queue is empty.
        work_.clear();
        // The threads are joined outside the lock, because handlers such as the accept completion
        // take m_; joining while holding it could wait forever.
        threads.swap(threads_);
    }
    // Let the aborts run, then stop whatever is still waiting on a timer.
    for (auto& io : ios_)
        asio::post(*io, [p = io.get()] { p->stop(); });
    // Each I/O thread ends when its loop has stopped, either through the posted stop() or by
    // running out of work.
    for (auto& t : threads)
        t.join();
    // With the I/O threads gone nothing else touches the sockets: close what
    // the aborts did not reach, releasing server threads that wait on them.
    for (auto& c : open)
        c->close_after_stop();
    // Releases this call's strong references to the connections.
    open.clear();
    {
        std::lock_guard<std::mutex> l(m_);
        // Request entries hold strong references to their connections, so clearing the shards
        // releases them.
        for (auto& shard : requests_) {
            std::lock_guard<std::mutex> g(shard.m);
            shard.map.clear();
        }
        connections_.clear();
        listeners_.clear();
        // Emptying ios_ here makes running() report false from now on.
        ios.swap(ios_);
    }
    std::lock_guard<std::mutex> l(m_);
    // The loop objects are kept in retired_ rather than destroyed.
    for (auto& io : ios)
        retired_.push_back(std::move(io));
    // The TLS context goes too; the next secure prefix after a restart builds a new one.
    tls_.reset();
    return 0;
}

// Called by add_prefix with the service lock held. The acceptor and its retry timer live on the
// first loop, so every accept completion and retry runs there, while the accepted sockets are
// spread over all loops.
uint32_t service::open_listener(uint16_t port, bool secure, listener& l, std::string& why) {
    l.port = port;
    l.secure = secure;
    l.acceptor = std::make_unique<tcp::acceptor>(*ios_.front());
    l.retry = std::make_unique<asio::steady_timer>(*ios_.front());
    error_code ec;
    tcp::endpoint ep;
    // With no address configured, it tries a dual-stack IPv6 socket (v6_only off, so IPv4 peers
    // arrive as mapped addresses). Only if no IPv6 socket can be opened does it fall back to IPv4.
    if (options_.listen_address.empty()) {
        ep = tcp::endpoint(tcp::v6(), port);
        l.acceptor->open(ep.protocol(), ec);
        if (!ec) {
            l.acceptor->set_option(asio::ip::v6_only(false), ec);
        } else {
            ep = tcp::endpoint(tcp::v4(), port);
            ec.clear();
            l.acceptor->open(ep.protocol(), ec);
        }
    } else {
        // An address that does not parse is refused with a reason, before any socket is opened.
        auto addr = asio::ip::make_address(options_.listen_address, ec);
        if (ec) {
            why = "the listening address " + options_.listen_address + " is not an address";
            return win32::error_invalid_parameter;
        }
        ep = tcp::endpoint(addr, port);
        l.acceptor->open(ep.protocol(), ec);
    }
    const std::string where = (secure ? "HTTPS port " : "HTTP port ") + std::to_string(port);
    if (ec) {
        why = "cannot open a socket for " + where + ": " + ec.message();
        return from_asio(ec);
    }
    set_cloexec(l.acceptor->native_handle());
    // Accepted connections inherit it: each read then also says whether
    // anything is left behind its bytes, the end of the stream included,
    // which spares the read that would only find nothing (connection_parts.h).
    // Without it reads simply try once more.
    const int inq = 1;
    ::setsockopt(l.acceptor->native_handle(), SOL_TCP, TCP_INQ, &inq, sizeof inq);
    // Lets the port be bound again while old connections from it linger. Any error here is
    // overwritten by bind's result on the next line.
    l.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    l.acceptor->bind(ep, ec);
    // Listens with the largest backlog the system allows.
    if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // On failure the acceptor is closed here; add_prefix then records no listener for the port.
    if (ec) {
        why = "cannot listen on " + where + ": " + ec.message();
        error_code ignored;
        l.acceptor->close(ignored);
        return from_asio(ec);
    }
    return 0;
}

// Called with the service lock held; the lock also serialises every use of
// an acceptor between server threads and its completion handler.
void service::accept_next(const std::shared_ptr<listener>& l) {
    // Round robin over the loops: with 3 loops, successive connections go to loops 0, 1, 2, 0 and
    // so on. The socket is created on the chosen loop, so its connection runs there.
    asio::io_context& io = *ios_[next_loop_++ % ios_.size()];
    auto sock = std::make_shared<tcp::socket>(io);
    // The handler holds the listener through l, keeping it alive while an accept is pending even
    // after release_listener erased it.
    l->acceptor->async_accept(*sock, [this, l, sock, &io](const error_code& ec) {
        std::unique_lock<std::mutex> g(m_);
        // operation_aborted follows a close by stop() or release_listener. The is_open check
        // catches a close that came after the completion was queued.
        if (ec == asio::error::operation_aborted || !l->acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors or a similar squeeze: try again shortly.
            l->retry->expires_after(std::chrono::milliseconds(50));
            l->retry->async_wait([this, l](const error_code& e) {
                std::lock_guard<std::mutex> g2(m_);
                if (!e && l->acceptor->is_open()) accept_next(l);
            });
            return;
        }
        // tls_ is read while the lock is still held.
        asio::ssl::context* tls = l->secure ? tls_.get() : nullptr;
        // The lock must be released here: add_connection takes m_ itself, and std::mutex cannot be
        // locked twice by one thread.
        g.unlock();
        set_cloexec(sock->native_handle());
        // A secure port with no TLS context gets no connection; the socket closes when its last
        // reference goes.
        if (!l->secure || tls) {
            auto c =
                std::make_shared<connection>(io.get_executor(), std::move(*sock), tls, l->port);
            add_connection(c->id(), c);
            c->start();
        }
        // accept_next expects the lock held, so it is taken back before the next accept is queued.
        g.lock();
        if (l->acceptor->is_open()) accept_next(l);
    });
}

// Fills in "error N" when add_prefix gave no reason. The failure is copied out only on error and
// only when the caller passed somewhere to put it.
uint32_t service::add(const queue_handle& q, const std::wstring& text, uint64_t context,
                      url_failure* failure) {
    url_failure f;
    const uint32_t e = add_prefix(q, text, context, f);
    if (e && f.why.empty()) f.why = "error " + std::to_string(e);
    if (e && failure) *failure = std::move(f);
    return e;
}

uint32_t service::add_prefix(const queue_handle& q, const std::wstring& text, uint64_t context,
                             url_failure& failure) {
    std::string& why = failure.why;
    auto p = parse_url_prefix(text);
    if (!p) {
        why = "the URL prefix is malformed";
        return win32::error_invalid_parameter;
    }
    std::lock_guard<std::mutex> g(m_);
    // Checked under the lock, because stop() empties ios_ under the same lock.
    if (ios_.empty()) {
        why = "the HTTP service is not running";
        return win32::error_invalid_function;
    }
    {
        // The lock order is the service lock first, then the queue's, the same as in stop().
        std::lock_guard<std::mutex> ql(q->m_);
        if (q->closed_) {
            why = "the request queue is closed";
            return win32::error_invalid_handle;
        }
    }
    // Duplicates are matched on scheme, host, port and path alone, so the same prefix is refused
    // even for another queue or context.
    for (auto& r : registrations_) {
        if (r.prefix.secure == p->secure && r.prefix.host == p->host && r.prefix.port == p->port &&
            r.prefix.path == p->path) {
            why = "the URL prefix is registered already";
            return win32::error_already_exists;
        }
    }
    auto it = listeners_.find(p->port);
    // A port serves either plain HTTP or HTTPS, never both.
    if (it != listeners_.end() && it->second->secure != p->secure) {
        why = "port " + std::to_string(p->port) + " serves " +
              (p->secure ? "plain HTTP" : "HTTPS") + " already";
        return win32::error_invalid_parameter;
    }
    // The TLS context is made on the first secure prefix and shared by every secure listener.
    if (p->secure && !tls_) {
        uint32_t e = 0;
        tls_ = make_tls_context(options_.tls_directory, e, &why);
        if (!tls_) return e ? e : win32::error_gen_failure;
    }
    // The first prefix on a port opens its listener; failure.listen tells the caller that opening
    // or listening failed, not the prefix itself.
    if (it == listeners_.end()) {
        auto l = std::make_shared<listener>();
        if (uint32_t e = open_listener(p->port, p->secure, *l, why)) {
            failure.listen = true;
            return e;
        }
        it = listeners_.emplace(p->port, l).first;
        accept_next(l);
    }
    // users counts the registrations on the port, and release_listener closes the listener when it
    // reaches zero.
    ++it->second->users;
    registration r;
    r.prefix = *p;
    r.text = text;
    r.queue = q;
    // owner is a raw pointer used only for comparison in remove and close_queue. The queue field
    // is a weak reference, locked in find_route.
    r.owner = q.get();
    r.context = context;
    registrations_.push_back(std::move(r));
    publish_routes();
    return 0;
}

// Needs the service lock held while it copies registrations_. The new snapshot is stored before
// the generation is raised with release order, so a thread that sees the new generation with
// acquire order loads this snapshot or a later one.
void service::publish_routes() {
    routes_.store(std::make_shared<const std::vector<registration>>(registrations_));
    routes_generation_.fetch_add(1, std::memory_order_release);
}

// Needs the service lock held. The listener closes only when its last registration goes; an
// unknown port is ignored.
void service::release_listener(uint16_t port) {
    auto it = listeners_.find(port);
    if (it == listeners_.end() || --it->second->users > 0) return;
    error_code ec;
    it->second->acceptor->close(ec);
    it->second->retry->cancel();
    listeners_.erase(it);
}

// Only a registration owned by this queue matches; otherwise the call returns file_not_found.
uint32_t service::remove(const queue_handle& q, const std::wstring& text) {
    auto p = parse_url_prefix(text);
    if (!p) return win32::error_invalid_parameter;
    std::lock_guard<std::mutex> g(m_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->owner == q.get() && it->prefix.secure == p->secure && it->prefix.host == p->host &&
            it->prefix.port == p->port && it->prefix.path == p->path) {
            uint16_t port = it->prefix.port;
            registrations_.erase(it);
            release_listener(port);
            publish_routes();
            return 0;
        }
    }
    return win32::error_file_not_found;
}

// Closes the queue under its own lock and wakes every waiter. The pending requests are swapped
// into a local list, so they are destroyed only after both locks are released. Then the queue's
// registrations are dropped and each live connection is asked to abort its requests for this
// queue.
void service::close_queue(const queue_handle& q) {
    std::list<queued_request> dropped;
    {
        std::lock_guard<std::mutex> ql(q->m_);
        q->closed_ = true;
        dropped.swap(q->pending_);
        q->cv_.notify_all();
    }
    std::vector<std::shared_ptr<connection>> open;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = registrations_.begin(); it != registrations_.end();) {
            if (it->owner == q.get()) {
                uint16_t port = it->prefix.port;
                it = registrations_.erase(it);
                release_listener(port);
            } else {
                ++it;
            }
        }
        publish_routes();
        for (auto& [id, w] : connections_)
            if (auto c = w.lock()) open.push_back(c);
    }
    for (auto& c : open)
        c->abort_if_queue(q.get());
}

std::optional<route> service::find_route(bool secure, uint16_t port, std::string_view host,
                                         std::wstring_view path) {
    // Each thread keeps the snapshot it read last: the routes change seldom,
    // and a load of the shared snapshot costs a lock and two counts.
    //
    // It keeps a strong reference to each queue it routed to as well, held
    // through a counter of its own: a request then counts on that thread's
    // counter, not on the queue's, which every loop would bounce between
    // cores with each request. A request in flight keeps its queue alive
    // through it after a new snapshot replaced the thread's references; a
    // queue closed or unregistered is left out of the next snapshot, which
    // the thread reads before it routes its next request.
    struct routes_seen {
        uint64_t generation = ~uint64_t{0};
        std::shared_ptr<const std::vector<registration>> routes;
        std::vector<cl::own_count<request_queue>> queues;
    };
    thread_local routes_seen seen;
    const uint64_t generation = routes_generation_.load(std::memory_order_acquire);
    // A new snapshot also drops the thread's held queue references, and the vector is sized to the
    // new snapshot so that entries line up with its registrations. The entries are filled lazily.
    if (generation != seen.generation) {
        seen.routes = routes_.load();
        seen.generation = generation;
        seen.queues.clear();
        if (seen.routes) seen.queues.resize(seen.routes->size());
    }
    const std::vector<registration>* routes = seen.routes.get();
    if (!routes) return std::nullopt;
    // best starts one past the end, meaning no match. Only a rank of 0 or more beats the starting
    // -1, and the strict > keeps the earliest registration on a tie.
    std::size_t best = routes->size();
    long best_rank = -1;
    for (std::size_t i = 0; i < routes->size(); ++i) {
        long rank = match_rank((*routes)[i].prefix, secure, port, host, path);
        if (rank > best_rank) {
            best_rank = rank;
            best = i;
        }
    }
    if (best == routes->size()) return std::nullopt;
    auto& held = seen.queues[best];
    // The first request this thread routes to an entry locks the weak queue. If the queue is gone
    // there is no route and nothing is cached, so the next call tries again.
    if (!held.get()) {
        auto q = (*routes)[best].queue.lock();
        if (!q) return std::nullopt;
        held.count(q);
    }
    return route{held.shared(), (*routes)[best].context};
}

void service::add_connection(uint64_t id, const std::shared_ptr<connection>& c) {
    std::lock_guard<std::mutex> g(m_);
    // connections_ stores weak references: the map never keeps a connection alive.
    connections_[id] = c;
}

void service::remove_connection(uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    connections_.erase(id);
}

std::shared_ptr<connection> service::find_connection(uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    auto it = connections_.find(id);
    // Null for an unknown id and for a connection already destroyed.
    return it == connections_.end() ? nullptr : it->second.lock();
}

// Requests are spread over shards by id, so lookups from many threads contend on different locks.
// A node handed back by remove_request is reused and filled before the lock is taken, so the
// insert needs no allocation inside the critical section. An empty node falls back to operator[],
// which allocates.
void service::add_request(uint64_t id, const std::shared_ptr<connection>& c,
                          request_map::node_type& node) {
    auto& shard = requests_[request_shard_of(id)];
    if (node.empty()) {
        std::lock_guard<std::mutex> g(shard.m);
        shard.map[id] = c;
        return;
    }
    node.key() = id;
    node.mapped() = c;
    std::lock_guard<std::mutex> g(shard.m);
    shard.map.insert(std::move(node));
}

void service::remove_request(uint64_t id, request_map::node_type* node) {
    // The thread stops treating this request as current, so it no longer keeps the connection
    // alive through it.
    if (current_request_id == id) set_current_request(0, nullptr);
    auto& shard = requests_[request_shard_of(id)];
    request_map::node_type taken;
    {
        std::lock_guard<std::mutex> g(shard.m);
        taken = shard.map.extract(id);
    }
    // An unknown id changes nothing, and the caller's node stays as it was.
    if (taken.empty()) return;
    // The entry must not keep its connection alive while it waits for reuse.
    taken.mapped().reset();
    if (node) *node = std::move(taken);
}

// The fast path serves the thread's current request without touching a shard. Id 0 never takes it,
// since 0 means no current request.
std::shared_ptr<connection> service::find_request(uint64_t id) {
    if (id != 0 && id == current_request_id && current_connection) return current_connection;
    auto& shard = requests_[request_shard_of(id)];
    std::lock_guard<std::mutex> g(shard.m);
    auto it = shard.map.find(id);
    return it == shard.map.end() ? nullptr : it->second;
}

// ---- the public calls ------------------------------------------------------

overlapped::overlapped() : state_(std::make_shared<state>()) {}
uint32_t overlapped::status() const {
    return state_->status.load();
}
// Replaces the shared state rather than clearing it. A connection still holding the old state from
// watch() writes there, not into the new one.
void overlapped::reset() {
    state_ = std::make_shared<state>();
}

void configure(const service_options& options) {
    service::get().set_options(options);
}

uint32_t set_idle_connection_timeout(uint16_t seconds) {
    service::get().set_idle(std::chrono::seconds(seconds));
    return 0;
}

uint32_t initialize(uint32_t flags) {
    // Any bit other than the two known flags is refused. Only initialize_server starts the
    // service; the config flag alone does nothing.
    if (flags & ~(initialize_server | initialize_config)) return win32::error_invalid_parameter;
    return (flags & initialize_server) ? service::get().start() : 0;
}

uint32_t terminate(uint32_t flags) {
    if (flags & ~(initialize_server | initialize_config)) return win32::error_invalid_parameter;
    return (flags & initialize_server) ? service::get().stop() : 0;
}

void service::add_queue(const queue_handle& q) {
    std::lock_guard<std::mutex> g(m_);
    // Expired entries are pruned on each add, so queues_ does not grow with queues already
    // destroyed.
    std::erase_if(queues_, [](auto& w) { return w.expired(); });
    queues_.push_back(q);
}

uint32_t create_request_queue(queue_handle& queue) {
    if (!service::get().running()) return win32::error_invalid_function;
    queue = std::make_shared<request_queue>();
    service::get().add_queue(queue);
    return 0;
}

uint32_t close_request_queue(const queue_handle& queue) {
    if (!queue) return win32::error_invalid_handle;
    service::get().close_queue(queue);
    return 0;
}

uint32_t set_request_handler(const queue_handle& queue, request_handler handler) {
    if (!queue) return win32::error_invalid_handle;
    std::lock_guard<std::mutex> l(queue->m_);
    queue->handler_ = std::move(handler);
    return 0;
}

uint32_t add_url(const queue_handle& queue, const std::wstring& prefix, uint64_t context) {
    if (!queue) return win32::error_invalid_handle;
    return service::get().add(queue, prefix, context);
}

uint32_t add_url(const queue_handle& queue, const std::wstring& prefix, uint64_t context,
                 url_failure& failure) {
    if (!queue) {
        failure.why = "no request queue";
        return win32::error_invalid_handle;
    }
    return service::get().add(queue, prefix, context, &failure);
}

uint32_t remove_url(const queue_handle& queue, const std::wstring& prefix) {
    if (!queue) return win32::error_invalid_handle;
    return service::get().remove(queue, prefix);
}

// Adds up the heap room a record holds, in bytes: the header vector's capacity times its entry
// size, each string's capacity, and the wide strings times sizeof(wchar_t). With all_slots false
// only the filled slots count: one filled slot with 100 bytes of room adds 100 and the rest add
// nothing.
std::size_t record_room(const request& r, bool all_slots) {
    std::size_t n = r.unknown_headers.capacity() * sizeof(r.unknown_headers[0]);
    if (all_slots) {
        for (const std::string& s : r.known_headers)
            n += s.capacity();
    } else {
        for (uint64_t m = r.filled_headers; m != 0; m &= m - 1)
            n += r.known_headers[static_cast<std::size_t>(std::countr_zero(m))].capacity();
    }
    for (const auto& [name, value] : r.unknown_headers)
        n += name.capacity() + value.capacity();
    return n + r.unknown_verb.capacity() + r.raw_url.capacity() + r.query.capacity() +
           r.abs_path_utf8.capacity() +
           (r.host.capacity() + r.abs_path.capacity()) * sizeof(wchar_t);
}

// Blocks on the queue's condition variable until a matching request arrives or the queue closes.
// Request id 0 takes the oldest pending entry. The rescan after every wake-up also covers spurious
// wake-ups.
uint32_t receive_request(const queue_handle& queue, uint64_t request_id, uint32_t, request& out) {
    if (!queue) return win32::error_invalid_handle;
    std::unique_lock<std::mutex> l(queue->m_);
    for (;;) {
        // Checked on every wake-up, so close_queue and stop() release every waiter.
        if (queue->closed_) return win32::error_operation_aborted;
        for (auto it = queue->pending_.begin(); it != queue->pending_.end(); ++it) {
            if (request_id == 0 || it->r.request_id == request_id) {
                // The caller's old record goes back with the entry for reuse.
                std::swap(out, it->r);
                auto c = std::move(it->c);
                // An entry's record is written over by copies, whose texts
                // keep the room of the largest: every slot is counted.
                if (queue->spare_.size() < request_queue::spare_limit &&
                    record_room(it->r, true) <= kept_record_room)
                    queue->spare_.splice(queue->spare_.begin(), queue->pending_, it);
                else
                    queue->pending_.erase(it);
                // The queue lock is released first, so that dropping the thread's previous
                // connection, possibly its last reference, happens outside it. Making this request
                // current spares the lookup in the caller's send calls.
                l.unlock();
                set_current_request(out.request_id, std::move(c));
                return 0;
            }
        }
        ++queue->waiting_;
        queue->cv_.wait(l);
        --queue->waiting_;
    }
}

// bytes_received is zeroed first, so every failure reports 0. The request is found by id across
// the whole service, not within the queue given.
uint32_t receive_body(const queue_handle& queue, uint64_t request_id, uint32_t, void* buffer,
                      uint32_t length, uint32_t& bytes_received) {
    bytes_received = 0;
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->receive_body(request_id, buffer, length, bytes_received);
}

// Like the other per-request calls: a null queue or an unknown request id fails before the
// connection is asked.
uint32_t send_response(const queue_handle& queue, uint64_t request_id, uint32_t flags,
                       const response& r, uint32_t* bytes_sent) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->send_response(request_id, flags, r, bytes_sent);
}

uint32_t send_body(const queue_handle& queue, uint64_t request_id, uint32_t flags, const void* data,
                   std::size_t length, uint32_t* bytes_sent) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->send_body(request_id, flags, data, length, bytes_sent);
}

uint32_t send_body_held(const queue_handle& queue, uint64_t request_id, uint32_t flags,
                        const void* data, std::size_t length, std::shared_ptr<const void> holder,
                        uint32_t* bytes_sent) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->send_held(request_id, flags, data, length, std::move(holder), bytes_sent);
}

uint32_t when_output_below(const queue_handle& queue, uint64_t request_id, std::size_t limit,
                           std::function<void(bool)> ready) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->when_output_below(request_id, limit, std::move(ready));
}

uint32_t gather_body(const queue_handle& queue, uint64_t request_id,
                     std::function<void(bool)> ready) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->gather_body(request_id, std::move(ready));
}

// Returns 0 for a null queue and for an unknown request, the same as for nothing waiting.
std::size_t output_waiting(const queue_handle& queue, uint64_t request_id) {
    if (!queue) return 0;
    auto c = service::get().find_request(request_id);
    return c ? c->output_waiting(request_id) : 0;
}

// Makes a request current on this thread for the scope's lifetime. The scope is engaged only if
// something changed: a null queue, id 0, the request already current, or an unknown id leave it
// idle.
request_scope::request_scope(const queue_handle& queue, uint64_t request_id) {
    if (!queue || request_id == 0 || request_id == current_request_id) return;
    auto c = service::get().find_request(request_id);
    if (!c) return;
    engaged_ = true;
    previous_id_ = current_request_id;
    previous_ = current_connection;
    set_current_request(request_id, std::move(c));
}

// Returns the id together with a strong reference, so another thread can enter it through
// request_scope without a lookup.
request_ref current_request() {
    if (current_request_id == 0 || !current_connection) return {};
    return {current_request_id, current_connection};
}

// Moves the current connection into previous_, since set_current_request replaces the thread-local
// straight after.
request_scope::request_scope(const request_ref& ref) {
    if (ref.request_id == 0 || !ref.owner || ref.request_id == current_request_id) return;
    engaged_ = true;
    previous_id_ = current_request_id;
    previous_ = std::move(current_connection);
    set_current_request(ref.request_id, ref.owner);
}

// Puts back the request that was current when the scope began.
request_scope::~request_scope() {
    if (engaged_) set_current_request(previous_id_, std::move(previous_));
}

uint32_t send_file(const queue_handle& queue, uint64_t request_id, uint32_t flags, int fd,
                   uint64_t offset, uint64_t length, uint32_t* bytes_sent) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->send_file(request_id, flags, fd, offset, length, nullptr, bytes_sent);
}

uint32_t send_file(const queue_handle& queue, uint64_t request_id, uint32_t flags, int fd,
                   uint64_t offset, uint64_t length, std::shared_ptr<const void> holder,
                   uint32_t* bytes_sent) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_request(request_id);
    if (!c) return error_connection_invalid;
    return c->send_file(request_id, flags, fd, offset, length, std::move(holder), bytes_sent);
}

bool client_ended(const request_ref& ref) {
    return ref.owner && ref.owner->client_ended(ref.request_id);
}

// An unknown or already destroyed connection completes the notice at once with status 0 and
// returns success.
uint32_t wait_for_disconnect(const queue_handle& queue, uint64_t connection_id,
                             overlapped& notice) {
    if (!queue) return win32::error_invalid_handle;
    auto c = service::get().find_connection(connection_id);
    if (!c) {
        notice.state_->status.store(0);
        return 0;
    }
    return c->watch(notice.state_);
}

} // namespace khttp
