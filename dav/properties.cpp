/*
 * Writes one PROPFIND d:response for a resource into an answer string: its href, then a d:prop
 * with dates, entity tag, length, content or resource type, folder quota, Windows-style attributes
 * and times, and lock properties, all under status 200. Text passes through a piece_writer that
 * gathers pieces in a stack buffer before appending them to the answer. Costly texts are kept in
 * the dav_property_context between the members of one listing: date texts per second and the
 * escaped MIME type per name suffix. The path-only overload looks up the file information and
 * hands over to the entry overload, which reports whether the resource is a folder.
 */
#include "dav/properties.h"

#include "core/format.h"
#include "core/simple_file.h"
#include "core/text.h"
#include "dav/file_attributes.h"
#include "dav/locks.h"
#include "dav/xml_document.h"
#include "server/config/path_lookup.h"
#include "server/config_info.h"
#include "server/server_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cstring>

namespace {

// True only for a non-empty prefix that text begins with, compared without case, so an unset user
// folder or DAV prefix never matches.
bool starts_with_ignoring_case(std::wstring_view text, const std::wstring& prefix) {
    return !prefix.empty() && text.size() >= prefix.size() &&
           cl::iequals_w(text.substr(0, prefix.size()), prefix);
}

// An element's opening and closing tags, made when the program is built: a
// listing writes a dozen elements per member, each as three pieces.
template <std::size_t N> struct tags {
    char open[N + 1];  // "<name>"
    char close[N + 3]; // "</name>\n"
    // N counts the name's closing zero. For "d:x", N is 4: open is "<d:x>" in 5 chars and close is
    // "</d:x>\n" in 7 chars. Neither array keeps a zero, so element() writes each array at its
    // full sizeof.
    consteval tags(const char (&name)[N]) : open{}, close{} {
        open[0] = '<';
        close[0] = '<';
        close[1] = '/';
        for (std::size_t i = 0; i + 1 < N; ++i) {
            open[i + 1] = name[i];
            close[i + 2] = name[i];
        }
        open[N] = '>';
        close[N + 1] = '>';
        close[N + 2] = '\n';
    }
};

// Collects a member's text in a buffer on the stack and hands it to the
// answer in large pieces: a member is two dozen short pieces, and each
// append to the answer itself checks and moves its size.
class piece_writer {
  public:
    explicit piece_writer(std::string& out) : out_(out) {}
    piece_writer(const piece_writer&) = delete;
    piece_writer& operator=(const piece_writer&) = delete;
    // Anything still buffered reaches the answer when the writer goes out of scope.
    ~piece_writer() { flush(); }

    void put(std::string_view text) {
        // A piece that does not fit in the buffer's free rest sends the buffer out first. A piece
        // longer than the whole 2048-byte buffer then goes straight to the answer; any other is
        // copied into the now empty buffer.
        if (text.size() > static_cast<std::size_t>(buffer_ + sizeof buffer_ - at_)) {
            flush();
            if (text.size() > sizeof buffer_) {
                out_ += text;
                return;
            }
        }
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    // The answer itself, with everything put before it.
    std::string& flushed() {
        // Needed before anyone appends to the answer directly, or the buffered text would land
        // after their text.
        flush();
        return out_;
    }

  private:
    void flush() {
        out_.append(buffer_, static_cast<std::size_t>(at_ - buffer_));
        at_ = buffer_;
    }

    std::string& out_;
    char buffer_[2048];
    char* at_ = buffer_;
};

template <std::size_t N>
void element(piece_writer& out, const tags<N>& tag, std::string_view value) {
    out.put(std::string_view(tag.open, sizeof tag.open));
    out.put(value);
    out.put(std::string_view(tag.close, sizeof tag.close));
}

template <std::size_t N> void decimal_element(piece_writer& out, const tags<N>& tag, uint64_t v) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    element(out, tag, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// A time's text in a format (cl::http_date_text, cl::iso_date_text) as the
// memo keeps it for the time's second, else made and kept.
template <std::size_t N>
std::size_t date_text(dav_date_memo<N>& memo, win32::filetime t, char (&out)[N],
                      std::size_t (*format)(win32::filetime, char (&)[N])) {
    // File times count 100-nanosecond steps, so 10,000,000 make a second. A time in the memo's
    // second reuses its text. A zero time is never kept nor matched, so its text is made by format
    // on each call.
    constexpr win32::filetime second = 10000000;
    if (t != 0 && t / second == memo.second) {
        std::memcpy(out, memo.text, memo.size);
        return memo.size;
    }
    const std::size_t size = format(t, out);
    if (t != 0) {
        memo.second = t / second;
        memo.size = size;
        std::memcpy(memo.text, out, size);
    }
    return size;
}

// The MIME type of a file, escaped for XML. It depends only on the name from
// its first dot on (the whole name when it starts with one): the members of
// a listing mostly share it, so the last one is kept.
const std::string& escaped_type_of(const dav_property_context& context, std::wstring_view path) {
    // The key runs from the name's first dot: "a.tar.gz" gives ".tar.gz", "README" gives an empty
    // key and ".profile" the whole name. A new key, or a context with no type yet, looks up and
    // escapes the type again.
    std::wstring_view name = path;
    if (const std::size_t slash = name.rfind(L'/'); slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    const std::size_t dot = name.find(L'.');
    const std::wstring_view key =
        dot == std::wstring_view::npos ? std::wstring_view() : name.substr(dot);
    if (!context.type_known || key != context.type_key) {
        context.type_text =
            cl::escape_markup(context.config->mime_type_of_file(name), cl::markup::xml);
        context.type_key.assign(key);
        context.type_known = true;
    }
    return context.type_text;
}

} // namespace

std::string dav_href(const std::wstring& url_path) {
    // The UTF-8 path is URL-escaped and then XML-escaped, because it is placed inside a d:href
    // element.
    return cl::escape_markup(server_config::url_escape_path(cl::utf16_to_utf8(url_path)),
                             cl::markup::xml);
}

bool write_dav_properties(std::string& out, const dav_property_context& context,
                          const std::wstring& path, const std::string& href, bool top) {
    dav_entry entry;
    entry.path = cl::utf16_to_utf8(path);
    entry.info = cl::file_information_at(AT_FDCWD, entry.path.c_str(), true, entry.ok, entry.mode);
    return write_dav_properties(out, context, entry, path, href, top);
}

bool write_dav_properties(std::string& answer, const dav_property_context& context,
                          const dav_entry& entry, std::wstring_view path, const std::string& href,
                          bool top) {
    bool is_directory = false;
    piece_writer out(answer);
    out.put("<d:response>\n<d:href>");
    out.put(href);
    out.put("</d:href>\n<d:propstat><d:prop>\n");

    if (entry.ok) {
        const cl::file_information& info = entry.info;
        const std::string& p = entry.path;
        const uint32_t mode = entry.mode;
        // The last part of the path with trailing slashes dropped: "/a/b/" gives "b".
        std::string_view name = p;
        while (!name.empty() && name.back() == '/')
            name.remove_suffix(1);
        if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
            name.remove_prefix(slash + 1);
        stored_attributes stored;
        bool has_stored = false;
        // Stored attributes come from one of three places. Within a listing, the folder's
        // descriptor is used with an identity made of volume, index and change time. With only a
        // descriptor and a name, it is read at that descriptor. Otherwise it is read by path.
        if (entry.dir_fd >= 0 && entry.name && entry.listing_since) {
            const stored_attributes_memo::identity file{info.volume_serial_number, info.file_index,
                                                        info.change_sec, info.change_nsec};
            has_stored = read_listed_attributes(entry.dir_fd, entry.name, p, file,
                                                entry.listing_since, stored);
        } else if (entry.dir_fd >= 0 && entry.name) {
            has_stored = read_stored_attributes_at(entry.dir_fd, entry.name, p, stored);
        } else {
            has_stored = read_stored_attributes(p, stored);
        }
        const uint32_t attributes =
            effective_attributes(mode, name, has_stored ? &stored : nullptr);

        char modified[cl::http_date_size];
        const std::string_view modified_text(
            modified,
            date_text(context.modified_date, info.last_write_time, modified, cl::http_date_text));
        // The last-modified date and the entity tag are written only when the write time has a
        // text.
        if (!modified_text.empty()) {
            out.put("<d:getlastmodified xmlns:b=\"urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/\" "
                    "b:dt=\"dateTime.rfc1123\">");
            out.put(modified_text);
            out.put("</d:getlastmodified>\n");
            // The tag's quotes are the only characters of it XML escapes.
            char tag[cl::entity_tag_digit_count];
            cl::the_entity_tag_memo().digits(info, tag);
            out.put("<d:getetag>&quot;");
            out.put(std::string_view(tag, sizeof tag));
            out.put("&quot;</d:getetag>\n");
        }
        // The content length is written for folders as well as files.
        decimal_element(out, tags("d:getcontentlength"), info.size);
        if (!(attributes & cl::file_attribute_directory)) {
            element(out, tags("d:getcontenttype"), escaped_type_of(context, path));
        } else {
            is_directory = true;
            // A folder under the user folder whose path begins with the CalDAV or CardDAV prefix
            // is also marked as a calendar or address book, with the MIME type of .ics or .vcf
            // names.
            std::string type = "<d:resourcetype><d:collection/>";
            if (!context.user_folder.empty()) {
                if (!context.caldav_prefix.empty() &&
                    starts_with_ignoring_case(path, context.user_folder + context.caldav_prefix)) {
                    type += "<cal:calendar/>";
                    element(out, tags("d:getcontenttype"),
                            cl::escape_markup(context.config->mime_type_of_file(L"x.ics"),
                                              cl::markup::xml));
                }
                if (!context.carddav_prefix.empty() &&
                    starts_with_ignoring_case(path, context.user_folder + context.carddav_prefix)) {
                    type += "<card:addressbook/>";
                    element(out, tags("d:getcontenttype"),
                            cl::escape_markup(context.config->mime_type_of_file(L"x.vcf"),
                                              cl::markup::xml));
                }
            }
            type += "</d:resourcetype>\n";
            out.put(type);
            struct statvfs vfs {};
            if (::statvfs(p.c_str(), &vfs) == 0) {
                // Only when statvfs succeeds. Used space is total minus what unprivileged users
                // may still take, so blocks reserved for the superuser count as used.
                const uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
                const uint64_t available = uint64_t(vfs.f_bavail) * vfs.f_frsize;
                decimal_element(out, tags("d:quota-used-bytes"), total - available);
                decimal_element(out, tags("d:quota-available-bytes"), available);
            }
        }
        if (attributes & cl::file_attribute_readonly)
            out.put("<d:isreadonly>TRUE</d:isreadonly>\n");
        if (attributes & cl::file_attribute_hidden) out.put("<d:ishidden>TRUE</d:ishidden>\n");
        static constexpr char hex_digits[] = "0123456789abcdef";
        char word[8];
        // The attribute word as 8 lower-case hex digits, most significant digit first: 0x10 gives
        // "00000010".
        for (int i = 0; i < 8; ++i)
            word[i] = hex_digits[(attributes >> (28 - 4 * i)) & 15];
        element(out, tags("Z:Win32FileAttributes"), std::string_view(word, sizeof word));
        element(out, tags("Z:Win32LastModifiedTime"), modified_text);
        // A non-zero creation time among the stored attributes wins over the one the file system
        // reports.
        const win32::filetime created =
            has_stored && stored.creation_time ? stored.creation_time : info.creation_time;
        // A file's times mostly fall in the second of its last write, and
        // a date names only the second: that one is not written out again.
        constexpr win32::filetime second = 10000000;
        // The others come from a memo of their own, by the second: a tree
        // copied with its write times kept has new creation times, which
        // its members mostly share.
        const auto date_of = [&](win32::filetime t, dav_date_memo<cl::http_date_size>& memo,
                                 char(&text)[cl::http_date_size]) {
            // A time in the same second as the last write reuses the last-modified text: created
            // at 12:00:00.3 and written at 12:00:00.9, both show 12:00:00. Other times go through
            // their own memo.
            return t != 0 && !modified_text.empty() && t / second == info.last_write_time / second
                       ? modified_text
                       : std::string_view(text, date_text(memo, t, text, cl::http_date_text));
        };
        char created_text[cl::http_date_size];
        const std::string_view created_date = date_of(created, context.created_date, created_text);
        if (!created_date.empty()) {
            element(out, tags("Z:Win32CreationTime"), created_date);
            char iso[cl::iso_date_size];
            // The ISO creation date keeps its own memo and is written only when the HTTP-date form
            // of the creation time has a text.
            element(out, tags("d:creationdate"),
                    std::string_view(
                        iso, date_text(context.creation_date, created, iso, cl::iso_date_text)));
        }
        char accessed_text[cl::http_date_size];
        const std::string_view accessed_date =
            date_of(info.last_access_time, context.accessed_date, accessed_text);
        if (!accessed_date.empty()) element(out, tags("Z:Win32LastAccessTime"), accessed_date);
        // With no lock anywhere, every member's lock properties are the
        // same text.
        if (the_lock_table().empty())
            out.put(unlocked_properties);
        else
            append_lock_properties(out.flushed(), path);
    }

    // The current user principal is answered only for the top resource, and only when the loaded
    // request document asks for it.
    if (top && context.document && context.document->loaded &&
        xml_select_count(*context.document, "/d:propfind/d:prop/d:current-user-principal") != 0) {
        std::wstring folder = context.user_folder;
        const std::wstring root = public_dir();
        // The root is cut except for its last character, so a root of "/srv/pub/" and a folder of
        // "/srv/pub/ann/" give "/ann/".
        if (starts_with_ignoring_case(folder, root)) folder.erase(0, root.size() - 1);
        out.put("<d:current-user-principal><d:href>");
        out.put(dav_href(folder));
        out.put("</d:href></d:current-user-principal>\n");
    }
    out.put("</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n");
    // False for a file, and also when the entry's information could not be read.
    return is_directory;
}
