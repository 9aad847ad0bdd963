/*
 * Builds the response file for a request target and carries a script page's compression choice to
 * its request. Script handler kinds go to a factory that the program shell installs; it is held in
 * an atomic, so installing or removing it can race with requests. The two-argument overload looks
 * the handler up in the request's configuration, then uses the three-argument one. script_response
 * guards its switches with a mutex, since a script writes them while the request thread reads
 * them.
 */
#include "server/script_file.h"

#include <atomic>

namespace {
std::atomic<script_file_factory*> current_factory{nullptr};
}

void set_script_file_factory(script_file_factory* factory) {
    current_factory.store(factory);
}

std::unique_ptr<cl::simple_file> make_script_file(const cl::sh_ptr<req_info>& info,
                                                  const std::wstring& path) {
    if (!info || !info->config) return nullptr;
    return make_script_file(info, path, info->config->handler_of_file(path));
}

std::unique_ptr<cl::simple_file> make_script_file(const cl::sh_ptr<req_info>& info,
                                                  const std::wstring& path,
                                                  const file_handler& handler) {
    if (!info || !info->config) return nullptr;
    // Only kinds from handler_java_script through handler_php_script reach the script host; kind 0
    // and any other kind get a plain cl::simple_file.
    if (handler.kind >= handler_java_script && handler.kind <= handler_php_script) {
        script_file_factory* factory = current_factory.load();
        if (!factory) return nullptr;
        return factory->make(info, path, handler.kind, handler.class_id);
    }
    return std::make_unique<cl::simple_file>();
}

std::unique_ptr<cl::simple_file> make_script_file(const config_info& config,
                                                  const std::wstring& path) {
    cl::sh_ptr<req_info> info = cl::make_sh<req_info>();
    info->config.reset(const_cast<config_info*>(&config));
    return make_script_file(info, path);
}

compression_override script_response::compression_settings() const {
    std::lock_guard g(lock_);
    return settings_;
}

void script_response::set_compression(const compression_override& settings, bool chosen) {
    std::lock_guard g(lock_);
    settings_ = settings;
    // chosen_ is set here and cleared nowhere, while settings_ is overwritten on every call: after
    // set_compression(a, true) then set_compression(b, false), compression_choice returns b.
    if (chosen) chosen_ = true;
}

bool script_response::compression_choice(compression_override& out) const {
    std::lock_guard g(lock_);
    if (!chosen_) return false;
    out = settings_;
    return true;
}

void take_script_compression(http_request& request) {
    const script_response* script = request.page();
    compression_override chosen;
    // When the script made no choice, the request's own compression switches stay as they were.
    if (script && script->compression_choice(chosen))
        request.compression = std::make_unique<compression_override>(chosen);
}
