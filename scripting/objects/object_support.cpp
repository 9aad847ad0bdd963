/*
 * Provides the helpers that object_support.h declares. It raises a script error in the engine
 * running on the calling thread, registers member tables once after checking their dispatch ids,
 * reads optional arguments as text, and converts between wide text and UTF-16 code units.
 */
#include "scripting/objects/object_support.h"

#include "scripting/objects/member_rows.h"
#include "scripting/objects/script_objects.h"

#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/script_engine/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace scripting::objects {

hresult raise_script_error(const std::wstring& text) {
    script_engine::engine* eng = script_engine::engine::current();
    // No engine on this thread, or an engine that fails to raise, both give e_fail.
    if (!eng) return e_fail;
    return succeeded(eng->raise_script_error(text)) ? s_ok : e_fail;
}

namespace {

bool members_unique(const type_info& ti) {
    const std::vector<member_desc>& m = ti.members();
    bool unique = true;
    // Each member is compared with those before it and is reported at its first earlier match
    // only, so ids 5, 5, 5 give two reports, both naming the first member.
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (m[j].id == m[i].id) {
                const std::string line = cl::format_str(
                    "script object %?: member %? repeats dispatch id 0x%x of member %?; the "
                    "object is refused\n",
                    cl::utf16_to_utf8(ti.name()), cl::utf16_to_utf8(m[i].name),
                    static_cast<uint32_t>(m[i].id), cl::utf16_to_utf8(m[j].name));
                cl::trace_out.write(line);
                std::fputs(line.c_str(), stderr);
                unique = false;
                break;
            }
    return unique;
}

} // namespace

bool register_type_once(const type_info& ti) {
    static std::mutex m;
    // Keyed by the table's address. The verdict is reached on the first call, under the mutex, and
    // later calls return it unchanged.
    static std::map<const type_info*, bool> done;
    std::lock_guard lk(m);
    auto [it, first] = done.emplace(&ti, false);
    if (first && (it->second = members_unique(ti))) program_type_library().add(&ti);
    return it->second;
}

hresult text_at(const dispparams& p, std::size_t i, std::wstring& out) {
    out.clear();
    return i < p.count() ? to_text(p.arg(i), out) : s_ok;
}

void register_object_tables() {
    register_file_tables();
    register_hashlist_tables();
    register_image_tables();
    register_logger_tables();
    register_server_object_tables();
}

std::u16string to_utf16_units(const std::wstring& s) {
    std::u16string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        const uint32_t c = static_cast<uint32_t>(wc);
        // U+1F600 becomes 0xD83D 0xDE00; values beyond U+10FFFF become U+FFFD, and lone surrogates
        // pass through as they are.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c > 0xFFFF ? 0xFFFD : c));
        }
    }
    return out;
}

std::wstring from_utf16_units(std::u16string_view u) {
    std::wstring out;
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char16_t c = u[i];
        // Only a high surrogate followed by a low one joins into one code point, as 0xD83D 0xDE00
        // gives back U+1F600; an unpaired one is copied unchanged.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
            u[i + 1] < 0xE000) {
            out.push_back(
                static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

} // namespace scripting::objects
