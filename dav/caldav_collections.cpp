/*
 * Answers PROPFIND for calendar and address-book stores kept as folders inside each user's folder.
 * is_store_request decides whether a request belongs here and makes the user's default store.
 * store_propfind then writes the 207 multistatus into request.answer: first the target itself,
 * through append_folder_response for folders or the report writer for objects. With a nonzero
 * Depth it adds the listed entries, streamed one by one. propfind_context carries the body,
 * configuration and user for one answer, and its asked() tests which properties the body names;
 * the remaining functions build hrefs, folder etags and report entries, and tell whether a path is
 * an object inside a store.
 */
#include "dav/caldav_collections.h"

#include "core/format.h"
#include "core/simple_file.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "dav/caldav_object_cache.h"
#include "dav/caldav_reports.h"
#include "dav/dav_namespaces.h"
#include "dav/dav_prologue.h"
#include "dav/dav_requests.h"
#include "dav/locks.h"
#include "dav/properties.h"
#include "dav/xml_document.h"
#include "server/access/access_checker.h"
#include "server/access/access_decision.h"
#include "server/access/blocklist.h"
#include "server/config/path_lookup.h"
#include "server/config_info.h"
#include "server/http_request.h"
#include "server/server_dirs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// A fixed placeholder domain: the server keeps no mail addresses.
constexpr std::string_view mail_domain = "teskqvel.invalid";

// Compares the leading part without regard to case; it is used only to strip the public root from
// a path.
bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && cl::iequals_w(text.substr(0, prefix.size()), prefix);
}

// Users and stores are told apart exactly: "Alice" is not "alice", on a file
// system that keeps them apart.
bool starts_with(std::wstring_view text, std::wstring_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of failing.
    return text.substr(0, prefix.size()) == prefix;
}

std::wstring with_slash(std::wstring path) {
    // An empty path becomes "/".
    if (path.empty() || path.back() != L'/') path += L'/';
    return path;
}

std::wstring prefix_of(store_kind kind) {
    return kind == store_kind::calendar ? caldav_prefix() : carddav_prefix();
}

// Holds the per-kind names used to query the PROPFIND body and to write the answer. The element
// names carry their "cal:" or "card:" prefix, which append_folder_response strips by length before
// building report entries.
struct kind_texts {
    const char* ns;          // the namespace URI of the kind
    const char* query;       // the query report's root element
    const char* multiget;    // the multiget report's root element
    const char* resource;    // the resourcetype element
    const char* object_name; // a file name giving the objects' content type
    const char* home_set;    // the home-set property
    const char* description; // the description property and its text
    const char* description_text;
    const char* data; // the object data property
};

// Both tables are function statics, so the returned reference stays valid for the life of the
// program.
const kind_texts& texts_of(store_kind kind) {
    static const kind_texts calendar{"urn:ietf:params:xml:ns:caldav",
                                     "cal:calendar-query",
                                     "cal:calendar-multiget",
                                     "<cal:calendar/>",
                                     "x.ics",
                                     "cal:calendar-home-set",
                                     "cal:calendar-description",
                                     "(calendar)",
                                     "cal:calendar-data"};
    static const kind_texts addressbook{"urn:ietf:params:xml:ns:carddav",
                                        "card:addressbook-query",
                                        "card:addressbook-multiget",
                                        "<card:addressbook/>",
                                        "x.vcf",
                                        "card:addressbook-home-set",
                                        "card:addressbook-description",
                                        "(address book)",
                                        "card:address-data"};
    return kind == store_kind::calendar ? calendar : addressbook;
}

// What one PROPFIND answer needs to know, worked out once.
struct propfind_context {
    // This is the kind of the request; a folder's own kind comes from store_of.
    store_kind kind;
    // document and config point at the caller's objects, which must outlive the context.
    const xml_document* document;
    const config_info* config;
    std::wstring user_folder; // ends in "/"; empty without a user
    std::string user_name;
    std::string principal; // principal_href of the user folder

    // Nonzero when the body names the element under propfind/prop; name includes its prefix, such
    // as "d:getetag". With allprop or no body nothing matches, so each optional property is left
    // out and only the parts written unconditionally appear.
    bool asked(std::string_view name) const {
        std::string xpath = "/d:propfind/d:prop/";
        xpath += name;
        return xml_select_count(*document, xpath) != 0;
    }
    // A client that names no property (allprop, or no body) gets the usual
    // set, locks included.
    bool all_properties() const { return xml_select_count(*document, "/d:propfind/d:prop") == 0; }
    // A lock client asks for either property to learn who holds a lock.
    bool asked_locks() const {
        return all_properties() || asked("d:lockdiscovery") || asked("d:supportedlock");
    }
    // A folder is a store when it lies in the user's folder and its name
    // below it starts with the prefix of a kind.
    std::optional<store_kind> store_of(const std::wstring& folder) const {
        // Without a user, no folder is a store. With user folder "U/" and a kind prefix "P", a
        // folder "U/Pwork/" is a store of that kind. An empty prefix marks no stores.
        if (user_folder.empty()) return std::nullopt;
        for (store_kind k : {store_kind::calendar, store_kind::addressbook}) {
            const std::wstring prefix = prefix_of(k);
            if (!prefix.empty() && starts_with(folder, user_folder + prefix)) return k;
        }
        return std::nullopt;
    }
};

void append_home_set(std::string& out, const propfind_context& c, store_kind kind) {
    // Writes the home-set element; without a user it is written empty rather than left out.
    const char* name = texts_of(kind).home_set;
    out += '<';
    out += name;
    out += ">\n";
    // The home is the folder that holds the stores; clients list it to find
    // them.
    if (!c.user_folder.empty()) {
        out += principal_href(c.user_folder);
        out += '\n';
    }
    out += "</";
    out += name;
    out += ">\n";
}

// Lists, in one 404 propstat, the asked-for properties of the request's kind that are not kept. A
// client naming none of them gets no extra propstat. The list follows c.kind, not the folder's own
// kind.
void append_unsupported(std::string& out, const propfind_context& c) {
    static const char* const calendar[] = {"cs:calendar-proxy-read",
                                           "cs:calendar-proxy-write",
                                           "cs:calendar-proxy-read-for",
                                           "cs:calendar-proxy-write-for",
                                           "cal:calendar-inbox-URL",
                                           "cal:calendar-outbox-URL",
                                           "d:acl",
                                           "d:supported-privilege-set",
                                           "d:current-user-privilege-set",
                                           "A:calendar-color",
                                           "A:calendar-order",
                                           nullptr};
    static const char* const addressbook[] = {"d:acl", "d:supported-privilege-set",
                                              "d:current-user-privilege-set",
                                              "card:principal-address", nullptr};
    std::string missing;
    // Both arrays end with nullptr, which stops the walk.
    for (const char* const* p = c.kind == store_kind::calendar ? calendar : addressbook; *p; ++p) {
        if (!c.asked(*p)) continue;
        missing += '<';
        missing += *p;
        missing += "/>\n";
    }
    if (missing.empty()) return;
    out += "<d:propstat><d:prop>\n";
    out += missing;
    out += "</d:prop>\n<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>\n";
}

// The response of a folder: a store of the kind, the user's folder (the
// principal and home of the stores) or another folder.
void append_folder_response(std::string& out, const propfind_context& c, const std::wstring& folder,
                            const std::string& href) {
    // store is set for a store folder; otherwise t falls back to the request's kind, for the
    // description.
    const std::optional<store_kind> store = c.store_of(folder);
    const kind_texts& t = texts_of(store.value_or(c.kind));
    // home holds only for the user's folder itself, which is reported as a principal.
    const bool home = !c.user_folder.empty() && folder == c.user_folder;
    out += "<d:response><d:href>";
    out += href;
    out += "</d:href><d:propstat>\n<d:prop>\n";
    if (c.asked("d:principal-collection-set")) out += "<d:principal-collection-set/>";
    if (c.asked("d:current-user-principal") && !c.principal.empty()) {
        out += "<d:current-user-principal>";
        out += c.principal;
        out += "</d:current-user-principal>\n";
    }
    // Clients that keep calendars and contacts ask for both homes at once.
    for (store_kind k : {store_kind::calendar, store_kind::addressbook})
        if (c.asked(texts_of(k).home_set)) append_home_set(out, c, k);
    if (c.asked(t.description)) {
        out += '<';
        out += t.description;
        out += '>';
        out += t.description_text;
        out += "</";
        out += t.description;
        out += ">\n";
    }
    if (c.asked("d:displayname")) {
        out += "<d:displayname>";
        // The display name is the user name for every folder, escaped for XML.
        out += cl::escape_markup(c.user_name, cl::markup::xml);
        out += "</d:displayname>\n";
    }
    if (c.asked("cal:calendar-user-address-set") && !c.user_name.empty()) {
        out += "<cal:calendar-user-address-set><d:href>mailto:";
        out += cl::escape_markup(c.user_name, cl::markup::xml);
        out += '@';
        out += mail_domain;
        out += "</d:href></cal:calendar-user-address-set>\n";
    }
    out += "<d:resourcetype><d:collection/>";
    if (store) out += t.resource;
    if (home) out += "<d:principal/>";
    out += "</d:resourcetype>\n";
    if (store) {
        out += "<d:getcontenttype>";
        out += cl::escape_markup(c.config->mime_type_of_file(cl::utf8_to_utf16(t.object_name)),
                                 cl::markup::xml);
        out += "</d:getcontenttype>\n";
    }
    if (!c.principal.empty()) {
        out += "<d:owner>";
        out += c.principal;
        out += "</d:owner>\n";
    }
    const std::string etag = collection_etag(folder);
    // getetag is left out for address-book stores, while getctag below is written for stores of
    // both kinds.
    if (!etag.empty() && (!store || *store == store_kind::calendar)) {
        out += "<d:getetag>";
        out += cl::escape_markup(etag, cl::markup::xml);
        out += "</d:getetag>";
    }
    // Only the reports that are answered: a client that finds one listed
    // relies on it.
    out += "<d:supported-report-set>\n";
    if (store) {
        // query and multiget hold prefixed names such as "cal:calendar-query". Dropping
        // prefix.size() characters leaves the bare report name, and supported_report adds the
        // prefix back.
        const std::string_view prefix = *store == store_kind::calendar ? "cal:" : "card:";
        const std::string_view query = t.query, multiget = t.multiget;
        out += supported_report(query.substr(prefix.size()), prefix);
        out += supported_report(multiget.substr(prefix.size()), prefix);
    }
    out += "</d:supported-report-set>\n";
    if (store == store_kind::calendar) {
        if (c.asked("cal:supported-calendar-component-set"))
            out += "<cal:supported-calendar-component-set><cal:comp name=\"VEVENT\"/>"
                   "<cal:comp name=\"VTODO\"/><cal:comp name=\"VJOURNAL\"/>"
                   "<cal:comp name=\"VALARM\"/><cal:comp name=\"VTIMEZONE\"/>"
                   "<cal:comp name=\"VFREEBUSY\"/></cal:supported-calendar-component-set>\n";
        if (c.asked("cal:supported-collation-set"))
            out += "<cal:supported-collation-set><cal:supported-collation>i;ascii-casemap</"
                   "cal:supported-collation><cal:supported-collation>i;octet</"
                   "cal:supported-collation><cal:supported-collation>i;unicode-casemap</"
                   "cal:supported-collation></cal:supported-collation-set>";
    }
    if (store == store_kind::addressbook) {
        if (c.asked("card:supported-collation-set"))
            out += "<card:supported-collation-set><card:supported-collation>i;ascii-casemap</"
                   "card:supported-collation><card:supported-collation>i;octet</"
                   "card:supported-collation><card:supported-collation>i;unicode-casemap</"
                   "card:supported-collation></card:supported-collation-set>";
        if (c.asked("card:supported-address-data"))
            out += "<card:supported-address-data><card:address-data-type "
                   "content-type=\"text/vcard\" version=\"3.0\"/></card:supported-address-data>";
    }
    if (store && !etag.empty()) {
        out += "<cs:getctag>";
        out += cl::escape_markup(etag, cl::markup::xml);
        out += "</cs:getctag>\n";
    }
    // Lock properties appear for allprop too (see asked_locks).
    if (c.asked_locks()) append_lock_properties(out, folder);
    out += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>\n";
    // The 404 propstat must follow the 200 one inside the same response.
    append_unsupported(out, c);
    out += "</d:response>\n";
}

// Maps the asked properties to report_* bits for the report writer. When none of the known ones is
// asked, the content type, resource type and etag are sent. allprop gets those plus lock data, but
// not object data.
unsigned object_properties(const propfind_context& c) {
    unsigned bits = 0;
    if (c.asked("d:getcontenttype")) bits |= report_content_type;
    if (c.asked("d:resourcetype")) bits |= report_resource_type;
    if (c.asked("d:getetag")) bits |= report_etag;
    // The data property differs by kind: calendar-data for calendars, address-data for address
    // books.
    if (c.asked(texts_of(c.kind).data))
        bits |= c.kind == store_kind::calendar ? report_calendar_data : report_address_data;
    if (c.asked_locks()) bits |= report_locks;
    constexpr unsigned usual = report_content_type | report_resource_type | report_etag;
    if (c.all_properties()) bits |= usual;
    return bits ? bits : usual;
}

} // namespace

// Decides whether a PROPFIND belongs to the store handler of kind, and makes the user's default
// store folder when it does. Only paths in the user's folder, or the public root itself, qualify.
// Within those, a request belongs here when its body names the kind's query, multiget or a
// property in the kind's namespace, when the path lies inside a store of the kind, or when it
// targets the user's folder asking only DAV: properties (calendar kind only).
bool is_store_request(store_kind kind, dav_request& request, const std::wstring& local_path,
                      const xml_document& document) {
    // No body asks for every property (allprop): inside a store that is
    // the store's own answer too.
    if (!document.loaded && !request.body.empty()) return false;
    const std::wstring path = with_slash(local_path);
    const std::wstring& user = request.user_folder;
    // Paths are compared with a trailing slash, so the user folder itself matches.
    const bool in_user_folder = !user.empty() && starts_with(path, user);
    if (!in_user_folder && path != public_dir()) return false;
    const kind_texts& t = texts_of(kind);
    // Matches any requested property in the kind's namespace, such as cal:calendar-data.
    std::string namespaced = "/d:propfind/d:prop/*[namespace-uri()='";
    namespaced += t.ns;
    namespaced += "']";
    const bool body = xml_select_count(document, std::string("/") + t.query) != 0 ||
                      xml_select_count(document, std::string("/") + t.multiget) != 0 ||
                      xml_select_count(document, namespaced) != 0;
    const std::wstring prefix = prefix_of(kind);
    const bool in_store = !prefix.empty() && in_user_folder && starts_with(path, user + prefix);
    // The home is a principal also to a client that asks only DAV:
    // properties of it (answered here, without making a store).
    const bool at_home =
        kind == store_kind::calendar && in_user_folder && path == user && document.loaded &&
        xml_select_count(document, "/d:propfind/d:prop/*[namespace-uri()!='DAV:']") == 0;
    if (!body && !in_store) return at_home;
    // Each accepted request inside a user folder makes sure the default store exists;
    // create_store_folder does nothing when the entry already exists. A request at the public root
    // makes nothing.
    if (!prefix.empty() && in_user_folder && request.config())
        create_store_folder(*request.config(), user + prefix + L"personal");
    return true;
}

// Creates folder as a directory with a new access file in it. Nothing happens when the parent
// cannot be opened or when anything, even a link, already has that name. Failures are silent apart
// from the trace.
void create_store_folder(const config_info& config, const std::wstring& folder) {
    std::string dir = cl::utf16_to_utf8(folder);
    // Trailing slashes are stripped so the last component names the new folder; a lone "/" is
    // kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // Made in the user's folder as opened beneath the root: a link swapped
    // in for it on the way makes nothing elsewhere.
    std::string leaf;
    const int parent = cl::open_tree_parent(dir, O_RDONLY, leaf);
    if (parent < 0) return;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW, an existing link counts as existing and is not followed.
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ::close(parent);
        return;
    }
    // Mode 0777 is narrowed by the process umask.
    if (::mkdirat(parent, leaf.c_str(), 0777) != 0) {
        // Most often the user's own folder is missing: say so, since the
        // client only sees a home that answers 404.
        if (trace_level() > 0)
            cl::trace_out.write(cl::format_str("store folder %? not made: %?\n", dir,
                                               std::string(std::strerror(errno))));
        ::close(parent);
        return;
    }
    // Reopened with O_NOFOLLOW and O_DIRECTORY, so the file below is made only when the name is
    // still a directory and not a link.
    const int store =
        ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    if (store < 0) return;
    const std::string access = cl::utf16_to_utf8(config.access_filename);
    // O_EXCL leaves an access file that is already there untouched; the fixed line is written only
    // into a file made here.
    const int fd =
        ::openat(store, access.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    ::close(store);
    if (fd < 0) return;
    static constexpr char line[] = "qvel_lock on\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line, sizeof line - 1);
    ::close(fd);
}

// Builds one supported-report entry, where an empty prefix means DAV:. For ("calendar-query",
// "cal:"), the report element is <cal:calendar-query/>.
std::string supported_report(std::string_view name, std::string_view prefix) {
    std::string out = "<d:supported-report><d:report><";
    out += prefix.empty() ? std::string_view("d:") : prefix;
    out += name;
    out += "/></d:report></d:supported-report>\n";
    return out;
}

// Turns a local path into the URL path by cutting off the public root but keeping its final slash.
// With root "/R/", "/R/private/U/" becomes "/private/U/" before dav_href escapes it. A root of
// "/", or a path outside the root, leaves the path whole.
std::string dav_local_href(const std::wstring& path) {
    const std::wstring root = public_dir();
    std::wstring below = path;
    if (root.size() > 1 && starts_with_ignoring_case(below, root)) below.erase(0, root.size() - 1);
    return dav_href(below);
}

std::string principal_href(const std::wstring& folder) {
    return "<d:href>" + dav_local_href(folder) + "</d:href>";
}

// Gives the entity tag of a folder from its file information. It returns an empty string when the
// folder cannot be read or is not a directory, which callers take as no etag.
std::string collection_etag(const std::wstring& folder) {
    std::string dir = cl::utf16_to_utf8(folder);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    bool ok = false;
    uint32_t mode = 0;
    const cl::file_information info =
        cl::file_information_at(AT_FDCWD, dir.c_str(), true, ok, mode);
    if (!ok || !S_ISDIR(mode)) return {};
    return cl::entity_tag(info);
}

handler_result store_propfind(store_kind kind, dav_request& request, const xml_document& document) {
    const config_info* cfg = request.config();
    // user_name and principal are filled below; they stay empty without authentication or without
    // a user folder.
    propfind_context c{kind, &document, cfg, request.user_folder, {}, {}};
    if (request.auth) c.user_name = request.auth->user_name;
    if (!c.user_folder.empty()) c.principal = principal_href(c.user_folder);

    std::string& out = request.answer;
    // out is request.answer: the multistatus is built in it and then either returned whole with
    // 207 or streamed.
    out = multistatus_head();
    const bool is_dir = cfg->is_directory();
    // Folders carry a trailing slash in both path and URL so entry names can be appended.
    const std::wstring target = is_dir ? with_slash(cfg->local_path) : cfg->local_path;
    std::wstring url = request.data ? request.data->path : std::wstring();
    if (is_dir) url = with_slash(url);
    const std::string href = dav_href(url);

    // There are three cases. An object answers with the same properties a listing would give, a
    // missing target gets a 404 propstat, and a folder gets its own response.
    if (!is_dir && cfg->is_file()) {
        // An object answers like an object listed in its collection.
        write_report_response(out, target, href, object_properties(c), *cfg, nullptr);
    } else if (!is_dir) {
        out += "<d:response><d:href>";
        out += href;
        out += "</d:href><d:propstat>\n<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>\n";
        append_unsupported(out, c);
        out += "</d:response>\n";
    } else {
        append_folder_response(out, c, target, href);
    }
    if (request.depth != 0 && is_dir) {
        const bool store = c.store_of(target).has_value();
        const unsigned bits = object_properties(c);
        store_listing listing;
        const access_client client = access_client_of(request);
        list_store_folder(*cfg, target, listing, &client);
        // Object text is read only when calendar or address data was asked for.
        const bool need_text = bits & (report_calendar_data | report_address_data);
        dav_answer_stream stream(request, 207, out);
        for (const indexed_entry* e : listing.entries) {
            // Each entry is preceded by a flush, so the answer goes out in pieces; a failed write
            // ends the listing.
            stream.flush();
            if (stream.failed()) break;
            const std::wstring path = target + e->wide;
            const std::string entry_href =
                href + cl::escape_markup(server_config::url_escape_path(e->name), cl::markup::xml);
            // Objects are written in every case, but subfolders only when the target is not itself
            // a store: a user folder lists its stores, while a store leaves nested folders out.
            if (!e->folder) {
                const auto object = read_store_entry(listing, *e, need_text);
                write_object_response(out, object.get(), path, entry_href, bits, *cfg, nullptr,
                                      stream.written() - out.size());
            } else if (!store) {
                // The user's folder lists its stores, so clients find them.
                append_folder_response(out, c, with_slash(path), entry_href + "/");
            }
        }
        out += "</d:multistatus>";
        // The stream has sent the body itself, so the handler reports answered instead of a
        // status.
        stream.finish();
        return handler_result::answered;
    }
    out += "</d:multistatus>";
    // For Depth 0 or a non-folder target, request.answer holds the whole body.
    return 207;
}

// Returns true for a path of the form <public root>private/<user>/<store>/<object>, with a
// non-empty user and object, no deeper level, and a store name that starts with a kind's prefix.
// It sets *kind only when kind is not null.
bool is_store_object(const std::wstring& path, store_kind* kind) {
    const std::wstring users = public_dir() + L"private/";
    if (!starts_with(path, users)) return false;
    const std::wstring_view rest = std::wstring_view(path).substr(users.size());
    const std::size_t user_end = rest.find(L'/');
    if (user_end == std::wstring_view::npos || user_end == 0) return false;
    const std::wstring_view store = rest.substr(user_end + 1);
    const std::size_t store_end = store.find(L'/');
    // Rejects a path that ends at the store folder, one with a slash after the object, and any
    // deeper path.
    if (store_end == std::wstring_view::npos || store_end + 1 == store.size() ||
        store.find(L'/', store_end + 1) != std::wstring_view::npos)
        return false;
    for (store_kind k : {store_kind::calendar, store_kind::addressbook}) {
        const std::wstring prefix = prefix_of(k);
        if (!prefix.empty() && starts_with(store.substr(0, store_end), prefix)) {
            if (kind) *kind = k;
            return true;
        }
    }
    return false;
}
