// The headers the kernel HTTP service knows by number, in its slot order,
// and their names as they go on the wire (the standard spellings: "ETag",
// "WWW-Authenticate", "TE"). This is the one list: the server takes its
// header numbers, names and look-ups from it.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace khttp {

// Request headers the service knows by index (their names: request_header_name).
enum request_header : std::size_t {
    header_cache_control,
    header_connection,
    header_date,
    header_keep_alive,
    header_pragma,
    header_trailer,
    header_transfer_encoding,
    header_upgrade,
    header_via,
    header_warning,
    header_allow,
    header_content_length,
    header_content_type,
    header_content_encoding,
    header_content_language,
    header_content_location,
    header_content_md5,
    header_content_range,
    header_expires,
    header_last_modified,
    header_accept,
    header_accept_charset,
    header_accept_encoding,
    header_accept_language,
    header_authorization,
    header_cookie,
    header_expect,
    header_from,
    header_host,
    header_if_match,
    header_if_modified_since,
    header_if_none_match,
    header_if_range,
    header_if_unmodified_since,
    header_max_forwards,
    header_proxy_authorization,
    header_referer,
    header_range,
    header_te,
    header_translate,
    header_user_agent,
    request_header_count
};

// Response headers known by index: the first 20 are those of the request list,
// then these.
enum response_header : std::size_t {
    header_accept_ranges = 20,
    header_age,
    header_etag,
    header_location,
    header_proxy_authenticate,
    header_retry_after,
    header_server,
    header_set_cookie,
    header_vary,
    header_www_authenticate,
    response_header_count
};

// Names by index.
inline constexpr std::array<std::string_view, request_header_count> request_header_names = {
    "Cache-Control",
    "Connection",
    "Date",
    "Keep-Alive",
    "Pragma",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Via",
    "Warning",
    "Allow",
    "Content-Length",
    "Content-Type",
    "Content-Encoding",
    "Content-Language",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "Expires",
    "Last-Modified",
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Authorization",
    "Cookie",
    "Expect",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Proxy-Authorization",
    "Referer",
    "Range",
    "TE",
    "Translate",
    "User-Agent",
};

// The first 20 are those of the request list.
inline constexpr std::array<std::string_view, response_header_count> response_header_names = [] {
    constexpr std::array<std::string_view, response_header_count - 20> own = {
        "Accept-Ranges", "Age",    "ETag",       "Location", "Proxy-Authenticate",
        "Retry-After",   "Server", "Set-Cookie", "Vary",     "WWW-Authenticate"};
    std::array<std::string_view, response_header_count> t{};
    for (std::size_t i = 0; i < 20; ++i)
        t[i] = request_header_names[i];
    for (std::size_t i = 20; i < response_header_count; ++i)
        t[i] = own[i - 20];
    return t;
}();

// The same as zero-terminated texts; "" for an index out of range.
const char* request_header_name(std::size_t index);
const char* response_header_name(std::size_t index);
// Index of a header name (compared without regard to case), or -1.
int find_request_header(std::string_view name);
int find_response_header(std::string_view name);

} // namespace khttp
