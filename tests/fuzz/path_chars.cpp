// A local path's characters: the check for characters a path may not hold,
// which looks at sixteen at a step, against a look at one at a time, from
// each of the first four places of the text (so that its steps meet every
// alignment, and its last step, which overlaps the one before, every length).
// Each input byte below 0xF0 is one character; a byte from 0xF0 on takes the
// four after it as one character of any 32-bit value, negative or beyond
// Unicode, so that wide characters whose low byte is a refused one come up.
#include "server/config/path_lookup.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstring>
#include <string>

namespace {

bool refused(wchar_t c) {
    return c < 32 || c == L'"' || c == L'*' || c == L':' || c == L'<' || c == L'>' || c == L'?' ||
           c == L'|';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] < 0xF0 || i + 4 >= size) {
            text.push_back(static_cast<wchar_t>(data[i]));
            continue;
        }
        int32_t c = 0;
        std::memcpy(&c, data + i + 1, sizeof c);
        text.push_back(static_cast<wchar_t>(c));
        i += 4;
    }
    for (std::size_t from = 0; from < 4 && from <= text.size(); ++from) {
        const std::wstring_view v = std::wstring_view(text).substr(from);
        bool any = false;
        for (const wchar_t c : v)
            any = any || refused(c);
        FUZZ_CHECK(server_config::has_invalid_path_char(v) == any);
    }
    return 0;
}
