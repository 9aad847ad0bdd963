/*
 * Runs the program as a system service, and installs or removes that service. run_service_mode
 * hands service_main to the dispatcher. service_main registers service_handler_ex, reports
 * start-pending, starts service_thread and then reports running. service_thread brings up media
 * sharing and the daemon window and runs the window loop until it ends. It then reports stopping,
 * stops sharing and sets g_service_done_event. The main thread posts a close to the window, waits
 * a bounded time for that event, closes the server and reports stopped. g_status is shared by the
 * handler and both threads, and each change to it goes through g_status_lock.
 */
#include "shell/service_mode.h"

#include "core/format.h"
#include "core/hrtime.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/service/service.h"
#include "shell/daemon_wnd.h"
#include "shell/globals.h"
#include "shell/media_sharing.h"
#include "shell/startup.h"

#include <mutex>
#include <thread>

namespace {

// The one status record sent to the manager: service_main resets it, and callers change single
// fields and then call report to send the whole record.
service::service_status g_status;
// Started by service_main; run_service_mode joins it when it signalled done in time, else detaches
// it.
std::thread g_service_thread;
// Set by service_thread as its very last step, after media sharing has stopped; run_service_mode
// polls it.
cl::event g_service_done_event;
// How long the main thread waits for the service thread's shut-down before
// it goes on without it: a stop must end.
constexpr uint32_t service_done_timeout_ms = 30000;

// Turns a state code into trace text; any code other than the four shown gives "unknown".
const char* state_name(uint32_t s) {
    switch (s) {
    case service::service_stopped:
        return "stopped";
    case service::service_start_pending:
        return "start pending";
    case service::service_stop_pending:
        return "stop pending";
    case service::service_running:
        return "running";
    default:
        return "unknown";
    }
}

// The handler (on the dispatcher's thread) and the service thread both
// change the status.
std::recursive_mutex g_status_lock;

// Sends the whole g_status under the lock; the lock is recursive because report_stopping and
// service_handler_ex already hold it when they call this.
void report() {
    std::lock_guard lk(g_status_lock);
    service::set_status(g_status);
}

// Returns at once when a stop is already pending or done, so a manager stop followed by the
// window's own end is reported only once.
void report_stopping() {
    std::lock_guard lk(g_status_lock);
    if (g_status.current_state == service::service_stop_pending ||
        g_status.current_state == service::service_stopped)
        return;
    g_status.win32_exit_code = 0;
    g_status.check_point = 0;
    g_status.current_state = service::service_stop_pending;
    // The wait hint matches the bound run_service_mode waits, so the manager is told how long the
    // stop may take.
    g_status.wait_hint = service_done_timeout_ms;
    report();
}

// Clears the checkpoint and wait hint before each control, so an interrogate reports the current
// state with no hint. Stop and interrogate return 0. Any other control is traced, the status is
// still reported, and 120 is returned.
uint32_t service_handler_ex(uint32_t control, uint32_t) {
    if (g_func_trace > 1) cl::trace_out.write(cl::format_str("srv: HandlerEx 0x%x\n", control));
    std::lock_guard lk(g_status_lock);
    g_status.check_point = 0;
    g_status.wait_hint = 0;
    switch (control) {
    case service::control_stop:
        // Stopped is reported only once the shut-down has run: until then
        // the service is stopping.
        g_status.win32_exit_code = 0;
        g_status.current_state = service::service_stop_pending;
        g_status.wait_hint = service_done_timeout_ms;
        break;
    case service::control_interrogate:
        break;
    default:
        cl::trace_out.write(cl::format_str("unknown service control %?\n", control));
        report();
        return 120;
    }
    report();
    return 0;
}

// The window is created before signal_server_ready, and run_daemon_window_loop blocks until the
// window ends. The event is set last, so the main thread never joins before media sharing has been
// stopped.
void service_thread() {
    start_media_sharing();
    create_daemon_window();
    signal_server_ready();
    cl::trace_out.write("service: start loop\n");
    run_daemon_window_loop();
    cl::trace_out.write("service: end loop\n");
    // The window ended on its own ("-d", the menu's End): the service ends
    // with it, as after the manager's stop, rather than stay without a server.
    report_stopping();
    stop_media_sharing();
    g_service_done_event.set();
}

// When handler registration fails, no thread is started and the event is never set.
// run_service_mode then posts and polls for the full 30000 ms, finds the thread not joinable, and
// returns 1.
void service_main() {
    cl::trace_out.write("srv: service_start\n");
    g_status = service::service_status{};
    std::string why;
    if (!service::register_handler(service_handler_ex, &why)) {
        cl::trace_out.write("RegisterServiceCtrlHandlerEx failed: " + why + "\n");
        return;
    }
    // Running is told before a service thread that ends at once can tell
    // that it stops.
    std::lock_guard lk(g_status_lock);
    g_status.service_type = service::service_win32;
    g_status.current_state = service::service_start_pending;
    g_status.controls_accepted =
        service::service_accept_stop | service::service_accept_sessionchange;
    if (!service::set_status(g_status, &why))
        cl::trace_out.write("1: SetServiceStatus failed: " + why + "\n");
    // The lock_guard above lives until this function returns, so a service thread that ends at
    // once blocks in report_stopping until Running has gone out.
    g_service_thread = std::thread(service_thread);
    g_status.check_point = 0;
    g_status.wait_hint = 0;
    g_status.current_state = service::service_running;
    if (!service::set_status(g_status, &why))
        cl::trace_out.write("2: SetServiceStatus failed: " + why + "\n");
}

} // namespace

// Returns 0 only when the service thread signalled done within service_done_timeout_ms. It returns
// 1 when the dispatcher fails or the wait runs out; in both cases the server is closed.
int run_service_mode() {
    uint32_t error = 0;
    if (!service::start_dispatcher(service_main, error)) {
        cl::trace_out.write(cl::format_str("StartServiceCtrlDispatcher error %?\n", error));
        close_server();
        return 1;
    }
    cl::trace_out.write("waiting for service proc...\n");
    // The window may not exist yet when the stop came early: post until the
    // thread is done, within the bound.
    const uint32_t start = cl::get_tick_count();
    bool posted = false;
    // Each wait lasts up to 100 ms. Posting is retried each round until post_to_daemon_window
    // first succeeds, then no more. The unsigned tick difference stays right across a counter
    // wrap.
    while (g_service_done_event.wait(100) != win32::wait_object_0) {
        if (!posted) posted = post_to_daemon_window(gui::wm_close, 0, 0);
        if (cl::get_tick_count() - start >= service_done_timeout_ms) break;
    }
    // Checked again with no wait, because the loop may leave on the timeout in the same round that
    // the event was set.
    const bool done = g_service_done_event.wait(0) == win32::wait_object_0;
    cl::trace_out.write(done ? "...done\n" : "...service proc did not end in time\n");
    // A joinable std::thread still held by a global at exit would terminate the process, so a
    // thread that did not finish is detached instead of joined.
    if (done && g_service_thread.joinable())
        g_service_thread.join();
    else if (g_service_thread.joinable())
        g_service_thread.detach();
    close_server();
    g_status.current_state = service::service_stopped;
    g_status.wait_hint = 0;
    report();
    return done ? 0 : 1;
}

// On install, succeeds when the service exists or was created and then started. The result of
// set_description is not checked, so it cannot fail the install. On removal, succeeds when the
// service is absent, or was stopped, deleted and seen gone by wait_service_deleted.
bool install_service(const std::wstring& name_w, const std::wstring& display_name,
                     const std::wstring& description, const std::wstring& image_path, uint32_t,
                     bool install) {
    const std::string name = cl::utf16_to_utf8(name_w);
    // The "%?" before "nstalling" is filled with "I" or "Dei", giving "Installing" or
    // "Deinstalling".
    cl::trace_out.write(cl::format_str("%?nstalling service+ (%?)\n", install ? "I" : "Dei", name));
    uint32_t err = 0;
    bool ok = false;
    if (!service::open_manager(err)) {
        cl::trace_out.write(cl::format_str("OpenSCManager failed: %?\n", err));
        // Said in words too, on standard error, for the one who typed the switch.
        const service::manager_config& m = service::manager();
        // error_file_not_found is read as the runtime folder being missing; any other error is
        // read as the unit folder not being writable.
        cl::trace_err.write(err == service::error_file_not_found
                                ? "systemd is not running (" + m.runtime_dir +
                                      " is missing): the service cannot be " +
                                      (install ? "installed\n" : "removed\n")
                                : "the service unit folder " + m.unit_dir +
                                      " cannot be written: run this as root\n");
        return false;
    }
    cl::trace_out.write("opening service+\n");
    // Read once, before branching; every path below uses this answer.
    const bool there = service::service_installed(name);
    if (install) {
        // do/while(false) lets each failing step break straight to the common end with ok still
        // false.
        do {
            if (!there) {
                cl::trace_out.write("creating service+\n");
                if (!service::create_service(name, cl::utf16_to_utf8(display_name),
                                             cl::utf16_to_utf8(image_path), err)) {
                    cl::trace_out.write(cl::format_str("CreateService failed: %?\n", err));
                    break;
                }
                cl::trace_out.write("creating service-\n");
            } else {
                cl::trace_out.write("not creating service, service already there!\n");
            }
            service::set_description(name, cl::utf16_to_utf8(description), err);
            cl::trace_out.write("starting service+\n");
            if (!service::start_service(name, err)) {
                cl::trace_out.write(cl::format_str("StartService failed: %?\n", err));
                break;
            }
            cl::trace_out.write("starting service-\n");
            cl::trace_out.write("opening service-\n");
            ok = true;
        } while (false);
    } else if (!there) {
        ok = true;
    } else {
        do {
            cl::trace_out.write("stopping service\n");
            uint32_t state = 0;
            if (!service::query_state(name, state)) {
                cl::trace_out.write("Error querying service state\n");
                break;
            }
            cl::trace_out.write(cl::format_str("Service status is %?\n", state_name(state)));
            // A service already stop-pending gets no second stop control; the code just waits for
            // it, like one it stopped itself.
            if (state != service::service_stopped) {
                if (state != service::service_stop_pending &&
                    !service::control_stop_service(name, err)) {
                    cl::trace_out.write("Error sending stop control to service\n");
                    break;
                }
                // Polls every 100 ms. The time check comes after the sleep, so the loop gives up
                // at the first poll past 10000 ms.
                const uint32_t start = cl::get_tick_count();
                bool stopped = false;
                while (!stopped) {
                    if (!service::query_state(name, state)) {
                        cl::trace_out.write("Error querying service state\n");
                        break;
                    }
                    stopped = state == service::service_stopped;
                    if (stopped) break;
                    cl::sleep_ms(100);
                    if (cl::get_tick_count() - start > 10000) {
                        cl::trace_out.write("Timeout waiting for service stop\n");
                        break;
                    }
                }
                if (!stopped) {
                    cl::trace_out.write("stop_service failed: 258\n");
                    break;
                }
                cl::trace_out.write("Service is stopped now\n");
            }
            cl::trace_out.write("deleting service\n");
            if (!service::delete_service(name, err)) {
                cl::trace_out.write(cl::format_str("DeleteService failed: %?\n", err));
                break;
            }
            cl::trace_out.write("opening service-\n");
            // ok depends on the service having vanished, not only on the delete call succeeding.
            ok = wait_service_deleted(name) == 0;
        } while (false);
        // After any failure, one more delete_service is tried and traced, but ok stays false.
        if (!ok) {
            const bool gone = service::delete_service(name, err);
            cl::trace_out.write(
                cl::format_str("service deleted manually, returns %?\n", gone ? "ok" : "error"));
        }
    }
    cl::trace_out.write(cl::format_str("%?nstalling service-\n", install ? "I" : "Dei"));
    uint32_t state = 0;
    // A last status trace for both install and removal; the exit code printed is the constant 0.
    if (service::query_state(name, state))
        cl::trace_out.write(cl::format_str("%? service: status %?, win32 exit code %?\n", name,
                                           state_name(state), 0));
    else
        cl::trace_out.write(cl::format_str("%?: service: status query failed\n", name));
    return ok;
}

// Sleeps 100 ms, then 500 ms more each round (100, 600, 1100, …) against a 30000 ms budget. The
// eleventh sleep brings the total to 28600, leaving 1400. The twelfth sleeps 5600 (34200 in all),
// its check runs, and the loop then returns 1. So there are at most 12 checks.
int wait_service_deleted(const std::string& name) {
    int32_t budget = 30000;
    uint32_t step = 100;
    for (;;) {
        if (budget < 1) {
            cl::trace_out.write("service still there!\n");
            return 1;
        }
        cl::sleep_ms(step);
        budget -= int32_t(step);
        if (!service::service_installed(name)) {
            cl::trace_out.write("service deleted and gone\n");
            return 0;
        }
        step += 500;
    }
}
