// One client connection of the HTTP service. Socket work runs in the
// connection's own handlers on its event loop (one thread per loop, so they
// never overlap); the server's threads call in (body receive, sends) under
// the connection's lock and wait on its condition variable, so a blocking
// call never holds an I/O thread. A queue with a request handler gets its
// requests in a handler of the connection, outside the lock: sends made there
// never wait, the loop writes what the socket did not take.
#pragma once
#include "platform/khttp/request_parser.h"
#include "platform/khttp/service.h"
#include "platform/khttp/tls.h"
#include "platform/khttp/wire.h"

#include <boost/asio/detail/reactor_fwd.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <memory>
#include <unistd.h>

namespace khttp {

class connection : public std::enable_shared_from_this<connection> {
  public:
    using tcp = boost::asio::ip::tcp;
    using loop_type = boost::asio::io_context::executor_type;

    connection(loop_type loop, tcp::socket socket, boost::asio::ssl::context* tls, uint16_t port);
    ~connection();

    uint64_t id() const { return id_; }
    void start();

    uint32_t receive_body(uint64_t request_id, void* buffer, uint32_t length, uint32_t& got);
    uint32_t send_response(uint64_t request_id, uint32_t flags, const response& r,
                           uint32_t* bytes_sent);
    uint32_t send_body(uint64_t request_id, uint32_t flags, const void* data, std::size_t length,
                       uint32_t* bytes_sent);
    // Without a holder the connection sends from a descriptor of its own;
    // with one, from `fd`, which the holder keeps open.
    uint32_t send_file(uint64_t request_id, uint32_t flags, int fd, uint64_t offset,
                       uint64_t length, std::shared_ptr<const void> holder, uint32_t* bytes_sent);
    // Body bytes sent from where they lie, which the holder keeps unchanged.
    uint32_t send_held(uint64_t request_id, uint32_t flags, const void* data, std::size_t length,
                       std::shared_ptr<const void> holder, uint32_t* bytes_sent);
    // For a sender on the event loop: ready runs on the loop once less than
    // limit bytes of output wait (true) or the connection has ended (false).
    uint32_t when_output_below(uint64_t request_id, std::size_t limit,
                               std::function<void(bool)> ready);
    std::size_t output_waiting(uint64_t request_id);
    // Sends 100 Continue and gathers the body; ready runs on the loop.
    uint32_t gather_body(uint64_t request_id, std::function<void(bool)> ready);
    // True once the request is over or its client has ended its sending side.
    bool client_ended(uint64_t request_id);
    // 997 when registered, 0 when the connection has closed already.
    uint32_t watch(const std::shared_ptr<overlapped::state>& s);
    // Ends the connection if its latest request came from the queue.
    void abort_if_queue(request_queue* q);
    void abort_from_outside();
    // Only once the I/O threads have ended.
    void close_after_stop();

  private:
    enum class phase { handshake, waiting_head, in_request, draining, closing, lingering, closed };
    using parser_type = request_parser;
    using lock = std::unique_lock<std::mutex>;

    // While one lasts, the calling thread runs a handler of the connection:
    // socket work may start at once (see mine). Nested ones form a chain,
    // as a handler may run another connection's handler.
    struct in_handler {
        explicit in_handler(const connection* c);
        ~in_handler();
        in_handler(const in_handler&) = delete;
        in_handler& operator=(const in_handler&) = delete;
        const connection* c;
        in_handler* up;
    };
    static thread_local in_handler* handler_chain_;
    // True inside a handler of this connection, on its loop.
    bool mine() const;
    // f as a handler of the connection.
    template <class F> auto as_handler(F f) {
        return [c = this, f = std::move(f)](auto&&... a) mutable {
            in_handler h(c);
            f(std::forward<decltype(a)>(a)...);
        };
    }
    // f, later, as a handler of the connection on its loop.
    template <class F> void post_as_handler(F f) {
        boost::asio::post(loop_, as_handler(std::move(f)));
    }
    // Runs a step under the lock in a handler of the connection.
    void post_locked(void (connection::*step)(lock&));
    void post_pump();
    void pump(lock& l);
    bool needs_pump() const;
    void send_now(lock& l, bool hold = false);
    // Keeps a short answer for the end of the loop's turn or for the
    // thread's answer batch (see send_now).
    bool gather_for_turn();
    void end_turn();
    // Ends the turn of every connection of the calling thread's loop that
    // keeps an answer for it.
    static void end_turns();
    friend class answer_batch;
    // Sends what was kept.
    void release_held(lock& l);
    void hold_for_a_while();
    void on_hold_timer(const boost::system::error_code& ec);
    void start_read(lock& l);
    void on_read(const boost::system::error_code& ec, std::size_t n);
    // The connection's one read, queued with the loop's reactor directly
    // (see connection_read.cpp). It lives in the connection itself: the
    // reactor's first look at a ready socket goes to it, and with hundreds of
    // connections a read of its own elsewhere was one more line to wait for.
    class read_op : public boost::asio::detail::reactor_op {
      public:
        read_op();
        std::shared_ptr<connection> holder; // while queued
        int fd = -1;
        // Taken from the thread's shelf when the socket has bytes, and given
        // back once they are taken while the shelf has room.
        std::unique_ptr<char[]> block;

      private:
        static status perform(reactor_op* base);
        static void complete(void* owner, boost::asio::detail::operation* base,
                             const boost::system::error_code&, std::size_t);
    };
    void start_write(lock& l);
    void write_some();
    void write_file(lock& l);
    void on_file_writable(const boost::system::error_code& ec);
    void arm_write_timer();
    void on_write_timer(const boost::system::error_code& ec);
    void next_file_turn();
    std::size_t queued_output() const;
    // Calls a waiting when_output_below on the loop when its time has come.
    void check_output_ready();
    bool has_output() const {
        return !out_.empty() || !pieces_.empty() || !tls_io_.sealed.empty() ||
               write_off_ < writing_.size();
    }
    // Direct non-blocking writes of the output on the calling thread; false
    // when the connection failed.
    bool write_directly();
    // The same under TLS: the output is encrypted into records as the socket
    // takes them (a file a piece at a time), and the records sent.
    bool write_sealed_directly();
    // Encrypts output while little ciphertext waits; false when a file read failed.
    bool seal_some();
    void on_handshake_read(lock& l, const boost::system::error_code& ec, const char* data,
                           std::size_t n);
    // Decrypts what the socket gave (n bytes at data) into in_.
    void open_records(const char* data, std::size_t n);
    // Body bytes the framing lets through of length; ends the body when flags
    // say it is complete (after the caller added its bytes).
    std::size_t body_room(std::size_t length);
    void end_body(lock& l, uint32_t flags);
    // A request whose body is on its way waits here, not on a thread: its
    // decoded body is gathered into spool_ until it is complete or the
    // spool is full, and only then is the request handed on.
    void spool_step(lock& l);
    // What the spill file may still take of this body; 0 at a bound or when
    // no file could be made.
    uint64_t spill_room();
    // Appends to the spill file, made with the first bytes (framing alone
    // makes none); refuses the request when the disk fails.
    bool spill(lock& l, const char* data, std::size_t length);
    void drop_spill();
    void open_gate(lock& l);
    // A body gathered, or gathered for a request handed on already.
    bool gathering() const { return gated_ || body_ready_; }
    // Lets the handler that waits for the body gathered know its outcome.
    void end_gathering(bool whole);
    void hand_on(lock& l, std::shared_ptr<request> req, std::shared_ptr<request_queue> q);
    // The body clock while the connection waits for body bytes: the gap
    // between pieces, and the rate.
    void arm_body_wait();
    // The server stopped holding the client back (its input was full): the
    // body's clock moves on by the time held.
    void end_hold();
    void body_too_slow(lock& l);
    void dispatch(lock& l);
    void post_dispatch();
    void enqueue(lock& l, const request& req, request_queue& q);
    void on_write(const boost::system::error_code& ec, std::size_t n);
    using clock = std::chrono::steady_clock;
    void arm(std::chrono::milliseconds d);
    void set_deadline(clock::time_point t);
    void disarm();
    void on_timer(const boost::system::error_code& ec);
    // When the body is late by the rate rule (max: no rule).
    clock::time_point rate_deadline() const;

    void new_head(lock& l);
    void try_parse_head(lock& l);
    bool body_complete_in_hand() const;
    void on_head(lock& l);
    void refuse(lock& l, unsigned status);
    void finish_request(lock& l);
    void drain_step(lock& l);
    std::size_t safe_put(boost::system::error_code& ec);
    void abort(lock& l);
    void client_ended_between(lock& l);
    void close_now(lock& l);
    bool request_matches(uint64_t request_id) const;
    void wait_backlog(lock& l);
    std::size_t buffered() const { return in_.size() - in_pos_; }

    // What a request on a kept connection touches comes first, together,
    // in the order the loop meets it (its read, the input, the head, the
    // answer); what only a time-out, TLS, a body or a slow client needs comes
    // after. With hundreds of connections each one's lines are cold when its
    // next request comes, and every line apart is another wait.
    const uint64_t id_;
    const uint16_t port_;
    const bool secure_;
    phase phase_ = phase::handshake;
    bool reading_ = false;
    bool read_closed_ = false;  // the peer sent its end or the read failed
    bool read_failed_ = false;  // the read failed (reset), not a clean end
    bool head_started_ = false; // bytes of the next head have arrived
    bool timer_pending_ = false;
    read_op read_op_;
    boost::asio::detail::reactor* reactor_ = nullptr; // the loop's
    std::mutex m_;
    // Threads waiting on cv_ (under m_): a connection served on its loop
    // alone has none, and its state changes wake nobody.
    int cv_waiters_ = 0;
    std::string in_;
    std::size_t in_pos_ = 0;
    std::size_t head_bytes_ = 0; // of the head, taken by the parser so far
    clock::time_point deadline_ = clock::time_point::max();
    clock::time_point armed_ = clock::time_point::max();
    clock::time_point idle_until_{};
    std::optional<parser_type> parser_;
    // Kept from request to request so that a warmed connection parses and
    // builds its requests without allocating.
    head_store head_;
    // The record the head being read writes its fields into.
    std::shared_ptr<request> head_record_;
    std::string head_prefix_; // its first bytes
    std::string host_, path_;
    std::shared_ptr<request> spare_; // the last request, if nobody else holds it
    // A record for the next head, and where one goes once answered.
    std::shared_ptr<request> take_record();
    void give_back(std::shared_ptr<request> r);
    service::request_map::node_type request_node_;
    request_queue* queue_ = nullptr;
    uint64_t request_id_ = 0;
    uint32_t requests_ = 0; // heads handed on so far
    bool head_request_ = false;
    bool client_keep_alive_ = true;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool want_data_ = false;
    bool response_started_ = false;
    bool response_done_ = false;
    bool dispatching_ = false;
    framing framing_;
    // A request for the queue's handler, taken over by the dispatch loop.
    std::shared_ptr<request> ready_;
    std::shared_ptr<request_queue> ready_queue_;
    std::string out_;
    bool write_pending_ = false;
    bool close_after_write_ = false;
    // out_ is kept back for the sender's next piece (buffer-data sends): the
    // next send, a full hold or the hold timer lets it go.
    bool held_ = false;
    // held_ for the end of the loop's turn, whose handler is posted.
    bool turn_posted_ = false;
    bool ending_turn_ = false;
    bool hold_timer_pending_ = false;
    bool write_timer_pending_ = false;
    bool spill_failed_ = false;
    int spill_fd_ = -1;
    std::size_t write_off_ = 0;
    std::string writing_;
    // Under TLS the socket carries the records of tls_: the session is driven
    // here, on whichever thread holds the lock, never by a stream object.
    tcp::socket socket_;
    tls_session tls_;
    const service_options opts_; // as configured when the connection came
    loop_type loop_;
    std::function<void(bool)> output_ready_;
    // The handler of a request that waits for its body (gather_body).
    std::function<void(bool)> body_ready_;
    std::size_t output_limit_ = 0;
    std::shared_ptr<request> gated_;
    std::shared_ptr<request_queue> gated_queue_;
    std::string spool_;
    std::size_t spool_pos_ = 0;
    // The body beyond spool_, gathered while the request waits for it.
    uint64_t spill_size_ = 0;
    uint64_t spill_pos_ = 0;
    clock::time_point body_start_{};
    clock::time_point stalled_since_ = clock::time_point::max();
    uint64_t body_in_ = 0; // bytes read since the head
    uint64_t body_sent_ = 0;
    uint64_t drained_ = 0;

    // Output before out_, in order: bytes that preceded a file, and files
    // (a descriptor, the next offset and the bytes left). The descriptor is
    // our own unless a holder keeps it open for us. Bytes that a holder keeps
    // where they lie are sent from there like a file (memory, the next
    // offset and the bytes left), never copied into a piece.
    struct out_piece {
        std::string bytes;
        int fd = -1;
        uint64_t offset = 0;
        uint64_t left = 0;
        std::shared_ptr<const void> holder;
        const char* memory = nullptr;
        // A file or held bytes, sent in turns; else the bytes of the piece.
        bool streamed() const { return fd >= 0 || memory; }
        void release_fd() {
            if (fd >= 0 && !holder) ::close(fd);
            fd = -1;
            memory = nullptr;
            holder.reset();
        }
        // sendfile (or send, for held bytes) to `socket` until the part is
        // sent (1), the socket takes no more for now (0), one turn's bytes
        // went and more remain (2), or it fails or the file ends early (-1).
        int send_to(int socket);
    };
    std::deque<out_piece> pieces_;
    void drop_pieces();

    // Copied into a request record only when it last carried another
    // connection's.
    sockaddr_storage remote_{};
    sockaddr_storage local_{};
    // Their texts, which every request of the connection carries.
    address_text remote_text_;
    address_text local_text_;

    // Seldom touched: time-outs fire, TLS, waiting threads, slow clients.
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer write_timer_;
    // The send time-out runs from the last write that was started; the one
    // pending wait of write_timer_ looks at it when it fires.
    clock::time_point write_started_{};
    boost::asio::steady_timer hold_timer_;
    clock::time_point held_since_{};
    tls_buffers tls_io_;
    std::condition_variable cv_;
    void wake() {
        if (cv_waiters_ > 0) cv_.notify_all();
    }
    template <class Done> void wait_until(lock& l, Done done) {
        ++cv_waiters_;
        cv_.wait(l, done);
        --cv_waiters_;
    }
    uint64_t lingered_ = 0;
    std::vector<std::shared_ptr<overlapped::state>> watchers_;
};

} // namespace khttp
