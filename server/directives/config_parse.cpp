// Reading directive files: the line grammar (comments, continuation lines,
// name and argument, the AllowOverride gate, unknown directives) and the
// conditional sections Files, FilesMatch, Location, LocationMatch and Limit.
#include "core/format.h"
#include "core/path.h"
#include "core/uni_file.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"
#include "server/config/path_lookup.h"
#include "server/directives/directive_util.h"
#include "server/directives/directives.h"
#include "server/http_server.h"
#include "server/server_dirs.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include <sys/stat.h>

using namespace directive_detail;

// ---------------------------------------------------------------------------
// Text files. Directive files, "mime.types" and "blocklist.txt" are read
// through the library's encoded text files (encoding by byte-order mark,
// UTF-8 without one); only one line is held at a time, never the file.

text_file_reader::~text_file_reader() {
    close();
}

void text_file_reader::close() {
    if (file_) file_->close();
    file_.reset();
}

bool text_file_reader::open(const std::wstring& path) {
    close();
    last_error_ = 0;
    auto f = std::make_unique<cl::uni_file>();
    // Others may read or edit the file meanwhile; a directory opens as an error.
    if (!f->open(path, cl::o_rdonly, cl::sh_denyno)) {
        last_error_ = f->last_error();
        return false;
    }
    // The mark counts at the start of the file only (the open consumed it);
    // one that starts a later line is that line's text.
    f->set_flags(f->flags() & ~cl::uni_file::uf_skip_bom_line);
    struct stat st {};
    if (::fstat(f->handle(), &st) != 0) return false;
    last_write_time_ = win32::filetime_from_timespec(st.st_mtim);
    file_ = std::move(f);
    return true;
}

void text_file_reader::set_read_limit(uint64_t bytes) {
    if (file_) file_->set_read_limit(bytes);
    limit_hit_ = false;
}

void text_file_reader::read_lines(const std::function<void(const std::wstring&)>& on_line) {
    if (!file_) return;
    std::wstring line;
    while (file_->read_line_w(line)) {
        on_line(line);
    }
    limit_hit_ = file_->read_limit_hit();
    close();
}

bool read_text_file_lines(const std::wstring& path,
                          const std::function<void(const std::wstring&)>& on_line,
                          uint64_t* last_write_time) {
    text_file_reader reader;
    if (!reader.open(path)) return false;
    if (last_write_time) *last_write_time = reader.last_write_time();
    reader.read_lines(on_line);
    return true;
}

// ---------------------------------------------------------------------------
// Files and lines

namespace {

// No real access file comes near this; reading a larger one would only cost
// time and memory.
constexpr int64_t access_file_limit = 1024 * 1024;
// An event loop reads an access file up to this size itself, as it reads a
// small static file; a larger one is work that may take long, and the
// request goes on on a pool thread first.
constexpr int64_t loop_read_limit = 64 * 1024;

// The versions of files whose notes were traced: a configuration is built
// for every target, and a fault of a file is told once, not per target.
std::mutex traced_lock;
std::unordered_set<std::string> traced_versions;
constexpr std::size_t traced_versions_kept = 4096;

bool first_report(const std::string& key) {
    std::lock_guard<std::mutex> g(traced_lock);
    if (traced_versions.size() >= traced_versions_kept) traced_versions.clear();
    return traced_versions.insert(key).second;
}

// The file whose notes are being written on this thread. Whether it was
// traced before is asked at its first note only: a file without faults
// costs no look-up in the shared set.
struct file_notes {
    bool active = false;
    bool claimed = false;
    std::wstring path;
    struct stat st {};
    bool has_stat = false;
    uint32_t error = 0;
};
thread_local file_notes current_notes;

// Starts the notes of one file, a version of it (by its status) or a
// failure to read it (by its error).
void begin_notes(config_info& config, const std::wstring& path, const struct stat* st,
                 uint32_t error) {
    file_notes& n = current_notes;
    n.active = true;
    n.claimed = false;
    n.path = path;
    n.has_stat = st != nullptr;
    if (st) n.st = *st;
    n.error = error;
    config.notes_in_file = 0;
    config.notes_muted = false;
}

// False when the notes of this version of the file were traced before.
bool claim_notes() {
    file_notes& n = current_notes;
    if (!n.active || n.claimed) return true;
    n.claimed = true;
    std::string key = u8(n.path);
    if (n.has_stat)
        key += cl::format_str("|%?|%?|%?|%?.%?|%?.%?", uint64_t(n.st.st_dev), uint64_t(n.st.st_ino),
                              int64_t(n.st.st_size), int64_t(n.st.st_mtim.tv_sec),
                              int64_t(n.st.st_mtim.tv_nsec), int64_t(n.st.st_ctim.tv_sec),
                              int64_t(n.st.st_ctim.tv_nsec));
    key += cl::format_str("|%?", n.error);
    return first_report(key);
}

void end_notes(config_info& config, const std::wstring& path) {
    if (config.notes_in_file > notes_per_file && !config.notes_muted)
        trace(cl::format_str("%? more notes on file %? left out\n",
                             config.notes_in_file - notes_per_file, path));
    config.notes_in_file = 0;
    config.notes_muted = false;
    current_notes.active = false;
}

// Ends the notes of a file however its reading ends.
struct notes_scope {
    ~notes_scope() { current_notes.active = false; }
};

// The access file of a folder cannot be read or checked: nothing beneath
// the folder is served.
void refuse_beneath(config_info& config, const std::wstring& path, const std::string& why) {
    config.fault = path;
    note(config, cl::format_str("Access file %? %?: every target beneath is refused\n", path, why));
}

std::string error_text(uint32_t code) {
    const char* name = win32::error_name(code);
    return name && *name ? cl::format_str("error %? (%?)", code, name)
                         : cl::format_str("error %?", code);
}

// A name an access file can have: one plain component. The folder it lies in
// was checked on the way to the target; the length of the whole path is no
// reason to pass the file over, as the file system has no such limit.
bool plain_access_name(const std::wstring& name) {
    return server_config::is_plain_file_name(name);
}

// What a file left open at its end: a section is closed and a continued
// line dropped, so that nothing of one file carries into the next.
void close_file(config_info& config, std::size_t sections_before) {
    if (!config.continuation.empty()) {
        note(config, cl::format_str("A line continued with \\ at the end of file %?, line %? "
                                    "has no next line: dropped\n",
                                    config.file_being_read, config.line_number - 1));
        config.continuation.clear();
    }
    if (config.section_stack.size() > sections_before) {
        note(config, cl::format_str("%? section(s) still open at the end of file %?, line %?: "
                                    "closed there\n",
                                    config.section_stack.size() - sections_before,
                                    config.file_being_read, config.line_number - 1));
        config.section_stack.resize(sections_before);
    }
}

} // namespace

namespace directive_detail {

void note(const config_info& config, const std::string& text) {
    if (config.notes_muted) return;
    if (config.notes_in_file == 0 && !claim_notes()) {
        config.notes_muted = true;
        return;
    }
    if (++config.notes_in_file <= notes_per_file) trace(text);
}

} // namespace directive_detail

void parse_config_file(config_info& config, const std::wstring& directory) {
    const notes_scope scope;
    config.directory_being_read = cl::with_backslash(directory);
    const std::wstring path = config.directory_being_read + config.access_filename;
    if (!plain_access_name(config.access_filename)) {
        begin_notes(config, path, nullptr, 0);
        refuse_beneath(config, path, "has a name no file may have");
        end_notes(config, path);
        return;
    }
    // Looked at before it is opened: opening a pipe would wait for a writer.
    struct stat st {};
    if (::stat(u8(path).c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            config.missing_files.insert(path);
            return;
        }
        config.missing_files.insert(path);
        begin_notes(config, path, nullptr, win32::from_errno(err));
        refuse_beneath(config, path, "cannot be checked: " + error_text(win32::from_errno(err)));
        end_notes(config, path);
        return;
    }
    const uint64_t stat_time = win32::filetime_from_timespec(st.st_mtim);
    if (!S_ISREG(st.st_mode) || st.st_size > access_file_limit) {
        config.file_times[path] = stat_time;
        begin_notes(config, path, &st, 0);
        refuse_beneath(config, path,
                       S_ISREG(st.st_mode)
                           ? cl::format_str("is larger than %? bytes", access_file_limit)
                           : std::string("is not a plain file"));
        end_notes(config, path);
        return;
    }
    if (st.st_size > loop_read_limit && _http_server::running_on_loop())
        the_http_server().before_blocking();

    text_file_reader reader;
    if (!reader.open(path)) {
        const uint32_t error = reader.last_error();
        if (error == win32::error_file_not_found || error == win32::error_path_not_found) {
            config.missing_files.insert(path); // gone since it was looked at
            return;
        }
        config.file_times[path] = stat_time;
        begin_notes(config, path, &st, error);
        refuse_beneath(config, path, "cannot be read: " + error_text(error));
        end_notes(config, path);
        return;
    }
    reader.set_read_limit(access_file_limit);
    config.file_times[path] = reader.last_write_time();
    config.file_being_read = path;
    begin_notes(config, path, &st, 0);
    const std::size_t sections_before = config.section_stack.size();
    config.line_number = 1;
    reader.read_lines([&](const std::wstring& line) {
        parse_config_line(config, line);
        ++config.line_number;
    });
    if (reader.read_limit_hit())
        refuse_beneath(config, path, cl::format_str("is larger than %? bytes", access_file_limit));
    close_file(config, sections_before);
    end_notes(config, path);
}

namespace {

const wchar_t* const closers[] = {L"</files>", L"</filesmatch>", L"</location>",
                                  L"</locationmatch>", L"</limit>"};

struct nested_opener {
    const wchar_t* text;
    std::size_t length;
    uint8_t kind;
};
const nested_opener nested_openers[] = {
    {L"<files ", 7, section_files},        {L"<filesmatch ", 12, section_files_match},
    {L"<location ", 10, section_location}, {L"<locationmatch ", 15, section_location_match},
    {L"<limit ", 7, section_limit},
};

bool is_ascii_space(wchar_t c) {
    return c == L' ' || (c >= 9 && c <= 13);
}

// The names of the rules that decide who gets in, those this server keeps
// and those it does not (a folder may hold them meant for another server).
const wchar_t* const access_words[] = {
    L"Require",     L"AuthType",  L"AuthName",       L"AuthUserFile", L"AuthGroupFile",
    L"Satisfy",     L"Order",     L"Allow",          L"Deny",         L"<Files",
    L"<FilesMatch", L"<Location", L"<LocationMatch", L"<Limit",       L"<LimitExcept",
};

wchar_t lower_ascii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

// At most one letter inserted, removed, replaced, or two neighbours
// swapped; letters compared without regard to case.
bool within_one_edit(std::wstring_view a, std::wstring_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    std::size_t i = 0;
    while (i < a.size() && lower_ascii(a[i]) == lower_ascii(b[i]))
        ++i;
    if (i == a.size()) return true;
    const auto same_from = [](std::wstring_view x, std::wstring_view y) {
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (lower_ascii(x[k]) != lower_ascii(y[k])) return false;
        return true;
    };
    if (a.size() < b.size()) return same_from(a.substr(i), b.substr(i + 1));
    if (same_from(a.substr(i + 1), b.substr(i + 1))) return true;
    return i + 1 < a.size() && lower_ascii(a[i]) == lower_ascii(b[i + 1]) &&
           lower_ascii(a[i + 1]) == lower_ascii(b[i]) &&
           same_from(a.substr(i + 2), b.substr(i + 2));
}

// The access rule an unknown name may have been meant as; null when none.
const wchar_t* access_word_near(std::wstring_view name) {
    for (const wchar_t* w : access_words)
        if (within_one_edit(name, w)) return w;
    return nullptr;
}

// The directive name a line starts with.
std::wstring_view first_word(std::wstring_view text) {
    std::size_t ws = 0;
    while (ws < text.size() && !cl::is_space_w(text[ws]))
        ++ws;
    return text.substr(0, ws);
}

// A line of a section whose expression gave up: a rule of access in it may
// apply to the target or not, and so the target is refused.
void inspect_undecided(config_info& config, std::wstring_view text) {
    const std::wstring_view name = first_word(text);
    // Of the sections, the method ones hold rules; those of names in here
    // are looked into line by line anyway.
    if (name.empty() || (name[0] == L'<' && !cl::iequals_w(name, std::wstring_view(L"<Limit")) &&
                         !cl::iequals_w(name, std::wstring_view(L"<LimitExcept"))))
        return;
    const directive_entry* entry = find_directive(name);
    const bool access =
        entry ? (entry->override_class & (override_auth_config | override_user_info)) != 0
              : access_word_near(name) != nullptr;
    if (access && config.fault.empty()) config.fault = config.file_being_read;
}

} // namespace

void parse_config_line_at(config_info& config, const std::wstring& line, const std::wstring& source,
                          uint32_t line_number) {
    // Lines of another source start their own notes.
    if (source != config.file_being_read) {
        config.notes_in_file = 0;
        config.notes_muted = false;
    }
    config.file_being_read = source;
    config.line_number = line_number;
    parse_config_line(config, line);
}

void parse_config_line(config_info& config, const std::wstring& raw) {
    if (raw.empty()) return;
    if (raw.back() == L'\\') {
        config.continuation.append(raw, 0, raw.size() - 1);
        return;
    }
    std::wstring line;
    if (!config.continuation.empty()) {
        line = std::move(config.continuation);
        config.continuation.clear();
        line += raw;
    } else {
        line = raw;
    }
    std::size_t b = 0, e = line.size();
    while (b < e && is_ascii_space(line[b]))
        ++b;
    while (e > b && is_ascii_space(line[e - 1]))
        --e;
    std::wstring_view text(line.data() + b, e - b);
    if (text.empty() || text[0] == L'#') return;

    if (!config.section_stack.empty()) {
        uint8_t k = config.section_stack.back();
        const uint8_t undecided = k & section_undecided;
        if (cl::iequals_w(text, closers[(k & ~section_undecided) / 2])) {
            config.section_stack.pop_back();
            return;
        }
        if ((k & 1) == 0) {
            if (undecided) inspect_undecided(config, text);
            for (const auto& o : nested_openers) {
                if (text.size() >= o.length &&
                    cl::iequals_w(text.substr(0, o.length), std::wstring_view(o.text, o.length))) {
                    config.section_stack.push_back(static_cast<uint8_t>(o.kind | undecided));
                    break;
                }
            }
            return;
        }
    }

    std::size_t ws = 0;
    while (ws < text.size() && !cl::is_space_w(text[ws]))
        ++ws;
    if (ws == text.size()) {
        note(config, cl::format_str("Error in file %?, line %?\n", config.file_being_read,
                                    config.line_number));
        return;
    }
    std::wstring name(text.substr(0, ws));
    std::wstring_view argument = cl::trimmed_w(text.substr(ws));
    const directive_entry* entry = find_directive(name);
    if (!entry) {
        // Kept for the scripts that read it; said once, and when it may be a
        // misspelt rule of access, nothing beneath is served until mended.
        if (const wchar_t* meant = access_word_near(name)) {
            if (config.fault.empty()) config.fault = config.file_being_read;
            note(config, cl::format_str("Directive %? in file %?, line %? is not understood and "
                                        "may be meant as %?: every target beneath is refused\n",
                                        name, config.file_being_read, config.line_number, meant));
        } else {
            note(config, cl::format_str("Unknown directive %? in file %?, line %?\n", name,
                                        config.file_being_read, config.line_number));
        }
        config.other_directives[name] = std::wstring(argument);
        return;
    }
    if (entry->override_class != always_permitted &&
        (entry->override_class & config.allow_override) == 0)
        return;
    entry->set(config, argument);
}

// ---------------------------------------------------------------------------
// Sections

namespace {

// The text the Location patterns see: the target's path below the document
// root, beginning with "/".
std::wstring location_text(const config_info& config) {
    std::wstring root = public_dir();
    std::wstring text;
    if (!root.empty() && config.directory.size() >= root.size())
        text = config.directory.substr(root.size() - 1);
    else
        text = config.directory;
    return text + config.file_name;
}

// A regular expression searched anywhere in the text. An expression the
// library rejects, or one too costly to match, matches nothing, and says so
// through gave_up: whether it would have matched is not known.
bool regex_search_safe(const std::wstring& pattern, const std::wstring& text, bool& gave_up) {
    try {
        boost::wregex re(pattern);
        return boost::regex_search(text, re);
    } catch (const std::exception&) {
        gave_up = true;
        return false;
    }
}

std::wstring wildcard_to_regex(std::wstring_view pattern) {
    std::wstring re = L"^";
    for (wchar_t c : pattern) {
        switch (c) {
        case L'?':
            re += L'.';
            break;
        case L'*':
            re += L".*";
            break;
        case L'\\':
        case L'^':
        case L'.':
        case L'$':
        case L'|':
        case L'(':
        case L')':
        case L'[':
        case L']':
        case L'+':
        case L'/':
            re += L'\\';
            re += c;
            break;
        default:
            re += c;
        }
    }
    re += L'$';
    return re;
}

std::wstring_view drop_one_closing_bracket(std::wstring_view a) {
    if (!a.empty() && a.back() == L'>') a.remove_suffix(1);
    return a;
}

// The argument of <FilesMatch and <LocationMatch as an expression.
std::wstring match_argument(std::wstring_view a) {
    std::wstring s(drop_one_closing_bracket(a));
    cl::trim_right_w(s);
    cl::strip_quotes(s);
    return s;
}

// A section whose expression gave up on the target is skipped, and what
// it holds is looked at: a rule of access in it refuses the target.
void push_section(config_info& c, uint8_t kind, bool matched, bool gave_up,
                  std::wstring_view argument, const std::wstring& text) {
    if (!matched && gave_up)
        note(c, cl::format_str("The expression of the section %? in file %?, line %? cannot be "
                               "matched against %?: a rule of access in it refuses the target\n",
                               argument, c.file_being_read, c.line_number, text));
    c.section_stack.push_back(static_cast<uint8_t>(kind | (matched ? 1 : 0) |
                                                   (!matched && gave_up ? section_undecided : 0)));
}

} // namespace

bool match_section_pattern(const config_info& config, std::wstring_view argument, bool files_mode,
                           bool* gave_up_out) {
    bool gave_up = false;
    if (gave_up_out) *gave_up_out = false;
    std::wstring text = files_mode ? config.file_name : location_text(config);
    std::wstring carry;
    for (const auto& word : quoted_words(drop_one_closing_bracket(argument))) {
        std::wstring candidate = carry + word;
        carry.clear();
        if (candidate.empty()) continue;
        if (candidate == L"~") {
            carry = L"~";
            continue;
        }
        if (candidate[0] == L'~') {
            std::wstring re = candidate.substr(1);
            cl::strip_quotes(re);
            if (regex_search_safe(re, text, gave_up)) return true;
            continue;
        }
        if (regex_search_safe(wildcard_to_regex(candidate), text, gave_up)) return true;
    }
    if (gave_up_out) *gave_up_out = gave_up;
    return false;
}

namespace directive_detail {

// Sections nested in a skipped section are not opened here; a skipped
// Limit section skips the same way for every name, and a skipped name section
// has set the mark itself.
void open_files(config_info& c, std::wstring_view a) {
    c.name_sections = true;
    bool gave_up = false;
    const bool matched = match_section_pattern(c, a, true, &gave_up);
    push_section(c, section_files, matched, gave_up, a, c.file_name);
}

void open_files_match(config_info& c, std::wstring_view a) {
    c.name_sections = true;
    bool gave_up = false;
    const bool matched = regex_search_safe(match_argument(a), c.file_name, gave_up);
    push_section(c, section_files_match, matched, gave_up, a, c.file_name);
}

void open_location(config_info& c, std::wstring_view a) {
    c.name_sections = true;
    bool gave_up = false;
    const bool matched = match_section_pattern(c, a, false, &gave_up);
    push_section(c, section_location, matched, gave_up, a, location_text(c));
}

void open_location_match(config_info& c, std::wstring_view a) {
    c.name_sections = true;
    bool gave_up = false;
    const std::wstring text = location_text(c);
    const bool matched = regex_search_safe(match_argument(a), text, gave_up);
    push_section(c, section_location_match, matched, gave_up, a, text);
}

void open_limit(config_info& c, std::wstring_view a) {
    bool matched = false;
    for (const auto& w : quoted_words(drop_one_closing_bracket(a)))
        if (cl::to_upper_copy_w(w) == c.method) matched = true;
    c.section_stack.push_back(static_cast<uint8_t>(section_limit | (matched ? 1 : 0)));
}

} // namespace directive_detail
