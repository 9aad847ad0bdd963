/*
 * Builds the global objects a JScript page sees and the dispatch tables behind them.
 * main_script_object is the page's global (alert, exit, webserver, require, exports) and records
 * the names the script asks for, so the host can tell whether a page keeps state between requests.
 * require_obj is an expandable bag of named values that a module fills as its exports.
 * request_info and response_header_object expose the request and response headers through
 * providers that stop reaching request data once the run's file is gone. Each constructor calls
 * register_script_type_info before load_type_info, so the tables are registered before any type
 * info is loaded.
 */
#include "scripting/jscript/global_objects.h"

#include "core/format.h"
#include "core/trace.h"
#include "scripting/jscript/jscript_host.h"
#include "scripting/jscript/shost_file.h"
#include "scripting/jscript/webserver_object.h"
#include "scripting/objects/member_rows.h"
#include "scripting/objects/object_support.h"
#include "server/http_request.h"
#include "server/http_tables.h"

#include <cmath>
#include <mutex>

using namespace automation;

namespace scripting {

namespace {

using host_rows = objects::member_rows<main_script_object, ishost_i>;
using request_rows = objects::member_rows<request_info, irequest_info_i>;

hresult alert(main_script_object& g, dispparams& p, variant*) {
    // With no argument an empty variant is passed, which alert prints as "[undefined]".
    return g.alert(p.count() ? p.arg(0) : variant());
}

hresult exit_script(main_script_object& g, dispparams&, variant*) {
    return g.exit_script();
}

hresult webserver(main_script_object& g, dispparams&, variant* r) {
    return g.webserver(r);
}

// A declared name joins consts_, so asking for it never counts as global state.
hresult declare_const(main_script_object& g, const std::wstring& name) {
    return g.declare_const(name);
}

// The module's error reaches the page with its own description.
hresult require(idispatch_i* s, uint16_t, dispparams& p, variant* r, excepinfo* ei) {
    std::wstring name;
    // If the name cannot be read as text, that failure is returned and no module is loaded.
    const hresult hr = objects::text_at(p, 0, name);
    // ei is passed on so that a module that fails to load can come back as disp_e_exception with
    // its own description.
    return failed(hr) ? hr : host_rows::self(s).require(name, r, ei);
}

hresult exports(main_script_object& g, uint16_t kind, dispparams& p, variant* r) {
    // Any access other than a put reads the exports, and the first read creates an empty bag.
    if (kind != member_put) return g.get_exports(r);
    if (p.count() != 1) return disp_e_badparamcount;
    return g.put_exports(p.arg(0));
}

// webserver is a constant getter, and webserver() creates its object once and returns that same
// object on every later read.
const type_info ishost_info(
    iid_ishost, L"ishost",
    {
        {0x320, L"alert", member_method, 0, 1, host_rows::call<alert>},
        {0x321, L"exit", member_method, 0, 0, host_rows::call<exit_script>},
        {0x322, L"webserver", member_get | member_constant, 0, 0, host_rows::call<webserver>},
        {0x323, L"__declare_const", member_method, 1, 1, host_rows::texts<declare_const>},
        {0x324, L"require", member_method, 1, 1, require},
        {0x325, L"exports", member_get | member_put, 0, 1, host_rows::call<exports>},
    });

// Calling construct (dispid 0) on an exports bag returns the bag itself.
hresult construct_self(idispatch_i* s, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = variant::from_dispatch(s);
    return s_ok;
}

const type_info irequire_obj_info(iid_irequire_obj, L"irequire_obj",
                                  {
                                      {0, L"construct", member_method, 0, 0, construct_self},
                                  });

// The request the page runs for; none once it has ended.
http_request_data* data_of(request_info& q) {
    // info() is null once the run's file is gone, so every accessor below treats that as "no
    // request".
    req_info* info = q.provider().info();
    return info ? info->data : nullptr;
}

hresult construct(request_info& q, dispparams&, variant* r) {
    return q.construct(r);
}

std::wstring get_url(request_info& q) {
    http_request_data* d = data_of(q);
    // Without a request the getters return empty text, and the setters change nothing but still
    // report s_ok.
    return d ? d->path : std::wstring();
}

hresult put_url(request_info& q, const std::wstring& v) {
    if (http_request_data* d = data_of(q)) d->path = v;
    return s_ok;
}

std::wstring get_query_string(request_info& q) {
    http_request_data* d = data_of(q);
    // The query is kept as UTF-8 and converted on every read and write.
    return d ? cl::utf8_to_utf16(d->query) : std::wstring();
}

hresult put_query_string(request_info& q, const std::wstring& v) {
    if (http_request_data* d = data_of(q)) d->query = cl::utf16_to_utf8(v);
    return s_ok;
}

std::wstring get_request_method(request_info& q) {
    req_info* info = q.provider().info();
    http_request_data* d = data_of(q);
    // When the req_info exists but has no data, the value falls back to its REQUEST_METHOD
    // variable.
    return cl::utf8_to_utf16(d ? d->method : (info ? info->get("REQUEST_METHOD") : std::string()));
}

hresult put_request_method(request_info& q, const std::wstring& v) {
    // The value is checked before the request is looked up, so an unsafe method fails even after
    // the request has ended.
    if (!is_safe_header_value(v)) return e_invalidarg;
    if (http_request_data* d = data_of(q)) d->method = cl::utf16_to_utf8(v);
    return s_ok;
}

const type_info
    irequest_info_info(iid_irequest_info, L"irequest_info",
                       {
                           {0, L"construct", member_method, 0, 0, request_rows::call<construct>},
                           {0x321, L"url", member_get | member_put, 0, 1,
                            request_rows::text_property<get_url, put_url>},
                           {0x322, L"query_string", member_get | member_put, 0, 1,
                            request_rows::text_property<get_query_string, put_query_string>},
                           {0x323, L"request_method", member_get | member_put, 0, 1,
                            request_rows::text_property<get_request_method, put_request_method>},
                       });

// These names seed consts_, so a script that only touches built-ins is not seen as keeping global
// state.
const std::set<std::wstring> builtin_names = {L"Navigator", L"webserver",      L"main",
                                              L"exit",      L"alert",          L"require",
                                              L"exports",   L"__declare_const"};

} // namespace

void register_script_type_info() {
    // call_once registers the tables exactly once, even when constructors on several threads run
    // at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        objects::register_type_once(ishost_info);
        objects::register_type_once(irequire_obj_info);
        objects::register_type_once(irequest_info_info);
        register_webserver_type_info();
    });
}

// --- main_script_object ---

main_script_object::main_script_object(jscript_host* host) : host_(host), consts_(builtin_names) {
    register_script_type_info();
    // Registration must come first, or the type library would not yet hold iid_ishost.
    load_type_info(program_type_library(), iid_ishost);
    ++automation::g_com_stats.main_objects.created;
}

main_script_object::~main_script_object() {
    ++automation::g_com_stats.main_objects.destroyed;
}

hresult main_script_object::get_ids_of_names(const guid& iid, const std::wstring* names,
                                             uint32_t count, lcid lcid, dispid* ids) {
    // Every name asked for is recorded, including names that later resolve as unknown; a null
    // names array skips the recording but is still handed to the base.
    for (uint32_t i = 0; names && i < count; ++i)
        asked_.insert(names[i]);
    return automation::idispatch<ishost_i>::get_ids_of_names(iid, names, count, lcid, ids);
}

// Returns the first asked name that is not a constant or built-in; empty text means the script has
// no global state.
std::wstring main_script_object::global_state_name() const {
    for (const std::wstring& n : asked_)
        if (!consts_.count(n)) return n;
    return {};
}

void main_script_object::set_current_request(const cl::sh_ptr<shost_file_adapter>& adapter) {
    // If webserver has not been read yet, nothing is bound here; webserver() binds to
    // host_->current() when it creates the object.
    if (webserver_) webserver_->set_request(adapter);
}

hresult main_script_object::alert(const variant& v) {
    // Special values get fixed spellings, for example alert(1/0) gives "Infinity" and alert(true)
    // gives "True"; everything else goes through a BSTR conversion, and a failed conversion is
    // returned.
    std::wstring text;
    if (v.vt() == vt_r8 && std::isnan(v.r8()))
        text = L"NaN";
    else if (v.vt() == vt_r8 && std::isinf(v.r8()))
        text = v.r8() > 0 ? L"Infinity" : L"-Infinity";
    else if (v.vt() == vt_null)
        text = L"[null]";
    else if (v.vt() == vt_empty)
        text = L"[undefined]";
    else if (v.vt() == vt_bool)
        text = v.boolean() ? L"True" : L"False";
    else {
        variant s;
        const hresult hr = change_type(s, v, vt_bstr);
        if (failed(hr)) return hr;
        text = s.bstr();
    }
    // An empty string, or any value that converts to empty text, is shown as "[empty]".
    if (text.empty()) text = L"[empty]";
    cl::trace_out.write_w(L"alert: " + text + L"\n");
    // The text always goes to the trace, and goes to the page only when the host sends errors to
    // the response and a file is current.
    if (host_ && host_->errors_to_response())
        if (shost_file* f = host_->current_file()) f->write_error_text(text);
    return s_ok;
}

hresult main_script_object::exit_script() {
    if (!host_ || !host_->engine()) return e_unexpected;
    // jscript_host::on_script_error drops an error only when scode, source and description match
    // these exact values, so a change here must also be made there.
    excepinfo ei;
    ei.source = L"qvel";
    ei.description = L"normal script exit";
    ei.scode = e_abort;
    return host_->engine()->interrupt_script_thread(script_engine::scriptthreadid_current, &ei, 0);
}

hresult main_script_object::webserver(variant* result) {
    if (!webserver_) {
        // The object is created on first read and bound to whichever request is current at that
        // moment.
        webserver_ = automation::com_ptr<webserver_object>(new webserver_object(this));
        if (host_) webserver_->set_request(host_->current());
    }
    *result = variant::from_dispatch(webserver_.get());
    return s_ok;
}

hresult main_script_object::declare_const(const std::wstring& name) {
    consts_.insert(name);
    return s_ok;
}

hresult main_script_object::require(const std::wstring& name, variant* result, excepinfo* ei) {
    if (!host_) return e_unexpected;
    return host_->require(name, result, ei);
}

hresult main_script_object::get_exports(variant* result) {
    // An empty variant, including one the script assigned, makes the next read create a fresh bag.
    if (exports_.is_empty()) {
        automation::com_ptr<require_obj> obj(new require_obj);
        exports_ = variant::from_dispatch(obj.get());
    }
    *result = exports_;
    return s_ok;
}

hresult main_script_object::put_exports(const variant& v) {
    exports_ = v;
    return s_ok;
}

// --- require_obj ---

require_obj::require_obj() {
    register_script_type_info();
    load_type_info(program_type_library(), iid_irequire_obj);
    ++automation::g_com_stats.require_objects.created;
}

require_obj::~require_obj() {
    ++automation::g_com_stats.require_objects.destroyed;
}

// Linear search. A slot keeps its index for the object's lifetime, so dispid = index + 1 stays
// stable and dispid 0 is left for construct.
long require_obj::find(const std::wstring& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<long>(i);
    return -1;
}

hresult require_obj::get_disp_id(const std::wstring& name, uint32_t flags, dispid* out) {
    if (!out) return e_pointer;
    long i = find(name);
    if (i < 0) {
        // Without fdex_name_ensure, an unknown name is reported as dispid_unknown.
        if (!(flags & fdex_name_ensure)) {
            *out = dispid_unknown;
            return disp_e_unknownname;
        }
        names_.push_back(name);
        values_.emplace_back();
        i = static_cast<long>(names_.size() - 1);
        // The new slot starts out marked deleted, so enumeration and get_ids_of_names ignore it
        // until a put fills it; for example the first name gets index 0 and dispid 1.
        deleted_.insert(static_cast<std::size_t>(i));
    }
    *out = static_cast<dispid>(i + 1);
    return s_ok;
}

hresult require_obj::get_ids_of_names(const guid&, const std::wstring* names, uint32_t count, lcid,
                                      dispid* ids) {
    if (!names || !ids) return e_pointer;
    hresult hr = s_ok;
    for (uint32_t k = 0; k < count; ++k) {
        const long i = find(names[k]);
        // Deleted or not-yet-filled names report as unknown here, although get_disp_id still
        // returns their dispid.
        ids[k] = i < 0 || deleted_.count(static_cast<std::size_t>(i)) ? dispid_unknown
                                                                      : static_cast<dispid>(i + 1);
        if (ids[k] == dispid_unknown) hr = disp_e_unknownname;
    }
    return hr;
}

hresult require_obj::delete_member_by_name(const std::wstring& name, uint32_t) {
    const long i = find(name);
    // Deleting a name that was never known counts as success.
    if (i < 0) return s_ok;
    return delete_member_by_disp_id(static_cast<dispid>(i + 1));
}

hresult require_obj::delete_member_by_disp_id(dispid id) {
    if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return disp_e_membernotfound;
    // The name and slot remain, so a later put through the same dispid revives the member.
    values_[static_cast<std::size_t>(id - 1)].clear();
    deleted_.insert(static_cast<std::size_t>(id - 1));
    return s_ok;
}

hresult require_obj::get_member_name(dispid id, std::wstring* out) {
    if (!out) return e_pointer;
    if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return disp_e_membernotfound;
    *out = names_[static_cast<std::size_t>(id - 1)];
    return s_ok;
}

hresult require_obj::get_next_disp_id(uint32_t, dispid id, dispid* out) {
    if (!out) return e_pointer;
    *out = -1;
    // id is the previous dispid (index + 1), so scanning from index id resumes at the next slot;
    // for example after dispid 2 the scan starts at index 2. A start value below 1 scans from
    // index 0.
    std::size_t i = id < 1 ? 0 : static_cast<std::size_t>(id);
    for (; i < names_.size(); ++i)
        if (!deleted_.count(i)) {
            *out = static_cast<dispid>(i + 1);
            return s_ok;
        }
    // At the end *out stays -1 and s_false tells the caller enumeration is over.
    return s_false;
}

hresult require_obj::invoke(dispid member, const guid& iid, lcid lcid, uint16_t flags,
                            dispparams& params, variant* result, excepinfo* ei, uint32_t* arg_err) {
    // Dispid 0 is the typed construct member; every other dispid is a dynamic slot.
    if (member == 0)
        return automation::idispatch_ex<irequire_obj_i>::invoke(member, iid, lcid, flags, params,
                                                                result, ei, arg_err);
    return dynamic_invoke(member, lcid, flags, params, result, ei, nullptr);
}

hresult require_obj::dynamic_invoke(dispid id, lcid lcid, uint16_t flags, dispparams& params,
                                    variant* result, excepinfo* ei, iunknown_i*) {
    if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return disp_e_membernotfound;
    const std::size_t i = static_cast<std::size_t>(id - 1);
    // A call made as method and getter together forwards the original flags to the stored object's
    // default member; a value that is not an object gives e_notimpl.
    if ((flags & dispatch_method) && (flags & dispatch_propertyget) &&
        !(flags & ~(dispatch_method | dispatch_propertyget))) {
        idispatch_i* d = values_[i].dispatch();
        if (!d) return e_notimpl;
        return d->invoke(dispid_value, iid_null, lcid, flags, params, result, ei, nullptr);
    }
    if ((flags & dispatch_method) && !(flags & dispatch_propertyget)) {
        // A function kept in the exports, called as a method.
        idispatch_i* d = values_[i].dispatch();
        if (!d) return e_notimpl;
        return d->invoke(dispid_value, iid_null, lcid, dispatch_method, params, result, ei,
                         nullptr);
    }
    // A plain get with no arguments reads the slot, and a deleted slot reads as empty.
    if (flags == dispatch_propertyget) {
        if (params.count()) return disp_e_badparamcount;
        if (result) {
            if (deleted_.count(i))
                result->clear();
            else
                *result = values_[i];
        }
        return s_ok;
    }
    if (flags & dispatch_propertyput) {
        if (params.count() != 1) return disp_e_badparamcount;
        // Only one named argument is accepted, and only if it is the property-put marker.
        if (params.named.size() > 1 ||
            (params.named.size() == 1 && params.named[0] != dispid_propertyput))
            return e_invalidarg;
        values_[i] = params.arg(0);
        // Storing a value revives a deleted or not-yet-filled slot.
        deleted_.erase(i);
        return s_ok;
    }
    return e_notimpl;
}

// --- request headers ---

req_header_provider::req_header_provider(cl::sh_ptr<req_info> info,
                                         cl::sh_ptr<shost_file_adapter> run)
    : info_(std::move(info)), run_(std::move(run)) {}

req_info* req_header_provider::info() const {
    // With no run adapter the info is always returned; with one, it is returned only while the
    // adapter still has a file.
    if (run_ && !run_->file()) return nullptr;
    return info_.get();
}

void req_header_provider::enumerate(std::vector<std::pair<std::wstring, std::wstring>>& out) const {
    const req_info* i = info();
    const http_request_data* d = i ? i->data : nullptr;
    if (!d) return;
    for (int i = 0; i < http_header_request_maximum; ++i) {
        const std::string& v = d->known_headers[static_cast<std::size_t>(i)];
        // Known headers with empty values are skipped, so an empty known header looks the same as
        // an absent one.
        if (v.empty()) continue;
        out.emplace_back(cl::utf8_to_utf16(request_header_name(i)), cl::utf8_to_utf16(v));
    }
    for (const auto& [name, value] : d->unknown_headers)
        out.emplace_back(cl::utf8_to_utf16(name), cl::utf8_to_utf16(value));
}

bool req_header_provider::set(const std::wstring& name, const std::wstring& value) {
    req_info* i = info();
    http_request_data* d = i ? i->data : nullptr;
    // Unsafe text is rejected even when no request exists. With no request the call reports true,
    // so the caller still stores the member.
    if (!is_safe_header_value(name) || !is_safe_header_value(value)) return false;
    if (!d) return true;
    info_->settle_header_variables();
    const std::string n = cl::utf16_to_utf8(name);
    const std::string v = cl::utf16_to_utf8(value);
    const int id = request_header_id(n);
    // A name with a known id goes to its fixed slot. Any other name goes to the unknown map, where
    // an empty value removes the entry instead of storing it.
    if (id >= 0 && id < http_header_request_maximum)
        d->known_headers[static_cast<std::size_t>(id)] = v;
    else if (v.empty())
        d->unknown_headers.erase(n);
    else
        d->unknown_headers[n] = v;
    return true;
}

request_info::request_info(cl::sh_ptr<req_info> info, cl::sh_ptr<shost_file_adapter> run)
    : idispatch_ex_wstr_impl(&provider_), provider_(std::move(info), std::move(run)) {
    register_script_type_info();
    load_type_info(program_type_library(), iid_irequest_info);
    set_type_library_first(true);
}

request_info::~request_info() = default;

hresult request_info::construct(variant* result) {
    // The members are refreshed and made writable before the object is handed back.
    refresh();
    set_read_only(false);
    if (result) *result = variant::from_dispatch(static_cast<irequest_info_i*>(this));
    return s_ok;
}

hresult request_info::dynamic_invoke(dispid id, lcid lcid, uint16_t flags, dispparams& params,
                                     variant* result, excepinfo* ei, iunknown_i* caller) {
    // Dispids below 0x1000 are the typed members (url, query_string, request_method); from 0x1000
    // on they index the header members.
    if (id < 0x1000)
        return idispatch_ex_wstr_impl::dynamic_invoke(id, lcid, flags, params, result, ei, caller);
    if (static_cast<std::size_t>(id - 0x1000) >= member_count()) return disp_e_membernotfound;
    const std::size_t i = static_cast<std::size_t>(id - 0x1000);
    if (flags == dispatch_propertyget) {
        if (params.count()) return disp_e_badparamcount;
        if (result) {
            if (member_deleted(i))
                result->clear();
            else
                *result = variant::from_bstr(member_value(i));
        }
        return s_ok;
    }
    // While read-only, a put falls through to e_notimpl.
    if ((flags & dispatch_propertyput) && !read_only()) {
        if (params.count() != 1) return disp_e_badparamcount;
        variant text;
        const hresult hr = change_type(text, params.arg(0), vt_bstr);
        if (failed(hr)) return hr;
        // The provider is written first; if it rejects the text, the member is left unchanged.
        if (!provider_.set(member_name(i), text.bstr())) return e_invalidarg;
        set_member(member_name(i), text.bstr());
        return s_ok;
    }
    return e_notimpl;
}

// --- response headers ---

bool resp_header_provider::can_change() const {
    shost_file* f = request_ ? request_->file() : nullptr;
    // Headers can change only while the file exists and its head has not been sent.
    return f && !f->header_sent();
}

response_header_object::response_header_object(cl::sh_ptr<response_headers> h,
                                               cl::sh_ptr<shost_file_adapter> request)
    : idispatch_ex_wstr_impl(&provider_), provider_(std::move(h), std::move(request)) {
    refresh();
    set_read_only(false);
}

hresult response_header_object::dynamic_invoke(dispid id, lcid lcid, uint16_t flags,
                                               dispparams& params, variant* result, excepinfo* ei,
                                               iunknown_i* caller) {
    if (id >= 0x1000 && static_cast<std::size_t>(id - 0x1000) < member_count() &&
        (flags & dispatch_propertyput)) {
        if (params.count() != 1) return disp_e_badparamcount;
        variant text;
        const hresult hr = change_type(text, params.arg(0), vt_bstr);
        if (failed(hr)) return hr;
        const std::wstring& name = member_name(static_cast<std::size_t>(id - 0x1000));
        // A line break in a name or value would let a script add header lines
        // of its own making (or end the head early).
        if (!is_safe_header_value(name) || !is_safe_header_value(text.bstr()) ||
            name.find(L':') != std::wstring::npos || name.find(L' ') != std::wstring::npos)
            return e_invalidarg;
        // Once the head is sent the put fails with e_fail and the member keeps its old value.
        if (!provider_.can_change()) return e_fail;
        if (response_headers* h = provider_.headers()) h->add_wide(name, text.bstr());
        set_member(name, text.bstr());
        return s_ok;
    }
    // Reads, calls and puts to other dispids go to the base unchanged.
    return idispatch_ex_wstr_impl::dynamic_invoke(id, lcid, flags, params, result, ei, caller);
}

} // namespace scripting
