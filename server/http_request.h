// The request objects of the server: one object per accepted request, of the
// class that its method calls for, holding what was parsed from the kernel
// request, the CGI variables, the response file that supplies the body and
// the state of the answer while it is sent.
#pragma once
#include "core/blocks.h"
#include "core/ref_cnt.h"
#include "core/sync.h"
#include "platform/khttp/khttp.h"
#include "platform/win32/time.h"
#include "server/deflate.h"
#include "server/handler_result.h"
#include "server/http_tables.h"
#include "server/response_headers.h"
#include "server/served_file_memo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cl {
class simple_file;
}
class config_info;
class proxy_exchange;
class request_runner;
class script_response;
struct access_answer;
struct auth_info;
class named_mutex;
class req_info;

// The kernel service's request queue; the request body is read through it
// and the answer sent through it.
using request_queue_handle = khttp::queue_handle;
// The same queue, counted on a count of the calling thread's own: a request
// holds its queue while it runs, and the queue's own count, which requests
// on every core would take and drop, would bounce between the cores with
// each one. The thread keeps the queue it counted last alive until it
// counts another or ends.
request_queue_handle counted_on_this_thread(const request_queue_handle& queue);

// The known headers of a request by slot. A record is reused for request
// after request, and most requests fill a handful of the forty-odd slots: the
// slots handed out for writing are remembered, so that emptying the record
// visits those and leaves the others, which are empty already, untouched.
class known_header_slots {
  public:
    using slots = std::array<std::string, http_header_request_maximum>;
    static_assert(http_header_request_maximum <= 64);

    const std::string& operator[](std::size_t i) const { return slots_[i]; }
    // Whoever may write a slot marks it, reading or not.
    std::string& operator[](std::size_t i) {
        written_ |= uint64_t{1} << i;
        return slots_[i];
    }
    static constexpr std::size_t size() { return http_header_request_maximum; }
    slots::const_iterator begin() const { return slots_.begin(); }
    slots::const_iterator end() const { return slots_.end(); }

    // Empties the slots written since the last call; returns the heap room
    // the texts hold beyond their own storage. A text with such room stays
    // marked, so that the next call counts it again.
    std::size_t clear();

  private:
    slots slots_;
    uint64_t written_ = 0;
};

// The other headers of a request, by name without regard to case, in that
// order. A record is reused for request after request, and a browser sends a
// dozen headers that have no slot: the entries of the last request stay
// behind as spares with their texts' room, so that the next one's headers
// are written over them rather than each allocated anew.
class header_table {
  public:
    using value_type = std::pair<std::string, std::string>;
    // Walks the entries in name order through the order's positions: the
    // entries themselves stay where they were written.
    template <class V> class basic_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = header_table::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;
        basic_iterator() = default;
        basic_iterator(const uint32_t* at, V* items) : at_(at), items_(items) {}
        V& operator*() const { return items_[*at_]; }
        V* operator->() const { return &items_[*at_]; }
        basic_iterator& operator++() {
            ++at_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const basic_iterator& other) const { return at_ == other.at_; }

      private:
        friend class header_table;
        const uint32_t* at_ = nullptr;
        V* items_ = nullptr;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;

    iterator begin() { return {order_.data(), items_.data()}; }
    iterator end() { return {order_.data() + size_, items_.data()}; }
    const_iterator begin() const { return {order_.data(), items_.data()}; }
    const_iterator end() const { return {order_.data() + size_, items_.data()}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    std::size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    // The entry of that name, made with the value when there was none.
    std::pair<iterator, bool> try_emplace(std::string_view name, std::string_view value);
    std::pair<iterator, bool> emplace(std::string_view name, std::string_view value) {
        return try_emplace(name, value);
    }
    std::string& operator[](std::string_view name) { return try_emplace(name, {}).first->second; }
    // Fills an empty table with a request's fields in the order they came:
    // a name that comes again keeps one entry, its values joined with ", "
    // (an empty one adds nothing).
    void fill(const std::vector<std::pair<std::string, std::string>>& fields);
    std::size_t erase(std::string_view name);
    bool operator==(const header_table& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

    // Empties the table; returns the heap room its texts hold beyond their
    // own storage, spares included. Spares beyond a few dozen go.
    std::size_t clear();

  private:
    // The position in the order where the name is or would go.
    std::size_t lower_bound(std::string_view name) const;
    // A name's bit in names_, from its length and its first and last
    // letters, whatever their case.
    static uint64_t name_bit(std::string_view name) {
        if (name.empty()) return 1;
        const unsigned first = static_cast<unsigned char>(name.front()) | 0x20u;
        const unsigned last = static_cast<unsigned char>(name.back()) | 0x20u;
        return uint64_t{1} << ((name.size() + first * 7 + last * 13) & 63);
    }
    // Entries [0, size_) in use in the order written, the rest spares; order_
    // (as long as items_) holds the indexes of those in use by name.
    std::vector<value_type> items_;
    std::vector<uint32_t> order_;
    std::size_t size_ = 0;
    // The bits of the names written since the table was emptied: most names
    // a request is asked for are not there, which a clear bit tells without
    // a search.
    uint64_t names_ = 0;
};

// What the request processor took from the kernel request.
// Made on an event loop and often dropped on another thread (a page's
// worker): a request block, which comes back to the loop through the shared
// depot, not a search of the heap.
struct http_request_data : cl::request_sized {
    win32::systemtime received{}; // UTC
    uint32_t flags = 0;           // the kernel request's flags
    uint32_t version = 101;       // major * 100 + minor
    uint64_t request_id = 0;
    std::wstring path;   // request path (for a forwarded request the upstream URL)
    std::string query;   // without the "?"
    std::string raw_url; // the request target exactly as received
    std::string method;
    // The headers that the kernel service parses itself, by http_header_id;
    // empty when absent.
    known_header_slots known_headers;
    // Every other header.
    header_table unknown_headers;

    const std::string& header(http_header_id id) const { return known_headers[id]; }
    // An unknown header's value (name without regard to case); empty when
    // absent. The known headers are not searched.
    std::string get_header(std::string_view name) const;

    // Empties the record for another request, as a new one would be, its
    // texts keeping their room; false when they hold more than room_limit
    // bytes beyond their own storage (the record should go then).
    bool clear_for_reuse(std::size_t room_limit);
};

// The response record handed to the kernel service: status, reason and the
// headers, known ones by slot (empty: not sent) and the others in order. It
// is the service's own record, so that handing it over copies nothing.
struct kernel_response : khttp::response {
    uint16_t version_major = 1;
    uint16_t version_minor = 1;
};

// How a request reaches the kernel service. The server's one implementation
// talks to the request queue; tests put a recorder in its place.
class http_transport {
  public:
    virtual ~http_transport() = default;
    // Each returns a Windows error number, 0 on success.
    virtual uint32_t send_response(const request_queue_handle& queue, uint64_t request_id,
                                   uint32_t flags, const kernel_response& response) = 0;
    virtual uint32_t send_body(const request_queue_handle& queue, uint64_t request_id,
                               uint32_t flags, const void* data, std::size_t length) = 0;
    // Body bytes straight from an open file, where can_send_file says the
    // transport can. The service keeps a descriptor of its own, unless a
    // holder is given: it keeps the descriptor open until the bytes are sent.
    virtual bool can_send_file() const { return false; }
    // False where no send can wait for the client: the service's event
    // loop, whose sends leave what the socket did not take to the loop.
    virtual bool sends_may_wait() const { return true; }
    virtual uint32_t send_file(const request_queue_handle&, uint64_t, uint32_t, int, uint64_t,
                               uint64_t, std::shared_ptr<const void>) {
        return 50;
    }
    // Body bytes sent from where they lie, without a copy, where the
    // transport can: the holder keeps them there unchanged until they are
    // sent. Elsewhere they are sent as send_body sends them.
    virtual uint32_t send_body_held(const request_queue_handle& queue, uint64_t request_id,
                                    uint32_t flags, const void* data, std::size_t length,
                                    std::shared_ptr<const void> /*holder*/) {
        return send_body(queue, request_id, flags, data, length);
    }
    // 38 at the end of the body.
    virtual uint32_t receive_body(const request_queue_handle& queue, uint64_t request_id,
                                  uint32_t flags, void* buffer, uint32_t length,
                                  uint32_t& received) = 0;
    // Sends 100 Continue and gathers the body before ready(true) runs (see
    // khttp::gather_body). 87: not so, the body is read as it comes.
    virtual uint32_t gather_body(const request_queue_handle&, uint64_t, std::function<void(bool)>) {
        return 87;
    }
};

// The transport of new requests.
http_transport& default_transport();
// The kernel service's transport, the default unless a test set another.
http_transport& kernel_transport();
void set_default_transport(http_transport* transport);

// Send flags of the kernel service.
inline constexpr uint32_t send_flag_disconnect = 1;
inline constexpr uint32_t send_flag_more_data = 2;
inline constexpr uint32_t send_flag_buffer_data = 4;

// Compression switches that one request may set for itself, in place of the
// directory's SetOutputFilter and Deflate* directives and of Accept-Encoding.
struct compression_override {
    bool gzip = false;
    bool deflate = false;
    int level = -1;
    int mem_level = 9;
    int window_bits = 15;
};

class http_request : public cl::request_sized {
  public:
    explicit http_request(cl::sh_ptr<response_headers> headers);
    virtual ~http_request();
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    // Produces the whole answer: answered when it was sent, else the status
    // of the error answer that the caller must send, or the request goes on
    // elsewhere (handler_result says where).
    virtual handler_result handle() = 0;

    // The thread of a request that handle() gave to continues_on_runner.
    std::shared_ptr<request_runner> take_runner() { return std::move(runner_); }
    // The rest of handle() from where it handed the request on.
    virtual handler_result resume() { return 500; }
    // The body that the request waited for never came whole: the service
    // answered (413, 408, 400) or the client left, and nothing is left to do.
    bool body_lost() const { return body_lost_.load(); }
    // Where a handler is about to read a body that its client holds back
    // for 100 Continue: true when the body is to be gathered first (the
    // handler then returns handler_result::continues_on_runner, and resume() goes on from
    // there with the whole body in hand, on no thread meanwhile). The
    // decision to let the request in is made before: a refused client gets
    // no 100 Continue.
    bool gathers_body_first();

    // --- the response state, operations of the sender (http_response.cpp) ---
    void set_response_status(int status);
    // Sends the prepared response file (head included when not yet sent).
    void send_body();
    void choose_body_encoding();
    // The coding a body of the size would get from choose_body_encoding when
    // the headers permit compression: false when it goes out as it is.
    bool plan_compression(int64_t size, bool& gzip, int& level, int& mem_level,
                          int& window_bits) const;
    // The entity tag of that coding: the file's tag with the coding's suffix
    // inside its quotes, or the tag itself for an uncompressed body.
    std::string coded_etag(const std::string& etag, int64_t size) const;
    void add_policy_headers();
    // The body's first piece, handed to send_header to go out with the
    // head: `at` has 7 bytes of room before it and 2 after it; `ends_body`
    // when it is the whole of a body of known length.
    struct first_piece {
        char* at = nullptr;
        std::size_t length = 0;
        bool ends_body = false;
        bool taken = false; // set when it went with the head
    };
    // With a piece that can go as it is (not compressed), the head and the
    // piece take one send.
    void send_header(bool last, first_piece* piece = nullptr);
    // One piece of body at buffer + offset; 7 bytes of room must precede it
    // and 2 follow it. Length 0 ends the body; so does a last piece of a
    // plain body, which then goes out with the end in one send.
    void send_piece(char* buffer, std::size_t offset, std::size_t length, bool last = false);
    // The bytes that carry one piece at `at` (room as for send_piece) of a
    // body that is not compressed: as it is, or framed as a chunk. A last
    // piece of a plain body of known length ends the body.
    std::string_view framed_piece(char* at, std::size_t length, bool last);
    // Compresses input onto the body, sent in chunks as zlib writes them;
    // with finish the stream and the body end here.
    void send_deflated(std::string_view input, bool finish);
    // The configuration's record of the file this answer sends, when a body
    // compressed from it may be kept there (a plain file of at most
    // coded_body::input_limit bytes served whole from the record's snapshot);
    // else null.
    served_file_memo* coded_memo(int64_t size);
    // Keeps the body `capture` holds with the configuration.
    void keep_coded();
    void do_send(const void* data, std::size_t length);
    // Body bytes that went out: the answer's count and the transfer's.
    void counted_sent(std::size_t length);
    // The same for bytes the holder keeps where they are until they are sent.
    void do_send_held(const void* data, std::size_t length, std::shared_ptr<const void> holder);
    void send_simple_response(int status);
    int transmit_string(int status, const std::string& content_type);
    // The answer's head as the service takes it: views of the headers' texts,
    // valid while the headers stay as they are. Made on the caller's stack
    // for each send, which keeps the request record small.
    kernel_response build_http_response_headers() const;
    // True when the answer may carry no body: a HEAD request, 1xx, 204, 304.
    bool body_forbidden() const;
    // Replaces the response file (null makes it an empty nul_file).
    void set_file(std::unique_ptr<cl::simple_file> file);
    cl::simple_file& file() { return *file_; }
    // The response file as a script's answer; null for any other kind.
    script_response* page() const { return page_; }
    // Gives the response file one reference of the response headers (a
    // script file writes its own headers into them).
    void hand_headers_to_file();
    // The request's configuration (the one of its req_info); null before the
    // request runs.
    config_info* config() const;
    // A CGI variable of the request; empty without req_info.
    std::string variable(std::string_view name) const;
    // Marks work handed to another thread: the destructor waits for
    // work_done before it frees anything.
    void work_started();
    void work_done();
    bool destroying() const { return destroying_; }
    // The server-wide send flags (buffer-data when kernel streaming is on).
    static uint32_t server_send_flags();
    static void set_server_send_flags(uint32_t flags);

    // --- fields ---
    request_queue_handle queue;
    std::shared_ptr<http_request_data> data;
    cl::sh_ptr<req_info> info;
    std::shared_ptr<named_mutex> request_mutex; // null when none was taken
    cl::sh_ptr<response_headers> headers;
    http_transport* transport;

    // Response state.
    uint16_t status_code = 0;
    std::string reason;
    int status = 0;
    bool headers_sent = false;
    // The head is another server's answer: nothing describing the resource
    // is added to it.
    bool forwarded_head = false;
    // The head could not be written (err): an error answer and a close.
    void head_refused(uint32_t err);
    bool body_done = false;
    bool send_failed = false; // a send of the answer failed: the client left
    bool length_known = false;
    bool chunked = false;
    bool compressing = false;
    bool close_connection = false;
    uint64_t bytes_sent = 0;
    std::string text_body;
    deflate_stream compressor;
    // A compressed body kept with the file's configuration, which this answer
    // sends as it is instead of compressing the file again; null for any
    // other answer. Valid while the request holds its configuration.
    const coded_body* coded = nullptr;
    // This answer's compressed body as zlib writes it, kept with the
    // configuration once it is whole; null when it is not to be kept.
    struct coded_capture {
        coded_body::parameters params;
        const void* source = nullptr;
        uint64_t input_size = 0;
        std::string bytes;
        // The record whose turn this answer holds, given back unless a body
        // was kept.
        served_file_memo* memo = nullptr;
        bool kept = false;
        ~coded_capture() {
            if (memo && !kept) memo->release_coding();
        }
    };
    std::unique_ptr<coded_capture> capture;
    // Copied from the request for the access log, when its line is written
    // (a browser's User-Agent is too long to copy without the heap).
    bool log_fields = true;
    std::string referer;
    std::string user_agent;
    // Per-request switches (set by the processor or a script).
    std::unique_ptr<compression_override> compression;
    bool drain_after_head = false; // HEAD/OPTIONS read the response file to its end
    // The served path, reported to the transfer registry: a file answer's
    // own path where it is kept (no copy per request), else empty.
    const std::wstring& transfer_path() const {
        return transfer_path_ ? *transfer_path_ : no_path_;
    }

  protected:
    std::shared_ptr<request_runner> runner_;
    const std::wstring* transfer_path_ = nullptr;
    // Holds the configuration whose path transfer_path_ names.
    cl::sh_ptr<config_info> path_config_;
    static const std::wstring no_path_;

    std::unique_ptr<cl::simple_file> file_;
    // Told once per file: the cast across to it is dear, and a request
    // asks several times.
    script_response* page_ = nullptr;
    // Work handed to another thread is under way; a lock and a condition
    // rather than an event, which would cost an allocation per request.
    std::mutex idle_lock_;
    std::condition_variable idle_changed_;
    bool busy_ = false;
    // Set before work is first handed to another thread, by the thread that
    // hands it: until then the destructor has nothing to wait for.
    std::atomic<bool> ever_busy_{false};
    bool destroying_ = false;

  private:
    friend class body_runner;
    bool gather_asked_ = false;
    std::atomic<bool> body_lost_{false};
};

// Byte ranges of a Range header: inclusive first and last positions.
using byte_range_list = std::vector<std::pair<int64_t, int64_t>>;

enum get_mode : uint32_t { mode_get = 0, mode_head = 1, mode_options = 2 };

class http_get_request : public http_request {
  public:
    http_get_request(cl::sh_ptr<response_headers> headers, uint32_t mode);
    ~http_get_request() override;
    handler_result handle() override;

    // Answers the request from where handle() handed it on (an event loop
    // that found a page whose own thread takes it, or a body gathered).
    handler_result resume() override;

    // Finds and opens the response file of the request's path: 0, 404 or 403.
    int lookup_request_file();
    // The access decision of the request's target, made the first time it
    // is asked and kept for the rest of the request: a Digest answer counts
    // once. Asked after the last step that may move the request to the pool
    // (a login may read files), and before any answer, a missing file's too.
    const access_answer& target_access();
    // Prepares the answer of the response file, whose access was granted:
    // 304 or 412 from the conditions, 206 for a range, 200 for OPTIONS, else
    // the given status.
    int transmit_file(int status, const std::string& content_type);
    // Reads what is left of the response file and drops it.
    void drain_file(std::size_t piece);
    // drain_file after the body went out, where something can be left.
    void drain_after_send();

    // Conditions and ranges (http_conditions.cpp).
    int check_preconditions(int status, const std::wstring& path, bool use_path);
    bool if_header_allows_write();
    void parse_range_header(int64_t size);
    void add_range(int64_t first, int64_t last);
    bool modified_since(const std::string& date, const std::wstring& path);
    bool check_if_condition(const std::wstring& resource, bool is_lock_token,
                            const std::string& token);

    uint32_t mode;
    std::string content_type;
    byte_range_list ranges;
    std::wstring file_path; // a folder's default document served (see transfer_path)
    // Lock tokens met in an If header (the lock handlers read them).
    std::vector<std::string> submitted_lock_tokens;

  protected:
    // lookup_request_file, or continues_on_runner when the page's own
    // thread takes the request from here.
    handler_result look_up_for_runner();
    // The rest of handle() once the response file was looked up.
    virtual handler_result answer_found(int found);

  private:
    bool may_hand_over_ = false; // set for look_up_for_runner's look-up
    std::unique_ptr<access_answer> access_;
};

class http_post_request : public http_get_request {
  public:
    explicit http_post_request(cl::sh_ptr<response_headers> headers);
    handler_result handle() override;

  protected:
    handler_result answer_found(int found) override;
};

class http_error_request : public http_get_request {
  public:
    http_error_request(cl::sh_ptr<response_headers> headers, int status);
    ~http_error_request() override;
    handler_result handle() override;

    int error_status;
    bool no_body;
    std::string redirect_to;
    // Set when the request's user could not be acted as: the answer is the
    // server's own text, no error document is read.
    bool own_text_only = false;

  private:
    // True when the local error document doc may be the body for this client.
    bool error_document_allowed(const std::wstring& doc);
};

class http_script_request : public http_request {
  public:
    http_script_request(cl::sh_ptr<response_headers> headers, std::wstring script_target);
    ~http_script_request() override;
    handler_result handle() override;
    std::wstring script_target;
};

// What the request cache keeps of a forwarded request (server/forwarding/request_cache.h).
struct proxy_cache_record {
    uint16_t port = 0;
    std::string key; // Host header followed by the forwarding URL
    std::string request_headers;
    std::string referer;
    std::string host;
    bool on_this_machine = false; // the upstream is this machine, loopback or link-local
};

// Forwards the request to the server its Host header names (server/forwarding/proxy.cpp).
class proxy_request : public http_request {
  public:
    explicit proxy_request(cl::sh_ptr<response_headers> headers);
    ~proxy_request() override;
    handler_result handle() override;

    // Where handle() returned handler_result::continues_on_loop, the caller
    // hands the request over with go_on, which runs done on the loop when the
    // exchange has ended.
    // Runs on the loop when the exchange has ended, with 0 or the status of
    // the error answer still to be sent.
    using ended_call = std::function<void(std::unique_ptr<proxy_request>, int status)>;
    static void go_on(std::unique_ptr<proxy_request> r, ended_call done);
    std::shared_ptr<proxy_exchange> loop_exchange;
    // Kept for the end of a run on the loop (its log line), so that the
    // call that ends it carries nothing of its own.
    std::shared_ptr<khttp::request> kernel_request;
    bool log_at_end = false;

    std::string forward_url; // path and query as received
    uint64_t remaining_body = 0;
    bool chunked_body = false; // a body of unknown length follows
    uint32_t piece_size = 4096;
    bool use_cache = false;
    proxy_cache_record cache_record;
    bool error = false;
    // This server's login applied to the request: its credential is this
    // server's, never the upstream's.
    bool login_consumed = false;
};

// Runs a request on the calling pool thread: attaches queue, data and
// variables, impersonates when asked, takes the configured request mutex and
// calls the handler: its result (a status of 403 when impersonation failed).
handler_result run_request(http_request& request, const request_queue_handle& queue,
                           std::shared_ptr<http_request_data> data, cl::sh_ptr<req_info> info,
                           bool impersonate);
// Goes on with a request whose handle() returned continues_on_runner, on the
// runner's thread; the same result as run_request.
handler_result resume_request(http_request& request);
