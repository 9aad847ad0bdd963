/*
 * Builds the server's fixed HTTP tables and the functions that read them. At compile time the
 * khttp wire header names are recased into stored spellings, and the response names get a
 * case-blind rank. The status, verb, day and month tables are constant arrays searched from the
 * front. The date half formats a UTC systemtime as an RFC 1123 date and parses the three HTTP date
 * forms back into a filetime through a small pattern matcher. It also keeps one formatted Date
 * text per thread for the current second, which standard_headers hands out with the fixed response
 * headers.
 */
#include "server/http_tables.h"

#include "core/format.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// string_iless at compile time.
constexpr bool iless(std::string_view a, std::string_view b) {
    // Bytes are compared after lowering each, and as unsigned values, so bytes above 127 sort
    // after ASCII. When one name is a prefix of the other, the shorter comes first.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto x = static_cast<unsigned char>(cl::to_lower_char(a[i]));
        const auto y = static_cast<unsigned char>(cl::to_lower_char(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// The server keeps a known header's name with each word capitalised and
// the rest in small letters ("Content-Md5", "Etag", "Te", "Www-Authenticate"):
// the names a page sees when it lists the request's headers. They are made
// from the wire's list at compile time, so the two cannot drift apart.
constexpr std::size_t longest_name = 24;
// A word starts at the first character and after each hyphen. A letter there is raised by
// subtracting 32 from its lower-case ASCII code; every other character is lowered. So
// "WWW-Authenticate" becomes "Www-Authenticate" and "TE" becomes "Te". Bytes past a name's length
// stay zero from the value-initialised array.
template <std::size_t N>
constexpr std::array<std::array<char, longest_name>, N>
stored_spellings(const std::array<std::string_view, N>& wire) {
    std::array<std::array<char, longest_name>, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        bool word_start = true;
        for (std::size_t k = 0; k < wire[i].size(); ++k) {
            const char c = wire[i][k];
            const char lower = cl::to_lower_char(c);
            out[i][k] =
                word_start && lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
            // Set from the raw character, so only a hyphen opens the next word. In "Content-MD5"
            // only the M after the hyphen is raised, giving "Content-Md5".
            word_start = c == '-';
        }
    }
    return out;
}

// True when every wire name is strictly shorter than longest_name. The static_assert below demands
// this, so stored_spellings never writes past its fixed rows.
template <std::size_t N> constexpr bool all_fit(const std::array<std::string_view, N>& wire) {
    for (const std::string_view n : wire)
        if (n.size() >= longest_name) return false;
    return true;
}
static_assert(all_fit(khttp::response_header_names) && all_fit(khttp::request_header_names));

constexpr auto request_chars = stored_spellings(khttp::request_header_names);
constexpr auto response_chars = stored_spellings(khttp::response_header_names);

// Each view spans only the wire name's length within its zero-padded row, so the padding never
// shows. The views point into request_chars and response_chars, which are static constexpr arrays,
// so they last for the whole program.
template <std::size_t N>
constexpr std::array<std::string_view, N>
views_of(const std::array<std::array<char, longest_name>, N>& chars,
         const std::array<std::string_view, N>& wire) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = std::string_view(chars[i].data(), wire[i].size());
    return out;
}

constexpr std::array<std::string_view, http_header_request_maximum> request_names =
    views_of(request_chars, khttp::request_header_names);
constexpr std::array<std::string_view, http_header_response_maximum> response_names =
    views_of(response_chars, khttp::response_header_names);

// A name's rank is the count of response names that sort before it by iless, found by comparing
// every pair at compile time. Because iless is a consistent lexicographic order, rank[a] < rank[b]
// exactly when name a sorts before name b. Callers can therefore compare ranks instead of strings.
constexpr std::array<uint8_t, http_header_response_maximum> make_rank() {
    std::array<uint8_t, http_header_response_maximum> rank{};
    for (std::size_t i = 0; i < rank.size(); ++i)
        for (std::size_t k = 0; k < rank.size(); ++k)
            if (iless(khttp::response_header_names[k], khttp::response_header_names[i])) ++rank[i];
    return rank;
}

// One status code and its reason phrase. status_texts is searched in order, so a code listed twice
// answers with its first row.
struct status_entry {
    int code;
    std::string_view text;
};

constexpr status_entry status_texts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authorative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Moved Temporarily"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable (encoding)"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timed Out"},
    {409, "Conflicting Request"},
    {410, "Gone"},
    {411, "Content Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Long"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway "},
    {503, "Service Unavailable "},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

// Indexed by the http_verb number, so its order must match that enum entry for entry. For example,
// index 4 is "GET" because http_verb_get is 4.
constexpr std::array<std::string_view, http_verb_maximum> verb_names = {
    "UNPARSED", "UNKNOWN",   "INVALID", "OPTIONS", "GET",    "HEAD",   "POST",
    "PUT",      "DELETE",    "TRACE",   "CONNECT", "TRACK",  "MOVE",   "COPY",
    "PROPFIND", "PROPPATCH", "MKCOL",   "LOCK",    "UNLOCK", "SEARCH",
};

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Slot 0 is empty so a month number from 1 to 12 indexes its name directly. match searches only 1
// to 12, so the empty slot never matches.
constexpr std::array<std::string_view, 13> month_names = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Used only by parse_http_date to recognise and skip the leading weekday. The full names carry
// their comma and are tried before the short ones, because "Monday," also starts with "Mon".
constexpr std::array<std::string_view, 7> full_day_names = {
    "Monday,", "Tuesday,", "Wednesday,", "Thursday,", "Friday,", "Saturday,", "Sunday,"};
constexpr std::array<std::string_view, 7> short_day_names = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The numbers one date pattern fills. match resets them to zero first, so a field the pattern
// lacks stays zero.
struct date_fields {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// Matches one date pattern against the text: a blank skips any run of white
// space (none too), "N" takes a month name, each of d h m s y takes one digit
// into its field, any other character must be itself. Text left over after
// the pattern is ignored.
bool match(std::string_view text, std::string_view pattern, date_fields& f) {
    f = {};
    std::size_t t = 0;
    while (t < text.size() && is_space(text[t]))
        ++t;
    for (const char p : pattern) {
        if (p == ' ') {
            while (t < text.size() && is_space(text[t]))
                ++t;
            continue;
        }
        if (p == 'N') {
            // A month name needs at least four characters left though only three are taken. The
            // name must therefore be followed by something, as the blank or hyphen each pattern
            // has after N.
            if (text.size() - t < 4) return false;
            const std::string_view name = text.substr(t, 3);
            int found = 0;
            // Compared case sensitively against "Jan" to "Dec"; a miss fails the whole pattern.
            for (int m = 1; m <= 12; ++m)
                if (name == month_names[m]) found = m;
            if (found == 0) return false;
            f.month = found;
            t += 3;
            continue;
        }
        if (t >= text.size()) return false;
        const char c = text[t];
        int* field = nullptr;
        switch (p) {
        case 'd':
            field = &f.day;
            break;
        case 'h':
            field = &f.hour;
            break;
        case 'm':
            field = &f.minute;
            break;
        case 's':
            field = &f.second;
            break;
        case 'y':
            field = &f.year;
            break;
        default:
            break;
        }
        // Digits accumulate in decimal: "yy" on "94" gives 9, then 94. "dd" on "6 08" fails at the
        // blank after the 6, which is why callers retry with a single d.
        if (field) {
            if (c < '0' || c > '9') return false;
            *field = *field * 10 + (c - '0');
        } else if (c != p) {
            return false;
        }
        ++t;
    }
    return true;
}

// Stores the matched name's length in length so the caller can skip it. Names are tried in array
// order and the first prefix wins.
bool starts_with_any(std::string_view text, const std::array<std::string_view, 7>& names,
                     std::size_t& length) {
    for (const auto n : names)
        if (text.starts_with(n)) {
            length = n.size();
            return true;
        }
    return false;
}

} // namespace

constexpr std::array<uint8_t, http_header_response_maximum> response_header_rank = make_rank();

int request_header_id(std::string_view name) {
    return khttp::find_request_header(name);
}

int response_header_id(std::string_view name) {
    return khttp::find_response_header(name);
}

std::string_view request_header_name(int id) {
    if (id < 0 || id >= http_header_request_maximum) return {};
    return request_names[static_cast<std::size_t>(id)];
}

std::string_view response_header_name(int id) {
    if (id < 0 || id >= http_header_response_maximum) return {};
    return response_names[static_cast<std::size_t>(id)];
}

// A linear search of status_texts. A code with no row, such as 418, gets the fallback text.
std::string_view status_text(int code) {
    for (const auto& e : status_texts)
        if (e.code == code) return e.text;
    return "Unknown Response";
}

const status_texts_of_code* lasting_status_texts(int code) {
    // Made once, never freed: variables of requests that outlive the
    // program's end may still read them.
    static const auto* const table = [] {
        auto* t = new std::vector<std::pair<int, status_texts_of_code>>;
        for (const auto& e : status_texts)
            t->push_back({e.code, {std::to_string(e.code), std::string(e.text)}});
        return t;
    }();
    // The table is filled once inside the static initialiser and never changed, so each returned
    // pointer stays valid for the program's life. For example, 404 gives "404" and "Not Found",
    // and an unlisted code gives null.
    for (const auto& [c, texts] : *table)
        if (c == code) return &texts;
    return nullptr;
}

// Every in-range verb except http_verb_unknown returns its table name, including "UNPARSED" and
// "INVALID" for 0 and 2. The unknown verb and any number outside 0 to 19 give unknown_verb_text
// unchanged.
std::string_view method_text(int verb, std::string_view unknown_verb_text) {
    if (verb != http_verb_unknown && verb >= 0 && verb < http_verb_maximum)
        return verb_names[static_cast<std::size_t>(verb)];
    return unknown_verb_text;
}

std::string method_name(int verb, std::string_view unknown_verb_text) {
    if (verb != http_verb_unknown) {
        if (verb >= 0 && verb < http_verb_maximum)
            return std::string(verb_names[static_cast<std::size_t>(verb)]);
        // A number outside the verb table is written in decimal, so 25 gives "25" and -1 gives
        // "-1".
        return std::to_string(verb);
    }
    std::string out;
    out.reserve(unknown_verb_text.size());
    // Letters are raised first and only A to Z are kept, so digits, hyphens and other bytes
    // vanish. "x-report" gives "XREPORT", and an all-digit text gives an empty name.
    for (const char c : unknown_verb_text) {
        const char u = cl::to_upper_char(c);
        if (u >= 'A' && u <= 'Z') out += u;
    }
    return out;
}

std::string format_http_date(const win32::systemtime& utc) {
    // A field out of range names nothing rather than reading past the tables.
    const std::string_view day =
        utc.day_of_week < day_names.size() ? day_names[utc.day_of_week] : "";
    const std::string_view month = utc.month >= 1 && utc.month <= 12 ? month_names[utc.month] : "";
    // For Sunday 6 November 1994 08:49:37 this gives "Sun, 06 Nov 1994 08:49:37 GMT". An
    // out-of-range weekday or month leaves its place empty but keeps the rest of the layout.
    return cl::format_str("%?, %02? %? %? %02?:%02?:%02? GMT", day, utc.day, month, utc.year,
                          utc.hour, utc.minute, utc.second);
}

bool parse_http_date(std::string_view text, win32::filetime& result) {
    // Trimmed first, so white space at both ends is ignored. match also skips blanks before each
    // pattern, so the text after the weekday may start with spaces.
    text = cl::trimmed(text);
    date_fields f;
    bool ok = false;
    std::size_t n = 0;
    // The RFC 850 form, as "Sunday, 06-Nov-94 08:49:37 GMT". The full weekday with its comma is
    // cut off, and the rest must give a two-digit day and year.
    if (starts_with_any(text, full_day_names, n)) {
        ok = match(text.substr(n), "dd-N-yy hh:mm:ss GMT", f);
    } else if (starts_with_any(text, short_day_names, n)) {
        // A comma right after the short weekday marks the RFC 1123 form, "Sun, 06 Nov 1994
        // 08:49:37 GMT". A two-digit day is tried first, then a one-digit day such as "6 Nov".
        if (text.size() > 3 && text[3] == ',') {
            const auto rest = text.substr(4);
            ok =
                match(rest, "dd N yyyy hh:mm:ss GMT", f) || match(rest, "d N yyyy hh:mm:ss GMT", f);
        } else {
            // Otherwise this is the asctime form, "Sun Nov  6 08:49:37 1994". "N dd" fails on a
            // padded one-digit day because it meets the blank after the 6, and "N d" then takes
            // it.
            const auto rest = text.substr(3);
            ok = match(rest, "N dd hh:mm:ss yyyy", f) || match(rest, "N d hh:mm:ss yyyy", f);
        }
    }
    if (!ok) return false;
    // Two-digit years pivot at 87: "94" becomes 1994 and "05" becomes 2005. Four-digit years pass
    // through unchanged.
    if (f.year < 100) f.year += f.year < 87 ? 2000 : 1900;
    win32::systemtime st;
    st.year = static_cast<uint16_t>(f.year);
    st.month = static_cast<uint16_t>(f.month);
    st.day = static_cast<uint16_t>(f.day);
    st.hour = static_cast<uint16_t>(f.hour);
    st.minute = static_cast<uint16_t>(f.minute);
    st.second = static_cast<uint16_t>(f.second);
    win32::filetime ft = 0;
    // If systemtime_to_filetime refuses the fields, the parse fails and result is left untouched.
    if (!win32::systemtime_to_filetime(st, ft)) return false;
    result = ft;
    return true;
}

bool is_modified_since(std::string_view stored_date, std::string_view given_date) {
    // An empty stored text counts as modified without parsing given_date. Otherwise the result is
    // true only when stored is strictly later, so two equal dates count as unmodified.
    if (stored_date.empty()) return true;
    win32::filetime stored = 0, given = 0;
    if (!parse_http_date(stored_date, stored) || !parse_http_date(given_date, given)) return true;
    return stored > given;
}

std::string_view cached_http_date(const win32::systemtime& utc) {
    // Every request of a second carries the same Date text.
    struct cache {
        win32::systemtime time{};
        bool valid = false;
        char text[64];
        std::size_t size = 0;
    };
    // thread_local, so each thread keeps its own text and no lock is needed. The returned view
    // points into this thread's buffer.
    thread_local cache c;
    // All fields down to the second are compared, so every call within the same second reuses the
    // text and only a new second formats again.
    if (!c.valid || c.time.year != utc.year || c.time.month != utc.month || c.time.day != utc.day ||
        c.time.day_of_week != utc.day_of_week || c.time.hour != utc.hour ||
        c.time.minute != utc.minute || c.time.second != utc.second) {
        const std::string text = format_http_date(utc);
        // At most 64 bytes are copied into the fixed buffer; a four-digit-year date is 29 bytes.
        c.size = std::min(text.size(), sizeof c.text);
        std::memcpy(c.text, text.data(), c.size);
        c.time = utc;
        c.valid = true;
    }
    return std::string_view(c.text, c.size);
}

// The returned views borrow: Date from this thread's cache and Server from the caller's text, so
// neither outlives its source. The last three are string literals.
std::array<std::pair<std::string_view, std::string_view>, 5>
standard_headers(const win32::systemtime& request_time_utc, std::string_view server_name) {
    return {{
        {"Date", cached_http_date(request_time_utc)},
        {"Server", server_name},
        {"Accept-Ranges", "bytes"},
        {"Connection", "Keep-Alive"},
        {"Keep-Alive", "timeout=15, max=100"},
    }};
}
