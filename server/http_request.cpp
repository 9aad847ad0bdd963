/*
 * Keeps the process-wide transport and send flags, builds and tears down request objects, and sets
 * the response file. The destructor waits on a busy flag guarded by a lock and condition:
 * work_started() marks the request busy before work goes to another thread, and work_done() clears
 * the flag once that work ends. set_file() caches the script_response part of the new file so that
 * page() costs no cast.
 */
#include "server/http_request.h"

#include "core/format.h"
#include "core/trace.h"
#include "server/access/access_checker.h"
#include "server/access/access_decision.h"
#include "server/config_info.h"
#include "server/named_mutex.h"
#include "server/req_info.h"
#include "server/response_files.h"
#include "server/response_headers.h"
#include "server/script_file.h"
#include "server/server_dirs.h"

#include <atomic>
#include <cstdint>
#include <typeinfo>

namespace {

// Null until a test sets a transport; default_transport() then falls back to the kernel service's.
std::atomic<http_transport*> current_transport{nullptr};
std::atomic<uint32_t> send_flags{0};

} // namespace

http_transport& default_transport() {
    http_transport* t = current_transport.load();
    return t ? *t : kernel_transport();
}

void set_default_transport(http_transport* transport) {
    current_transport.store(transport);
}

uint32_t http_request::server_send_flags() {
    return send_flags.load();
}
void http_request::set_server_send_flags(uint32_t flags) {
    send_flags.store(flags);
}

http_request::http_request(cl::sh_ptr<response_headers> h)
    : headers(std::move(h)), transport(&default_transport()), file_(std::make_unique<nul_file>()) {
    // A request always has a headers object, even when the caller passes none.
    if (!headers) headers = cl::make_sh<response_headers>();
}

http_request::~http_request() {
    destroying_ = true;
    // Work handed to another thread (a script step) must end before anything
    // it may touch goes away. Most requests never hand any out.
    if (ever_busy_.load()) {
        // Blocks until work_done() clears busy_; destroying_ was set first so that a feeder loop
        // checking destroying() stops early rather than reading the whole body.
        std::unique_lock<std::mutex> g(idle_lock_);
        idle_changed_.wait(g, [this] { return !busy_; });
    }
    // The named mutex is released with this request as its holder before the record's other parts
    // go.
    if (request_mutex) {
        request_mutex->release(this);
        request_mutex.reset();
    }
    headers = nullptr;
    data.reset();
    info = nullptr;
    page_ = nullptr;
    file_.reset();
}

void http_request::work_started() {
    // Set before busy_ so that the destructor, on the thread that handed the work out, is sure to
    // take the waiting path.
    ever_busy_.store(true);
    std::lock_guard<std::mutex> g(idle_lock_);
    busy_ = true;
}

void http_request::work_done() {
    {
        std::lock_guard<std::mutex> g(idle_lock_);
        busy_ = false;
    }
    // Notified after the lock is dropped, so the woken destructor need not wait for it.
    idle_changed_.notify_all();
}

namespace {

// The cast across the hierarchy walks it on every call, while for one kind of
// file the page part always lies at the same distance: the walk is made once
// per kind a thread meets in a row.
script_response* page_part(cl::simple_file& f) {
    // PTRDIFF_MIN marks a kind that has no page part; a real offset never takes that value.
    constexpr std::ptrdiff_t none = PTRDIFF_MIN;
    thread_local const std::type_info* kind = nullptr;
    thread_local std::ptrdiff_t offset = none;
    const std::type_info& t = typeid(f);
    // Keyed by the type_info's address. A thread meeting file kinds A, B, A in a row walks the
    // hierarchy three times, while A, A, A walks it once.
    if (kind != &t) {
        auto* page = dynamic_cast<script_response*>(&f);
        offset = page ? reinterpret_cast<char*>(page) - reinterpret_cast<char*>(&f) : none;
        kind = &t;
    }
    return offset == none
               ? nullptr
               : reinterpret_cast<script_response*>(reinterpret_cast<char*>(&f) + offset);
}

} // namespace

void http_request::set_file(std::unique_ptr<cl::simple_file> file) {
    // A null file becomes an empty nul_file, so file() always has something to dereference.
    file_ = file ? std::move(file) : std::make_unique<nul_file>();
    page_ = cl::is_plain_file(*file_) ? nullptr : page_part(*file_);
}

void http_request::hand_headers_to_file() {
    if (headers) headers->add_ref();
    file_->start(headers.get());
}

const std::wstring http_request::no_path_;

config_info* http_request::config() const {
    return info ? info->config.get() : nullptr;
}

std::string http_request::variable(std::string_view name) const {
    return info ? info->get(name) : std::string();
}

http_get_request::http_get_request(cl::sh_ptr<response_headers> h, uint32_t m)
    : http_request(std::move(h)), mode(m) {}

http_get_request::~http_get_request() = default;

http_post_request::http_post_request(cl::sh_ptr<response_headers> h)
    : http_get_request(std::move(h), mode_get) {}

http_error_request::http_error_request(cl::sh_ptr<response_headers> h, int s)
    : http_get_request(std::move(h), mode_get), error_status(s),
      no_body(s == 204 || s == 205 || s == 304) {
    if (trace_level() != 0) cl::trace_out.write(cl::format_str("error request: %?\n", s));
    set_response_status(s);
}

http_error_request::~http_error_request() = default;

http_script_request::http_script_request(cl::sh_ptr<response_headers> h, std::wstring target)
    : http_request(std::move(h)), script_target(std::move(target)) {}
http_script_request::~http_script_request() = default;

proxy_request::proxy_request(cl::sh_ptr<response_headers> h) : http_request(std::move(h)) {}
proxy_request::~proxy_request() = default;
