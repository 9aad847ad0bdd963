/*
 * Creates the reader a request's file is served through, picked by its handler kind: CGI and PHP
 * scripts run with options read from the settings, server-parsed pages go to parsed_file, and
 * JavaScript and ProgID handlers go to shost_file. Any other kind gets a plain simple_file.
 */
#include "scripting/script_files.h"

#include "core/format.h"
#include "scripting/jscript/shost_file.h"
#include "scripting/ssi_file.h"
#include "server/config_info.h"
#include "server/server_settings.h"

namespace scripting {

cgi_options script_files::options() {
    cgi_options o;
    o.php_interpreter = ini_.get_string_or(L"Param", L"php_interpreter", L"");
    cl::trim_w(o.php_interpreter);
    const int32_t seconds = ini_.get_int(L"param", L"cgi_timeout", 120);
    // A zero or negative setting means no time-out; 120 seconds becomes 120000 ms.
    o.timeout_ms = seconds > 0 ? seconds * 1000 : 0;
    const server_values& v = server_settings();
    o.nice = nice_of(v.cgi_priority);
    o.dump_output = v.dump_cgi_output;
    return o;
}

std::unique_ptr<cl::simple_file> script_files::make(const cl::sh_ptr<req_info>& info,
                                                    const std::wstring& path, uint32_t kind,
                                                    const automation::guid& class_id) {
    // CGI and PHP use one reader, told apart by its flag, and both read options() afresh on each
    // call.
    switch (kind) {
    case handler_cgi_script:
        return std::make_unique<cgi_file>(info, path, false, options());
    case handler_php_script:
        return std::make_unique<cgi_file>(info, path, true, options());
    case handler_server_parsed:
        return std::make_unique<parsed_file>(info, path);
    case handler_java_script:
    case handler_prog_id:
        return std::make_unique<shost_file>(info, path, class_id);
    default:
        return std::make_unique<cl::simple_file>();
    }
}

} // namespace scripting
