/*
 * Converts between the engine's byte text and wide strings, and checks byte text for strict UTF-8.
 * Engine text here is UTF-8, except that a code point above U+FFFF is written as two three-byte
 * surrogate sequences, and engine_to_wide joins such a pair back into one character.
 * engine_text_is_utf8 refuses any encoded surrogate, so text holding such a pair fails that check.
 * All three functions pass over ASCII runs in bulk before doing per-byte work.
 */
#include "platform/script_engine/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace script_engine {

namespace {

// Writes u, which must be below 0x10000, as three bytes: U+20AC gives E2 82 AC. Surrogate halves
// also go through here and come out as ED-led sequences.
void put3(std::string& out, uint32_t u) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
}

// The length of the ASCII run that s starts with, 64 bytes at a look while
// they are all ASCII (a page's answer mostly is), then eight.
std::size_t ascii_prefix(std::string_view s) {
    // Bit 7 of every byte in a 64-bit word; any set bit marks a non-ASCII byte somewhere in that
    // word.
    constexpr uint64_t high = 0x8080808080808080ull;
    std::size_t i = 0;
#ifdef __SSE2__
    // Four vector loads and one mask of their high bits.
    for (; i + 64 <= s.size(); i += 64) {
        const auto at = [&](std::size_t k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + k));
        };
        const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
#endif
    // Each wider loop stops at the first block with a high bit, and the narrower loops after it
    // rescan from there, so the byte loop at the end finds the exact position.
    for (; i + 32 <= s.size(); i += 32) {
        uint64_t w[4];
        std::memcpy(w, s.data() + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & high) break;
    }
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & high) break;
    }
    while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

std::string wide_to_engine(std::wstring_view s) {
    // All-ASCII input maps each unit straight onto one byte.
    if (std::all_of(s.begin(), s.end(), [](wchar_t c) { return static_cast<uint32_t>(c) < 0x80; }))
        return std::string(s.begin(), s.end());
    std::string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Values past the Unicode range become U+FFFD; lone surrogate values in the input are not
        // caught and pass through put3 as they are.
        if (c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            put3(out, c);
        } else {
            // Two UTF-16 units, each in its own three-byte form.
            c -= 0x10000;
            // Example: U+1F600 becomes 0xF600, giving the halves 0xD83D and 0xDE00, written as ED
            // A0 BD and ED B8 80.
            put3(out, 0xD800 | (c >> 10));
            put3(out, 0xDC00 | (c & 0x3FF));
        }
    }
    return out;
}

std::wstring engine_to_wide(std::string_view s) {
    // Page text is mostly ASCII: that needs no decoding.
    if (ascii_prefix(s) == s.size()) return std::wstring(s.begin(), s.end());
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    // Decodes one sequence; malformed bytes give U+FFFD and move on by one.
    auto next = [&]() -> uint32_t {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        // The lead byte fixes the length; a stray continuation byte or a byte from 0xF8 up gets 0
        // and is replaced.
        int len = b < 0x80             ? 1
                  : (b & 0xE0) == 0xC0 ? 2
                  : (b & 0xF0) == 0xE0 ? 3
                  : (b & 0xF8) == 0xF0 ? 4
                                       : 0;
        // A sequence cut off by the end of s also yields U+FFFD and advances a single byte, so the
        // bytes after it are decoded on their own.
        if (len == 0 || i + len > s.size()) {
            ++i;
            return 0xFFFD;
        }
        uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) {
            const uint8_t t = static_cast<uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80) {
                ++i;
                return 0xFFFD;
            }
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
        i += len;
        // min_of refuses overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80, and
        // gives U+FFFD.
        if (c < min_of[len] || c > 0x10FFFF) return 0xFFFD;
        return c;
    };
    while (i < s.size()) {
        uint32_t c = next();
        // A high surrogate joins a following low one: ED A0 BD ED B8 80 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600. Otherwise i goes back to save, so the next sequence is decoded as
        // a character of its own, and the high half becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF) {
            const std::size_t save = i;
            if (i < s.size()) {
                const uint32_t d = next();
                if (d >= 0xDC00 && d <= 0xDFFF) {
                    out.push_back(
                        static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00)));
                    continue;
                }
            }
            i = save;
            c = 0xFFFD;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

bool engine_text_is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            // s[i] is ASCII, so ascii_prefix returns at least 1 and the loop always advances.
            i += ascii_prefix(s.substr(i));
            continue;
        }
        const std::size_t len = (b & 0xE0) == 0xC0   ? 2
                                : (b & 0xF0) == 0xE0 ? 3
                                : (b & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return false;
        // 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4.
        uint32_t c = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
        // Unlike engine_to_wide, encoded surrogates are refused here, so text from wide_to_engine
        // holding a character above U+FFFF does not count as UTF-8.
        if (c < min_of[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace script_engine
