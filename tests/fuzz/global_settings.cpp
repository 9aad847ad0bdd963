// A "global.ini" as the server reads it at start: whatever the file holds,
// every number it takes is wholly a number within its range (anything else
// keeps the default), and the look for names nothing reads ends.
#include "core/ini_file.h"
#include "core/text.h"
#include "server/server_settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The plain definition of a whole number the reader must agree with.
bool digits_only(std::wstring_view t) {
    if (!t.empty() && (t[0] == L'+' || t[0] == L'-')) t.remove_prefix(1);
    if (t.empty()) return false;
    for (wchar_t c : t)
        if (c < L'0' || c > L'9') return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 32 * 1024) return 0;
    const std::wstring text = cl::utf8_to_utf16(fuzz::as_text(data, size));
    // The number reader on the whole input, and on its first line.
    for (const std::wstring_view t :
         {std::wstring_view(text), std::wstring_view(text).substr(0, text.find(L'\n'))}) {
        const std::optional<int64_t> n = whole_number(t);
        if (n) {
            FUZZ_CHECK(digits_only(t));
            FUZZ_CHECK(*n >= -0xFFFFFFFFLL && *n <= 0xFFFFFFFFLL);
            std::wstring back = std::to_wstring(*n < 0 ? -*n : *n);
            std::wstring_view digits = t.substr(t[0] == L'+' || t[0] == L'-' ? 1 : 0);
            while (digits.size() > 1 && digits[0] == L'0')
                digits.remove_prefix(1);
            FUZZ_CHECK(digits == back);
        } else if (digits_only(t)) {
            // Only a number beyond 32 bits is refused for its size.
            std::wstring_view digits = t.substr(t[0] == L'+' || t[0] == L'-' ? 1 : 0);
            while (digits.size() > 1 && digits[0] == L'0')
                digits.remove_prefix(1);
            FUZZ_CHECK(digits.size() >= 10);
        }
    }

    const std::string path = fuzz::scratch_folder() + "global.ini";
    FUZZ_CHECK(fuzz::write_file(path, fuzz::as_text(data, size)));
    cl::ini_file ini;
    ini.set_path(cl::utf8_to_utf16(path), true);
    server_values v;
    read_server_settings(ini, shell_values(), v);
    FUZZ_CHECK(v.server_port >= 1 && v.server_port <= 65535);
    FUZZ_CHECK(v.https_port <= 65535);
    FUZZ_CHECK(v.proxy_timeout >= 1 && v.proxy_timeout <= 86400);
    FUZZ_CHECK(v.thread_cleanup_interval >= 500);
    FUZZ_CHECK(v.request_body_grace <= 86400);
    if (!v.proxy_port.empty()) {
        const std::optional<int64_t> port = whole_number(v.proxy_port);
        FUZZ_CHECK(port && *port >= 1 && *port <= 65535 && std::to_wstring(*port) == v.proxy_port);
    }
    report_unknown_settings(ini);
    return 0;
}
