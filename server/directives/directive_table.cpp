// The directive table: every directive name with the override classes that
// permit it and how its argument is applied and rendered. A number, a switch,
// a text or a file names only its field; the others have a function that
// applies the argument and one that renders the value, here or beside their
// topic.
#include "core/format.h"
#include "core/path.h"
#include "server/access/blocklist.h"
#include "server/config/path_lookup.h"
#include "server/directives/directive_util.h"
#include "server/directives/directives.h"
#include "server/server_dirs.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <sys/stat.h>

using namespace directive_detail;

namespace directive_detail {

// Splits at runs of white space, so leading, trailing and repeated spaces yield no empty words: "
// a  b " gives {"a", "b"}.
std::vector<std::wstring> split_words(std::wstring_view text) {
    std::vector<std::wstring> out;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && cl::is_space_w(text[i]))
            ++i;
        std::size_t start = i;
        while (i < n && !cl::is_space_w(text[i]))
            ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Same splitting as split_words for UTF-8 text, with the narrow white-space test.
std::vector<std::string> split_words_narrow(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && cl::is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < n && !cl::is_space(text[i]))
            ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// A double quote counts only at the start of a word, so a"b stays one plain word. Example:
// index.html "my page.html" gives {"index.html", "my page.html"}.
std::vector<std::wstring> quoted_words(std::wstring_view text) {
    std::vector<std::wstring> out;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && cl::is_space_w(text[i]))
            ++i;
        if (i >= n) break;
        // A quote with no closing partner runs to the end of the text. A quoted word that is empty
        // once trimmed is dropped.
        if (text[i] == L'"') {
            std::size_t close = text.find(L'"', i + 1);
            std::size_t stop = close == std::wstring_view::npos ? n : close;
            std::wstring w(text.substr(i + 1, stop - i - 1));
            cl::trim_w(w);
            if (!w.empty()) out.push_back(std::move(w));
            i = close == std::wstring_view::npos ? n : close + 1;
        } else {
            std::size_t start = i;
            while (i < n && !cl::is_space_w(text[i]))
                ++i;
            out.emplace_back(text.substr(start, i - start));
        }
    }
    return out;
}

// The separator goes only between words, so an empty list gives an empty string and one word comes
// back unchanged.
std::wstring join(const std::vector<std::wstring>& words, std::wstring_view sep) {
    std::wstring s;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) s.append(sep);
        s.append(words[i]);
    }
    return s;
}

// Each word is converted from UTF-8 before it is appended.
std::wstring join_narrow(const std::vector<std::string>& words, std::wstring_view sep) {
    std::wstring s;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) s.append(sep);
        s.append(wide(words[i]));
    }
    return s;
}

// Writes whatever it is given; callers check trace_level themselves before tracing.
void trace(const std::string& text) {
    cl::trace_out.write(text);
}

} // namespace directive_detail

// ---------------------------------------------------------------------------
// File arguments and expiry times

std::wstring resolve_file_argument(const config_info& config, std::wstring_view argument,
                                   bool allow_directories) {
    // An argument that yields no relative path cannot name a file, so it gives the empty "not
    // usable" result.
    std::wstring rel = server_config::resolve_relative_path(argument);
    if (rel.empty()) return {};
    std::wstring full;
    // A leading separator anchors the path at the public directory, whose own trailing backslash
    // is removed so the join has a single separator. Any other path is taken relative to the
    // directory being read.
    if (rel.front() == cl::path_sep_w)
        full = cl::remove_backslash(public_dir()) + rel;
    else
        full = config.directory_being_read + rel;
    // A name the path checks refuse, or one on the block list, is treated exactly like a missing
    // file.
    if (!server_config::check_any_filename(full, trace_level())) return {};
    if (is_blocked(full)) return {};
    // Only an existing target is a valid argument (a missing error document
    // stores nothing).
    uint32_t attr = file_attributes_of(full);
    if (attr == invalid_file_attributes) return {};
    // Directories are refused here unless the caller allows them, as file<..., true> and
    // set_module_path do.
    if (!allow_directories && (attr & file_attribute_directory)) return {};
    return full;
}

namespace {

// 365 days in seconds: the longest access offset that parse_expiry accepts.
constexpr int64_t one_year = 31536000;

struct unit_entry {
    const wchar_t* singular;
    const wchar_t* plural;
    int64_t seconds;
};
// Longest units first, matching either the singular or the plural word. A month counts 2635200 s,
// which is 30.5 days.
constexpr unit_entry units[] = {
    {L"year", L"years", 31536000}, {L"month", L"months", 2635200}, {L"week", L"weeks", 604800},
    {L"day", L"days", 86400},      {L"hour", L"hours", 3600},      {L"minute", L"minutes", 60},
    {L"second", L"seconds", 1},
};

// An exact, case-sensitive match. Zero means no unit, and parse_expiry takes that as the end of
// its number and unit pairs.
int64_t unit_seconds(const std::wstring& w) {
    for (const auto& u : units)
        if (w == u.singular || w == u.plural) return u.seconds;
    return 0;
}

// Notes only when tracing is on and a file is being read. It always returns expiry_unset, so every
// caller can return its result directly.
int32_t invalid_expiry(const config_info& config, std::wstring_view argument) {
    if (trace_level() > 0 && !config.file_being_read.empty())
        note(config, cl::format_str("Invalid ExpiresByType parameters [%?] in file %?, line %?\n",
                                    argument, config.file_being_read, config.line_number));
    return expiry_unset;
}

} // namespace

// The code is non-negative for an access offset in seconds and the negated offset for a
// modification time. expiry_modification_zero stands for "M0", because negating zero would give
// access 0.
int32_t parse_expiry(const config_info& config, std::wstring_view argument) {
    std::wstring_view text = cl::trimmed_w(argument);
    // Fewer than two characters can hold neither a letter plus a digit nor a pair of quotes.
    if (text.size() < 2) return invalid_expiry(config, text);
    if (text[0] != L'"') {
        // The short form is one letter followed by digits, as in "A3600" or "m60". The letter is
        // matched without regard to case.
        if (!cl::is_digit_w(text[1])) return invalid_expiry(config, text);
        // Read without wrapping: a count past 32 bits must not come back as
        // a small one.
        int64_t secs = 0;
        for (std::size_t i = 1; i < text.size() && cl::is_digit_w(text[i]); ++i)
            secs = std::min<int64_t>(secs * 10 + (text[i] - L'0'), INT32_MAX);
        wchar_t c = cl::to_lower_w(text[0]);
        // An access offset over a year is dropped without a note. "A31536000" is kept, while
        // "A31536001" gives expiry_unset.
        if (c == L'a') return secs > one_year ? expiry_unset : static_cast<int32_t>(secs);
        // A modification offset of 2^31-1 seconds or more has no code of its
        // own (-(2^31-1) is the code of "M0"): refused like the long form.
        if (c == L'm') {
            if (secs >= INT32_MAX) return invalid_expiry(config, text);
            return secs == 0 ? expiry_modification_zero : static_cast<int32_t>(-secs);
        }
        return invalid_expiry(config, text);
    }
    if (text.size() < 2 || text.back() != L'"') return invalid_expiry(config, text);
    // The long form is traced like this: "access plus 1 hour 30 minutes" gives 1*3600 + 30*60 =
    // 5400.
    std::vector<std::wstring> words = split_words(text.substr(1, text.size() - 2));
    if (words.empty()) return invalid_expiry(config, text);
    bool modification = false;
    // "now" counts the same as "access".
    if (words[0] == L"modification")
        modification = true;
    else if (words[0] != L"access" && words[0] != L"now")
        return invalid_expiry(config, text);
    std::size_t i = 1;
    // "plus" is optional: "access 1 day" parses the same as "access plus 1 day".
    if (i < words.size() && words[i] == L"plus") ++i;
    int64_t sum = 0;
    bool too_large = false;
    while (i + 1 < words.size()) {
        // A pair needs a word starting with a digit followed by a known unit. Anything else ends
        // the loop, and the check below rejects it.
        if (!cl::is_digit_w(words[i][0])) break;
        int64_t unit = unit_seconds(words[i + 1]);
        if (!unit) break;
        sum += int64_t(cl::wstring_to_int(words[i])) * unit;
        // Keep the sum representable; anything this large is invalid anyway
        // (2^31-1 itself is the code of "M0").
        if (sum >= INT32_MAX) {
            too_large = true;
            sum = INT32_MAX;
        }
        i += 2;
    }
    // Any word left over invalidates the whole value, for example a number with no unit or an
    // unknown unit name.
    if (i != words.size()) return invalid_expiry(config, text);
    if (!modification) {
        // An access offset over a year is traced, not passed to note, and gives expiry_unset.
        if (sum > one_year) {
            if (trace_level() > 0 && !config.file_being_read.empty())
                trace(
                    cl::format_str("Invalid expiration time (more than 1 year is not allowed) [%?] "
                                   "in file %?, line %?\n",
                                   text, config.file_being_read, config.line_number));
            return expiry_unset;
        }
        return static_cast<int32_t>(sum);
    }
    // A modification offset that does not fit the 32-bit code would wrap into
    // an access time; refuse it instead.
    if (too_large) return invalid_expiry(config, text);
    return sum == 0 ? expiry_modification_zero : static_cast<int32_t>(-sum);
}

namespace {

// Renders a code in the short form, the reverse of parse_expiry: 5400 gives "A5400" and -86400
// gives "M86400". The negation is done in 64 bits so the most negative value cannot overflow.
std::wstring expiry_text(int32_t code) {
    if (code == expiry_unset) return {};
    if (code == expiry_modification_zero) return L"M0";
    if (code >= 0) return L"A" + dec(code);
    return L"M" + dec(-int64_t(code));
}

// Compares in UTF-8 without regard to case.
bool yes_word(std::wstring_view arg, const char* word) {
    return cl::iequals(u8(arg), word);
}

// ---------------------------------------------------------------------------
// Kinds of directive: each fills one field of config_info from its argument
// and renders it back, so that its row names only the field.

// The two functions of a row.
struct slot {
    // Applies a directive's argument to the configuration being read.
    void (*set)(config_info&, std::wstring_view);
    // Renders the field's current value as directive text.
    std::wstring (*get)(const config_info&);
};

// The plain type of the member a field pointer names, which number uses as its cast target.
template <auto field>
using field_type = std::remove_cvref_t<decltype(std::declval<config_info&>().*field)>;

// A decimal number; an empty argument keeps the value there was.
template <auto field>
constexpr slot number = {[](config_info& c, std::wstring_view a) {
                             // The parsed value is cast to the field's own type, so a field
                             // narrower than the parse result keeps only what that type holds.
                             if (!a.empty())
                                 c.*field = static_cast<field_type<field>>(
                                     cl::rstring_to_int_w(cl::wrstring(a)));
                         },
                         [](const config_info& c) { return dec(c.*field); }};

// A switch: the argument is its word (without regard to case) or anything
// else; word_means_on tells which of the two turns it on.
struct switch_words {
    // The one word tested, compared through yes_word.
    const char* word;
    bool word_means_on;
    // The rendered texts; for deflate_or_not, off renders as empty text.
    const wchar_t* on;
    const wchar_t* off;
};
constexpr switch_words on_off{"on", true, L"On", L"Off"};
constexpr switch_words deflate_or_not{"deflate", true, L"deflate", L""};
// Here the word means off: "None" turns FileETag off, and any other argument such as "MTime" turns
// it on and renders as "All".
constexpr switch_words all_but_none{"none", false, L"All", L"None"};
constexpr switch_words enable_disable{"enable", true, L"enable", L"disable"};

template <auto field, const switch_words& words>
constexpr slot flag = {
    [](config_info& c, std::wstring_view a) {
        // With word_means_on false this inverts, so a matching word stores false.
        c.*field = yes_word(a, words.word) == words.word_means_on;
    },
    [](const config_info& c) { return std::wstring(c.*field ? words.on : words.off); }};

// A text kept as UTF-8 for the request road.
template <auto field>
constexpr slot text = {[](config_info& c, std::wstring_view a) { c.*field = u8(a); },
                       [](const config_info& c) { return wide(c.*field); }};

// A file of the tree (or, when folders, a folder too): its full local path,
// empty when the argument names none that may be used.
template <auto field, bool folders>
constexpr slot file = {
    [](config_info& c, std::wstring_view a) { c.*field = resolve_file_argument(c, a, folders); },
    [](const config_info& c) { return c.*field; }};

// ---------------------------------------------------------------------------
// Set and get functions of the directives of no kind above

void set_access_filename(config_info& c, std::wstring_view a) {
    // The name it had stays an access file's name for this configuration.
    if (!cl::iequals_w(c.access_filename, a) &&
        std::none_of(c.access_names.begin(), c.access_names.end(),
                     [&](const std::wstring& n) { return cl::iequals_w(n, c.access_filename); }))
        c.access_names.push_back(c.access_filename);
    // The new name is stored whether or not the old one was recorded; the old name is pushed only
    // when it differs from the new one and is not already listed.
    c.access_filename = a;
}
std::wstring get_access_filename(const config_info& c) {
    return c.access_filename;
}

// The new list replaces the old one completely. An argument with no words keeps the earlier list.
void set_directory_index(config_info& c, std::wstring_view a) {
    auto words = quoted_words(a);
    if (!words.empty()) c.directory_index = std::move(words);
}
// Quotes are not restored, so a name containing spaces renders as several words.
std::wstring get_directory_index(const config_info& c) {
    return join(c.directory_index, L" ");
}

// The first word is the MIME type; everything after the first white-space character is the expiry.
void set_expires_by_type(config_info& c, std::wstring_view a) {
    std::size_t ws = 0;
    while (ws < a.size() && !cl::is_space_w(a[ws]))
        ++ws;
    // At least two characters must follow the separating space. "text/html A60" passes (3
    // characters), while "text/html A" fails.
    if (ws >= a.size() || a.size() - ws - 1 < 2) {
        note(c, cl::format_str("Invalid ExpiresByType parameters [%?] in file %?, line %?\n", a,
                               c.file_being_read, c.line_number));
        return;
    }
    int32_t code = parse_expiry(c, a.substr(ws + 1));
    // An invalid expiry leaves any earlier entry for the type in place. Keys are stored as UTF-8.
    if (code != expiry_unset) c.expires_by_type[u8(a.substr(0, ws))] = code;
}
// One "type code" line per entry, in the map's key order.
std::wstring get_expires_by_type(const config_info& c) {
    std::vector<std::wstring> lines;
    for (const auto& [type, code] : c.expires_by_type)
        lines.push_back(wide(type) + L" " + expiry_text(code));
    return join(lines, L"\n");
}

void set_expires_default(config_info& c, std::wstring_view a) {
    // Unlike ExpiresByType, an invalid value stores expiry_unset, which clears the earlier
    // default.
    c.expires_default = parse_expiry(c, a);
}
std::wstring get_expires_default(const config_info& c) {
    return expiry_text(c.expires_default);
}

// Only the first eight characters are converted, which is enough to test either scheme prefix
// without regard to case.
bool is_web_url(std::wstring_view doc) {
    std::string d = u8(doc.substr(0, 8));
    return (d.size() >= 7 && cl::iequals(d.substr(0, 7), "http://")) ||
           (d.size() >= 8 && cl::iequals(d.substr(0, 8), "https://"));
}

// "404 /err.html" stores under code 404. An argument without white space becomes the default error
// document.
void set_error_document(config_info& c, std::wstring_view a) {
    std::size_t ws = 0;
    while (ws < a.size() && !cl::is_space_w(a[ws]))
        ++ws;
    bool has_code = ws < a.size();
    uint32_t code = 0;
    std::wstring_view doc = a;
    if (has_code) {
        code = static_cast<uint32_t>(cl::wstring_to_int(std::wstring(a.substr(0, ws))));
        doc = cl::trimmed_w(a.substr(ws));
    }
    // A URL is kept as written. Anything else must resolve to an existing file that is not a
    // directory.
    std::wstring stored =
        is_web_url(doc) ? std::wstring(doc) : resolve_file_argument(c, doc, false);
    // An argument that resolves to nothing leaves the earlier document for that code in place.
    if (stored.empty()) return;
    if (has_code)
        c.error_documents[code] = std::move(stored);
    else
        c.default_error_document = std::move(stored);
}
// The default document comes first, then one "code document" line per code in ascending order.
std::wstring get_error_document(const config_info& c) {
    std::vector<std::wstring> lines;
    if (!c.default_error_document.empty()) lines.push_back(c.default_error_document);
    for (const auto& [code, doc] : c.error_documents)
        lines.push_back(dec(code) + L" " + doc);
    return join(lines, L"\n");
}

// The render function of directives that have no value to show.
std::wstring get_empty(const config_info&) {
    return {};
}

void set_user(config_info& c, std::wstring_view a) {
    // Both copies are set together so the wide and the UTF-8 forms of the user never differ.
    c.user = a;
    c.user_utf8 = u8(a);
}
std::wstring get_user(const config_info& c) {
    return c.user;
}

// A closing tag that reaches the table is reported as unmatched and changes nothing in the
// configuration.
void unmatched_files(config_info& c, std::wstring_view) {
    note(c, cl::format_str("Unmatched </Files> or </FilesMatch> in file %?, line %?\n",
                           c.file_being_read, c.line_number));
}
void unmatched_location(config_info& c, std::wstring_view) {
    note(c, cl::format_str("Unmatched </Location> or </LocationMatch> in file %?, line %?\n",
                           c.file_being_read, c.line_number));
}
void unmatched_limit(config_info& c, std::wstring_view) {
    note(c, cl::format_str("Unmatched </Limit> in file %?, line %?\n", c.file_being_read,
                           c.line_number));
}

void set_module_path(config_info& c, std::wstring_view a) {
    // Each word is resolved separately, with directories allowed. Unusable words are dropped
    // silently, and repeated lines accumulate paths.
    for (const auto& w : split_words(a)) {
        std::wstring p = resolve_file_argument(c, w, true);
        if (!p.empty()) c.module_paths.push_back(cl::with_backslash(p));
    }
}
std::wstring get_module_path(const config_info& c) {
    return join(c.module_paths, L" ");
}

void set_lock(config_info& c, std::wstring_view a) {
    // "on", in any case, points the lock file at the access file of the directory being read. Any
    // other word clears it.
    if (yes_word(a, "on"))
        c.lock_file = c.directory_being_read + c.access_filename;
    else
        c.lock_file.clear();
}
std::wstring get_lock(const config_info& c) {
    return c.lock_file.empty() ? L"off" : L"on";
}

// A directive: its name, the override classes that permit it in a
// directive file (always_permitted: whatever AllowOverride says) and how its
// argument is applied and rendered.
struct table_row {
    // Looked up without regard to case, since directive_map uses cl::wstring_iless.
    const wchar_t* name;
    // A mask of override classes: always_permitted or one of the override_* bits.
    uint32_t permits;
    slot how;
};

// Each name must appear only once, because build_directive_table emplaces and so keeps only the
// first row for a name.
const table_row rows[] = {
    {L"qvel_userpwd", always_permitted, file<&config_info::userpwd, false>},
    {L"AccessFilename", always_permitted, {set_access_filename, get_access_filename}},
    {L"qvel_deflateminimumsize", always_permitted, number<&config_info::deflate_minimum_size>},
    {L"SetOutputFilter", always_permitted, flag<&config_info::deflate_output, deflate_or_not>},
    {L"DeflateCompressionLevel", always_permitted, number<&config_info::deflate_compression_level>},
    {L"DeflateMemLevel", always_permitted, number<&config_info::deflate_mem_level>},
    {L"DeflateWindowSize", always_permitted, number<&config_info::deflate_window_size>},
    {L"SSIStartTag", always_permitted, text<&config_info::ssi_start_tag>},
    {L"SSIEndTag", always_permitted, text<&config_info::ssi_end_tag>},
    {L"DirectoryIndex", override_indexes, {set_directory_index, get_directory_index}},
    {L"ExpiresActive", override_indexes, flag<&config_info::expires_active, on_off>},
    {L"ExpiresByType", override_indexes, {set_expires_by_type, get_expires_by_type}},
    {L"ExpiresDefault", override_indexes, {set_expires_default, get_expires_default}},
    {L"ErrorDocument", override_file_info, {set_error_document, get_error_document}},
    {L"AddType", override_file_info, {set_add_type, get_add_type}},
    {L"AddHandler", override_file_info, {set_add_handler, get_add_handler}},
    {L"RemoveType", override_file_info, {set_remove_type, get_empty}},
    {L"RemoveHandler", override_file_info, {set_remove_handler, get_empty}},
    {L"DefaultType", override_file_info, text<&config_info::default_type>},
    {L"FileETag", override_file_info, flag<&config_info::file_etag, all_but_none>},
    {L"Redirect", override_file_info, {set_redirect, get_redirect}},
    {L"RedirectMatch", override_file_info, {set_redirect_match, get_redirect_match}},
    {L"RedirectPermanent", override_file_info, {set_redirect_permanent, get_redirect_permanent}},
    {L"RedirectTemp", override_file_info, {set_redirect_temp, get_redirect_temp}},
    {L"RewriteScript", override_file_info, file<&config_info::rewrite_script, false>},
    {L"AuthUserFile", override_auth_config, file<&config_info::auth_user_file, true>},
    {L"Require", override_auth_config, {set_require, get_require}},
    {L"AuthGroupFile", override_auth_config, file<&config_info::auth_group_file, true>},
    {L"AuthName", override_auth_config, text<&config_info::auth_name>},
    {L"AuthType", override_auth_config, {set_auth_type, get_auth_type}},
    {L"User", override_user_info, {set_user, get_user}},
    {L"qvel_accesscontrolalloworigin", override_file_info, {set_allow_origin, get_allow_origin}},
    {L"AllowOverride", always_permitted, {set_allow_override, get_allow_override}},
    {L"<Files", always_permitted, {open_files, get_empty}},
    {L"<FilesMatch", always_permitted, {open_files_match, get_empty}},
    {L"</Files>", always_permitted, {unmatched_files, get_empty}},
    {L"</FilesMatch>", always_permitted, {unmatched_files, get_empty}},
    {L"<Location", always_permitted, {open_location, get_empty}},
    {L"<LocationMatch", always_permitted, {open_location_match, get_empty}},
    {L"</Location>", always_permitted, {unmatched_location, get_empty}},
    {L"</LocationMatch>", always_permitted, {unmatched_location, get_empty}},
    {L"<Limit", override_auth_config, {open_limit, get_empty}},
    {L"</Limit>", override_auth_config, {unmatched_limit, get_empty}},
    {L"qvel_add_module_path", always_permitted, {set_module_path, get_module_path}},
    {L"qvel_logging", always_permitted, flag<&config_info::logging, enable_disable>},
    {L"qvel_lock", always_permitted, {set_lock, get_lock}},
    {L"ForceType", override_file_info, text<&config_info::force_type>},
    {L"qvel_redirect_host", override_file_info, {set_redirect_host, get_redirect_host}},
};

directive_map table_value;
mime_type_map mime_value;

// The table is cleared first, so a rebuild without a data directory leaves it empty. A later line
// for the same extension replaces an earlier one.
void load_mime_types() {
    mime_value.clear();
    std::wstring dir = data_dir();
    if (dir.empty()) return;
    read_text_file_lines(dir + L"mime.types", [](const std::wstring& raw) {
        std::wstring line = raw;
        cl::trim_w(line);
        if (line.empty() || line[0] == L'#') return;
        auto words = split_words(line);
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::wstring ext = words[i];
            // "type .ext" and "type ext" give the same key; a lone "." is skipped.
            if (!ext.empty() && ext[0] == L'.') ext.erase(0, 1);
            if (!ext.empty()) mime_value[ext] = u8(words[0]);
        }
    });
}

} // namespace

// Clearing first lets a second call rebuild the table rather than keep the rows it already has.
void build_directive_table() {
    table_value.clear();
    for (const auto& r : rows)
        table_value.emplace(r.name, directive_entry{r.permits, r.how.set, r.how.get});
    load_mime_types();
}

const directive_map& directive_table() {
    return table_value;
}
const mime_type_map& mime_types() {
    return mime_value;
}

// The returned pointer stays valid until the next build_directive_table, which clears the map.
const directive_entry* find_directive(std::wstring_view name) {
    auto it = table_value.find(name);
    return it == table_value.end() ? nullptr : &it->second;
}

std::wstring directive_names_text() {
    std::wstring s = L"AllowOverride\n";
    for (const auto& [name, entry] : table_value)
        s.append(name).append(L"\n");
    return s;
}

// ---------------------------------------------------------------------------

uint32_t file_attributes_of(const std::wstring& path) {
    // stat follows symbolic links. Anything that exists but is not a directory counts as a normal
    // file.
    struct stat st {};
    if (::stat(u8(path).c_str(), &st) != 0) return invalid_file_attributes;
    return S_ISDIR(st.st_mode) ? file_attribute_directory : file_attribute_normal;
}
