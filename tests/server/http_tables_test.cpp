/*
 * Checks the server's HTTP tables and date handling against fixed expectations: header-name
 * lookups for requests and responses and back, status phrases, verb names, and HTTP dates as text
 * and as filetime values. The two helpers in the anonymous namespace build expected filetimes,
 * either by parsing text or from calendar fields. The date tests can therefore compare the
 * parser's result with a time converted by another route. The last test also checks that
 * standard_headers hands back its fixed values as views into the same storage on every call.
 */
#include "server/http_tables.h"

#include <tuple>

#include <gtest/gtest.h>

namespace {

// Records a test failure without aborting when the text does not parse, so a failed parse yields 0
// and the caller's comparison fails as well.
win32::filetime parsed(std::string_view text) {
    win32::filetime ft = 0;
    EXPECT_TRUE(parse_http_date(text, ft)) << text;
    return ft;
}

// Builds the filetime the parser is expected to produce for a UTC calendar time; only the date and
// time-of-day fields are set.
win32::filetime utc(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    win32::systemtime st;
    st.year = y;
    st.month = mo;
    st.day = d;
    st.hour = h;
    st.minute = mi;
    st.second = s;
    win32::filetime ft = 0;
    EXPECT_TRUE(win32::systemtime_to_filetime(st, ft));
    return ft;
}

} // namespace

// Each row gives the expected request and response slot, with -1 meaning the name is not in that
// table. Accept or Etag appear in one table only. The last rows show that a lookup needs the full
// name: a name cut short or with a trailing space finds nothing.
TEST(HeaderTables, IndicesAreTheKernelServiceSlots) {
    struct row {
        std::string_view name;
        int request, response;
    };
    const row rows[] = {
        {"Cache-Control", 0, 0},
        {"Last-Modified", 19, 19},
        {"Content-Type", 12, 12},
        {"Content-Md5", 16, 16},
        {"Accept", 20, -1},
        {"Host", 28, -1},
        {"If-Unmodified-Since", 33, -1},
        {"Te", 38, -1},
        {"Translate", 39, -1},
        {"User-Agent", 40, -1},
        {"Accept-Ranges", -1, 20},
        {"Etag", -1, 22},
        {"Set-Cookie", -1, 27},
        {"Www-Authenticate", -1, 29},
        {"X-Custom", -1, -1},
        {"", -1, -1},
        {"Content-Typ", -1, -1},
        {"Content-Type ", -1, -1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(request_header_id(r.name), r.request) << r.name;
        EXPECT_EQ(response_header_id(r.name), r.response) << r.name;
    }
    // Ties the literal numbers to the named constants, so a renumbering of either side shows up
    // here.
    EXPECT_EQ(request_header_id("User-Agent"), http_header_user_agent);
    EXPECT_EQ(response_header_id("Www-Authenticate"), http_header_www_authenticate);
}

// Lookup folds case in both tables, yet an unknown name sharing a known name's length and first
// and last letters still misses, so the match cannot rest on those three alone.
TEST(HeaderTables, LookupIgnoresCase) {
    EXPECT_EQ(request_header_id("content-type"), 12);
    EXPECT_EQ(request_header_id("CONTENT-MD5"), 16);
    EXPECT_EQ(request_header_id("TE"), 38);
    EXPECT_EQ(response_header_id("ETag"), 22);
    EXPECT_EQ(response_header_id("WWW-Authenticate"), 29);
    EXPECT_EQ(response_header_id("set-cookie"), 27);
    // Names of a known length and first and last letter that are not known.
    for (const char* other : {"", "D", "Dae", "Datf", "Content-Tape", "Content-Typ", "Viaa",
                              "Content-Languagf", "Contentxlength", "X-Powered-By"})
        EXPECT_EQ(response_header_id(other), -1) << other;
    EXPECT_EQ(request_header_id("Content-Typf"), -1);
}

// The tables must be inverses over every slot from 0 up to each maximum. An index out of range
// gives an empty name rather than failing.
TEST(HeaderTables, EveryIndexNamesItselfBothWays) {
    for (int i = 0; i < http_header_request_maximum; ++i)
        EXPECT_EQ(request_header_id(request_header_name(i)), i);
    for (int i = 0; i < http_header_response_maximum; ++i)
        EXPECT_EQ(response_header_id(response_header_name(i)), i);
    // Slots 0 to 19 name the same header in the request and response tables.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(request_header_name(i), response_header_name(i));
    EXPECT_EQ(request_header_name(41), "");
    EXPECT_EQ(request_header_name(-1), "");
    EXPECT_EQ(response_header_name(30), "");
    EXPECT_EQ(response_header_name(26), "Server");
    // The server's spelling of a name the wire spells otherwise.
    for (const auto& [id, own, wire] :
         {std::tuple{16, "Content-Md5", "Content-MD5"}, std::tuple{22, "Etag", "ETag"},
          std::tuple{29, "Www-Authenticate", "WWW-Authenticate"}}) {
        EXPECT_EQ(response_header_name(id), own);
        EXPECT_EQ(khttp::response_header_names[static_cast<std::size_t>(id)], wire);
    }
    EXPECT_EQ(request_header_name(38), "Te");
    EXPECT_EQ(request_header_name(35), "Proxy-Authorization");
}

// Phrases are compared byte for byte, spellings and trailing spaces included; codes absent from
// the table, such as 418, 0 and 306, all give the same fallback phrase.
TEST(StatusText, ExactPhrases) {
    const std::pair<int, std::string_view> rows[] = {
        {200, "OK"},
        {203, "Non-Authorative Information"},
        {207, "Multi-Status"},
        {307, "Moved Temporarily"},
        {401, "Authorization Required"},
        {406, "Not Acceptable (encoding)"},
        {413, "Request Entity Too Long"},
        {502, "Bad Gateway "},
        {503, "Service Unavailable "},
        {505, "HTTP Version Not Supported"},
        {418, "Unknown Response"},
        {0, "Unknown Response"},
        {306, "Unknown Response"},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(status_text(code), text) << code;
}

// Known verb numbers map to fixed names, and a number past the table comes back as its decimal
// digits. Verb 1 takes its name from the raw text, upper-cased and keeping only ASCII letters:
// 'x-report' gives XREPORT, 'Bind2 é' gives BIND, and empty text gives an empty name.
TEST(MethodName, KnownUnknownAndOutOfRangeVerbs) {
    EXPECT_EQ(method_name(http_verb_get, "ignored"), "GET");
    EXPECT_EQ(method_name(0, ""), "UNPARSED");
    EXPECT_EQ(method_name(2, ""), "INVALID");
    EXPECT_EQ(method_name(http_verb_propfind, ""), "PROPFIND");
    EXPECT_EQ(method_name(19, ""), "SEARCH");
    EXPECT_EQ(method_name(20, ""), "20");
    EXPECT_EQ(method_name(1, "mkcalendar"), "MKCALENDAR");
    EXPECT_EQ(method_name(1, "x-report"), "XREPORT");
    EXPECT_EQ(method_name(1, "Bind2 \xc3\xa9"), "BIND");
    EXPECT_EQ(method_name(1, ""), "");
}

// The day name is taken from day_of_week rather than worked out from the date, and the year is
// written with as many digits as it has, so 812 stays three digits.
TEST(HttpDate, Formats) {
    win32::systemtime st;
    st.year = 1994;
    st.month = 11;
    st.day = 6;
    st.day_of_week = 0;
    st.hour = 8;
    st.minute = 49;
    st.second = 37;
    EXPECT_EQ(format_http_date(st), "Sun, 06 Nov 1994 08:49:37 GMT");
    st.year = 812; // not padded
    st.month = 1;
    st.day_of_week = 6;
    st.hour = st.minute = st.second = 0;
    EXPECT_EQ(format_http_date(st), "Sat, 06 Jan 812 00:00:00 GMT");
}

// All three forms parse to the same instant. So do a day without a leading zero, white space
// around the text, no space after the comma, and text after the zone.
TEST(HttpDate, ParsesTheThreeForms) {
    const auto expect = utc(1994, 11, 6, 8, 49, 37);
    for (const char* text :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun Nov 6 08:49:37 1994",
          "  Sun, 06 Nov 1994 08:49:37 GMT \r\n", "Sun,06 Nov 1994 08:49:37 GMT; length=12"})
        EXPECT_EQ(parsed(text), expect) << text;
}

// Turns a filetime into calendar fields, formats them and parses the result; the formatter's
// output must be an accepted form and the round trip exact to the second.
TEST(HttpDate, RoundTripsThroughTheFormatter) {
    const auto ft = utc(2026, 12, 8, 21, 5, 9);
    win32::systemtime st;
    ASSERT_TRUE(win32::filetime_to_systemtime(ft, st));
    EXPECT_EQ(parsed(format_http_date(st)), ft);
}

// Two-digit years pivot between 86 and 87: 86 reads as 2086 and 87 as 1987.
TEST(HttpDate, TwoDigitYears) {
    EXPECT_EQ(parsed("Friday, 01-Jan-86 00:00:00 GMT"), utc(2086, 1, 1, 0, 0, 0));
    EXPECT_EQ(parsed("Thursday, 01-Jan-87 00:00:00 GMT"), utc(1987, 1, 1, 0, 0, 0));
}

// Seeding the output with 7 shows that a refusal leaves it untouched. Day and month names are
// case-sensitive, only GMT is taken as a zone, and day and hour ranges are checked.
TEST(HttpDate, Refusals) {
    for (const char* text : {
             "sun, 06 Nov 1994 08:49:37 GMT", // day name case
             "06 Nov 1994 08:49:37 GMT",      // no day name
             "Sun, 06 nov 1994 08:49:37 GMT", // month case
             "Sun, 06 Nov 1994 08:49:37 UTC", // zone
             "Sun, 06 Nov 1994 08:49",        // text ends early
             "Sun, 31 Feb 1994 08:49:37 GMT", // no such day
             "Sun, 06 Nov 1994 24:00:00 GMT", // no such hour
             "Sun, 06 Nov 1500 08:49:37 GMT", // before 1601
             "Sunday 06-Nov-94 08:49:37 GMT", // full name needs its comma
             "Sun Nov",                       // month with nothing after it
             "Sun",
             "",
         }) {
        win32::filetime ft = 7;
        EXPECT_FALSE(parse_http_date(text, ft)) << text;
        EXPECT_EQ(ft, 7u) << text;
    }
}

// Modified means the file's date is strictly later than the condition's: one second earlier gives
// true, equal or later gives false. A date on either side that does not parse counts as modified.
TEST(HttpDate, ModifiedSince) {
    const char* file = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_TRUE(is_modified_since(file, "Sun, 06 Nov 1994 08:49:36 GMT"));
    EXPECT_FALSE(is_modified_since(file, "Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_FALSE(is_modified_since(file, "Sunday, 06-Nov-94 08:49:38 GMT"));
    EXPECT_TRUE(is_modified_since("", "Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_TRUE(is_modified_since(file, "yesterday"));
    EXPECT_TRUE(is_modified_since("garbage", file));
}

// The five headers come in a fixed order, with the date formatted from st and the server text
// passed through as given.
TEST(StandardHeaders, OrderAndValues) {
    win32::systemtime st;
    st.year = 2026;
    st.month = 12;
    st.day = 8;
    st.day_of_week = 2;
    st.hour = 21;
    st.minute = 30;
    st.second = 1;
    const auto views = standard_headers(st, "teskqvel/1.0");
    const std::vector<std::pair<std::string, std::string>> h(views.begin(), views.end());
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"Date", "Tue, 08 Dec 2026 21:30:01 GMT"},
        {"Server", "teskqvel/1.0"},
        {"Accept-Ranges", "bytes"},
        {"Connection", "Keep-Alive"},
        {"Keep-Alive", "timeout=15, max=100"},
    };
    EXPECT_EQ(h, expect);
    // The constants are kept by the headers without a copy: their texts
    // must be the same whatever the request.
    st.second = 2;
    // From standard_constants_from on, values are compared by data pointer rather than by text, so
    // they must be views into fixed storage that a second call with other inputs hands back
    // unchanged.
    const auto again = standard_headers(st, std::string("other"));
    for (std::size_t i = standard_constants_from; i < views.size(); ++i)
        EXPECT_EQ(again[i].second.data(), views[i].second.data()) << i;
}
