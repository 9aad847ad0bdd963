// Path redirects (Redirect, RedirectMatch, RedirectPermanent, RedirectTemp)
// and host redirects (qvel_redirect_host). The first rule that applies wins; an
// expression rule applies when its match reaches the end of the text, which
// the end marker appended to the replacement reveals.
#include "core/format.h"
#include "server/config/path_lookup.h"
#include "server/directives/directive_util.h"
#include "server/directives/directives.h"

#include <algorithm>
#include <boost/regex.hpp>

using namespace directive_detail;

namespace {

constexpr wchar_t end_marker_w = L'\x01';
constexpr char end_marker = '\x01';

// The status a redirect's first word gives: a redirect (3xx) or 410; 0 for
// anything else (a "200" or "999" would answer with a Location no client
// follows, or a status no client knows).
uint32_t status_of_word(std::string_view w) {
    if (cl::iequals(w, "permanent")) return 301;
    if (cl::iequals(w, "temp")) return 302;
    if (cl::iequals(w, "seeother")) return 303;
    if (cl::iequals(w, "gone")) return 410;
    if (w.size() != 3 || !std::all_of(w.begin(), w.end(), [](char ch) { return cl::is_digit(ch); }))
        return 0;
    const uint32_t status = static_cast<uint32_t>(cl::rstring_to_int(cl::rstring(w)));
    return (status >= 300 && status <= 399) || status == 410 ? status : 0;
}

// The status of a three-word redirect line, traced with its file and line
// when it is not one a redirect may have.
uint32_t checked_status(const config_info& c, std::string_view word) {
    const uint32_t status = status_of_word(word);
    if (status == 0)
        trace(cl::format_str("Invalid redirect status [%?] in file %?, line %?\n", word,
                             c.file_being_read, c.line_number));
    return status;
}

// Two words are a pattern and a target with status 302; three words put the status word first, and
// a bad status adds nothing. Lines of any other word count are ignored without a trace.
void set_redirect_kind(config_info& c, std::wstring_view a, bool expression) {
    auto words = split_words(a);
    if (words.size() == 2) {
        add_redirect(c, words[0], words[1], 302, expression);
    } else if (words.size() == 3) {
        const uint32_t status = checked_status(c, u8(words[0]));
        if (status) add_redirect(c, words[1], words[2], status, expression);
    }
}

std::wstring redirect_lines(const config_info& c, bool expression, uint32_t status) {
    std::vector<std::wstring> lines;
    for (const auto& r : c.redirects) {
        // is_expression is stored as a byte, so it is compared as a bool. A status of 0 lists
        // every status of that kind.
        if (bool(r.is_expression) != expression) continue;
        if (status && r.status != status) continue;
        // Each line is "status pattern target", for example "301 /old /new", which set_redirect
        // reads back as a three-word line.
        lines.push_back(dec(r.status) + L" " + r.pattern + L" " + r.target);
    }
    return join(lines, L"\n");
}

} // namespace

void add_redirect(config_info& config, const std::wstring& pattern, const std::wstring& target,
                  uint32_t status, bool is_expression) {
    // A zero status (from checked_status) or an empty target adds nothing. A path pattern must
    // start with "/" to be added.
    if (status == 0 || target.empty()) return;
    if (!is_expression && (pattern.empty() || pattern[0] != L'/')) return;
    for (auto& r : config.redirects) {
        // A rule with the same pattern and kind is updated in place. It keeps its position, which
        // matters because find_redirect takes the first rule that applies.
        if (r.pattern == pattern && bool(r.is_expression) == is_expression) {
            r.target = target;
            r.status = status;
            return;
        }
    }
    config.redirects.push_back({status, pattern, target, uint8_t(is_expression ? 1 : 0)});
}

// Rules are tried in the order they were added. When none applies, redirect_target and
// redirect_status keep whatever they held before.
void config_info::find_redirect(const std::wstring& url) {
    for (const auto& r : redirects) {
        std::wstring result;
        if (!r.is_expression) {
            const std::wstring& p = r.pattern;
            if (url.size() < p.size() || url.compare(0, p.size(), p) != 0) continue;
            // A pattern without a trailing "/" applies only to a URL equal to it. For example,
            // "/old" does not apply to "/old/a".
            if (url.size() > p.size() && p.back() != L'/') continue;
            std::size_t cut = p.size();
            // This keeps a single "/" between target and rest. With pattern "/old/" and URL
            // "/old/a", target "/new" gives cut 4 and "/new/a"; target "/new/" gives cut 5 and
            // also "/new/a".
            if (p.back() == L'/' && r.target.back() != L'/') --cut;
            result = r.target + url.substr(cut);
        } else {
            // An expression the library rejects, or one too costly to match,
            // applies to nothing.
            try {
                // The expression is compiled anew on every lookup.
                boost::wregex re(r.pattern);
                // regex_replace replaces every match and copies the unmatched text. The marker
                // therefore ends the result only when the last match reaches the end of the URL.
                // Tracing "^/a(.*)" with target "/b$1" on "/a/x" gives "/b/x" plus the marker; the
                // pattern "/a" alone gives "/b", the marker, then "/x", so it is skipped.
                result = boost::regex_replace(url, re, r.target + end_marker_w);
            } catch (const std::exception&) {
                continue;
            }
            if (result.empty() || result.back() != end_marker_w) continue;
            result.pop_back();
        }
        // The target is converted to UTF-8 and then escaped as a path.
        redirect_target = server_config::url_escape_path(u8(result));
        redirect_status = r.status;
        return;
    }
}

host_redirect_result apply_host_redirects(const config_info& config, std::string_view host) {
    host_redirect_result out;
    const std::string text(host);
    for (const auto& r : config.host_redirects) {
        // Rules are tried in insertion order, and a rule with no compiled expression is skipped.
        if (!r.expression) continue;
        std::string result;
        try {
            result = boost::regex_replace(text, *r.expression, r.replacement + end_marker);
        } catch (const std::exception&) {
            continue; // a blow-up while matching counts as no match
        }
        if (result.empty() || result.back() != end_marker) continue;
        result.pop_back();
        out.target = std::move(result);
        out.status = r.status;
        break;
    }
    return out;
}

namespace directive_detail {

void set_redirect(config_info& c, std::wstring_view a) {
    set_redirect_kind(c, a, false);
}
void set_redirect_match(config_info& c, std::wstring_view a) {
    set_redirect_kind(c, a, true);
}

void set_redirect_permanent(config_info& c, std::wstring_view a) {
    auto words = split_words(a);
    if (words.size() == 2) add_redirect(c, words[0], words[1], 301, false);
}

void set_redirect_temp(config_info& c, std::wstring_view a) {
    auto words = split_words(a);
    if (words.size() == 2) add_redirect(c, words[0], words[1], 302, false);
}

std::wstring get_redirect(const config_info& c) {
    return redirect_lines(c, false, 0);
}
std::wstring get_redirect_match(const config_info& c) {
    return redirect_lines(c, true, 0);
}
std::wstring get_redirect_permanent(const config_info& c) {
    // Rules added by Redirect with status word "permanent" or "301" are listed here as well,
    // because only the status is compared.
    return redirect_lines(c, false, 301);
}
std::wstring get_redirect_temp(const config_info& c) {
    return redirect_lines(c, false, 302);
}

void set_redirect_host(config_info& c, std::wstring_view a) {
    // Host rules work on UTF-8 text and match the narrow host name.
    auto words = split_words_narrow(u8(a));
    uint32_t status = 302;
    std::string pattern, replacement;
    if (words.size() == 2) {
        pattern = words[0];
        replacement = words[1];
    } else if (words.size() == 3) {
        status = checked_status(c, words[0]);
        if (!status) return;
        pattern = words[1];
        replacement = words[2];
    } else {
        return;
    }
    if (pattern.empty() || replacement.empty()) return;
    // An existing pattern keeps its compiled expression, which still fits because the pattern text
    // is equal. Only the replacement and status change.
    for (auto& r : c.host_redirects) {
        if (r.pattern == pattern) {
            r.replacement = replacement;
            r.status = status;
            return;
        }
    }
    std::shared_ptr<const boost::regex> re;
    try {
        // The expression is compiled once, here, so that apply_host_redirects does not compile one
        // for each host.
        re = std::make_shared<const boost::regex>(pattern);
    } catch (const std::exception&) {
        return; // a pattern the library rejects adds no rule
    }
    c.host_redirects.push_back({status, pattern, replacement, std::move(re)});
}

std::wstring get_redirect_host(const config_info& c) {
    std::vector<std::wstring> lines;
    for (const auto& r : c.host_redirects)
        lines.push_back(dec(r.status) + L" " + wide(r.pattern) + L" " + wide(r.replacement));
    return join(lines, L"\n");
}

} // namespace directive_detail
