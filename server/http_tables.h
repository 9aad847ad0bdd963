// The small fixed vocabularies of HTTP that the server shares: the header
// names that the kernel HTTP service knows by number, reason texts, method
// names, the headers every response starts with, and HTTP dates.
#pragma once
#include "platform/khttp/header_names.h"
#include "platform/win32/time.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The kernel HTTP service's known-header numbers, named as the server names
// them. The front end reports the known headers of a request, and takes those
// of a response, by these slots.
enum http_header_id : int {
    http_header_cache_control = int(khttp::header_cache_control),
    http_header_connection = int(khttp::header_connection),
    http_header_date = int(khttp::header_date),
    http_header_keep_alive = int(khttp::header_keep_alive),
    http_header_pragma = int(khttp::header_pragma),
    http_header_trailer = int(khttp::header_trailer),
    http_header_transfer_encoding = int(khttp::header_transfer_encoding),
    http_header_upgrade = int(khttp::header_upgrade),
    http_header_via = int(khttp::header_via),
    http_header_warning = int(khttp::header_warning),
    http_header_allow = int(khttp::header_allow),
    http_header_content_length = int(khttp::header_content_length),
    http_header_content_type = int(khttp::header_content_type),
    http_header_content_encoding = int(khttp::header_content_encoding),
    http_header_content_language = int(khttp::header_content_language),
    http_header_content_location = int(khttp::header_content_location),
    http_header_content_md5 = int(khttp::header_content_md5),
    http_header_content_range = int(khttp::header_content_range),
    http_header_expires = int(khttp::header_expires),
    http_header_last_modified = int(khttp::header_last_modified),

    // Request headers only.
    http_header_accept = int(khttp::header_accept),
    http_header_accept_charset = int(khttp::header_accept_charset),
    http_header_accept_encoding = int(khttp::header_accept_encoding),
    http_header_accept_language = int(khttp::header_accept_language),
    http_header_authorization = int(khttp::header_authorization),
    http_header_cookie = int(khttp::header_cookie),
    http_header_expect = int(khttp::header_expect),
    http_header_from = int(khttp::header_from),
    http_header_host = int(khttp::header_host),
    http_header_if_match = int(khttp::header_if_match),
    http_header_if_modified_since = int(khttp::header_if_modified_since),
    http_header_if_none_match = int(khttp::header_if_none_match),
    http_header_if_range = int(khttp::header_if_range),
    http_header_if_unmodified_since = int(khttp::header_if_unmodified_since),
    http_header_max_forwards = int(khttp::header_max_forwards),
    http_header_proxy_authorization = int(khttp::header_proxy_authorization),
    http_header_referer = int(khttp::header_referer),
    http_header_range = int(khttp::header_range),
    http_header_te = int(khttp::header_te),
    http_header_translate = int(khttp::header_translate),
    http_header_user_agent = int(khttp::header_user_agent),
    http_header_request_maximum = int(khttp::request_header_count),

    // Response headers only; they share the numbers 20.. with the request side.
    http_header_accept_ranges = int(khttp::header_accept_ranges),
    http_header_age = int(khttp::header_age),
    http_header_etag = int(khttp::header_etag),
    http_header_location = int(khttp::header_location),
    http_header_proxy_authenticate = int(khttp::header_proxy_authenticate),
    http_header_retry_after = int(khttp::header_retry_after),
    http_header_server = int(khttp::header_server),
    http_header_set_cookie = int(khttp::header_set_cookie),
    http_header_vary = int(khttp::header_vary),
    http_header_www_authenticate = int(khttp::header_www_authenticate),
    http_header_response_maximum = int(khttp::response_header_count),
};

// The kernel HTTP service's verb numbers.
enum http_verb : int {
    http_verb_unparsed = 0,
    http_verb_unknown = 1,
    http_verb_invalid = 2,
    http_verb_options = 3,
    http_verb_get = 4,
    http_verb_head = 5,
    http_verb_post = 6,
    http_verb_put = 7,
    http_verb_delete = 8,
    http_verb_trace = 9,
    http_verb_connect = 10,
    http_verb_track = 11,
    http_verb_move = 12,
    http_verb_copy = 13,
    http_verb_propfind = 14,
    http_verb_proppatch = 15,
    http_verb_mkcol = 16,
    http_verb_lock = 17,
    http_verb_unlock = 18,
    http_verb_search = 19,
    http_verb_maximum = 20,
};

// Index of a known header name, -1 for any other. Header names are not case
// sensitive on the wire, so neither is the look-up: "content-type" and
// "Etag" find their slots as "Content-Type" and "ETag" do.
int request_header_id(std::string_view name);
int response_header_id(std::string_view name);

// The name of a known header as the server keeps it, each word capitalised
// ("Content-Md5", "Etag", "Te", "Www-Authenticate"; the wire spells them
// "Content-MD5", "ETag", "TE", "WWW-Authenticate"); empty for an index out
// of range.
std::string_view request_header_name(int id);
std::string_view response_header_name(int id);

// Each known response header's place among the others in name order
// without regard to case: two known names compare by their places alone.
extern const std::array<uint8_t, http_header_response_maximum> response_header_rank;

// Reason phrase of a status code; "Unknown Response" for codes not listed.
// "Bad Gateway " and "Service Unavailable " end in a blank.
std::string_view status_text(int code);
// The code's digits and reason phrase as texts that last as long as the
// program, for variables that read them in place; null for a code not
// listed.
struct status_texts_of_code {
    std::string digits;
    std::string reason;
};
const status_texts_of_code* lasting_status_texts(int code);
// The type of every text the server writes itself (error texts, challenges,
// refusals): fixed, so no "mime.types" can make a browser refuse or guess it.
inline constexpr std::string_view own_text_type = "text/plain; charset=utf-8";
// The type of a page of markup the server writes itself.
inline constexpr std::string_view own_html_type = "text/html; charset=utf-8";

// The method of a request. A known verb below 20 gives its name, a larger
// number its decimal value. For the "unknown" verb the raw method text is
// upper-cased and stripped of everything but A-Z ("x-report" -> "XREPORT").
std::string method_name(int verb, std::string_view unknown_verb_text);
// The method as the client wrote it: a known verb's name, else the raw text.
std::string_view method_text(int verb, std::string_view unknown_verb_text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC time; the year is not padded.
std::string format_http_date(const win32::systemtime& utc);

// Reads the three HTTP date forms (RFC 1123, RFC 850 with a two-digit year,
// asctime), white space trimmed at both ends. Day and month names are case
// sensitive. False when the text is not such a date or names no valid time.
bool parse_http_date(std::string_view text, win32::filetime& result);

// The date comparison behind the conditional requests: whether a target whose
// last-modified text is stored_date changed after given_date. An empty
// stored text, or either text not parsing, counts as modified. The request's
// own operation finds the stored text (its response file or a file on a path).
bool is_modified_since(std::string_view stored_date, std::string_view given_date);

// The headers every response starts with, in order: Date (the request time),
// Server, Accept-Ranges "bytes", Connection "Keep-Alive" and Keep-Alive
// "timeout=15, max=100". The response header map adds them in this order.
// The texts stay valid until the calling thread asks again for another second;
// those from standard_constants_from on are constants that last for good.
constexpr std::size_t standard_constants_from = 2;
std::array<std::pair<std::string_view, std::string_view>, 5>
standard_headers(const win32::systemtime& request_time_utc, std::string_view server_name);

// format_http_date of the time, made once per second and thread: the text
// stays valid until the thread asks for another second.
std::string_view cached_http_date(const win32::systemtime& utc);
