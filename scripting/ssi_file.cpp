/*
 * Serves server-parsed pages: parsed_file reads the page in chunks, emits text up to each start
 * tag, and replaces each directive with its output. echo inserts a request variable, escaped for
 * HTML unless encoding="none", and include streams another file in place, through the reader
 * make_script_file picks for it. The chain of including pages travels to each include in
 * host_text1, one path per line, so loops and deep nesting are caught. The helper functions parse
 * directive attributes and decode include targets strictly.
 */
#include "scripting/ssi_file.h"

#include "core/file_hnd.h"
#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "server/access/access_checker.h"
#include "server/access/access_decision.h"
#include "server/access/blocklist.h"
#include "server/config/path_lookup.h"
#include "server/config_info.h"
#include "server/http_request.h"
#include "server/script_file.h"
#include "server/server_dirs.h"

#include <cstring>
#include <optional>

namespace scripting {

namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for a character that is not a hex digit, which makes the decoders reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the value of the attribute name begins in text: the name must be a
// whole word outside double-quoted parts (the start of the text or after
// white space, then "=" after optional blanks), so "myvar=" is not "var=".
// npos when there is no such attribute.
std::size_t find_attribute_value(std::string_view text, std::string_view name) {
    // A double quote toggles quoted mode, so in `a="x var=1" var=2` the first var= is skipped and
    // the value found is 2.
    bool quoted = false;
    for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || (i > 0 && !cl::is_space(text[i - 1])) ||
            text.compare(i, name.size(), name) != 0)
            continue;
        std::size_t at = i + name.size();
        while (at < text.size() && cl::is_space(text[at]))
            ++at;
        if (at < text.size() && text[at] == '=') return at + 1;
    }
    return std::string_view::npos;
}

// True when the path, its links resolved, names something that exists below
// the document root.
bool inside_root(const std::wstring& path) {
    const std::shared_ptr<const cl::tree_root>& tree = cl::document_tree();
    const std::optional<cl::tree_place> place =
        tree ? tree->place_of(cl::utf16_to_utf8(path)) : std::nullopt;
    return place && place->missing == 0 && !place->rest.empty();
}

} // namespace

std::string ssi_get_attribute(std::string_view attributes, std::string_view name) {
    std::size_t i = find_attribute_value(attributes, name);
    if (i == std::string_view::npos) return {};
    // The value begins at the first non-blank after '='. A quoted value runs to the next quote, or
    // to the end when the quote is never closed; an unquoted one runs to the next white space. For
    // `var="DATE_LOCAL"` the result is DATE_LOCAL, and the result is empty when the attribute is
    // absent or nothing follows '='.
    while (i < attributes.size() && cl::is_space(attributes[i]))
        ++i;
    if (i >= attributes.size()) return {};
    std::string value;
    if (attributes[i] == '"') {
        const std::size_t end = attributes.find('"', i + 1);
        value = std::string(attributes.substr(
            i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    } else {
        std::size_t end = i;
        while (end < attributes.size() && !cl::is_space(attributes[end]))
            ++end;
        value = std::string(attributes.substr(i, end - i));
    }
    return std::string(cl::trimmed(value));
}

// This decoder is strict: a short or non-hex escape, a blank, a control or non-ASCII byte, or any
// of the listed reserved characters makes the whole result empty, so "a%20b" gives "a b" but "a b"
// gives "". A '+' is a blank only when plus_as_blank is set and is refused otherwise.
std::string ssi_url_decode(std::string_view text, bool plus_as_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return {};
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return {};
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        if (c == '+' && plus_as_blank) {
            out += ' ';
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || std::strchr("!*\"'();:@&=$,?%#[]", c) ||
            (c == '+' && !plus_as_blank))
            return {};
        out += c;
    }
    return out;
}

// Looser than ssi_url_decode: reserved characters pass through, '+' always becomes a blank, and
// only a bad escape or a byte outside 33..126 empties the result.
std::string ssi_query_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '%') {
            if (i + 2 >= text.size()) return {};
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return {};
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else if (u < 33 || u > 126) {
            return {};
        } else {
            out += c;
        }
    }
    return out;
}

void ssi_split_include_target(std::string_view value, std::wstring& file, std::string& query) {
    file.clear();
    query.clear();
    // The last '?' splits the target, so "inc/a.shtml?x=1+2" gives the file "inc/a.shtml" and the
    // query "x=1 2".
    const std::size_t q = value.rfind('?');
    std::string name;
    if (q != std::string_view::npos) {
        query = ssi_query_decode(value.substr(q + 1));
        name = ssi_url_decode(value.substr(0, q), false);
    } else {
        name = ssi_url_decode(value, false);
    }
    file = cl::utf8_to_utf16(name);
    // Decoded escapes can bring characters back, "%3F" becoming '?'; any control character or any
    // of <>"|?*: clears the whole name, and an empty name means the target is refused.
    for (wchar_t c : file) {
        if (c < 32 || std::wcschr(L"<>\"|?*:", c)) {
            file.clear();
            return;
        }
    }
}

parsed_file::parsed_file(cl::sh_ptr<req_info> info, std::wstring path)
    : info_(std::move(info)), path_(std::move(path)) {
    const config_info* config = info_ ? info_->config.get() : nullptr;
    start_tag_ = config && !config->ssi_start_tag.empty() ? config->ssi_start_tag : "<!--#";
    end_tag_ = config && !config->ssi_end_tag.empty() ? config->ssi_end_tag : "-->";
    // The pages that include this one, from the request's own page down.
    if (info_) {
        std::wstring_view chain = info_->host_text1;
        while (!chain.empty()) {
            const std::size_t nl = chain.find(L'\n');
            // The chain ends with this page's own path, after the pages that include it.
            chain_.emplace_back(chain.substr(0, nl));
            if (nl == std::wstring_view::npos) break;
            chain.remove_prefix(nl + 1);
        }
    }
    chain_.push_back(path_);
}

parsed_file::~parsed_file() = default;

void parsed_file::start(cl::ref_cnt_base* companion) {
    // The companion arrives with a reference that this method gives up. When it is a
    // response_headers, it becomes the page's header set; otherwise, as for nullptr, the page gets
    // a fresh set.
    auto* h = dynamic_cast<response_headers*>(companion);
    headers_ = h ? cl::sh_ptr<response_headers>(h) : cl::make_sh<response_headers>();
    if (companion) companion->release();
}

int64_t parsed_file::read(void* buffer, int64_t count) {
    char* out = static_cast<char*>(buffer);
    int64_t done = 0;
    // An include's output comes first, then the text pending from the last directive, and only
    // then is more of the page parsed; a count shorter than asked is returned only at the end of
    // the page.
    while (done < count) {
        if (include_) {
            const int64_t n = include_->read(out + done, count - done);
            if (n > 0) {
                done += n;
                continue;
            }
            // An include that returns 0 or less is finished; parsing of the including page
            // resumes.
            include_.reset();
            continue;
        }
        if (pending_pos_ < pending_.size()) {
            const std::size_t n =
                std::min<std::size_t>(pending_.size() - pending_pos_, count - done);
            std::memcpy(out + done, pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            done += static_cast<int64_t>(n);
            continue;
        }
        pending_.clear();
        pending_pos_ = 0;
        if (!produce()) break;
    }
    return done;
}

void parsed_file::fill() {
    char buf[16384];
    const int64_t n = simple_file::read(buf, sizeof buf);
    // A read of 0 or less marks the end of the page file; later calls still run the read again.
    if (n <= 0)
        eof_ = true;
    else
        look_.append(buf, static_cast<std::size_t>(n));
}

bool parsed_file::produce() {
    for (;;) {
        const std::size_t s = look_.find(start_tag_);
        if (s == std::string::npos) {
            if (eof_) {
                if (look_.empty()) return false;
                pending_.swap(look_);
                look_.clear();
                return true;
            }
            // The end may hold the first bytes of a start tag.
            const std::size_t keep = std::min(look_.size(), start_tag_.size() - 1);
            if (look_.size() > keep) {
                pending_ = look_.substr(0, look_.size() - keep);
                look_.erase(0, look_.size() - keep);
                return true;
            }
            fill();
            continue;
        }
        // Text before a tag is emitted first, so a directive is always parsed from the start of
        // look_.
        if (s > 0) {
            pending_ = look_.substr(0, s);
            look_.erase(0, s);
            return true;
        }
        const std::size_t e = look_.find(end_tag_, start_tag_.size());
        if (e == std::string::npos) {
            // When no end tag turns up within max_directive bytes, the start tag is emitted as
            // plain text and scanning goes on after it, which bounds how much is held.
            if (look_.size() > max_directive) {
                pending_ = look_.substr(0, start_tag_.size());
                look_.erase(0, start_tag_.size());
                return true;
            }
            if (eof_) {
                // A start tag without its end ends the page.
                look_.clear();
                return false;
            }
            fill();
            continue;
        }
        const std::string directive = look_.substr(start_tag_.size(), e - start_tag_.size());
        const std::string whole = look_.substr(0, e + end_tag_.size());
        look_.erase(0, e + end_tag_.size());
        process(directive, whole);
        return true;
    }
}

void parsed_file::process(const std::string& directive, const std::string& whole) {
    // The directive name is the run of ASCII letters at its start; the rest, blanks included, is
    // the attribute text.
    std::size_t n = 0;
    while (n < directive.size() && is_letter(directive[n]))
        ++n;
    const std::string name = directive.substr(0, n);
    const std::string attributes = directive.substr(n);
    if (name == "echo") {
        const std::string value = info_ ? info_->get(ssi_get_attribute(attributes, "var")) : "";
        // A variable holds what a client sent (its headers, its query):
        // markup in it must not become part of the page.
        pending_ = ssi_get_attribute(attributes, "encoding") == "none"
                       ? value
                       : cl::escape_markup(value, cl::markup::html);
    } else if (name == "include") {
        include(attributes);
    } else {
        // An unknown directive is sent on unchanged, tags included.
        pending_ = whole;
    }
}

void parsed_file::include(const std::string& attributes) {
    if (!info_ || !info_->config) return;
    bool is_virtual = true;
    // virtual is preferred over file; only virtual keeps its query, and a file target may not
    // start with '/'.
    std::string value = ssi_get_attribute(attributes, "virtual");
    if (value.empty()) {
        value = ssi_get_attribute(attributes, "file");
        is_virtual = false;
    }
    std::wstring name;
    std::string query;
    ssi_split_include_target(value, name, query);
    if (name.empty()) return;
    if (!is_virtual) query.clear();
    if (!is_virtual && name.front() == L'/') return;

    // The target as a path below the document root: a virtual "/..." from
    // the root, anything else from the page's own folder. A name that climbs
    // out of the root is refused.
    const std::wstring root = public_dir();
    if (root.empty()) return;
    std::wstring relative;
    if (name.front() == L'/') {
        relative = name;
    } else {
        const std::wstring& dir = info_->config->directory;
        if (dir.compare(0, root.size(), root) != 0) return;
        // With root "/srv/www/", the page folder "/srv/www/sub/" and name "a.inc", relative is
        // "/sub/a.inc". A page folder outside the root stops the include.
        relative = L"/" + dir.substr(root.size()) + name;
    }
    relative = server_config::resolve_relative_path(relative);
    if (relative.empty() || relative.front() != L'/') return;
    // The root's last character is dropped before relative is appended: "/srv/www" + "/sub/a.inc".
    const std::wstring full = root.substr(0, root.size() - 1) + relative;
    if (!server_config::check_any_filename(full, trace_level()) || is_blocked(full)) return;

    // Paths are compared as exact strings, so a page already in the chain is not included again,
    // and a note is emitted in its place.
    for (const std::wstring& page : chain_) {
        if (page == full) {
            pending_ =
                "[include loop stopped: " + cl::escape_markup(value, cl::markup::html) + "]\n";
            if (trace_level() > 0)
                cl::trace_out.write_w(cl::format_wstr(L"ssi: include loop stopped at %?\n", full));
            return;
        }
    }
    // The chain counts this page, so an include is refused once max_depth pages are already open.
    if (chain_.size() >= max_depth) {
        pending_ =
            "[includes nested too deeply: " + cl::escape_markup(value, cl::markup::html) + "]\n";
        return;
    }
    if (!inside_root(full)) return;

    // The include is answered only when the page's client could fetch the
    // target itself, with the login verified for the page.
    access_client client;
    if (info_->data) {
        client.authorization = info_->data->header(http_header_authorization);
        client.method = info_->data->method;
        client.uri = info_->data->raw_url;
    }
    client.info = info_.get();
    client.verified = info_->login.get();
    const access_answer access = decide_access(client, "GET", relative);
    if (!access.granted() || !access.config->is_file()) return;
    const cl::sh_ptr<config_info>& config = access.config;

    // The subrequest copies the page's variables and shares its connection, request data and user;
    // its config is the one the access check resolved for the target.
    cl::sh_ptr<req_info> sub = cl::make_sh<req_info>();
    sub->copy_variables(*info_);
    sub->connection_id = info_->connection_id;
    sub->data = info_->data;
    sub->user_name = info_->user_name;
    sub->config = config;
    sub->set("_TSKQVL_FILE", cl::utf16_to_utf8(full));
    sub->set("_TSKQVL_PATH", cl::utf16_to_utf8(relative));
    if (is_virtual && !query.empty()) sub->set("QUERY_STRING", query);
    std::wstring chain;
    for (const std::wstring& page : chain_)
        chain += (chain.empty() ? L"" : L"\n") + page;
    sub->host_text1 = chain;

    std::unique_ptr<cl::simple_file> f = make_script_file(sub, full);
    if (!f) return;
    if (!f->open(full, cl::o_rdonly | cl::o_binary, cl::sh_denywr)) return;
    f->end_input();
    // An included program's head (its Content-Type above all) must not
    // change the page's: it gets a set of its own.
    f->start(nullptr);
    include_ = std::move(f);
}

} // namespace scripting
