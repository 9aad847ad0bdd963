/*
 * Parses and runs the text commands of the configuration interface. run_server_command handles the
 * open commands (file_status, pub_dir, private_dir, current_user) and passes every other word to
 * run_protected_command, which first checks the caller against the [param] command_users list and
 * then blocks or unblocks paths, lists a directory's settings or the directive names, edits its
 * access file or adds a dynamic redirect. Path arguments come from take_path_argument and are made
 * full by full_path; get_directory_config turns such a path into the configuration of a public
 * directory. Access file edits go to a new file beside the original, which is then renamed over
 * it.
 */
#include "scripting/config_commands.h"

#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "core/uni_file.h"
#include "server/access/blocklist.h"
#include "server/config/config_cache.h"
#include "server/directives/directives.h"
#include "server/dynip.h"
#include "server/server_dirs.h"

#include <atomic>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace scripting {

namespace {

using cl::u8;

// A path of a command as a full local path: relative paths start at the
// document tree, as in the block list file.
std::wstring full_path(const std::wstring& path) {
    // The two parts are joined as they stand, with no separator added; an empty path stays empty.
    if (!path.empty() && cl::is_relative_path(path)) return public_dir() + path;
    return path;
}

// An empty or blank list lets every caller in; otherwise the caller must equal an entry exactly,
// case included.
bool caller_allowed(cl::ini_file& ini, const std::wstring& caller) {
    std::wstring users = ini.get_string_or(L"param", L"command_users", L"");
    cl::trim_w(users);
    if (users.empty()) return true;
    // An unknown caller never matches, not even an empty entry.
    if (caller.empty()) return false;
    for (std::wstring_view entry : cl::comma_list_w(users))
        if (entry == caller) return true;
    return false;
}

// Returns false at the first failing step; the caller removes the partly written file.
bool write_all_lines(const std::wstring& path, int encoding, bool with_mark,
                     const std::vector<std::wstring>& lines) {
    cl::uni_file out;
    // A new name of our own: a file or link left at that name is never followed.
    const uint32_t flags =
        cl::o_wronly | cl::o_creat | cl::o_excl | cl::o_binary | cl::o_sequential;
    if (!out.open_with_bom_mode(path, flags, with_mark ? encoding : cl::enc_ansi, cl::sh_denyrw))
        return false;
    // A UTF-8 file without a mark is read back as plain text, which is UTF-8
    // here: no mark is written for it either.
    if (!with_mark && encoding != cl::enc_ansi) out.set_encoding(encoding, true);
    bool ok = true;
    for (const std::wstring& line : lines)
        ok = ok && out.write_line(line);
    ok = ok && out.flush() && ::fsync(out.handle()) == 0;
    // The close is done first, so the file is closed even when writing or syncing failed.
    ok = out.close() == 0 && ok;
    return ok;
}

// Each line is preceded by a newline, so a non-empty result starts with one. An AddType value
// "text/html htm" has its last blank at 9 and 'h' after it, so a dot is inserted: "\nAddType
// text/html .htm".
std::wstring settings_lines(const config_info& config) {
    std::wstring out;
    for (const auto& [name, entry] : directive_table()) {
        if (!entry.get) continue;
        const std::wstring value = entry.get(config);
        // A directive stored for several keys (extensions, redirects) gives
        // one line per key: each goes out as a line of its own that reads
        // back as it was written, extensions with their dot.
        const bool extensions = name == L"AddHandler" || name == L"AddType";
        std::size_t at = 0;
        while (at < value.size()) {
            std::size_t end = value.find(L'\n', at);
            if (end == std::wstring::npos) end = value.size();
            std::wstring line = value.substr(at, end - at);
            // The newline is skipped; empty pieces (two newlines in a row, or a trailing one) give
            // no line.
            at = end + 1;
            if (line.empty()) continue;
            const std::size_t blank = line.rfind(L' ');
            if (extensions && blank != std::wstring::npos && blank + 1 < line.size() &&
                line[blank + 1] != L'.')
                line.insert(blank + 1, 1, L'.');
            out += L"\n" + name + L" " + line;
        }
    }
    // Directives the table does not know follow the table's own, as they were stored.
    for (const auto& [name, value] : config.other_directives)
        out += L"\n" + name + L" " + value;
    return out;
}

bool flag_word(const std::wstring& w) {
    return w == L"1" || cl::iequals_w(w, L"true") || cl::iequals_w(w, L"yes");
}

} // namespace

// A failed lookup, an unknown uid or a record larger than the 16384-byte buffer all give an empty
// name.
std::wstring user_name_of_uid(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return cl::utf8_to_utf16(found->pw_name);
}

std::wstring current_user_name() {
    return user_name_of_uid(::geteuid());
}

// Takes one path off the front of text and leaves text trimmed after it. In quotes, a backslash
// escapes only a quote or a backslash, other backslashes stay: "\"a \\\"b\\\" c\" rest" gives a
// "b" c and leaves rest. A quote never closed takes everything to the end.
std::wstring take_path_argument(std::wstring_view& text) {
    text = cl::trimmed_w(text);
    std::wstring out;
    if (!text.empty() && text.front() == L'"') {
        std::size_t i = 1;
        for (; i < text.size() && text[i] != L'"'; ++i) {
            if (text[i] == L'\\' && i + 1 < text.size() &&
                (text[i + 1] == L'"' || text[i + 1] == L'\\'))
                ++i;
            out.push_back(text[i]);
        }
        // The closing quote is skipped only when there is one.
        text.remove_prefix(i < text.size() ? i + 1 : i);
    } else {
        std::size_t i = 0;
        while (i < text.size() && !cl::is_space_w(text[i]))
            ++i;
        out.assign(text.substr(0, i));
        text.remove_prefix(i);
    }
    text = cl::trimmed_w(text);
    return out;
}

std::wstring run_server_command(cl::ini_file& ini, std::wstring_view line_in,
                                const std::wstring& caller) {
    try {
        std::wstring_view line = cl::trimmed_w(line_in);
        bool traced = trace_level() > 0;
        // A leading '@' keeps the command out of the trace even when tracing is on.
        if (!line.empty() && line.front() == L'@') {
            traced = false;
            line = cl::trimmed_w(line.substr(1));
        }
        if (line.empty()) return {};
        if (traced) cl::trace_out.write_w(cl::format_wstr(L"cmd: %?\n", line));

        std::size_t blank = 0;
        while (blank < line.size() && !cl::is_space_w(line[blank]))
            ++blank;
        const std::wstring_view word = line.substr(0, blank);
        std::wstring_view args = cl::trimmed_w(line.substr(blank));

        if (word == L"file_status") {
            const std::optional<std::wstring> entry =
                blocklist_entry(full_path(take_path_argument(args)));
            return entry && is_blocked(*entry) ? L"blocked" : L"";
        }
        if (word == L"pub_dir" || word == L"private_dir") {
            std::wstring dir = word == L"pub_dir" ? public_dir() : private_dir();
            if (traced) cl::trace_out.write_w(cl::format_wstr(L"   %?\n", dir));
            return dir;
        }
        if (word == L"current_user") return caller;
        // Every other word, unknown ones included, goes through the caller check, so a caller not
        // allowed hears "Not allowed" rather than "unknown command".
        return run_protected_command(ini, line, caller);
    } catch (const std::exception& e) {
        cl::trace_out.write(cl::format_str("cmd failed: %?\n", e.what()));
        return L"command failed";
    }
}

std::wstring run_protected_command(cl::ini_file& ini, std::wstring_view line,
                                   const std::wstring& caller) {
    if (!caller_allowed(ini, caller)) return L"Not allowed";
    line = cl::trimmed_w(line);
    std::size_t blank = 0;
    while (blank < line.size() && !cl::is_space_w(line[blank]))
        ++blank;
    const std::wstring_view word = line.substr(0, blank);
    std::wstring_view args = cl::trimmed_w(line.substr(blank));

    if (word == L"block" || word == L"unblock") {
        const std::wstring path = take_path_argument(args);
        if (path.empty()) return {};
        // A path that cannot name a file ("/.." above the root) would be an
        // entry that never matches: the caller hears of it instead.
        const bool done =
            word == L"block" ? blocklist_add(full_path(path)) : blocklist_remove(full_path(path));
        return done ? std::wstring() : L"Invalid path";
    }
    if (word == L"get_settings") {
        const std::wstring path = take_path_argument(args);
        cl::sh_ptr<config_info> config;
        const std::wstring error = get_directory_config(path, config);
        if (!error.empty()) return error;
        return settings_lines(*config);
    }
    if (word == L"get_directives") return directive_names_text();
    if (word == L"delete_setting") return edit_access_file(args, false);
    if (word == L"insert_setting") return edit_access_file(args, true);
    // "add_dynip_redirect home host1 8080 yes" stores name home, target "host1 8080" and flags 1
    // and 0.
    if (word == L"add_dynip_redirect") {
        const std::vector<std::wstring> w = cl::split_blanks(args);
        // name, host, port, and the two flags (missing flags are clear).
        if (w.size() < 3 || w.size() > 5) return L"Invalid arguments";
        set_dynamic_entry(u8(w[0]), u8(w[1] + L" " + w[2]), w.size() > 3 && flag_word(w[3]) ? 1 : 0,
                          w.size() > 4 && flag_word(w[4]) ? 1 : 0);
        return L"OK";
    }
    return L"unknown command";
}

// An empty path, or one outside the document tree, fails; a path under the data directory but
// outside the tree gets the more specific text. The place's rest plus "/" is looked up as a GET of
// that directory.
std::wstring get_directory_config(const std::wstring& path, cl::sh_ptr<config_info>& out) {
    const std::string target = u8(full_path(path));
    const std::shared_ptr<const cl::tree_root>& tree = cl::document_tree();
    const std::optional<cl::tree_place> place =
        tree && !target.empty() ? tree->place_of(target) : std::nullopt;
    if (!place) {
        const std::wstring data = data_dir();
        if (!target.empty() && !data.empty() && cl::tree_root(u8(data), 0).place_of(target))
            return L"No public sub-directory";
        return L"No Tesk qvel directory";
    }
    const std::wstring rel = cl::utf8_to_utf16(place->rest) + L"/";
    out = server_config::get_config_info(rel, L"GET");
    if (!out || !out->is_directory()) return L"No public sub-directory";
    return {};
}

// A delete drops every line that begins, case ignored, with the setting, and answers "OK FALSE"
// when none did; an insert appends the setting as the last line. The encoding and byte order mark
// of the read file are kept.
std::wstring edit_access_file(std::wstring_view arguments, bool insert) {
    const std::wstring dir = take_path_argument(arguments);
    const std::wstring setting(arguments);
    // An empty setting begins every line: a delete would empty the file.
    if (setting.empty()) return L"No setting given";
    cl::sh_ptr<config_info> config;
    const std::wstring error = get_directory_config(dir, config);
    if (!error.empty()) return error;

    const std::wstring file = cl::with_backslash(config->directory) + config->access_filename;
    std::vector<std::wstring> lines;
    int encoding = cl::enc_ansi;
    bool with_mark = false;
    bool matched = false;
    {
        cl::uni_file in;
        if (!in.open(file, cl::o_rdonly | cl::o_binary, cl::sh_denywr))
            return L"Unable to read .htaccess file";
        encoding = in.encoding();
        with_mark = in.bom_length() > 0;
        std::wstring line;
        while (in.read_line_w(line)) {
            if (!insert && line.size() >= setting.size() &&
                cl::iequals_w(std::wstring_view(line).substr(0, setting.size()), setting)) {
                matched = true;
                continue;
            }
            lines.push_back(line);
        }
    }
    if (insert) lines.push_back(setting);

    // Process id and a per-process counter make each temporary name distinct among concurrent
    // edits; the exclusive open refuses any name that already exists.
    static std::atomic<uint32_t> serial{0};
    const std::wstring temp =
        cl::format_wstr(L"%?.%?.%?.new", file, static_cast<int64_t>(::getpid()), ++serial);
    if (!write_all_lines(temp, encoding, with_mark, lines)) {
        ::unlink(u8(temp).c_str());
        return L"Unable to write .htaccess file";
    }
    struct stat st {};
    // The new file takes the old one's permission bits before it replaces it; when stat fails it
    // keeps the mode it was created with.
    if (::stat(u8(file).c_str(), &st) == 0) ::chmod(u8(temp).c_str(), st.st_mode & 07777);
    // The rename replaces the file in one step, so a reader sees either the old content or the
    // new, never a partial file.
    if (::rename(u8(temp).c_str(), u8(file).c_str()) != 0) {
        ::unlink(u8(temp).c_str());
        return L"Unable to write .htaccess file";
    }
    return insert || matched ? L"OK" : L"OK FALSE";
}

// The time is "HH:MM:SS"; any other number of parts counts as midnight. There is no wrap to the
// next day: "03:30:00" at time_of_day 3600 gives 12600 - 3600 = 9000, and a time already past
// gives a negative number.
int32_t seconds_until_maintenance(cl::ini_file& ini, int32_t time_of_day) {
    const std::wstring text = ini.get_string_or(L"param", L"maintenance_time", L"00:00:00");
    std::vector<std::wstring> parts;
    std::size_t i = 0;
    for (;;) {
        const std::size_t j = text.find(L':', i);
        parts.emplace_back(text.substr(i, j == std::wstring::npos ? std::wstring::npos : j - i));
        if (j == std::wstring::npos) break;
        i = j + 1;
    }
    int32_t at = 0;
    if (parts.size() == 3)
        at = cl::rstring_to_int_w(cl::rstring_from_wstring(parts[0])) * 3600 +
             cl::rstring_to_int_w(cl::rstring_from_wstring(parts[1])) * 60 +
             cl::rstring_to_int_w(cl::rstring_from_wstring(parts[2]));
    return at - time_of_day;
}

} // namespace scripting
