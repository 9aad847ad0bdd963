/*
 * Implements the Webserver object that a page's script calls. A table of named members with
 * dispatch ids maps each name to a small function that converts the script's arguments and
 * forwards them, mostly to the running request's shost_file reached through the adapter that
 * set_request installs. Members whose objects live elsewhere go through the webserver_extensions
 * table, which is filled at startup. The object serves request after request: set_request swaps
 * the adapter and resets the per-request state (read-ahead, io_mode, login cache). Body text is
 * converted by io_mode: 0 means UTF-8, any other value means one byte per string unit.
 */
#include "scripting/jscript/webserver_object.h"

#include "core/format.h"
#include "core/ini_file.h"
#include "core/ip_addr.h"
#include "core/path.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/automation/class_registry.h"
#include "platform/script_engine/engine.h"
#include "scripting/jscript/global_objects.h"
#include "scripting/jscript/jscript_host.h"
#include "scripting/jscript/script_cache.h"
#include "scripting/jscript/webserver_members.h"
#include "scripting/objects/member_rows.h"
#include "scripting/objects/object_support.h"
#include "scripting/objects/script_objects.h"
#include "scripting/scripting_host.h"
#include "server/access/access_decision.h"
#include "server/access/blocklist.h"
#include "server/config/config_cache.h"
#include "server/config/path_lookup.h"
#include "server/directives/directives.h"
#include "server/http_request.h"
#include "server/server_dirs.h"
#include "server/server_settings.h"
#include "system/password_crypt.h"
#include "system/system_helpers.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace automation;

namespace scripting {

namespace {

// A thin wrapper over change_type with the arguments in (in, vt, out) order.
hresult to(const variant& in, uint16_t vt, variant& out) {
    return change_type(out, in, vt);
}

// A missing argument is an empty text with s_ok. On a failed conversion out keeps its previous
// content.
hresult bstr_at(dispparams& p, std::size_t i, std::wstring& out) {
    if (i >= p.count()) {
        out.clear();
        return s_ok;
    }
    variant v;
    const hresult hr = change_type(v, p.arg(i), vt_bstr);
    if (failed(hr)) return hr;
    out = v.bstr();
    return s_ok;
}

variant bool_variant(bool b) {
    return variant::from_bool(b);
}

std::string low_bytes(const std::wstring& s) {
    std::string out(s.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<char>(s[i] & 0xFF);
    return out;
}

// Each byte becomes one unit from 0 to 255. The unsigned char cast makes 0xE9 give U+00E9 rather
// than a negative value. For units below 256 this is the inverse of low_bytes.
std::wstring bytes_to_units(std::string_view s) {
    std::wstring out(s.size(), L'\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<unsigned char>(s[i]);
    return out;
}

using ws = objects::member_rows<webserver_object, iwebserver_i>;

// A member whose object comes from elsewhere in the scripting host.
template <webserver_extensions::member webserver_extensions::*M>
hresult extension(webserver_object& self, dispparams& p, variant* r) {
    // The member is read at call time, so one that is not installed yet answers e_notimpl instead
    // of calling through a null pointer.
    const webserver_extensions::member m = the_webserver_extensions().*M;
    return m ? m(self, p, r) : e_notimpl;
}

// "*" names the global script INI, and the result is empty when that INI is not loaded. An
// absolute name is returned unchanged. A relative one is appended to dir_part of the page's path,
// or becomes empty when no file is running.
std::wstring ini_path_of(webserver_object& ws, const std::wstring& fn) {
    if (fn == L"*") {
        cl::ini_file* g = script_global_ini();
        return g ? g->path() : std::wstring();
    }
    // The page's author owns the server: any INI file of the machine may be
    // named. A relative name is taken from the page's own folder.
    if (fn.empty() || fn[0] == L'/') return fn;
    shost_file* f = ws.file();
    return f ? cl::dir_part(f->path()) + fn : std::wstring();
}

// Beyond the header rule, a section or key must not contain '[' or '=', because either would
// change how the line splits into section, key and value.
bool ini_text_ok(const std::wstring& s) {
    return is_safe_header_value(s) && s.find(L'[') == std::wstring::npos &&
           s.find(L'=') == std::wstring::npos;
}

// Resolves the name for one family only and returns the numeric text of the last address found.
// When the lookup fails or gives no address of that family, the result is empty.
std::wstring family_address(const std::wstring& name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(cl::utf16_to_utf8(name).c_str(), nullptr, &hints, &res) != 0) return {};
    std::wstring last;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != family) continue;
        char host[1025], serv[32];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            last = cl::utf8_to_utf16(host);
    }
    ::freeaddrinfo(res);
    return last;
}

// ---- the members that take and give texts ----

hresult content_type(webserver_object& ws, const std::wstring& t) {
    // The type becomes a header line: no line breaks.
    if (!is_safe_header_value(t)) return e_invalidarg;
    // After the request is detached the type is dropped, but the script still gets s_ok.
    if (shost_file* f = ws.file()) f->set_content_type(t);
    return s_ok;
}

std::wstring content_type_from_ext(webserver_object& ws, const std::wstring& ext) {
    shost_file* f = ws.file();
    return f ? f->content_type_from_ext(ext) : std::wstring();
}

// A zero result from the syntax check means the address is valid.
bool is_valid_mail_addr(webserver_object&, const std::wstring& a) {
    return cl::is_valid_mail_addr_syntax(a, false) == 0;
}

// The password becomes hex text encrypted with the server's master password. decode_password
// reverses it with the same key.
std::wstring encode_password(webserver_object&, const std::wstring& pwd) {
    return encrypt_hex_string(pwd, shell_settings().master_password);
}

std::wstring decode_password(webserver_object&, const std::wstring& pwd) {
    return decrypt_hex_string(pwd, shell_settings().master_password);
}

// The result is empty when absolute_filename refuses or cannot resolve the name.
std::wstring absolute_filename(webserver_object& ws, const std::wstring& fn) {
    std::wstring out;
    ws.absolute_filename(fn, out);
    return out;
}

// The script's string holds one byte per unit, as the reads give outside io_mode 0. Those bytes
// are decoded as UTF-8, so units 0xC3 0xA9 become "é".
std::wstring from_utf8(webserver_object&, const std::wstring& s) {
    return cl::utf8_to_utf16(low_bytes(s));
}

hresult balloon(webserver_object&, const std::wstring& title, const std::wstring& txt,
                const std::wstring& url) {
    // The balloon is always traced, but only shown when an extension supplies a balloon handler.
    cl::trace_out.write_w(cl::format_wstr(L"balloon: %?: %? (%?)\n", title, txt, url));
    if (auto show = the_webserver_extensions().balloon) show(title, txt, url);
    return s_ok;
}

hresult spawn_script(webserver_object&, const std::wstring& url, const std::wstring& param) {
    // A script is spawned only when the host is a scripting_host; otherwise nothing happens and
    // the result is still s_ok.
    if (auto* host = dynamic_cast<scripting_host*>(&the_script_host()))
        host->spawn_script(cl::utf16_to_utf8(url), param);
    return s_ok;
}

std::wstring dns_lookup(webserver_object&, const std::wstring& name) {
    return family_address(name, AF_INET6) + L"," + family_address(name, AF_INET);
}

std::wstring http_methods_allowed(webserver_object& ws, const std::wstring& url,
                                  const std::wstring& cmds) {
    shost_file* f = ws.file();
    return f ? f->http_methods_allowed(cl::utf16_to_utf8(url), cmds) : std::wstring();
}

// ---- the members of other shapes ----

hresult read_body(webserver_object& ws, dispparams& p, variant* r) {
    return ws.read_body(p.arg(0), r);
}

hresult write_response(webserver_object& ws, dispparams& p, variant* r) {
    // A text, as pages mostly write, is taken where it lies: as the engine
    // holds it when that is UTF-8 already.
    std::string_view utf8;
    // Fast path: when the engine already holds argument 0 as UTF-8, io_mode 0 writes it with no
    // conversion. Other modes widen it first, so that write_response can take the low bytes of
    // each unit.
    if (p.count() > 0 && p.arg(0).vt() == vt_bstr && script_engine::native_arg_utf8(0, utf8)) {
        if (ws.io_mode == 0) return ws.write_bytes(utf8, r);
        return ws.write_response(script_engine::engine_to_wide(utf8), r);
    }
    // Any other text is written from the variant directly. Non-text values are converted by
    // bstr_at.
    if (p.count() > 0 && p.arg(0).vt() == vt_bstr) return ws.write_response(p.arg(0).bstr(), r);
    std::wstring buf;
    const hresult hr = bstr_at(p, 0, buf);
    return failed(hr) ? hr : ws.write_response(buf, r);
}

hresult errors_to_response(webserver_object& ws, dispparams& p, variant*) {
    variant v;
    if (failed(to(p.arg(0), vt_bool, v))) return e_invalidarg;
    // The argument is converted to bool, and anything that will not convert is e_invalidarg.
    if (jscript_host* h = ws.owner()->host()) h->errors_to_response() = v.boolean() != 0;
    return s_ok;
}

hresult environment_var(webserver_object& ws, dispparams& p, variant* r) {
    // The name as the engine holds it when that is UTF-8 already.
    std::string_view in_place;
    std::string name;
    if (p.count() > 0 && p.arg(0).vt() == vt_bstr && script_engine::native_arg_utf8(0, in_place)) {
        name = in_place;
    } else {
        std::wstring wide;
        const hresult hr = bstr_at(p, 0, wide);
        if (failed(hr)) return hr;
        name = cl::utf16_to_utf8(wide);
    }
    // An environment entry has the form name=value, so a name containing '=' is refused before any
    // lookup.
    if (name.find('=') != std::string::npos) return e_invalidarg;
    shost_file* f = ws.file();
    const std::string value = f ? f->environment_var(name) : std::string();
    // Straight to the script when it asked: no round through UTF-16.
    if (!script_engine::native_result_utf8(value))
        *r = variant::from_bstr(cl::utf8_to_utf16(value));
    return s_ok;
}

hresult server_object(webserver_object& ws, dispparams& p, variant* r) {
    std::wstring name;
    const hresult hr = bstr_at(p, 0, name);
    if (failed(hr)) return hr;
    // This one name is answered here, with an object over the response headers and the adapter.
    // Every other name goes to the extension.
    if (name == L"http_response_header") {
        shost_file* f = ws.file();
        if (!f) return e_fail;
        automation::com_ptr<response_header_object> o(
            new response_header_object(f->headers_ptr(), ws.adapter()));
        *r = variant::from_dispatch(o.get());
        return s_ok;
    }
    return extension<&webserver_extensions::server_object>(ws, p, r);
}

// Optional argument 1 makes the check public-only only when it converts to variant_true. When the
// input starts with '/' and resolving lost that slash, the slash is put back. An empty resolved
// path answers false.
hresult filename_ok(webserver_object&, dispparams& p, variant* r) {
    std::wstring name;
    hresult hr = bstr_at(p, 0, name);
    if (failed(hr)) return hr;
    bool public_only = false;
    if (p.count() > 1) {
        variant v;
        if (failed(to(p.arg(1), vt_bool, v))) return e_invalidarg;
        public_only = v.boolean() == variant_true;
    }
    std::wstring path = server_config::resolve_relative_path(name);
    if (!name.empty() && name[0] == L'/' && (path.empty() || path[0] != L'/')) path = L"/" + path;
    *r = bool_variant(!path.empty() && server_config::check_filename(
                                           public_only ? server_config::filename_public_only
                                                       : server_config::filename_any_dir,
                                           path));
    return s_ok;
}

// Does nothing, and answers s_ok.
hresult breakpoint(webserver_object&, dispparams&, variant*) {
    return s_ok;
}

// Both arguments are read. The dump is written only when the level is at or above the current
// trace level, using the low byte of each unit.
hresult hexdump(webserver_object&, dispparams& p, variant*) {
    std::wstring s;
    hresult hr = bstr_at(p, 0, s);
    if (failed(hr)) return hr;
    variant level;
    if (failed(to(p.arg(1), vt_i8, level))) return e_invalidarg;
    if (level.int_value() >= trace_level()) {
        const std::string bytes = low_bytes(s);
        cl::trace_out.write("script_dump:\n");
        sys::trace_hex_dump(bytes.data(), bytes.size());
    }
    return s_ok;
}

// Each unit gives its low byte: "é" (U+00E9) becomes 0xE9, while "€" becomes 0xAC and so loses its
// high bits.
hresult str2bytearray(webserver_object&, dispparams& p, variant* r) {
    std::wstring s;
    const hresult hr = bstr_at(p, 0, s);
    if (failed(hr)) return hr;
    const std::string b = low_bytes(s);
    *r = variant::from_bytes(std::vector<uint8_t>(b.begin(), b.end()));
    return s_ok;
}

// Only a one-dimensional byte array is accepted. Each byte becomes one unit, which undoes
// str2bytearray for bytes.
hresult bytearray2str(webserver_object&, dispparams& p, variant* r) {
    const variant& a = p.arg(0);
    if (a.vt() != (vt_array | vt_ui1) || !a.array() || a.array()->dims != 1) return e_invalidarg;
    const auto& d = a.array()->data;
    *r = variant::from_bstr(
        bytes_to_units(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    return s_ok;
}

hresult authenticate(webserver_object& ws, dispparams& p, variant* r) {
    // The third argument defaults to "0", which check_login treats as no added lines.
    std::wstring url, verb, add = L"0";
    hresult hr = bstr_at(p, 0, url);
    if (succeeded(hr)) hr = bstr_at(p, 1, verb);
    if (succeeded(hr) && p.count() > 2) hr = bstr_at(p, 2, add);
    return failed(hr) ? hr : ws.authenticate(url, verb, add, r);
}

hresult add_on_disconnect_handler(webserver_object& ws, dispparams& p, variant*) {
    std::wstring url, param;
    hresult hr = bstr_at(p, 0, url);
    if (succeeded(hr)) hr = bstr_at(p, 1, param);
    if (failed(hr)) return hr;
    bool once = false;
    if (p.count() > 2) {
        variant v;
        hr = to(p.arg(2), vt_bool, v);
        if (failed(hr)) return hr;
        // The handler is registered once only when the flag converts to variant_true.
        once = v.boolean() == variant_true;
    }
    // The file's answer is not passed on: the script gets s_ok even when no file is running.
    if (shost_file* f = ws.file())
        f->add_on_disconnect_handler(cl::utf16_to_utf8(url), param, once);
    return s_ok;
}

hresult sleep(webserver_object& ws, dispparams& p, variant*) {
    return ws.sleep(p.arg(0));
}

hresult get_directive(webserver_object& ws, dispparams& p, variant* r) {
    std::wstring url, name, out;
    hresult hr = bstr_at(p, 0, url);
    if (succeeded(hr)) hr = bstr_at(p, 1, name);
    if (failed(hr)) return hr;
    shost_file* f = ws.file();
    // A detached request, a refused URL and an unset directive all give e_invalidarg.
    if (!f || !f->get_directive(cl::utf16_to_utf8(url), name, out)) return e_invalidarg;
    *r = variant::from_bstr(out);
    return s_ok;
}

hresult version(webserver_object&, dispparams&, variant* r) {
    *r = variant::from_bstr(L"Tesk Qvelora v3.07.2407");
    return s_ok;
}

// Steady-clock nanoseconds divided by 1000, so microseconds with a fraction. The epoch is
// arbitrary, so only differences between two calls mean anything.
hresult hrtime(webserver_object&, dispparams&, variant* r) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    *r = variant::from_r8(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) /
        1000.0);
    return s_ok;
}

// The request_info object holds the request's info and the adapter, and construct fills r.
hresult request_params(webserver_object& ws, dispparams&, variant* r) {
    shost_file* f = ws.file();
    if (!f) return e_fail;
    automation::com_ptr<request_info> o(new request_info(f->info(), ws.adapter()));
    return o->construct(r);
}

hresult set_compression(webserver_object& ws, dispparams& p, variant*) {
    return ws.set_compression(p);
}

// Gets or puts one INI value. An unusable path fails a put with e_invalidarg but gives a get an
// empty text. A put needs exactly four arguments and checks the section, key and value. "*" goes
// through the shared global INI, which is flushed after a write or read fresh. Any other file gets
// a new ini_file for each call.
hresult ini_file_value(webserver_object& ws, uint16_t kind, dispparams& p, variant* r) {
    std::wstring fn, section, key, value;
    hresult hr = bstr_at(p, 0, fn);
    if (succeeded(hr)) hr = bstr_at(p, 1, section);
    if (succeeded(hr)) hr = bstr_at(p, 2, key);
    if (failed(hr)) return hr;
    const std::wstring path = ini_path_of(ws, fn);
    if (path.empty())
        return kind == member_put ? e_invalidarg : (*r = variant::from_bstr(L""), s_ok);
    if (kind == member_put) {
        if (p.count() != 4) return disp_e_badparamcount;
        hr = bstr_at(p, 3, value);
        if (failed(hr)) return hr;
        // A line break would let the value add keys of its own (the
        // interpreter path, say) or a section.
        if (!ini_text_ok(section) || !ini_text_ok(key) || !is_safe_header_value(value))
            return e_invalidarg;
        if (fn == L"*") {
            cl::ini_file* g = script_global_ini();
            if (!g || !g->write_value(section, key, value, false) || !g->flush()) return e_fail;
            return s_ok;
        }
        cl::ini_file ini;
        ini.set_path(path, true);
        return ini.write_value(section, key, value, false) ? s_ok : e_fail;
    }
    std::wstring out;
    if (fn == L"*") {
        if (cl::ini_file* g = script_global_ini()) g->get_value_fresh(section, key, out);
    } else {
        cl::ini_file ini;
        ini.set_path(path, true);
        ini.get_value(section, key, out);
    }
    *r = variant::from_bstr(out);
    return s_ok;
}

// The template argument is passed as stop: impersonation<true> stops impersonating and
// impersonation<false> restarts it. Both give e_fail with no request, or when the file refuses the
// change.
template <bool Admin> hresult impersonation(webserver_object& ws, dispparams&, variant*) {
    shost_file* f = ws.file();
    return f && f->set_admin_impersonation(Admin) ? s_ok : e_fail;
}

// A ProgID becomes a CLSID, then an instance created in-process or by a local server, then its
// IDispatch. The IUnknown reference is released once the query is done.
hresult create_object(webserver_object& ws, dispparams& p, variant* r) {
    std::wstring name;
    hresult hr = bstr_at(p, 0, name);
    if (failed(hr)) return hr;
    guid clsid;
    hr = clsid_from_prog_id(name, &clsid);
    void* unk = nullptr;
    if (succeeded(hr))
        hr = co_create_instance(clsid, nullptr, clsctx_inproc_server | clsctx_local_server,
                                iid_iunknown, &unk);
    if (failed(hr)) return hr;
    void* d = nullptr;
    hr = static_cast<iunknown_i*>(unk)->query_interface(iid_idispatch, &d);
    static_cast<iunknown_i*>(unk)->release();
    if (failed(hr)) return hr;
    *r = variant::from_dispatch(static_cast<idispatch_i*>(d));
    static_cast<idispatch_i*>(d)->release();
    // With no second argument, or a null or empty one, the object is returned without connecting
    // its events.
    if (p.count() < 2) return s_ok;
    const uint16_t vt = p.arg(1).vt();
    if (vt == vt_null || vt == vt_empty) return s_ok;
    return connect_created_object(ws, static_cast<idispatch_i*>(d), p.arg(1));
}

using ext = webserver_extensions;

// One row per member; the page's names for them, with their dispatch ids.
const type_info iwebserver_info(
    iid_iwebserver, L"iwebserver",
    {
        {0x320, L"read_body", member_method, 1, 1, ws::call<read_body>},
        {0x321, L"write_response", member_method | member_text_in_place, 1, 1,
         ws::call<write_response>},
        {0x322, L"content_type", member_method | member_put, 1, 1, ws::texts<content_type>},
        {0x323, L"content_type_from_ext", member_method, 1, 1, ws::texts<content_type_from_ext>},
        {0x324, L"io_mode", member_get | member_put, 0, 1,
         ws::flags_property<&webserver_object::io_mode>},
        {0x325, L"errors_to_response", member_method | member_put, 1, 1,
         ws::call<errors_to_response>},
        {0x326, L"environment_var", member_method | member_text_in_place, 1, 1,
         ws::call<environment_var>},
        {0x327, L"create_image", member_method, 1, 1, ws::call<extension<&ext::create_image>>},
        {0x328, L"server_object", member_method, 1, 1, ws::call<server_object>},
        {0x329, L"is_valid_mail_addr", member_method, 1, 1, ws::texts<is_valid_mail_addr>},
        {0x32a, L"create_mutex", member_method, 1, 1, ws::call<extension<&ext::create_mutex>>},
        {0x32b, L"filename_ok", member_method, 1, 2, ws::call<filename_ok>},
        {0x32c, L"encode_password", member_method, 1, 1, ws::texts<encode_password>},
        {0x32d, L"decode_password", member_method, 1, 1, ws::texts<decode_password>},
        {0x32e, L"breakpoint", member_method, 0, 0, ws::call<breakpoint>},
        {0x32f, L"create_sendmail", member_method | member_get, 0, 0,
         ws::call<extension<&ext::create_sendmail>>},
        {0x330, L"absolute_filename", member_method, 1, 1, ws::texts<absolute_filename>},
        {0x331, L"hexdump", member_method, 2, 2, ws::call<hexdump>},
        {0x332, L"from_utf8", member_method, 1, 1, ws::texts<from_utf8>},
        {0x333, L"str2bytearray", member_method, 1, 1, ws::call<str2bytearray>},
        {0x334, L"bytearray2str", member_method, 1, 1, ws::call<bytearray2str>},
        {0x336, L"authenticate", member_method, 2, 3, ws::call<authenticate>},
        {0x337, L"balloon", member_method, 3, 3, ws::texts<balloon>},
        {0x338, L"add_on_disconnect_handler", member_method, 2, 3,
         ws::call<add_on_disconnect_handler>},
        {0x339, L"sleep", member_method, 1, 1, ws::call<sleep>},
        {0x33a, L"spawn_script", member_method, 1, 2, ws::texts<spawn_script>},
        {0x33b, L"get_directive", member_method, 2, 2, ws::call<get_directive>},
        {0x33c, L"dns_lookup", member_method, 1, 1, ws::texts<dns_lookup>},
        {0x33d, L"run_stream", member_method, 4, 4, ws::call<extension<&ext::run_stream>>},
        {0x33e, L"version", member_get, 0, 0, ws::call<version>},
        {0x33f, L"file", member_method | member_get, 0, 0, ws::call<extension<&ext::file>>},
        {0x340, L"http_methods_allowed", member_method, 2, 2, ws::texts<http_methods_allowed>},
        {0x341, L"hrtime", member_method, 0, 0, ws::call<hrtime>},
        {0x342, L"request_params", member_method | member_get, 0, 0, ws::call<request_params>},
        {0x343, L"logger", member_method, 2, 2, ws::call<extension<&ext::logger>>},
        {0x344, L"set_compression", member_method, 5, 5, ws::call<set_compression>},
        {0x345, L"ini_file_value", member_get | member_put, 3, 4, ws::call<ini_file_value>},
        {0x346, L"hash_list", member_method, 2, 2, ws::call<extension<&ext::hash_list>>},
        {0x347, L"private_hash_list", member_method, 2, 2,
         ws::call<extension<&ext::private_hash_list>>},
        {0x348, L"stop_impersonation", member_method, 0, 0, ws::call<impersonation<true>>},
        {0x349, L"restart_impersonation", member_method, 0, 0, ws::call<impersonation<false>>},
        {0x34a, L"CreateObject", member_method, 1, 2, ws::call<create_object>},
        {0x34b, L"create_event", member_method | member_get, 0, 0,
         ws::call<extension<&ext::create_event>>},
        {0x34c, L"wait_for_events", member_method, 3, 3,
         ws::call<extension<&ext::wait_for_events>>},
    });

} // namespace

// A function-local static: one table for the process, made on first use. install_webserver_members
// fills it in; until then every member is null.
webserver_extensions& the_webserver_extensions() {
    static webserver_extensions e;
    return e;
}

// Registers the member table defined above under its interface id.
void register_webserver_type_info() {
    objects::register_type_once(iwebserver_info);
}

// Each new object registers the script type info and loads the interface's type info, and is
// counted in the creation statistics.
webserver_object::webserver_object(main_script_object* owner) : owner_(owner) {
    register_script_type_info();
    load_type_info(program_type_library(), iid_iwebserver);
    ++automation::g_com_stats.webservers.created;
}

webserver_object::~webserver_object() {
    ++automation::g_com_stats.webservers.destroyed;
}

// Resets all per-request state. io_mode returns to 0 (UTF-8), so one page's byte mode does not
// carry over to the next request.
void webserver_object::set_request(const cl::sh_ptr<shost_file_adapter>& adapter) {
    adapter_ = adapter;
    read_ahead_.clear();
    ahead_head_ = 0;
    ahead_units_ = 0;
    undecoded_.clear();
    io_mode = 0;
    auth_cache_.clear();
    // Only a page that asked about a URL filled the login in: the others
    // leave it as the last reset left it.
    if (verified_known_) verified_ = auth_info();
    verified_known_ = false;
}

namespace {

// UTF-16 units of one character of the read-ahead (which holds whole
// characters): two for one outside the Basic Multilingual Plane.
uint64_t utf16_units(wchar_t c) {
    // wchar_t holds a whole character here: U+1F600 counts as 2 units and 'A' as 1.
    return static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
}

} // namespace

// want counts UTF-16 units, and each read takes at most min(want, 32767) bytes. Reading stops once
// the read-ahead holds want units or the input ends. For example, want 5 and body "abcdé": the
// first read gets "abcd" plus 0xC3, which waits in undecoded_. With 4 units held, a second read
// brings 0xA9 and completes "é".
hresult webserver_object::read_body(const variant& cnt, variant* result) {
    variant c;
    if (failed(change_type(c, cnt, vt_i4))) return e_invalidarg;
    const uint32_t want = static_cast<uint32_t>(c.i4());
    const std::size_t chunk = want < 32767 ? want : 32767;
    shost_file* f = file();
    std::string bytes;
    // A want of 0 reads nothing and returns an empty text.
    while (f && chunk > 0 && ahead_units_ < want) {
        bytes.resize(chunk);
        const std::size_t n = f->read_input(bytes.data(), chunk);
        const std::size_t before = read_ahead_.size();
        if (n == 0) {
            // The end: a cut character at the very end is a broken one.
            if (!undecoded_.empty()) read_ahead_ += cl::utf8_to_utf16(undecoded_);
            undecoded_.clear();
        } else {
            bytes.resize(n);
            if (io_mode == 0) {
                // A character cut by the piece boundary waits for its rest.
                undecoded_ += bytes;
                cl::utf8_decode_append(undecoded_, read_ahead_);
            } else {
                // Bytes kept back in text mode go first, one unit each.
                read_ahead_ += bytes_to_units(undecoded_);
                undecoded_.clear();
                read_ahead_ += bytes_to_units(bytes);
            }
        }
        // Only the characters added by this read are counted, starting from the old size.
        for (std::size_t i = before; i < read_ahead_.size(); ++i)
            ahead_units_ += utf16_units(read_ahead_[i]);
        if (n == 0) break;
    }
    // The piece ends before a pair of units that the count would cut, so
    // that both halves of a character arrive together; only a piece that
    // would then be empty (which reads as the end) takes the whole pair.
    uint64_t taken = 0;
    std::size_t end = ahead_head_;
    while (end < read_ahead_.size()) {
        const uint64_t u = utf16_units(read_ahead_[end]);
        // With want 2 and "a😀", "a" is taken; the emoji would make 3 units, so the piece ends as
        // "a". With want 1 and "😀" first, nothing has been taken yet, so both units go out.
        if (taken + u > want && !(taken == 0 && want > 0)) break;
        taken += u;
        ++end;
        if (taken >= want) break;
    }
    *result = variant::from_bstr(read_ahead_.substr(ahead_head_, end - ahead_head_));
    ahead_head_ = end;
    // ahead_units_ keeps counting only what is still unread in read_ahead_.
    ahead_units_ -= taken;
    // Once everything has been handed out the buffer starts over, so the indices stay small.
    if (ahead_head_ == read_ahead_.size()) {
        read_ahead_.clear();
        ahead_head_ = 0;
    } else if (ahead_head_ >= 4096 && ahead_head_ * 2 >= read_ahead_.size()) {
        // Small pieces of a long body: drop the part handed out now and then
        // instead of moving the rest after every piece.
        read_ahead_.erase(0, ahead_head_);
        ahead_head_ = 0;
    }
    return s_ok;
}

hresult webserver_object::write_response(const std::wstring& buf, variant* result) {
    // io_mode 0 sends UTF-8. Any other mode sends the low byte of each unit.
    return write_bytes(io_mode == 0 ? cl::utf16_to_utf8(buf) : low_bytes(buf), result);
}

// Writes until every byte is taken or a write returns 0 or less. The result is true only when the
// last write took something, so with no file it is false.
hresult webserver_object::write_bytes(std::string_view bytes, variant* result) {
    shost_file* f = file();
    int64_t last = 0;
    std::size_t done = 0;
    if (f) {
        do {
            last = f->write_response(bytes.data() + done, bytes.size() - done);
            if (last > 0) done += static_cast<std::size_t>(last);
        } while (last > 0 && done < bytes.size());
    }
    *result = bool_variant(last > 0);
    return s_ok;
}

// Out stays empty whenever the name is refused: when it cannot be resolved, is blocklisted, or
// fails the public-only check.
hresult webserver_object::absolute_filename(const std::wstring& fn_in, std::wstring& out) {
    out.clear();
    std::wstring fn = fn_in;
    const std::wstring pub = public_dir();
    // Keeps the last character of the public folder, so with "/srv/www/" the name "/srv/www/a.txt"
    // becomes "/a.txt" and is treated as rooted.
    if (!pub.empty() && fn.compare(0, pub.size(), pub) == 0) fn.erase(0, pub.size() - 1);
    const bool rooted = !fn.empty() && (fn[0] == L'/' || fn[0] == L'\\');
    std::wstring name = server_config::resolve_relative_path(fn);
    if (name.empty()) return s_ok;
    if (!rooted && !name.empty() && name[0] == L'/') name.erase(0, 1);
    if (!rooted) {
        // The running script's path is a request path: below the document
        // root, like a rooted name.
        shost_file* f = file();
        // The request path of the running script, from the CGI variables, placed under the public
        // folder. Only when that is empty is the page file's own path used.
        std::wstring script = f ? cl::utf8_to_utf16(f->environment_var("_TSKQVL_PATH")) : L"";
        if (!script.empty()) {
            if (script[0] != L'/') script.insert(0, 1, L'/');
            script = cl::remove_backslash(pub) + script;
        } else if (f) {
            script = f->path();
        }
        script = cl::remove_backslash(script);
        std::error_code ec;
        // A script path that is a folder takes the name inside it; otherwise the name goes beside
        // the script, in its folder.
        if (std::filesystem::is_directory(cl::utf16_to_utf8(script), ec))
            name = script + L"/" + name;
        else
            name = cl::dir_part(script) + name;
    } else {
        // A rooted name is always taken below the public folder.
        if (name[0] != L'/') name.insert(0, 1, L'/');
        name = cl::remove_backslash(pub) + name;
    }
    if (is_blocked(name)) {
        if (trace_level() > 0)
            cl::trace_out.write_w(
                cl::format_wstr(L"absolute_filename: file in blocklist %?\n", name));
        return s_ok;
    }
    if (!server_config::check_filename(server_config::filename_public_only, name)) return s_ok;
    out = name;
    return s_ok;
}

// The cache is keyed by the URL alone, so a later call for the same URL gets the first answer
// whatever its verb or added lines.
hresult webserver_object::authenticate(const std::wstring& url, const std::wstring& verb,
                                       const std::wstring& add_params, variant* result) {
    // Each URL goes to the access check once per request.
    auto it = auth_cache_.find(url);
    if (it != auth_cache_.end()) {
        *result = variant::from_i4(it->second);
        return s_ok;
    }
    shost_file* f = file();
    const int32_t answer = f ? check_login(*f, url, verb, add_params) : 0;
    auth_cache_[url] = answer;
    *result = variant::from_i4(answer);
    return s_ok;
}

namespace {

// The text a script passes when it has no directive lines to add: nothing,
// or the "0" its caller gets by default.
bool has_directive_lines(const std::wstring& text) {
    return !text.empty() && text != L"0";
}

} // namespace

// Answers 0 when access is refused or the URL is unusable. Answers 1 when these credentials were
// just accepted, 2 when no login applies to the URL, and 3 when the login was already used for
// this request. Status and challenge headers are added only while the head is still open.
int32_t webserver_object::check_login(shost_file& f, const std::wstring& url,
                                      const std::wstring& verb, const std::wstring& add_params) {
    // Headers can no longer reach the client once the head is out; the
    // answer still tells the script whether the login holds.
    const bool head_open = !f.header_sent();
    const std::string u = cl::utf16_to_utf8(url);
    std::wstring method = cl::to_upper_copy_w(verb);
    // An empty verb selects the GET configuration.
    if (method.empty()) method = L"GET";
    cl::sh_ptr<config_info> cfg = server_config::config_for_url(u, method);
    if (!cfg) {
        // No configuration for the URL and method: the answer is 0, and a 403 status is set while
        // the head is open.
        if (head_open) f.headers().add("Status", "403");
        if (trace_level() > 0)
            cl::trace_out.write(cl::format_str("script auth: invalid or unallowed url: %?\n", u));
        return 0;
    }
    if (has_directive_lines(add_params)) {
        // The lines act on a copy: the cached configuration of the URL is
        // shared by every request for it.
        cl::sh_ptr<config_info> copy(new config_info(*cfg));
        const std::wstring source = L"script: add_auth_params";
        uint32_t number = 0;
        std::size_t pos = 0;
        // Splits on LF and drops a trailing CR. The last line is parsed even without a newline, so
        // a text ending in "\n" also gives one empty final line. Lines are numbered from 1.
        while (pos <= add_params.size()) {
            std::size_t nl = add_params.find(L'\n', pos);
            if (nl == std::wstring::npos) nl = add_params.size();
            std::wstring line = add_params.substr(pos, nl - pos);
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            parse_config_line_at(*copy, line, source, ++number);
            pos = nl + 1;
        }
        // A continuation left open at the end is a line of its own.
        if (!copy->continuation.empty()) {
            std::wstring rest = std::move(copy->continuation);
            copy->continuation.clear();
            parse_config_line_at(*copy, rest, source, number);
        }
        cfg = copy;
    }
    // Filled once per request from the CGI variables. Later calls reuse it, including any login
    // that an earlier call accepted.
    if (!verified_known_) {
        // The login the server's own check of the page passed, if any.
        verified_.user_name = f.environment_var("REMOTE_USER");
        verified_.auth_type_name = f.environment_var("AUTH_TYPE");
        verified_.realm = f.environment_var("_TSKQVL_AUTHNAME");
        verified_.user_file = f.environment_var("_TSKQVL_AUTHUSERFILE");
        verified_known_ = true;
    }
    // The page asks what a request of its client for the URL would be
    // answered: the same one decision, links, blocklist and Files sections
    // included. A Digest answer covers the method and target the client
    // sent; the verb only selects the configuration.
    access_client client;
    client.authorization = f.environment_var("HTTP_AUTHORIZATION");
    client.method = f.environment_var("REQUEST_METHOD");
    if (const cl::sh_ptr<req_info>& ri = f.info()) {
        client.info = ri.get();
        if (ri->data) client.uri = ri->data->raw_url;
    }
    client.verified = &verified_;
    const access_answer a =
        decide_access_config(client, cl::utf16_to_utf8(method), cfg, access_use::request);
    if (!a.granted()) {
        if (head_open) {
            f.headers().add("Status", std::to_string(a.status));
            f.headers().add_all(*a.challenge);
        }
        if (a.status == 403 && trace_level() > 0)
            cl::trace_out.write(cl::format_str("script auth: invalid or unallowed url: %?\n", u));
        return 0;
    }
    // Access is granted but no login is involved, so the credentials are left as they were.
    if (!a.auth_applies) return 2;
    if (a.already_done) return 3;
    if (head_open) f.headers().add_all(*a.success);
    // These credentials are now used up for this request (a Digest nonce
    // count counts once): further URLs of the same login are already done.
    verified_ = a.auth;
    return 1;
}

// All five arguments are required, in order: deflate and gzip (flags), then level, mem_level and
// window_bits (integers). The changes start from the file's current settings. The last argument of
// set_compression says whether every argument converted.
hresult webserver_object::set_compression(dispparams& p) {
    if (p.count() < 5) return disp_e_badparamcount;
    shost_file* f = file();
    compression_override c = f ? f->compression_settings() : compression_override();
    hresult hr = s_ok;
    // In argument order; the values before a bad argument stay stored.
    for (std::size_t i = 0; i < 5 && succeeded(hr); ++i) {
        variant v;
        hr = change_type(v, p.arg(i), i < 2 ? vt_bool : vt_i4);
        if (failed(hr)) break;
        switch (i) {
        case 0:
            // Only a value that converts to variant_true enables the method.
            c.deflate = v.boolean() == variant_true;
            break;
        case 1:
            c.gzip = v.boolean() == variant_true;
            break;
        case 2:
            c.level = v.i4();
            break;
        case 3:
            c.mem_level = v.i4();
            break;
        default:
            c.window_bits = v.i4();
        }
    }
    if (f) f->set_compression(c, succeeded(hr));
    return hr;
}

hresult webserver_object::sleep(const variant& ms) {
    variant v;
    const hresult hr = change_type(v, ms, vt_i8);
    if (failed(hr)) return hr;
    // The value is narrowed to 32 bits, and any negative result returns at once without sleeping.
    int64_t msec = static_cast<int32_t>(v.int_value());
    if (msec < 0) return s_ok;
    // No sleep outlasts the run-time limit: a request never waits longer.
    const uint32_t limit = get_script_settings().run_time_limit_ms;
    // A run-time limit of 0 means there is no limit, so the wait is not capped.
    if (limit && msec > limit) msec = limit;
    // In slices, so that server stop or the run-time limit ends a long sleep;
    // events of objects the page connected run on this thread meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    do {
        if (scripts_stopping() || script_engine::engine::current_run_over()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Each slice waits at most 20 ms, so a 50 ms sleep pumps for about 20, 20 and then 10 ms.
        // A slice of 0 happens once the end has passed between the checks.
        objects::pump_messages(static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, 20)));
    } while (std::chrono::steady_clock::now() < end);
    return s_ok;
}

} // namespace scripting
