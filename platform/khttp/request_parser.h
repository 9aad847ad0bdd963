// The parser of one request on a connection: Beast's HTTP/1 grammar (start
// line, fields, Connection and length rules, chunked bodies). The method and
// the target are copied into a store the connection keeps from request to
// request; the fields go straight into the request record the head will be
// handed over in, whose strings keep their room from its last head, so that
// a warmed keep-alive connection parses without touching the heap. Body
// bytes go into the buffer the caller hands over, as they arrive.
#pragma once
#include "core/text.h"
#include "platform/khttp/khttp.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace khttp {

// The longest chunk-size line (its extensions included) of a request body.
constexpr std::size_t max_chunk_line = 4096;

// The slot of a field the parser has named (Beast's code for the name), or
// -1 for a name without one. Names Beast has no code for are looked up.
int request_header_slot(boost::beast::http::field code, std::string_view name);

// What the head parsed last holds: its method and target (offsets into one
// text), and what its fields say about the request's framing. The fields
// themselves are in the record given to start().
struct head_store {
    std::string text;
    uint32_t method = 0, method_size = 0, target = 0, target_size = 0;
    int version = 0;
    request* into = nullptr;
    std::size_t unknown = 0; // entries of into->unknown_headers written
    uint32_t fields = 0, hosts = 0, codings = 0;
    bool only_chunked = true;
    bool expect_seen = false, expect_continue = false; // of the first Expect with a value

    void clear() {
        text.clear();
        method = method_size = target = target_size = 0;
        version = 0;
        into = nullptr;
        unknown = 0;
        fields = hosts = codings = 0;
        only_chunked = true;
        expect_seen = expect_continue = false;
    }
    // The fields go into r from now on. A record from a few dozen requests
    // ago is cold: only what its last head wrote is touched. A slot's large
    // room goes, so that the slots this head leaves alone hold little (what
    // the record keeps is counted from the slots a head filled).
    void start(request& r) {
        static_assert(request_header_count <= 64);
        constexpr std::size_t slot_room_most = 4096;
        for (uint64_t m = r.filled_headers; m != 0; m &= m - 1) {
            std::string& s = r.known_headers[static_cast<std::size_t>(std::countr_zero(m))];
            if (s.capacity() > slot_room_most)
                std::string().swap(s);
            else
                s.clear();
        }
        r.filled_headers = 0;
        into = &r;
        unknown = 0;
    }
    // The record holds exactly the fields of this head.
    void finish() {
        if (into) into->unknown_headers.resize(unknown);
    }
    std::string_view at(uint32_t off, uint32_t size) const { return {text.data() + off, size}; }
    std::string_view method_string() const { return at(method, method_size); }
    std::string_view target_string() const { return at(target, target_size); }

    uint32_t keep(std::string_view s) {
        const auto off = static_cast<uint32_t>(text.size());
        text.append(s.data(), s.size());
        return off;
    }
    // A field of the head, its value trimmed: a known name joins the values
    // of its slot (cookies with "; ", the others with ", "), the others keep
    // one entry each, in order.
    void put_field(int slot, std::string_view name, std::string_view value);
};

inline void head_store::put_field(int slot, std::string_view name, std::string_view value) {
    ++fields;
    if (slot == header_host) {
        ++hosts;
    } else if (slot == header_transfer_encoding) {
        ++codings;
        if (!cl::iequals(value, "chunked")) only_chunked = false;
    } else if (slot == header_expect && !expect_seen && !value.empty()) {
        expect_seen = true;
        expect_continue = cl::iequals(value, "100-continue");
    }
    request& r = *into;
    if (slot < 0) {
        if (unknown < r.unknown_headers.size()) {
            r.unknown_headers[unknown].first.assign(name);
            r.unknown_headers[unknown].second.assign(value);
        } else {
            r.unknown_headers.emplace_back(name, value);
        }
        ++unknown;
        return;
    }
    r.filled_headers |= uint64_t{1} << slot;
    // An empty value adds nothing, not even a separator.
    if (value.empty()) return;
    std::string& s = r.known_headers[static_cast<std::size_t>(slot)];
    if (!s.empty()) s += slot == header_cookie ? "; " : ", ";
    s += value;
}

class request_parser : public boost::beast::http::basic_parser<true> {
  public:
    // Where body bytes go: the caller points data at its buffer; put() moves
    // data on and shrinks size by what it stored.
    struct body_buffer {
        void* data = nullptr;
        std::size_t size = 0;
        bool more = true;
    };

    explicit request_parser(head_store& store) : store_(store) { store_.clear(); }

    body_buffer& body() { return body_; }

  private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    static std::string_view sv(string_view s) { return {s.data(), s.size()}; }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    }

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code& ec) override {
        ec = {};
        store_.method = store_.keep(sv(method));
        store_.method_size = static_cast<uint32_t>(method.size());
        store_.target = store_.keep(sv(target));
        store_.target_size = static_cast<uint32_t>(target.size());
        store_.version = version;
    }

    void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }

    void on_field_impl(boost::beast::http::field code, string_view name, string_view value,
                       error_code& ec) override {
        ec = {};
        // Fields of 64 KiB or more are refused as too large, head or trailer.
        constexpr std::size_t most = std::numeric_limits<uint16_t>::max();
        if (name.size() + 2 > most || value.size() + 2 > most)
            throw std::length_error("field too large");
        // A field continued on the next line (obs-fold) is refused: a peer in
        // front that keeps the fold as a line of its own would read another
        // head. The parser hands a field over only with the byte after its
        // line in the input, which is where a fold shows.
        // The library's search: a browser's head has a dozen long lines.
        const char* line_end =
            static_cast<const char*>(::rawmemchr(name.data() + name.size(), '\r'));
        if (line_end[2] == ' ' || line_end[2] == '\t') {
            ec = boost::beast::http::error::bad_value;
            return;
        }
        if (is_header_done()) return; // a trailer: nobody reads it
        store_.put_field(request_header_slot(code, sv(name)), sv(name), trim(sv(value)));
    }

    void on_header_impl(error_code& ec) override { ec = {}; }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
        ec = {};
    }

    std::size_t store_body(string_view bytes, error_code& ec) {
        if (!body_.data) {
            ec = boost::beast::http::error::need_buffer;
            return 0;
        }
        const std::size_t n = std::min(body_.size, bytes.size());
        std::memcpy(body_.data, bytes.data(), n);
        body_.data = static_cast<char*>(body_.data) + n;
        body_.size -= n;
        if (n == bytes.size())
            ec = {};
        else
            ec = boost::beast::http::error::need_buffer;
        return n;
    }

    std::size_t on_body_impl(string_view bytes, error_code& ec) override {
        return store_body(bytes, ec);
    }

    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
        // A size no signed 64-bit count holds is no size anybody sends; a
        // line is refused as long, whether it came in one piece or many.
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            extensions.size() > max_chunk_line)
            ec = boost::beast::http::error::bad_chunk;
        else
            ec = {};
    }

    std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
        return store_body(bytes, ec);
    }

    void on_finish_impl(error_code& ec) override { ec = {}; }

    head_store& store_;
    body_buffer body_;
};

} // namespace khttp
