// Taking local paths apart. Paths are POSIX paths: "/" is the only separator;
// there are no drive letters. The names keep the library's Windows-era
// vocabulary ("backslash" is the path separator) so callers read the same.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace cl {

inline constexpr wchar_t path_sep_w = L'/';
inline constexpr char path_sep = '/';

// The server's own temporaries in the tree (a file or a folder tree on its
// way to its place, or an old one on its way out): ".tq-", 16 lower-case hex
// digits, ".tmp". The name is the server's alone: no request may name it
// anywhere in its path nor as a destination, no listing shows it, and one
// an earlier run left is removed at start. A user's file of a similar name
// is none of these.
inline bool is_write_temp_name(std::string_view leaf) {
    if (leaf.size() != 24 || !leaf.starts_with(".tq-") || !leaf.ends_with(".tmp")) return false;
    for (const char c : leaf.substr(4, 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// True when any name of the path is a temporary's; "/" and a backslash both
// separate names, as request paths are read.
template <class char_t> bool names_write_temp_of(std::basic_string_view<char_t> path) {
    // Such a name begins with ".tq-": the dots are found by the library's
    // search, and only a dot that begins a name of 24 is looked at further.
    const auto separator = [](char_t c) { return c == char_t('/') || c == char_t('\\'); };
    for (std::size_t at = path.find(char_t('.')); at != path.npos;
         at = path.find(char_t('.'), at + 1)) {
        if (path.size() - at < 24) break;
        if (at > 0 && !separator(path[at - 1])) continue;
        if (path.size() - at > 24 && !separator(path[at + 24])) continue;
        char leaf[24];
        bool ascii = true;
        for (std::size_t k = 0; k < 24; ++k) {
            const auto c = static_cast<std::make_unsigned_t<char_t>>(path[at + k]);
            ascii = ascii && c < 128;
            leaf[k] = static_cast<char>(c);
        }
        if (ascii && is_write_temp_name(std::string_view(leaf, 24))) return true;
    }
    return false;
}
inline bool names_write_temp(std::string_view path) {
    return names_write_temp_of<char>(path);
}
inline bool names_write_temp(std::wstring_view path) {
    return names_write_temp_of<wchar_t>(path);
}

// Adds the separator unless the path is empty or already ends with one.
void append_backslash(std::wstring& path);
void append_backslash(std::string& path);
std::wstring with_backslash(std::wstring_view path);
std::string with_backslash(std::string_view path);
// Copy without its trailing separator, except for the root "/".
std::wstring remove_backslash(std::wstring_view path);
std::string remove_backslash(std::string_view path);
// Copy without any of its trailing separators, except for the root "/".
std::string remove_trailing_backslashes(std::string_view path);

// Text after the last "." of the file name; empty when there is none.
std::wstring file_extension(std::wstring_view path);
std::string file_extension(std::string_view path);
// (base, extension with its "."), split at the last "." of the file name.
std::pair<std::wstring, std::wstring> split_extension(std::wstring_view path);
std::pair<std::string, std::string> split_extension(std::string_view path);
// (directory with its trailing separator, file name); no separator gives an
// empty directory.
std::pair<std::wstring, std::wstring> split_path(std::wstring_view path);
std::pair<std::string, std::string> split_path(std::string_view path);
// Up to and including the last separator; empty when there is none.
std::wstring dir_part(std::wstring_view path);
std::string dir_part(std::string_view path);
// After the last separator; the whole text when there is none.
std::wstring file_name_part(std::wstring_view path);
std::string file_name_part(std::string_view path);
// The same part as a view into path.
std::wstring_view file_name_view(std::wstring_view path) noexcept;
// Cuts the path in place after its last separator (empty when there is none).
void strip_file_name(std::wstring& path);
void strip_file_name(std::string& path);
// Removes in place everything up to and including the last separator.
void strip_dir_part(std::wstring& path);
void strip_dir_part(std::string& path);
// False for an empty path and for one starting with the separator.
bool is_relative_path(std::wstring_view path) noexcept;
bool is_relative_path(std::string_view path) noexcept;

// Puts the text between double quotes in place unless it has at least two
// characters and already starts and ends with one.
void add_quotes(std::wstring& s);
// Removes one pair of surrounding double quotes in place.
void strip_quotes(std::wstring& s);
void strip_quotes(std::string& s);

} // namespace cl
