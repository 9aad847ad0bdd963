#include "server/server_settings.h"

#include "core/format.h"
#include "core/ini_file.h"
#include "core/text.h"
#include "core/trace.h"
#include "system/password_crypt.h"

#include <algorithm>
#include <cwchar>
#include <vector>

shell_values& shell_settings() {
    static shell_values values;
    return values;
}

server_values& server_settings() {
    static server_values values;
    return values;
}

int nice_of(priority_class p) {
    switch (p) {
    case priority_class::above_normal:
        return -5;
    case priority_class::below_normal:
        return 5;
    case priority_class::high:
        return -10;
    case priority_class::normal:
        break;
    }
    return 0;
}

priority_class priority_from_name(const std::wstring& name) {
    if (name == L"above_normal") return priority_class::above_normal;
    if (name == L"below_normal") return priority_class::below_normal;
    if (name == L"high") return priority_class::high;
    return priority_class::normal;
}

namespace {

const std::wstring param = L"param";

// One line on the error trace, which reaches the trace file and standard
// error: a setting that was not taken is something the user must learn of.
void complain(cl::ini_file& ini, const std::wstring& section, const std::wstring& what) {
    cl::trace_err.write(cl::utf16_to_utf8(ini.path() + L" [" + section + L"] " + what) + "\n");
}

// A number setting: the key's value when it is wholly a decimal number within
// [low, high]; otherwise fallback, with one line naming the key, the text and
// the value kept. "8o80" is not port 8, nor "80a80" port 80.
uint32_t get_number(cl::ini_file& ini, const wchar_t* key, uint32_t fallback, uint32_t low,
                    uint32_t high, const std::wstring& section = param) {
    std::wstring text;
    if (!ini.get_value_fresh(section, key, text)) return fallback;
    const std::optional<int64_t> n = whole_number(text);
    if (n && *n >= low && *n <= high) return static_cast<uint32_t>(*n);
    if (n)
        complain(
            ini, section,
            cl::format_wstr(L"%?=%?: outside %?..%?; %? is kept", key, text, low, high, fallback));
    else
        complain(ini, section,
                 cl::format_wstr(L"%?=%?: not a whole number; %? is kept", key, text, fallback));
    return fallback;
}

uint32_t get_uint_or(cl::ini_file& ini, const wchar_t* key, uint32_t current) {
    return get_number(ini, key, current, 0, 0x7FFFFFFF);
}

// A switch setting: any whole number, not 0 meaning on.
bool get_switch(cl::ini_file& ini, const wchar_t* key, bool current) {
    std::wstring text;
    if (!ini.get_value_fresh(param, key, text)) return current;
    if (const std::optional<int64_t> n = whole_number(text)) return *n != 0;
    complain(ini, param,
             cl::format_wstr(L"%?=%?: not a whole number; %? is kept", key, text, int(current)));
    return current;
}

// Every key of "global.ini" that some part of the program reads, by section;
// sections whose keys are names the user chooses have none listed.
struct known_section {
    const wchar_t* name;
    std::vector<const wchar_t*> keys;
    bool any_key;
};
const std::vector<known_section>& known_settings() {
    static const std::vector<known_section> table = {
        {L"param",
         {L"server_priority",
          L"cgi_priority",
          L"max_connections",
          L"connection_timeout",
          L"request_body_grace",
          L"request_body_min_rate",
          L"enable_script_timing",
          L"enable_request_cache",
          L"proxy_timeout",
          L"proxy_port",
          L"proxy_local_upstreams",
          L"proxy_keep_alive",
          L"enable_kernel_streaming",
          L"thread_cleanup_interval",
          L"thread_pool_trace",
          L"enable_script_debugging",
          L"dump_request_body",
          L"dump_cgi_output",
          L"server_name",
          L"server_port",
          L"https_port",
          L"host_name",
          L"rel_uri",
          L"log_dir",
          L"public_dir",
          L"media_dir",
          L"private_dir",
          L"caldav_prefix",
          L"carddav_prefix",
          L"trace",
          L"max_trace_size",
          L"func_trace",
          L"enable_port_forwarding",
          L"enable_media_server",
          L"media_server_id",
          L"domain",
          L"script_timeout",
          L"cgi_timeout",
          L"php_interpreter",
          L"daily_maintenance",
          L"command_users",
          L"maintenance_time",
          L"smtp_server",
          L"smtp_port",
          L"smtp_username",
          L"smtp_password",
          L"smtp_use_ssl",
          L"smtp_debugging"},
         false},
        {L"dynip", {L"password", L"prefix", L"redirect_delay"}, false},
        {L"all", {L"fulllangid"}, false},
        {L"scripts", {}, true},
        {L"active_x_objects", {}, true},
    };
    return table;
}

} // namespace

uint32_t configured_server_port(cl::ini_file& ini) {
    std::wstring text;
    if (!ini.get_value_fresh(param, L"server_port", text)) return 80;
    const std::optional<int64_t> n = whole_number(text);
    return n && *n >= 1 && *n <= 65535 ? static_cast<uint32_t>(*n) : 80;
}

std::optional<int64_t> whole_number(std::wstring_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    if (i == text.size()) return std::nullopt;
    int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
        n = n * 10 + (text[i] - L'0');
        // Far beyond any setting: a longer run of digits is no use either.
        if (n > 0xFFFFFFFFLL) return std::nullopt;
    }
    return negative ? -n : n;
}

void report_unknown_settings(cl::ini_file& ini) {
    std::vector<std::wstring> sections;
    if (!ini.get_section_names_fresh(sections)) return;
    const auto& table = known_settings();
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const std::wstring& name = sections[s];
        // Names compare without regard to case: "[Param]" is "[param]", and
        // only its first occurrence is read.
        bool repeated = false;
        for (std::size_t t = 0; t < s; ++t)
            repeated = repeated || cl::iequals_w(sections[t], name);
        const auto known = std::find_if(table.begin(), table.end(), [&](const known_section& k) {
            return cl::iequals_w(k.name, name);
        });
        if (known == table.end()) {
            complain(ini, name, L"unknown section; nothing reads it");
            continue;
        }
        if (repeated) {
            complain(ini, name, L"repeated section; only the first one is read");
            continue;
        }
        if (known->any_key) continue;
        std::vector<std::wstring> lines;
        if (!ini.get_section_fresh(name, lines, cl::ini_file::gs_other_lines)) continue;
        for (const std::wstring& line : lines) {
            const std::size_t eq = line.find(L'=');
            if (eq == std::wstring::npos) {
                if (!cl::trimmed_w(line).empty())
                    complain(ini, name, L"\"" + line + L"\": not a key=value line; ignored");
                continue;
            }
            const std::wstring key(cl::trimmed_w(std::wstring_view(line).substr(0, eq)));
            const bool listed =
                std::any_of(known->keys.begin(), known->keys.end(),
                            [&](const wchar_t* k) { return cl::iequals_w(k, key); });
            if (!listed) complain(ini, name, L"unknown key \"" + key + L"\"; nothing reads it");
        }
    }
}

void read_server_settings(cl::ini_file& ini, const shell_values& shell, server_values& v) {
    v.server_priority = priority_from_name(ini.get_string_or(param, L"server_priority", L"normal"));
    v.cgi_priority = priority_from_name(ini.get_string_or(param, L"cgi_priority", L"normal"));

    v.max_connections = get_uint_or(ini, L"max_connections", v.max_connections);
    v.connection_timeout = get_uint_or(ini, L"connection_timeout", v.connection_timeout);
    // Seconds are counted in milliseconds in 32 bits by the HTTP service.
    v.request_body_grace =
        std::min<uint32_t>(get_uint_or(ini, L"request_body_grace", v.request_body_grace), 86400);
    v.request_body_min_rate = get_uint_or(ini, L"request_body_min_rate", v.request_body_min_rate);
    v.enable_script_timing = get_switch(ini, L"enable_script_timing", v.enable_script_timing);
    v.enable_request_cache = get_switch(ini, L"enable_request_cache", v.enable_request_cache);
    {
        // Each wait on the upstream is counted in milliseconds in 32 bits:
        // a day at most, so that no value wraps around to a short wait.
        v.proxy_timeout = get_number(ini, L"proxy_timeout", v.proxy_timeout, 1, 86400);
    }
    {
        // A port number or nothing (no proxy): any other text would make a
        // URL that cannot be registered.
        std::wstring text;
        if (ini.get_value_fresh(param, L"proxy_port", text)) {
            const std::optional<int64_t> n = whole_number(text);
            if (text.empty())
                v.proxy_port.clear();
            else if (n && *n >= 1 && *n <= 65535)
                v.proxy_port = std::to_wstring(*n);
            else
                complain(ini, param,
                         L"proxy_port=" + text + L": not a port number 1..65535; " +
                             (v.proxy_port.empty() ? L"no proxy" : v.proxy_port + L" is kept"));
        }
    }
    v.proxy_local_upstreams =
        ini.get_string_or_wstring(param, L"proxy_local_upstreams", v.proxy_local_upstreams);
    v.proxy_keep_alive = get_switch(ini, L"proxy_keep_alive", v.proxy_keep_alive);
    // Buffered sending is always available on this platform: the HTTP service
    // keeps small buffered output until the answer's next send, so a head and
    // a small body leave in one write.
    v.enable_kernel_streaming = get_switch(ini, L"enable_kernel_streaming", true);

    // A period below 500 ms is raised to 500 ms.
    v.thread_cleanup_interval =
        std::max<uint32_t>(get_number(ini, L"thread_cleanup_interval", 2000, 0, 0x7FFFFFFF), 500);
    v.thread_pool_trace = get_switch(ini, L"thread_pool_trace", false);

    // A password typed in plain after "!" is stored encrypted from now on.
    const std::wstring dynip = L"dynip";
    const std::wstring password =
        std::wstring(cl::trimmed_w(ini.get_string_or(dynip, L"password", L"")));
    if (!password.empty() && password[0] == L'!') {
        const std::wstring hex =
            encrypt_hex_string(std::wstring_view(password).substr(1), shell.master_password);
        ini.write_value(dynip, L"password", hex, true);
    }
    std::wstring prefix = ini.get_string_or(dynip, L"prefix", L"");
    if (!prefix.empty() && prefix[0] != L'/') prefix.insert(prefix.begin(), L'/');
    v.dynip_prefix = prefix;

    v.enable_script_debugging =
        get_switch(ini, L"enable_script_debugging", shell.enable_script_debugging);
    v.dump_request_body = get_switch(ini, L"dump_request_body", shell.dump_request_body);
    v.dump_cgi_output = get_switch(ini, L"dump_cgi_output", v.dump_cgi_output);

    v.server_name =
        cl::utf16_to_utf8(ini.get_string_or_wstring(param, L"server_name", shell.product_name));
    v.server_port = get_number(ini, L"server_port", 80, 1, 65535);
    v.https_port = get_number(ini, L"https_port", 0, 0, 65535);
    v.host_name = ini.get_string_or(param, L"host_name", L"+");
    v.rel_uri = ini.get_string_or(param, L"rel_uri", L"");
}

std::wstring read_log_dir(cl::ini_file& ini, const std::wstring& public_dir) {
    std::wstring dir = ini.get_string_or_wstring(L"Param", L"log_dir", public_dir + L"logs/");
    if (!dir.empty() && dir.back() != L'/') dir += L'/';
    return dir;
}
