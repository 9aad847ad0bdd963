/*
 * Runs one JScript engine for a page or for a module. load creates the engine, adds
 * main_script_object as the "window" item, parses the source, records the globals the source
 * created and locates main; run calls main for each request with its adapter, and after_run clears
 * that adapter. During a load, require loads each module as a child host, keeps it by name in
 * modules_ and returns its exports. Script errors are mapped through pieces_ to file lines and go
 * to the trace, the request context and, optionally, the response. engine_lock_ guards engine_ and
 * modules_ wherever interrupt and set_run_time_limit reach them.
 */
#include "scripting/jscript/jscript_host.h"

#include "core/folders.h"
#include "core/format.h"
#include "core/path.h"
#include "core/trace.h"
#include "scripting/jscript/global_objects.h"
#include "server/server_dirs.h"

#include <algorithm>
#include <set>

using namespace automation;

namespace scripting {

namespace {

std::set<std::wstring> global_names(script_engine::engine& eng) {
    std::set<std::wstring> names;
    automation::com_ptr<idispatch_ex_i> d;
    // If the script dispatch cannot be obtained, an empty set is returned.
    if (failed(eng.get_script_dispatch(d.put())) || !d) return names;
    dispid id = dispid_startenum;
    // The guard stops the enumeration after 100000 steps, and any result other than s_ok ends it
    // early.
    for (int guard = 0; guard < 100000; ++guard) {
        if (d->get_next_disp_id(fdex_enum_all, id, &id) != s_ok) break;
        std::wstring name;
        if (succeeded(d->get_member_name(id, &name))) names.insert(name);
    }
    return names;
}

} // namespace

jscript_host::jscript_host() {
    ++automation::g_com_stats.hosts.created;
}

jscript_host::~jscript_host() {
    // The global object is detached from this host first.
    if (global_) global_->detach_host();
    script_dispatch_.reset();
    {
        // The page's engine goes first: it may still hold functions of its
        // modules, which need their engines to be let go.
        std::lock_guard g(engine_lock_);
        engine_.reset();
    }
    global_.reset();
    current_ = nullptr;
    // The modules are swapped out under the lock and destroyed after it is released, so their
    // destructors run while this host's lock is free.
    std::map<std::wstring, std::unique_ptr<jscript_host>> modules;
    {
        std::lock_guard g(engine_lock_);
        modules.swap(modules_);
    }
    modules.clear();
    ++automation::g_com_stats.hosts.destroyed;
}

void jscript_host::set_run_time_limit(uint32_t ms) {
    // The limit is also stored so that an engine created later by load, and each module made by
    // require, gets the same limit.
    run_time_limit_ms_ = ms;
    std::lock_guard g(engine_lock_);
    if (engine_) engine_->set_run_time_limit(ms);
}

void jscript_host::interrupt() {
    std::lock_guard g(engine_lock_);
    if (engine_) engine_->interrupt();
    // Modules pass the interrupt on to their own modules in turn.
    for (auto& [name, m] : modules_)
        m->interrupt();
}

hresult jscript_host::load(const std::wstring& path, load_context& params, bool need_main) {
    // load_params_ is set only while this load runs; require depends on it to allow new modules,
    // so every return path below clears it.
    load_params_ = &params;
    request_context_ = params.request_context;
    if (!(params.class_id == ::clsid_jscript)) {
        load_params_ = nullptr;
        return regdb_e_classnotreg;
    }
    {
        std::lock_guard g(engine_lock_);
        engine_ = std::make_unique<script_engine::engine>();
        if (run_time_limit_ms_) engine_->set_run_time_limit(run_time_limit_ms_);
    }
    engine_->set_error_sink([this](const script_engine::script_error& e) { on_script_error(e); });
    global_ = automation::com_ptr<main_script_object>(new main_script_object(this));
    hresult hr = engine_->add_named_item(L"window", global_.get(), true);
    if (failed(hr)) {
        load_params_ = nullptr;
        return hr;
    }
    engine_->enable_active_x_object();
    path_ = path;
    std::wstring text;
    if (!read_script_source(path, text, pieces_, params)) {
        load_params_ = nullptr;
        return e_fail;
    }
    // Globals that exist before parsing are left out of the names given to note_name.
    const std::set<std::wstring> before = global_names(*engine_);
    excepinfo ei;
    hr = engine_->parse_script_text(text, &ei);
    load_params_ = nullptr;
    if (failed(hr)) return hr;
    // The names the script made at global level: a request must not see
    // another's values in them.
    for (const std::wstring& n : global_names(*engine_))
        if (!before.count(n)) global_->note_name(n);
    hr = engine_->get_script_dispatch(script_dispatch_.put());
    if (failed(hr)) return hr;
    if (!need_main) return s_ok;
    const std::wstring main_name = L"main";
    // 0x400 is passed as the lcid here and in the calls to main.
    hr = script_dispatch_->get_ids_of_names(iid_null, &main_name, 1, 0x400, &main_id_);
    if (succeeded(hr)) {
        // A global that is not a function cannot serve requests.
        variant v;
        dispparams none;
        // If main cannot be read, hr keeps its success; only a value that is read and is not an
        // object is rejected.
        if (succeeded(script_dispatch_->invoke(main_id_, iid_null, 0x400, dispatch_propertyget,
                                               none, &v, nullptr, nullptr)) &&
            v.vt() != vt_dispatch)
            hr = disp_e_unknownname;
    }
    if (failed(hr)) {
        const std::wstring t =
            cl::format_wstr(L"could not locate %?: %x\n", main_name, static_cast<uint32_t>(hr));
        if (request_context_) request_context_->error_text = t;
        if (trace_level() != 0) cl::trace_out.write_w(t);
        return hr;
    }
    return s_ok;
}

void jscript_host::run(const cl::sh_ptr<shost_file_adapter>& adapter, script_context* context) {
    current_ = adapter;
    request_context_ = context;
    if (global_) global_->set_current_request(adapter);
    if (script_dispatch_) {
        dispparams none;
        variant r;
        excepinfo ei;
        // The result is ignored; script errors reach the page through the error sink,
        // on_script_error.
        script_dispatch_->invoke(main_id_, iid_null, 0x400, dispatch_method, none, &r, &ei,
                                 nullptr);
    }
    // The response is ended whenever a file is current, even after a failed run.
    if (shost_file* f = current_file()) f->end_response();
}

void jscript_host::after_run() {
    current_ = nullptr;
    if (global_) global_->set_current_request(nullptr);
}

// The page counts as keeping state if its own global does or if any of its loaded modules does.
bool jscript_host::has_global_state() {
    if (global_) {
        const std::wstring name = global_->global_state_name();
        if (!name.empty()) {
            if (trace_level() >= 2)
                cl::trace_out.write_w(
                    cl::format_wstr(L"Script has global state due to '%?'.\n", name));
            return true;
        }
    }
    for (auto& [n, m] : modules_)
        if (m->has_global_state()) return true;
    return false;
}

hresult jscript_host::require(const std::wstring& name, variant* result, excepinfo* ei) {
    *result = variant::null();
    jscript_host* mod = nullptr;
    auto it = modules_.find(name);
    if (it != modules_.end()) {
        mod = it->second.get();
    } else {
        // Outside a load, a module that is not yet loaded raises a script error, and s_ok is
        // returned so that error is what gets reported.
        if (!load_params_) {
            return engine_ && succeeded(engine_->raise_script_error(
                                  L"require is only allowed during script load"))
                       ? s_ok
                       : e_fail;
        }
        load_context& lc = *load_params_;
        // A module that requires itself (directly or round about) or a chain
        // too long would never end: it fails as an error of the script.
        if (lc.loading.size() >= static_cast<std::size_t>(max_require_depth) ||
            std::find(lc.loading.begin(), lc.loading.end(), name) != lc.loading.end()) {
            engine_->raise_script_error(
                cl::format_wstr(L"require of %? is circular or nested too deeply", name));
            return s_ok;
        }
        std::vector<std::wstring> dirs{lc.base_dir};
        for (auto d = lc.module_dirs.rbegin(); d != lc.module_dirs.rend(); ++d)
            dirs.push_back(*d);
        std::wstring file;
        for (std::wstring dir : dirs) {
            if (dir.empty()) continue;
            cl::append_backslash(dir);
            std::vector<std::wstring> tries;
            if (name.find(L'.') != std::wstring::npos)
                tries = {dir + name};
            else
                tries = {dir + name + L".jss", dir + name + L".js"};
            for (const auto& t : tries)
                if (cl::file_exists(t)) {
                    file = t;
                    break;
                }
            if (!file.empty()) break;
        }
        auto m = std::make_unique<jscript_host>();
        m->set_run_time_limit(run_time_limit_ms_);
        lc.loading.push_back(name);
        const hresult hr = m->load(file, lc, false);
        lc.loading.pop_back();
        load_params_ = &lc;
        if (failed(hr)) {
            // The module's own report says what went wrong; the caller's
            // error carries it.
            if (ei && request_context_ && !request_context_->error_text.empty()) {
                std::wstring text = request_context_->error_text;
                // Trailing line breaks are removed so the module's report fits into a single line.
                while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
                    text.pop_back();
                ei->description = cl::format_wstr(L"module %? failed: %?", name, text);
                ei->scode = hr;
                return disp_e_exception;
            }
            return hr;
        }
        if (!m->script_dispatch()) {
            const std::wstring t =
                cl::format_wstr(L"could not get script dispatch for module %?", file);
            if (request_context_)
                request_context_->error_text = cl::format_wstr(
                    L"could not get script dispatch for module %?", name_shown(file));
            if (trace_level() != 0) cl::trace_out.write_w(t + L"\n");
            return e_fail;
        }
        mod = m.get();
        // Stored under the lock because interrupt walks modules_.
        std::lock_guard g(engine_lock_);
        modules_[name] = std::move(m);
    }
    if (trace_level() >= 2) cl::trace_out.write_w(cl::format_wstr(L"module %? members:\n", name));
    dispid id = dispid_unknown;
    // exports is looked up case-sensitively on the module's global dispatch.
    if (failed(mod->script_dispatch()->get_disp_id(L"exports", fdex_name_case_sensitive, &id))) {
        if (trace_level() != 0) cl::trace_out.write("could not locate 'exports'\n");
        return disp_e_unknownname;
    }
    dispparams none;
    return mod->script_dispatch()->invoke(id, iid_null, 0, dispatch_propertyget, none, result,
                                          nullptr, nullptr);
}

void jscript_host::map_line(const std::vector<source_piece>& pieces, uint32_t line,
                            std::wstring& file, uint32_t& file_line) {
    file_line = line;
    if (pieces.empty()) {
        file.clear();
        return;
    }
    uint32_t l = line;
    for (const source_piece& p : pieces) {
        if (l > p.count) {
            l -= p.count;
            continue;
        }
        if (p.file.empty()) break;
        file = p.file;
        file_line = l - 1 + p.first_line;
        return;
    }
    file = pieces.back().file;
    file_line = 0;
}

std::wstring jscript_host::error_text(const script_engine::script_error& e, bool shown) const {
    std::wstring file;
    uint32_t line = 0;
    map_line(pieces_, e.line, file, line);
    // shown gives the name_shown form used for the page; the trace keeps the full path.
    if (shown) file = name_shown(file);
    std::wstring t =
        cl::format_wstr(L"Script error in %?\n   Line %?, column %?\n", file, line, e.column);
    if (!e.line_text.empty()) t += L"   Line: " + e.line_text + L"\n";
    if (!e.description.empty()) t += L"   Description: " + e.description + L"\n";
    if (!e.source.empty()) t += L"   Source: " + e.source + L"\n";
    return t;
}

void jscript_host::on_script_error(const script_engine::script_error& e) {
    // Errors matching exit_script's excepinfo are a normal exit and are not reported.
    if (e.scode == e_abort && e.source == L"qvel" && e.description == L"normal script exit") return;
    cl::trace_out.write_w(error_text(e));
    const std::wstring t = error_text(e, true);
    if (request_context_) request_context_->error_text = t;
    shost_file* f = current_file();
    // A run that fails is a failed answer, as far as its head is still open.
    if (f) f->run_failed();
    // The error text goes into the response only when errors_to_response_ is set and a file is
    // current.
    if (errors_to_response_ && f) f->write_error_text(t);
}

} // namespace scripting
