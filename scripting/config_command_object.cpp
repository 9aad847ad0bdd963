/*
 * Exposes the server's text commands to automation clients through a registered class with one
 * method, "cmd", which runs its argument through run_server_command against a shared ini file.
 * register_config_command_object, under one mutex, stores that ini pointer, registers the class
 * factory and its prog id, and, when an ini is given, starts a socket listener that runs the same
 * commands under the caller name the listener reports. Turning it off stops the dynamic expiry and
 * the listener, revokes the factory and unregisters only what this process registered. Until an
 * ini pointer has been stored, every "cmd" call fails.
 */
#include "scripting/config_command_object.h"

#include "core/format.h"
#include "core/timer.h"
#include "core/trace.h"
#include "scripting/config_command_socket.h"
#include "scripting/config_commands.h"
#include "scripting/objects/object_support.h"
#include "server/dynip.h"
#include "system/com_register.h"

#include <atomic>
#include <mutex>

namespace scripting {

namespace {

// Written by registration and read by each cmd call on whatever thread serves it; while it is
// null, cmd returns e_fail with an empty result.
std::atomic<cl::ini_file*> command_ini{nullptr};

// Dispatch entry for member 0x320: the first argument is converted to a string before anything
// else, and the result variant is filled only when server_cmd::cmd succeeds.
automation::hresult call_cmd(automation::idispatch_i* self, uint16_t, automation::dispparams& p,
                             automation::variant* result, automation::excepinfo*) {
    automation::variant text;
    const automation::hresult hr = automation::change_type(text, p.arg(0), automation::vt_bstr);
    if (automation::failed(hr)) return hr;
    if (!result) return automation::e_invalidarg;
    std::wstring out;
    const automation::hresult r = static_cast<server_cmd*>(self)->cmd(text.bstr(), &out);
    if (automation::succeeded(r)) *result = automation::variant::from_bstr(std::move(out));
    return r;
}

struct registration {
    std::mutex lock;
    automation::com_factory<server_cmd> factory{clsid_server_cmd};
    uint32_t cookie = 0;
    std::wstring prog_id;
    config_command_listener listener;
};

// A function-local static, built on first use; every field is changed only while its lock is held.
registration& the_registration() {
    static registration r;
    return r;
}

} // namespace

// The type info is built on the first call only; both server_cmd's constructor and registration
// call this, so the type exists before any client's first call.
const automation::type_info& iserver_cmd_type_info() {
    static const automation::type_info info = [] {
        automation::type_info ti(clsid_server_cmd, L"iserver_cmd",
                                 {{0x320, L"cmd", automation::member_method, 1, 1, call_cmd}});
        return ti;
    }();
    objects::register_type_once(info);
    return info;
}

server_cmd::server_cmd() {
    load_type_info(*load_module_typelib(), iserver_cmd_type_info().iid());
}

// Automation callers run as the process's effective user: that name becomes the caller checked
// against command_users.
automation::hresult server_cmd::cmd(const std::wstring& line, std::wstring* result) {
    if (!result) return automation::e_invalidarg;
    cl::ini_file* ini = command_ini.load();
    if (!ini) {
        result->clear();
        return automation::e_fail;
    }
    *result = run_server_command(*ini, line, current_user_name());
    return automation::s_ok;
}

void register_config_command_object(bool on, const config_command_options& options) {
    registration& r = the_registration();
    std::lock_guard<std::mutex> g(r.lock);
    if (on) {
        iserver_cmd_type_info();
        command_ini.store(options.ini);
        automation::register_class_object(clsid_server_cmd, server_cmd_prog_id, &r.factory,
                                          &r.cookie);
        r.prog_id = server_cmd_prog_id;
        com_register_server(options.module_path, clsid_server_cmd, r.prog_id,
                            L"teskqvel config command interface");
        if (options.ini) {
            cl::ini_file* ini = options.ini;
            // The socket path lies under the data directory; the lambda keeps its own copy of the
            // ini pointer.
            r.listener.start(config_socket_path(options.data_dir),
                             [ini](const std::wstring& line, const std::wstring& caller) {
                                 return run_server_command(*ini, line, caller);
                             });
        }
        // Dynamic expiry starts only when the global timers already run.
        if (cl::global_timers_running()) start_dynamic_expiry(cl::slow_timer());
        return;
    }
    stop_dynamic_expiry();
    r.listener.stop();
    if (r.cookie != 0) {
        automation::revoke_class_object(r.cookie);
        r.cookie = 0;
    }
    // Only what this process registered is taken away again.
    if (!r.prog_id.empty()) com_unregister_server(clsid_server_cmd, r.prog_id);
    r.prog_id.clear();
}

} // namespace scripting
