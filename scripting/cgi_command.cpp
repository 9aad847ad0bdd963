#include "scripting/cgi_command.h"

#include "core/folders.h"
#include "core/text.h"
#include "server/config_info.h"
#include "server/server_dirs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

extern char** environ;

namespace scripting {

namespace {

bool ends_with_exe(const std::wstring& path) {
    return path.size() >= 4 && cl::to_lower_copy_w(path.substr(path.size() - 4)) == L".exe";
}

// Percent-encodes what may not stand in a URL path as it is.
std::string escape_url_path(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::wstring add_exe_extension(const std::wstring& path) {
    if (ends_with_exe(path) || cl::file_exists(path)) return path;
    if (cl::file_exists(path + L".exe")) return path + L".exe";
    return path;
}

std::vector<std::wstring> split_arguments(std::wstring_view text) {
    std::vector<std::wstring> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && cl::is_space_w(text[i]))
            ++i;
        if (i >= text.size()) break;
        std::wstring word;
        bool quoted = false;
        while (i < text.size() && (quoted || !cl::is_space_w(text[i]))) {
            if (text[i] == L'"')
                quoted = !quoted;
            else
                word += text[i];
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

bool build_interpreter_command(std::wstring_view line, const std::wstring& script_path,
                               bool interpreter_mode, interpreter_command& out) {
    out = interpreter_command{};
    std::wstring_view text = line;
    if (!interpreter_mode) {
        const std::size_t bang = text.find(L'!');
        if (bang == std::wstring_view::npos) return false;
        text = text.substr(bang + 1);
    }
    while (!text.empty() && cl::is_space_w(text.front()))
        text.remove_prefix(1);
    std::wstring t(text);
    cl::trim_right_w(t);
    if (t.empty()) return false;

    if (t.front() == L'"') {
        out.text = t;
        out.argv = split_arguments(t);
        if (out.argv.empty() || out.argv.front().empty()) return false;
    } else {
        // The program path ends before the first "/" or "-" that follows a
        // blank: what comes from there on are its options.
        std::size_t split = std::wstring::npos;
        for (std::size_t i = 1; i < t.size(); ++i) {
            if ((t[i] == L'/' || t[i] == L'-') && cl::is_space_w(t[i - 1])) {
                split = i;
                break;
            }
        }
        std::wstring program, rest;
        if (split != std::wstring::npos) {
            program = t.substr(0, split);
            cl::trim_right_w(program);
            rest = t.substr(split);
        } else {
            program = t;
        }
        program = add_exe_extension(program);
        // "#!/usr/bin/env python3": a program path with a blank that names no
        // file is a program and its argument, as the kernel reads such lines.
        if (rest.empty() && !cl::file_exists(program)) {
            const auto blank = std::find_if(program.begin(), program.end(),
                                            [](wchar_t c) { return cl::is_space_w(c); });
            if (blank != program.end()) {
                rest = std::wstring(blank, program.end());
                program.erase(blank, program.end());
                cl::trim_left_w(rest);
            }
        }
        out.text = L"\"" + program + L"\"";
        if (!rest.empty()) out.text += L" " + rest;
        out.argv.push_back(program);
        for (std::wstring& w : split_arguments(rest))
            out.argv.push_back(std::move(w));
    }
    if (script_path.find(L' ') != std::wstring::npos)
        out.text += L" \"" + script_path + L"\"";
    else
        out.text += L" " + script_path;
    out.argv.push_back(script_path);
    return true;
}

environment_block environment_block::of_process() {
    environment_block b;
    for (char** e = environ; e && *e; ++e) {
        std::string_view item(*e);
        const std::size_t eq = item.find('=');
        b.set(std::string(item.substr(0, eq)),
              eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
    }
    return b;
}

void environment_block::set(std::string name, std::string value) {
    name.erase(
        std::remove_if(name.begin(), name.end(), [](char c) { return c == '=' || c == '\0'; }),
        name.end());
    value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
    if (name.empty()) return;
    std::string item = name + "=" + value;
    const auto [it, inserted] = index_.emplace(cl::to_lower_copy(name), entries_.size());
    if (inserted)
        entries_.push_back(std::move(item));
    else
        entries_[it->second] = std::move(item);
}

environment_block cgi_environment(const req_info& info) {
    environment_block b = environment_block::of_process();
    for (const auto& [name, value] : info.variables())
        b.set(name, value);
    return b;
}

namespace {

// The texts made of a page's path alone. A thread answers the same few pages
// again and again: it keeps those of the last one, made anew when the path
// or the document root differs.
struct script_path_texts {
    bool filled = false;
    uint64_t root_generation = 0;
    std::wstring script_path;
    std::string path;         // PATH_TRANSLATED and SCRIPT_FILENAME
    std::string script_name;  // from the document root's final "/" on
    std::string escaped_name; // REQUEST_URI of a request that names no path
};

const script_path_texts& texts_of(const std::wstring& script_path) {
    thread_local script_path_texts t;
    // Read before the root itself: a root set in between makes the next
    // request's generation differ, and the texts are made again.
    const uint64_t generation = public_dir_generation();
    if (t.filled && t.root_generation == generation && t.script_path == script_path) return t;
    t.filled = false;
    t.path = cl::utf16_to_utf8(script_path);
    const std::wstring root = public_dir();
    const std::size_t cut =
        std::min(script_path.size(), root.empty() ? std::size_t(0) : root.size() - 1);
    t.script_name = cl::utf16_to_utf8(std::wstring_view(script_path).substr(cut));
    t.escaped_name = escape_url_path(t.script_name);
    t.script_path = script_path;
    t.root_generation = generation;
    t.filled = true;
    return t;
}

// The escaped form of the path a client asked for. A thread mostly sees the
// same page asked for again: the last path and its form are kept.
const std::string& escaped_path_of(std::string_view asked) {
    thread_local std::string last_asked, last_escaped;
    thread_local bool filled = false;
    if (!filled || last_asked != asked) {
        filled = false;
        last_escaped = escape_url_path(asked);
        last_asked.assign(asked);
        filled = true;
    }
    return last_escaped;
}

} // namespace

void complete_cgi_variables(req_info& info, const std::wstring& script_path) {
    const script_path_texts& t = texts_of(script_path);
    // The address the client asked for, query string included: programs
    // that build links back to themselves read it. Read in place: nothing
    // sets a variable before the texts are made.
    const std::string_view asked = info.view(req_info::slot::tskqvl_path);
    const std::string_view query = info.view(req_info::slot::query_string);
    const std::string& escaped = asked.empty() ? t.escaped_name : escaped_path_of(asked);
    std::string uri;
    uri.reserve(escaped.size() + (query.empty() ? 0 : query.size() + 1));
    uri.append(escaped);
    if (!query.empty()) uri.append("?").append(query);
    // The document root is written with "/" only; the server-wide value
    // mostly is already, and then stays as it is read.
    const std::string_view root_now = info.view(req_info::slot::document_root);
    const bool root_as_is = !root_now.empty() && root_now.find('\\') == std::string_view::npos;
    std::string root_var;
    if (!root_as_is) {
        root_var.assign(root_now);
        std::replace(root_var.begin(), root_var.end(), '\\', '/');
    }
    // A page that its configuration of the cache names reads the path's
    // UTF-8 form where that configuration keeps it, without a copy.
    const cl::sh_ptr<config_info>& cfg = info.config;
    if (cfg && !cfg->local_path_utf8.empty() && cfg->local_path == script_path) {
        info.borrow(req_info::slot::path_translated, cfg->local_path_utf8, cfg);
        info.borrow(req_info::slot::script_filename, cfg->local_path_utf8, cfg);
    } else {
        info.set(req_info::slot::path_translated, std::string_view(t.path));
        info.set(req_info::slot::script_filename, std::string_view(t.path));
    }
    info.set(req_info::slot::script_name, std::string_view(t.script_name));
    info.set(req_info::slot::request_uri, std::move(uri));
    if (!root_as_is) info.set(req_info::slot::document_root, std::move(root_var));
}

} // namespace scripting
