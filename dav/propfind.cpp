#include "dav/propfind.h"

#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "dav/caldav_collections.h"
#include "dav/caldav_reports.h"
#include "dav/dav_namespaces.h"
#include "dav/dav_prologue.h"
#include "dav/dav_requests.h"
#include "dav/file_attributes.h"
#include "dav/member_access.h"
#include "dav/properties.h"
#include "dav/xml_document.h"
#include "server/access/access_checker.h"
#include "server/access/blocklist.h"
#include "server/config/path_lookup.h"
#include "server/config_info.h"
#include "server/http_request.h"
#include "server/server_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace {
constexpr std::size_t kept_answer_limit = 32 * 1024 * 1024;
constexpr std::size_t kept_name_limit = 64 * 1024;

// The wide form of a name of ASCII characters, written into storage that is
// reused; false (storage undefined) for any other name.
bool widen_ascii(std::string_view name, std::wstring& out) {
    out.resize(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) return false;
        out[i] = static_cast<wchar_t>(c);
    }
    return true;
}

// Appends a name that its href carries as it is (letters, digits, "." and
// "~": nothing to percent-encode, nothing XML escapes); false, appending
// nothing, for any other name.
bool append_plain_href_name(std::string& href, std::string_view name) {
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '~'))
            return false;
    href += name;
    return true;
}
} // namespace

bool parse_depth(std::string_view text, int32_t& depth) {
    text = cl::trimmed(text);
    depth = 0;
    if (text.empty()) return true;
    if (text[0] >= '0' && text[0] <= '9') {
        int64_t v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
            if (v > INT32_MAX) return false;
        }
        depth = static_cast<int32_t>(v);
        return true;
    }
    if (cl::iequals(text, "infinity")) depth = -1;
    return true;
}

namespace {

handler_result run_prop_frame(dav_request& request,
                              const std::function<handler_result(xml_document&)>& answer) {
    request.auth = std::make_unique<auth_info>();
    if (const auto ended = dav_prologue(request, *request.auth)) return *ended;
    request.method = request.variable("REQUEST_METHOD");
    request.user_folder = request.auth->private_dir;
    const config_info* cfg = request.config();
    request.headers->add("Content-Type",
                         cfg->mime_type_of_file(L"resp.xml") + "; charset=\"utf-8\"");
    if (const int s = read_dav_body(request, request.body)) return s;

    xml_document document;
    if (!request.body.empty()) {
        if (trace_level() >= 2)
            cl::trace_out.write(cl::format_str("request body: %?\n", request.body));
        xml_load_document(document, request.body);
        xml_set_selection_namespaces(document, dav_namespaces());
    }
    if (!parse_depth(request.data->get_header("depth"), request.depth)) return 400;

    // Each pool thread keeps the memory of its last answer: a listing of
    // thousands of entries then writes into pages that are already there.
    // A long answer goes out from that memory, which its connection holds
    // until it is sent: while it does, the next answer takes new memory.
    thread_local std::shared_ptr<std::string> kept;
    if (!kept || kept.use_count() > 1) kept = std::make_shared<std::string>();
    // What the connection read of the memory before it let go comes first.
    std::atomic_thread_fence(std::memory_order_acquire);
    request.answer.swap(*kept);
    request.answer.clear();
    const handler_result result = answer(document);
    kept->swap(request.answer);
    const int status = result == handler_result::answered ? 0 : result.status();
    // An answer that sent itself (an error with a DAV error body) is done.
    if (result != handler_result::answered && status < 300) {
        if (trace_level() >= 2 && !kept->empty())
            cl::trace_out.write(cl::format_str("xml response: %?\n", *kept));
        send_dav_answer(request, status, std::shared_ptr<const std::string>(kept));
    }
    if (kept.use_count() == 1 && kept->capacity() > kept_answer_limit) kept.reset();
    if (result == handler_result::answered) return handler_result::answered;
    return status < 300 ? 0 : status;
}

handler_result propfind_answer(dav_request& request, xml_document& document) {
    const config_info* cfg = request.config();
    // A body that is there but no XML is an error of the client, not a
    // request for everything.
    if (!request.body.empty() && !document.loaded) return 400;
    for (store_kind kind : {store_kind::calendar, store_kind::addressbook})
        if (is_store_request(kind, request, cfg->local_path, document))
            return store_propfind(kind, request, document);
    if (!cfg->is_file() && !cfg->is_directory()) return 404;

    dav_property_context context;
    context.config = cfg;
    context.document = &document;
    context.user_folder = request.user_folder;
    context.caldav_prefix = caldav_prefix();
    context.carddav_prefix = carddav_prefix();

    std::wstring target = cfg->local_path;
    std::wstring url = request.data->path;
    if (cfg->is_directory()) {
        if (target.empty() || target.back() != L'/') target += L'/';
        if (url.empty() || url.back() != L'/') url += L'/';
    }
    std::string& out = request.answer;
    out = multistatus_head();
    const std::string base_href = dav_href(url);
    const bool is_directory = write_dav_properties(out, context, target, base_href, true);

    if (request.depth == 1 && is_directory) {
        const std::string folder = cl::utf16_to_utf8(target);
        // The folder decided about, opened beneath the root.
        const int folder_fd = cl::open_tree_file(folder, O_RDONLY | O_DIRECTORY);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(folder_fd >= 0 ? ::fdopendir(folder_fd) : nullptr,
                                                ::closedir);
        if (!dir && folder_fd >= 0) ::close(folder_fd);
        if (dir) {
            // Kept from listing to listing by each pool thread, like the
            // answer: the names of a large folder then fill pages that are
            // already there.
            thread_local std::vector<std::string> names;
            names.clear();
            while (const dirent* e = ::readdir(dir.get())) {
                const std::string_view name = e->d_name;
                if (name != "." && name != ".." && !cl::is_write_temp_name(name))
                    names.emplace_back(name);
            }
            // About a kilobyte per entry: one allocation instead of a dozen
            // copies of a growing answer.
            out.reserve(out.size() + names.size() * 1024 + 4096);
            const int dir_fd = ::dirfd(dir.get());
            const std::shared_ptr<const cl::tree_root> tree = cl::document_tree();
            // Taken before any member is read: the memo of stored attributes
            // keeps only what was settled before it.
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // A member is named only when a GET of it by this client would
            // not be refused by its rules (one behind a login the client
            // lacks is named: its GET would ask for the login).
            const access_client client = access_client_of(request);
            member_access access(client, target);
            // No entry of the blocklist lies in or below the folder: none of
            // its members is blocked, and asking for each would only cost.
            const bool any_blocked = is_blocked_below(target);
            // A member is written once the next one has been looked at: the
            // memo slots of its tag and attributes, asked for after its
            // look, have then come into the cache during the next one's
            // system call. Two members' storage, reused in turn.
            struct listed_member {
                dav_entry entry;
                std::wstring path;
                std::string href;
            };
            listed_member members[2];
            listed_member* waiting = nullptr;
            std::wstring wide_name;
            std::size_t turn = 0;
            for (const std::string& name : names) {
                listed_member& m = members[turn];
                dav_entry& entry = m.entry;
                entry.dir_fd = dir_fd;
                entry.name = name.c_str();
                entry.path.assign(folder).append(name);
                entry.info =
                    cl::file_information_at(dir_fd, name.c_str(), false, entry.ok, entry.mode);
                if (!entry.ok) continue;
                entry.listing_since = now.tv_sec;
                bool entry_is_dir = S_ISDIR(entry.mode);
                const bool regular_file = S_ISREG(entry.mode);
                if (S_ISLNK(entry.mode)) {
                    // A link is listed, as what it leads to, only when that
                    // stays inside the document root; the walk never goes
                    // through it otherwise. What is shown is the file the
                    // open beneath the root reached, not a second look-up.
                    std::string_view rest;
                    const int fd =
                        tree && tree->contains(entry.path, rest) ? tree->open(rest, O_PATH) : -1;
                    if (fd < 0) continue;
                    struct stat st {};
                    entry.info = cl::file_information_from_fd(fd, entry.ok);
                    const bool seen = ::fstat(fd, &st) == 0;
                    ::close(fd);
                    if (!entry.ok || !seen) continue;
                    entry.mode = st.st_mode;
                    entry.listing_since = 0;
                    entry_is_dir = S_ISDIR(st.st_mode);
                }
                const bool ascii = widen_ascii(name, wide_name);
                if (!ascii) wide_name = cl::utf8_to_utf16(name);
                m.path.assign(target).append(wide_name);
                if (entry_is_dir) {
                    m.path += L'/';
                    entry.path += '/';
                }
                if (any_blocked && is_blocked(m.path)) continue;
                if (access.status(wide_name, entry_is_dir, regular_file) == 403) continue;
                m.href.assign(base_href);
                if (!ascii || !append_plain_href_name(m.href, name))
                    m.href +=
                        cl::escape_markup(server_config::url_escape_path(name), cl::markup::xml);
                if (entry_is_dir) m.href += '/';
                cl::the_entity_tag_memo().prefetch(entry.info);
                the_stored_attributes_memo().prefetch(
                    {entry.info.volume_serial_number, entry.info.file_index, 0, 0});
                if (waiting)
                    write_dav_properties(out, context, waiting->entry, waiting->path, waiting->href,
                                         false);
                waiting = &m;
                turn ^= 1;
            }
            if (waiting)
                write_dav_properties(out, context, waiting->entry, waiting->path, waiting->href,
                                     false);
            // A folder of very many members gives back what its names took.
            if (names.capacity() > kept_name_limit) std::vector<std::string>().swap(names);
        }
    }
    out += "</d:multistatus>";
    return 207;
}

handler_result report_answer(dav_request& request, xml_document& document) {
    if (!document.loaded) return 400;
    for (store_kind kind : {store_kind::calendar, store_kind::addressbook})
        if (is_store_request(kind, request, request.config()->local_path, document))
            return store_report(kind, request, document);
    // No report of plain folders is supported: refused, never answered with
    // an empty multistatus.
    return 403;
}

} // namespace

handler_result dav_propfind(dav_request& request) {
    return run_prop_frame(
        request, [&request](xml_document& document) { return propfind_answer(request, document); });
}

handler_result dav_report(dav_request& request) {
    return run_prop_frame(
        request, [&request](xml_document& document) { return report_answer(request, document); });
}
