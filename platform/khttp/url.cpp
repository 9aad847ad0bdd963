#include "platform/khttp/url.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <vector>

namespace khttp {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

wchar_t ascii_lower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? c + 32 : c;
}

// Eight bytes of a text in one word: every_byte * b has b in each byte.
constexpr uint64_t every_byte = 0x0101010101010101ull;
constexpr uint64_t high_bits = 0x8080808080808080ull;

// Non-zero when a byte of w is b.
constexpr uint64_t has_byte(uint64_t w, unsigned char b) {
    const uint64_t x = w ^ (every_byte * b);
    return (x - every_byte) & ~x & high_bits;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(s[i])) !=
            ascii_lower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

std::wstring utf8_to_wide(std::string_view s) {
    std::wstring out;
    utf8_to_wide(s, out);
    return out;
}

bool utf8_to_wide(std::string_view s, std::wstring& out) {
    // Paths and host names are mostly ASCII: one element per byte.
    std::size_t i = 0;
    out.resize(s.size());
    wchar_t* const to = out.data();
#ifdef __SSE2__
    // Sixteen bytes at a step; the last step ends where the text does, over
    // bytes widened already.
    static_assert(sizeof(wchar_t) == 4);
    const auto widen = [&](std::size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
        if (_mm_movemask_epi8(bytes) != 0) return false;
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        const auto put = [&](std::size_t k, __m128i wide) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + k), wide);
        };
        put(0, _mm_unpacklo_epi16(low, zero));
        put(4, _mm_unpackhi_epi16(low, zero));
        put(8, _mm_unpacklo_epi16(high, zero));
        put(12, _mm_unpackhi_epi16(high, zero));
        return true;
    };
    if (s.size() >= 16) {
        while (i + 16 < s.size() && widen(i))
            i += 16;
        if (i + 16 >= s.size() && widen(s.size() - 16)) return true;
    }
#endif
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & high_bits) break;
        for (std::size_t k = i; k < i + 8; ++k) // a fixed run the compiler widens at once
            to[k] = static_cast<wchar_t>(s[k]);
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
        to[i] = static_cast<wchar_t>(s[i]);
        ++i;
    }
    if (i == s.size()) return true;
    out.resize(i);
    bool well_formed = true;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        int extra;
        char32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            out += L'\uFFFD';
            well_formed = false;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= static_cast<std::size_t>(extra); ++j) {
            if (i + j >= s.size()) break;
            unsigned char d = s[i + j];
            if ((d & 0xC0) != 0x80) break;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (j <= static_cast<std::size_t>(extra)) { // truncated sequence
            out += L'\uFFFD';
            well_formed = false;
            i += j;
            continue;
        }
        i += extra + 1;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += L'\uFFFD';
            well_formed = false;
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return well_formed;
}

std::string wide_to_utf8(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::wstring> canonicalize_path(std::string_view raw) {
    std::string scratch;
    std::wstring out;
    if (!canonicalize_path(raw, scratch, out)) return std::nullopt;
    return out;
}

// Dot segments are resolved on the decoded bytes: "/", "\\" and "." are ASCII,
// which no UTF-8 sequence, valid or not, swallows when decoded, so the
// segments come out the same as when resolved on the wide text.
bool is_plain_path(std::string_view raw) {
    if (raw.empty() || raw[0] != '/') return false;
    std::size_t i = 1;
#ifdef __SSE2__
    // Sixteen bytes at a look, each beside the one before it: a control,
    // DEL or non-ASCII byte (negative as a signed byte), '%', '\\' or a dot
    // that begins a segment ends it. The last look ends where the text does,
    // over bytes looked at already.
    if (raw.size() >= 17) {
        const auto stops_in = [&](std::size_t k) {
            const auto at = [&](std::size_t j) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw.data() + j));
            };
            const __m128i bytes = at(k), before = at(k - 1);
            const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
            const __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), is(bytes, 0x7F)),
                _mm_or_si128(_mm_or_si128(is(bytes, '%'), is(bytes, '\\')),
                             _mm_and_si128(is(bytes, '.'), is(before, '/'))));
            return _mm_movemask_epi8(stop) != 0;
        };
        for (; i + 16 < raw.size(); i += 16)
            if (stops_in(i)) return false;
        return !stops_in(raw.size() - 16);
    }
#endif
    // Eight bytes at a look: a control, DEL or non-ASCII byte, '%' or '\\'
    // anywhere ends it; a word with a dot is looked at byte by byte, since
    // a dot matters only where a segment begins.
    for (; i + 8 <= raw.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, raw.data() + i, 8);
        const uint64_t below_space = (w - every_byte * 0x20) & ~w & high_bits;
        const uint64_t del_or_high = ((w + every_byte) | w) & high_bits;
        if (below_space | del_or_high | has_byte(w, '%') | has_byte(w, '\\')) return false;
        if (has_byte(w, '.'))
            for (std::size_t k = i; k < i + 8; ++k)
                if (raw[k] == '.' && raw[k - 1] == '/') return false;
    }
    for (; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c >= 0x7F || c == '%' || c == '\\' || (c == '.' && raw[i - 1] == '/'))
            return false;
    }
    return true;
}

bool canonicalize_path(std::string_view raw, std::string& bytes, std::wstring& out) {
    // Most targets are plain ASCII without escapes, backslashes or segments
    // that begin with a dot: they are their own canonical form, in both.
    if (is_plain_path(raw)) {
        bytes.assign(raw);
        return utf8_to_wide(bytes, out); // ASCII: widened in its one pass
    }
    return decode_path(raw, bytes, out);
}

bool decode_path(std::string_view raw, std::string& bytes, std::wstring& out) {
    if (raw.empty() || (raw[0] != '/' && raw[0] != '\\')) return false;
    bytes.clear();
    bytes.reserve(raw.size() + 1);
    // Each segment is appended as "/" and its text; "." drops itself, ".."
    // also the segment before it. The first "/" of raw is the root.
    bool trailing = false;
    std::size_t seg_start = 0; // in bytes, of the segment being decoded ("/" included)
    bytes += '/';
    for (std::size_t i = 1;; ++i) {
        const bool end = i == raw.size();
        unsigned char c = end ? '/' : static_cast<unsigned char>(raw[i]);
        if (!end && c == '%') {
            if (i + 2 >= raw.size()) return false;
            int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<unsigned char>(hi * 16 + lo);
            if (c == 0) return false;
            i += 2;
        } else if (!end && (c < 0x20 || c == 0x7F)) {
            return false;
        }
        if (c != '/' && c != '\\') {
            bytes += static_cast<char>(c);
            continue;
        }
        // A segment ends.
        const std::string_view seg = std::string_view(bytes).substr(seg_start + 1);
        if (seg == ".") {
            bytes.resize(seg_start);
            trailing = end;
        } else if (seg == "..") {
            bytes.resize(seg_start);
            if (seg_start == 0) return false; // above the root
            bytes.resize(bytes.rfind('/'));
            trailing = end;
        } else {
            trailing = false;
        }
        if (end) break;
        seg_start = bytes.size();
        bytes += '/';
    }
    if (bytes.empty() || (trailing && bytes.back() != '/')) bytes += '/';
    // Bytes that are no UTF-8 stand as U+FFFD in both forms.
    if (!utf8_to_wide(bytes, out)) bytes = wide_to_utf8(out);
    return true;
}

std::optional<url_prefix> parse_url_prefix(std::wstring_view text) {
    url_prefix p;
    std::string s = wide_to_utf8(text);
    std::string_view v(s);
    if (starts_with_nocase(v, "http://")) {
        v.remove_prefix(7);
    } else if (starts_with_nocase(v, "https://")) {
        p.secure = true;
        v.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    std::size_t host_end;
    if (!v.empty() && v[0] == '[') {
        host_end = v.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    } else {
        host_end = v.find_first_of(":/");
        if (host_end == std::string_view::npos) return std::nullopt;
    }
    if (host_end == 0) return std::nullopt;
    for (char c : v.substr(0, host_end))
        p.host += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    v.remove_prefix(host_end);
    if (v.empty() || v[0] != ':') return std::nullopt;
    v.remove_prefix(1);
    unsigned port = 0;
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9' && digits < 6)
        port = port * 10 + (v[digits++] - '0');
    if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
    p.port = static_cast<uint16_t>(port);
    v.remove_prefix(digits);
    if (v.empty() || v[0] != '/' || v.back() != '/') return std::nullopt;
    auto path = canonicalize_path(v);
    if (!path || path->back() != L'/') return std::nullopt;
    p.path = *path;
    return p;
}

long match_rank(const url_prefix& p, bool secure, uint16_t port, std::string_view host_lower,
                std::wstring_view abs_path) {
    if (p.secure != secure || p.port != port) return -1;
    if (!p.any_host() && p.host != host_lower) return -1;
    const std::wstring& pp = p.path;
    bool match;
    if (abs_path.size() >= pp.size()) {
        match = true;
        for (std::size_t i = 0; i < pp.size() && match; ++i)
            match = ascii_lower(abs_path[i]) == ascii_lower(pp[i]);
    } else {
        // "/dav" reaches the prefix "/dav/".
        match = abs_path.size() + 1 == pp.size();
        for (std::size_t i = 0; i < abs_path.size() && match; ++i)
            match = ascii_lower(abs_path[i]) == ascii_lower(pp[i]);
    }
    if (!match) return -1;
    long host_rank = p.host == "+" ? 2 : (p.host == "*" ? 0 : 1);
    return static_cast<long>(pp.size()) * 4 + host_rank;
}

bool split_target(std::string_view target, std::string& host, std::string& path,
                  std::string& query) {
    host.clear();
    std::string_view rest = target;
    if (starts_with_nocase(rest, "http://") || starts_with_nocase(rest, "https://")) {
        rest.remove_prefix(rest[4] == ':' ? 7 : 8);
        std::size_t end = rest.find_first_of("/?");
        host.assign(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
        if (rest[0] == '?') {
            path.assign(1, '/');
            query.assign(rest.substr(1));
            return !host.empty();
        }
        if (host.empty()) return false;
    } else if (rest.empty() || rest[0] != '/') {
        return false;
    }
    std::size_t q = rest.find('?');
    path.assign(rest.substr(0, q));
    if (q == std::string_view::npos)
        query.clear();
    else
        query.assign(rest.substr(q + 1));
    return true;
}

} // namespace khttp
