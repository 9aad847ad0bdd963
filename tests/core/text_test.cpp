/*
 * Checks the text, path and number helpers in cl against fixed expected values. The word-at-a-time
 * comparisons and header checks are also checked against byte-by-byte reference lambdas, run with
 * every byte value at every position. Tests are grouped by area: character classes and trimming,
 * case-insensitive comparison and search, bounded copies, the rstring view, number parsing and
 * formatting, token lists, UTF-8 decoding and encoding, markup escaping, code-page conversion,
 * base64, and path parts. The bytes helper lets ill-formed byte sequences be written as integer
 * lists. Each test builds its own inputs and shares no state with any other.
 */
#include "core/path.h"
#include "core/short_copy.h"
#include "core/text.h"

#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <string>

using namespace cl;

namespace {

// Builds a string from integers, each narrowed to char, so values above 127 such as 0xC3 become
// that raw byte without escape sequences; an empty list gives an empty string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += char(c);
    return s;
}

} // namespace

// Classes and case mapping cover ASCII only. 0xA0 and 0xE9 get no class as char or wchar_t, and
// the non-ASCII digit 0x0667 is not a digit. Only A-Z and a-z change case, so é, the bytes C3 89,
// and the neighbours '[' and '{' pass through unchanged.
TEST(text_classes, ascii_only) {
    EXPECT_TRUE(is_space(' ') && is_space('\t') && is_space('\v') && is_space('\r'));
    EXPECT_FALSE(is_space('\0'));
    EXPECT_FALSE(is_space(wchar_t(0xA0))); // no class above 127
    EXPECT_FALSE(is_alpha(char(0xE9)));
    EXPECT_FALSE(is_alpha(wchar_t(0xE9)));
    EXPECT_TRUE(is_alpha('Q') && is_upper('Q') && !is_lower('Q'));
    EXPECT_TRUE(is_digit_w(L'7') && !is_digit_w(wchar_t(0x0667)));
    EXPECT_EQ(to_upper_copy_w(L"aé-z"), L"Aé-Z");
    EXPECT_EQ(to_lower_copy("ABC\xC3\x89"), "abc\xC3\x89");
    EXPECT_EQ(to_lower_char('['), '[');
    EXPECT_EQ(to_upper_char_w(L'{'), L'{');
}

// Trimming removes space, tab, CR and LF at the ends but keeps inner spaces. collapse_spaces also
// trims, then turns each inner run of spaces and tabs into one space: the three-space run and the
// tab-plus-space each become a single space.
TEST(text_trim, ends_and_collapse) {
    std::wstring w = L" \t a b \r\n";
    trim_w(w);
    EXPECT_EQ(w, L"a b");
    std::string s = "  x ";
    trim_left(s);
    EXPECT_EQ(s, "x ");
    trim_right(s);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(collapse_spaces("  Intel(R)   Core(TM)\t i7  "), "Intel(R) Core(TM) i7");
}

// compare_range folds case, and when one range is a folded prefix of the other it orders the
// shorter first, so "ab" against "ABC" is negative. stristr returns a pointer into the haystack or
// null.
TEST(text_compare, ranges_and_search) {
    EXPECT_EQ(compare_range("abc", 3, "ABC", 3), 0);
    EXPECT_LT(compare_range("ab", 2, "ABC", 3), 0);
    EXPECT_GT(compare_range("abd", 3, "ABC", 3), 0);
    EXPECT_EQ(compare_trimmed("  Keep-Alive ", "keep-alive"), 0);
    EXPECT_EQ(compare_trimmed_w(L"x", L" X\t"), 0);

    const char* t = "Hello World";
    EXPECT_EQ(stristr(t, "WORLD"), t + 6);
    EXPECT_EQ(stristr(t, ""), t);
    EXPECT_EQ(stristr("", "a"), nullptr);
    // An empty haystack gives null even for an empty needle. strstr would instead return the
    // haystack.
    EXPECT_EQ(stristr("", ""), nullptr);
    EXPECT_EQ(stristr("abc", "abcd"), nullptr);

    // find_word matches case-insensitively, and only where no letter is glued to either side: the
    // trailing "er" or the leading "x" rules out a match.
    const wchar_t* a = L"x -install";
    EXPECT_EQ(find_word(a, L"-INSTALL"), a + 2);
    EXPECT_EQ(find_word(L"x -installer", L"-install"), nullptr);
    EXPECT_EQ(find_word(L"x-install", L"-install"), nullptr);
    // The first "-d" is followed by the letter 'u', so the search moves on to the standalone "-d"
    // at offset 19.
    const wchar_t* b = L"-dump_request_body -d";
    EXPECT_EQ(find_word(b, L"-d"), b + 19);
    const wchar_t* c = L"-d2";
    EXPECT_EQ(find_word(c, L"-d"), c); // a digit is not a letter
}

// The comparison takes eight bytes per step: every byte value in every place
// of a word, and words that differ only in case or only past the first word,
// must order exactly as one byte at a time does.
TEST(text_compare, ranges_order_as_folded_bytes) {
    // Folds only A-Z, by adding 32, and compares unsigned bytes one at a time. When one string is
    // a prefix of the other, the shorter orders first. compare_range and iequals must agree with
    // this in every case.
    const auto reference = [](const std::string& a, const std::string& b) {
        const auto fold = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 'A' && u <= 'Z' ? u + 32 : u;
        };
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    };
    // base is 21 bytes: two whole eight-byte words and a five-byte rest. Each position receives
    // each of the 256 byte values.
    const std::string base = "Content-Type-And-More";
    for (std::size_t at = 0; at < base.size(); ++at)
        for (int v = 0; v < 256; ++v) {
            std::string x = base;
            x[at] = static_cast<char>(v);
            // x is compared with base, with its own first at+1 bytes, and with the upper-case
            // base, in both argument orders. In the middle case the bytes match fully, so only the
            // length decides the order.
            for (const std::string& y :
                 {base, x.substr(0, at + 1), std::string("CONTENT-TYPE-AND-MORE")}) {
                SCOPED_TRACE(testing::Message() << "byte " << v << " at " << at);
                EXPECT_EQ(compare_range(x.data(), x.size(), y.data(), y.size()), reference(x, y));
                EXPECT_EQ(compare_range(y.data(), y.size(), x.data(), x.size()), reference(y, x));
                EXPECT_EQ(iequals(x, y), reference(x, y) == 0);
            }
            // The rest past the last whole word is loaded at once: the
            // difference in every place of a rest of every length.
            for (std::size_t length = at + 1; length <= base.size(); ++length) {
                // a and b differ only at position at. As length runs from at+1 to 21, the
                // difference falls in both whole words and in rests of every length from 0 to 7.
                const std::string a = x.substr(0, length), b = base.substr(0, length);
                SCOPED_TRACE(testing::Message()
                             << "byte " << v << " at " << at << " of " << length);
                EXPECT_EQ(compare_range(a.data(), a.size(), b.data(), b.size()), reference(a, b));
                EXPECT_EQ(iequals(a, b), reference(a, b) == 0);
            }
        }
}

// The header-text checks take eight bytes per step and load a short rest
// in one word: every byte value in every place of texts of every length
// up to three words must be judged as one byte at a time judges it.
TEST(text_compare, header_text_checks_judge_every_byte_as_a_byte_loop_does) {
    // A control is any byte below 0x20 except tab, or 0x7F. Bytes 0x80 and above are not controls.
    const auto control = [](const std::string& s) {
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
        }
        return false;
    };
    // A field name is non-empty and holds no byte at or below 0x20, no 0x7F and no colon. Bytes
    // 0x80 and above are allowed.
    const auto name = [](const std::string& s) {
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7F || c == ':') return false;
        }
        return !s.empty();
    };
    // The reference is std::string::find for the CR LF pair, which gives npos when nothing is
    // found.
    const auto crlf = [](const std::string& s, std::size_t pos) { return s.find("\r\n", pos); };
    EXPECT_FALSE(has_control(""));
    EXPECT_FALSE(is_field_name(""));
    EXPECT_EQ(find_crlf(""), std::string_view::npos);
    // base is 23 bytes, so lengths 1 to 23 cover up to two whole words plus rests of 0 to 7 bytes,
    // reaching into a third word.
    const std::string base = "Accept-Ranges-Bytes-123";
    for (std::size_t length = 1; length <= base.size(); ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (int v = 0; v < 256; ++v) {
                std::string x = base.substr(0, length);
                x[at] = static_cast<char>(v);
                SCOPED_TRACE(testing::Message()
                             << "byte " << v << " at " << at << " of " << length);
                EXPECT_EQ(has_control(x), control(x));
                EXPECT_EQ(is_field_name(x), name(x));
                // An LF after the altered byte forms a CR LF pair only when v is 13, and then only
                // at position at. Searching from 0, from at and from at+1 starts before the pair,
                // on it, and just past it.
                if (at + 1 < length) x[at + 1] = '\n';
                for (std::size_t pos : {std::size_t{0}, at, at + 1})
                    EXPECT_EQ(find_crlf(x, pos), crlf(x, pos));
            }
}

// Keys differing only in case compare equal, so m[L"param"] overwrites the "Param" entry, leaving
// two keys with "all" first. A prefix orders before the longer key, and a null C string never
// compares equal.
TEST(text_compare, iless_orders_map_keys) {
    std::map<std::wstring, int, wstring_iless> m;
    m[L"Param"] = 1;
    m[L"param"] = 2;
    m[L"all"] = 3;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, L"all");
    EXPECT_TRUE(wstring_iless_fn(L"ab", L"ABC"));
    EXPECT_FALSE(wstring_iless_fn(L"ABC", L"ab"));
    EXPECT_EQ(wstring_icompare_cstr(L"DynIP", L"dynip"), 0);
    EXPECT_NE(wstring_icompare_cstr(L"a", nullptr), 0);
}

// Each length up to past the longest short move, at each alignment: the
// bytes land as memcpy puts them, and the bytes on either side stay.
TEST(text_bounded, short_copies_touch_only_their_bytes) {
    // Each length from 0 to 40 is tried at offsets 0 to 7. The sixteen spare '#' bytes show any
    // write past at+n, and the pattern in from shifts with n.
    for (std::size_t n = 0; n <= 40; ++n) {
        for (std::size_t at = 0; at < 8; ++at) {
            std::string from(n + 16, '\0'), to(n + 16, '#');
            for (std::size_t k = 0; k < from.size(); ++k)
                from[k] = static_cast<char>('a' + (k * 7 + n) % 26);
            copy_short(to.data() + at, from.data() + at, n);
            std::string expected(n + 16, '#');
            expected.replace(at, n, from, at, n);
            EXPECT_EQ(to, expected) << "length " << n << ", at " << at;
        }
    }
}

// str_copy_bounded copies at most size-1 characters, terminates, and returns the count: "abcdef"
// into four bytes gives "abc" and 3. With size 0 nothing is written, so buf keeps 'a' from the
// previous call. The length helpers stop at their bound and treat null as length 0.
TEST(text_bounded, copy_always_terminates) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(str_copy_bounded(buf, "abcdef", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(str_copy_bounded(buf, "abc", 0), 0u);
    EXPECT_EQ(buf[0], 'a');
    wchar_t w[3];
    EXPECT_EQ(wcs_copy_bounded(w, L"xyz", 3), 2u);
    EXPECT_EQ(std::wstring(w), L"xy");
    EXPECT_EQ(strnlen_bounded("abc", 2), 2u);
    EXPECT_EQ(wcsnlen_bounded(nullptr, 5), 0u);
}

// substr at the end gives a null, empty view, and a count past the end is clipped, so substr(4,
// 100) of six characters is "ef". compare_at orders the shorter range first when one is a prefix
// of the other, so "bc" against "bcd" is -1. An offset past the end compares as empty.
TEST(text_rstring, view_operations) {
    std::wstring s = L"abcdef";
    wrstring r = rstring_from_wstring(s);
    EXPECT_EQ(r.substr(6).data(), nullptr);
    EXPECT_EQ(r.substr(6).size(), 0u);
    EXPECT_EQ(r.substr(4, 100).str(), L"ef");
    EXPECT_EQ(r.compare_at(1, 2, L"bc", 2), 0);
    EXPECT_EQ(r.compare_at(1, 2, L"bcd", 3), -1);
    EXPECT_EQ(r.compare_at(1, 3, L"bc", 2), 1);
    EXPECT_EQ(r.compare_at(0, 1, L"b", 1), -1);
    EXPECT_EQ(r.compare_at(9, 1, L"", 0), 0);
    wchar_t buf[8];
    // Three characters are asked for from offset 4, but only "ef" remains, so 2 is returned.
    // Offset 7 lies past all six characters, so nothing is copied.
    EXPECT_EQ(r.copy(buf, 3, 4), 2u);
    EXPECT_EQ(r.copy(buf, 3, 7), 0u);
    EXPECT_EQ(r.find(L'd'), 3);
    EXPECT_EQ(r.find(L'a', 1), -1);
    EXPECT_EQ(r.find(L'a', 100), -1);
    // The front of an empty view reads as 0. Popping the front advances the view by one, so 'b'
    // comes first.
    EXPECT_EQ(rstring_front_w(wrstring()), 0);
    rstring_pop_front_w(r);
    EXPECT_EQ(rstring_front_w(r), L'b');
    EXPECT_EQ(rstring_concat3_str(L"a", wrstring(), L"c"), L"ac");
    EXPECT_EQ(wrstring(static_cast<const wchar_t*>(nullptr)).size(), 0u);
}

// Leading whitespace is skipped, one sign is taken, and reading stops at the first non-digit; with
// no digits the result is 0. Values outside int32 saturate to INT32_MAX or INT32_MIN. 4294967297
// is 2^32 + 1, which a plain 32-bit wrap would reduce to 1.
TEST(text_numbers, parse_with_saturation) {
    EXPECT_EQ(wstring_to_int(L"  -12x"), -12);
    EXPECT_EQ(wstring_to_int(L"x"), 0);
    EXPECT_EQ(wstring_to_int(L"+7"), 7);
    EXPECT_EQ(wstring_to_int(L"2147483647"), INT32_MAX);
    EXPECT_EQ(wstring_to_int(L"2147483648"), INT32_MAX);
    EXPECT_EQ(wstring_to_int(L"-2147483648"), INT32_MIN);
    EXPECT_EQ(wstring_to_int(L"-99999999999999999999999"), INT32_MIN);
    EXPECT_EQ(wstring_to_int(L"4294967297"), INT32_MAX); // never wraps to 1
    EXPECT_EQ(rstring_to_int_w(wrstring(L"\t42 ")), 42);
    EXPECT_EQ(cstr_to_int_w(nullptr), 0);
    // The hex parsers also skip leading whitespace and saturate at 0xFFFFFFFF: nine digits exceed
    // 32 bits, and "-1" saturates too. Parsing stops at the first non-hex character, so "1aG" is
    // 0x1A. hex_pair_value gives -1 if either digit is not hex.
    EXPECT_EQ(hex_to_int_str("ff"), 255u);
    EXPECT_EQ(hex_to_int_wstr(L" FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(rstring_hex_to_int(rstring("100000001")),
              0xFFFFFFFFu); // a replayed nonce count cannot wrap to 1
    EXPECT_EQ(hex_to_int_str("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(cstr_hex_to_int_w(L"1aG"), 0x1Au);
    EXPECT_EQ(hex_pair_value(L'4', L'f'), 0x4F);
    EXPECT_EQ(hex_pair_value(L'g', L'0'), -1);
}

// When the digits do not fit, the low-order digits are kept with a terminator, and the count
// written is returned. 12345 in three bytes gives "45", and -12345 gives the sign plus one digit,
// "-5". A size of 0 writes nothing.
TEST(text_numbers, digits_at_limits) {
    char b[80];
    wchar_t w[80];
    EXPECT_EQ(uint32_to_dec(12345, b, 3), 2u);
    EXPECT_STREQ(b, "45");
    EXPECT_EQ(int32_to_dec(-12345, b, 3), 2u);
    EXPECT_STREQ(b, "-5");
    EXPECT_EQ(int32_to_dec(-1, b, 0), 0u);
    // The most negative values exceed the type's maximum by one, and must still print in full.
    EXPECT_EQ(int32_to_dec(INT32_MIN, b, sizeof b), 11u);
    EXPECT_STREQ(b, "-2147483648");
    EXPECT_EQ(int64_to_chars(INT64_MIN, b, sizeof b), 20u);
    EXPECT_STREQ(b, "-9223372036854775808");
    EXPECT_EQ(uint64_to_chars(UINT64_MAX, b, sizeof b), 20u);
    EXPECT_STREQ(b, "18446744073709551615");
    // 22 octal digits: 64 bits are one leading bit 1 followed by 21 groups of three.
    uint64_to_oct(UINT64_MAX, b, sizeof b);
    EXPECT_STREQ(b, "1777777777777777777777");
    uint64_to_hex_upper_w(0xABCDEF0123456789ull, w, 80);
    EXPECT_EQ(std::wstring(w), L"ABCDEF0123456789");
    uint32_to_base36(35, b, sizeof b);
    EXPECT_STREQ(b, "z");
    // Digit values start at 'A'. 64 is one 64 and no ones, hence "BA", and 0 prints as a single
    // "A".
    uint32_to_base64(64, b, sizeof b);
    EXPECT_STREQ(b, "BA");
    uint32_to_base64(0, b, sizeof b);
    EXPECT_STREQ(b, "A");
    EXPECT_EQ(int32_to_string(-5), "-5");
    EXPECT_EQ(uint64_to_wstring(UINT64_MAX), L"18446744073709551615");
    EXPECT_EQ(uint16_to_hex_wstring(0xbeef), L"BEEF");
    // 36*36 = 1296 = 1·36² + 0·36 + 0, hence "100".
    EXPECT_EQ(uint64_to_base36_wstring(36 * 36), L"100");
}

// Splits on commas, trims each token and drops empty ones, so " a, ,b c ," gives two tokens and
// keeps the inner space of "b c".
TEST(text_tokens, lists) {
    comma_list_w c(L" a, ,b c ,");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].str(), L"a");
    EXPECT_EQ(c[1].str(), L"b c");
    EXPECT_TRUE(comma_list_w(L" , ").empty());

    // Copies keep their tokens pointing into their own text.
    comma_list_w copy = c;
    // c is not used after the move. copy's tokens must point inside copy's own text, and moved
    // still reads its first token.
    comma_list_w moved = std::move(c);
    EXPECT_EQ(copy[1].str(), L"b c");
    EXPECT_GE(copy[1].data(), copy.text().data());
    EXPECT_LT(copy[1].data(), copy.text().data() + copy.text().size());
    EXPECT_EQ(moved[0].str(), L"a");

    std::wstring mine = L"x,y";
    // With borrow_text the list holds no text of its own, so tokens point into mine, which must
    // outlive borrowed. The second token sits at offset 2, just after "x,".
    comma_list_w borrowed(borrow_text, mine);
    EXPECT_TRUE(borrowed.text().empty());
    EXPECT_EQ(borrowed[1].data(), mine.data() + 2);

    // line_list_w splits on CR and LF, trims, and drops blank lines. path_list_w drops the empty
    // parts made by leading, doubled and trailing slashes. field_list splits on byte 0x02 and
    // trims.
    line_list_w lines(L"one\r\n\n two \n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].str(), L"two");
    path_list_w p(L"/srv/www//docs/");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].str(), L"docs");
    field_list f(std::string("a\x02 b \x02"));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].str(), "b");

    std::vector<std::string> out;
    // The length passed reaches past the embedded NUL, yet only two tokens come back, so splitting
    // stops at the first NUL.
    const char timeout[] = "Infinite, Second-4100\0, ignored";
    split_comma_list(timeout, sizeof timeout - 1, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "Second-4100");
}

// --- UTF-8 ------------------------------------------------------------------

TEST(text_utf8, round_trips_with_four_byte_characters) {
    // Mixes one-, two- and three-byte characters with two code points above U+FFFF, each held in
    // one wchar_t, so the UTF-8 contains four-byte forms. Converting back must give the same wide
    // string.
    std::wstring w = L"a\u00e9\u20ac";
    w += wchar_t(0x1F600);
    w += wchar_t(0x10FFFF);
    std::string u = utf16_to_utf8(w);
    EXPECT_EQ(u, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8_to_utf16(u), w);
    EXPECT_TRUE(is_valid_utf8(u));
}

TEST(text_utf8, streaming_decoder) {
    // Whole characters are moved from in to out. An incomplete trailing sequence stays in in for
    // the next call, and the call returns true while nothing is ill-formed.
    std::string in = bytes({0xC3, 0xA9});
    std::wstring out;
    EXPECT_TRUE(utf8_decode_append(in, out));
    EXPECT_EQ(out, L"\u00e9");
    EXPECT_TRUE(in.empty());

    in = bytes({0xC3});
    // A lone lead byte stays in in and emits nothing. Once its continuation, 'x' and half a
    // four-byte form arrive, é and x decode and the two-byte remainder waits.
    out.clear();
    EXPECT_TRUE(utf8_decode_append(in, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(in, bytes({0xC3}));
    in += bytes({0xA9, 'x', 0xF0, 0x9F});
    EXPECT_TRUE(utf8_decode_append(in, out));
    EXPECT_EQ(out, L"\u00e9x");
    EXPECT_EQ(in, bytes({0xF0, 0x9F}));
    in += bytes({0x98, 0x80});
    EXPECT_TRUE(utf8_decode_append(in, out));
    EXPECT_EQ(out.back(), wchar_t(0x1F600));
    EXPECT_TRUE(in.empty());

    in = bytes({0x80, 'A'});
    // 0x80 cannot start a character. The call returns false but still appends the byte's own value
    // as a wide character, then 'A'.
    out.clear();
    EXPECT_FALSE(utf8_decode_append(in, out));
    EXPECT_EQ(out, L"\u0080A");
}

TEST(text_utf8, ill_formed_input_never_aliases) {
    struct row {
        std::string in;
        std::wstring expect;
    };
    // Overlong forms, surrogates, values past U+10FFFF, and five- and six-byte forms each become
    // one replacement character for the whole sequence. A lead byte followed by a non-continuation
    // byte yields the lead's own value, and the next byte decodes normally. No row produces '/',
    // and is_valid_utf8 rejects each input.
    const wchar_t R = replacement_char;
    const row rows[] = {
        {bytes({0xC0, 0xAF}), {R}},                   // overlong "/"
        {bytes({0xE0, 0x80, 0xAE}), {R}},             // overlong "."
        {bytes({0xF0, 0x80, 0x80, 0xAF}), {R}},       // overlong "/"
        {bytes({0xC1, 0xBF}), {R}},                   // overlong
        {bytes({0xED, 0xA0, 0x80}), {R}},             // lone high surrogate
        {bytes({0xED, 0xBF, 0xBF}), {R}},             // lone low surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), {R}},       // U+110000
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), {R}}, // five-byte form
        {bytes({0xFC, 0x80, 0x80, 0x80, 0x80, 0xAF}), {R}},
        {bytes({0xFE, 'a'}), {0xFE, L'a'}},
        {bytes({0xC3, 'A'}), {0xC3, L'A'}},    // lead without continuation
        {bytes({'a', 0xE2, 0x82}), {L'a', R}}, // truncated at the end
    };
    for (const auto& r : rows) {
        std::wstring w = utf8_to_utf16(r.in);
        EXPECT_EQ(w, r.expect) << testing::PrintToString(r.in);
        EXPECT_EQ(w.find(L'/'), std::wstring::npos);
        EXPECT_FALSE(is_valid_utf8(r.in));
    }
    // The streaming decoder reports failure but consumes both bytes, so they are not offered again
    // on the next call.
    std::string in = bytes({0xC0, 0xAF});
    std::wstring out;
    EXPECT_FALSE(utf8_decode_append(in, out));
    EXPECT_TRUE(in.empty());
}

TEST(text_utf8, shortest_forms_at_their_boundaries) {
    // The largest overlong form of each length is refused, the smallest
    // proper one taken: a minimum one too low or too high shows here.
    struct row {
        std::string in;
        std::wstring expect;
        bool valid;
    };
    const wchar_t R = replacement_char;
    // The smallest values accepted are 0x80, 0x800 and 0x10000 for two, three and four bytes. A
    // bound of 0x7FF or 0x801, say, would flip one of the neighbouring rows.
    const row rows[] = {
        {bytes({0xC1, 0xBF}), {R}, false},                            // U+007F in two bytes
        {bytes({0xC2, 0x80}), {wchar_t(0x80)}, true},                 // U+0080
        {bytes({0xE0, 0x80, 0x80}), {R}, false},                      // U+0000 in three
        {bytes({0xE0, 0x9F, 0xBF}), {R}, false},                      // U+07FF in three
        {bytes({0xE0, 0xA0, 0x80}), {wchar_t(0x800)}, true},          // U+0800
        {bytes({0xF0, 0x80, 0x80, 0x80}), {R}, false},                // U+0000 in four
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), {R}, false},                // U+FFFF in four
        {bytes({0xF0, 0x90, 0x80, 0x80}), {wchar_t(0x10000)}, true},  // U+10000
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), {wchar_t(0x10FFFF)}, true}, // U+10FFFF
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8_to_utf16(r.in), r.expect) << testing::PrintToString(r.in);
        EXPECT_EQ(is_valid_utf8(r.in), r.valid) << testing::PrintToString(r.in);
    }
}

TEST(text_utf8, encoder) {
    // D83D DE00 is the pair for U+1F600, so it must encode exactly as the single value did in the
    // round-trip test.
    std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
    // Unpaired surrogates and values beyond Unicode encode as U+FFFD.
    EXPECT_EQ(utf16_to_utf8(std::wstring{wchar_t(0xDC00), L'a'}), "\xEF\xBF\xBD"
                                                                  "a");
    EXPECT_EQ(utf16_to_utf8(std::wstring{wchar_t(0xD800), L'a'}), "\xEF\xBF\xBD"
                                                                  "a");
    EXPECT_EQ(utf16_to_utf8(std::wstring{wchar_t(0x110000)}), "\xEF\xBF\xBD");
    // An ASCII run before and after the rest, and a high surrogate left open
    // at the end.
    EXPECT_EQ(utf16_to_utf8(std::wstring{L'/', L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b',
                                         wchar_t(0xE9), L'c', wchar_t(0xD800)}),
              "/a\xF0\x9F\x98\x80"
              "b\xC3\xA9"
              "c\xEF\xBF\xBD");
    // Pure ASCII passes through byte for byte, and an empty string stays empty.
    EXPECT_EQ(utf16_to_utf8(std::wstring(L"/plain/ascii.txt")), "/plain/ascii.txt");
    EXPECT_EQ(utf16_to_utf8(std::wstring()), "");
    // Appends to w. 0x1F600 goes in as one wchar_t, while a value past U+10FFFF appends '?' rather
    // than the U+FFFD that utf16_to_utf8 uses.
    std::wstring w;
    code_point_to_utf16(0x1F600, w);
    code_point_to_utf16(0x110000, w);
    EXPECT_EQ(w, (std::wstring{wchar_t(0x1F600), L'?'}));
}

// One escaper for pages and XML answers: what each form replaces, and that an
// XML form never lets out a byte a reader would reject or read otherwise.
TEST(text_markup, each_form_replaces_what_its_place_needs) {
    using cl::markup;
    // html replaces < > & " and ' and passes every other byte. xml also writes CR as &#13;. It
    // replaces controls other than tab and LF, and U+FFFE, with U+FFFD, and gives one U+FFFD per
    // byte of an ill-formed or cut-short sequence. xml_lean keeps apostrophes and '>' except in
    // "]]>". xml_lean_text also keeps '"'.
    const struct {
        markup form;
        std::string text, escaped;
    } cases[] = {
        {markup::html, "<a href=\"x\">'&'</a>",
         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        // A page may be in any character set: its bytes pass as they are.
        {markup::html, "\x01\r\n\xE9\xFF", "\x01\r\n\xE9\xFF"},
        {markup::xml, "a\"<>&'", "a&quot;&lt;&gt;&amp;&#39;"},
        {markup::xml, "&lt;", "&amp;lt;"},
        {markup::xml, "a\r\nb\t", "a&#13;\nb\t"},
        {markup::xml, "\x01x\x7f", "\xEF\xBF\xBDx\x7f"},
        {markup::xml, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {markup::xml, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/"
        {markup::xml, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {markup::xml, "\xEF\xBF\xBE", "\xEF\xBF\xBD"},                         // U+FFFE
        {markup::xml, "\xE2\x82<", "\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},            // cut short
        {markup::xml_lean, "a \"b\" <c> 'd'", "a &quot;b&quot; &lt;c> 'd'"},
        {markup::xml_lean, "x]]>y]>z>", "x]]&gt;y]>z>"},
        {markup::xml_lean, "tab\there\x01\r", "tab\there\xEF\xBF\xBD&#13;"},
        {markup::xml_lean_text, "<i id=\"1\">a & b</i>", "&lt;i id=\"1\">a &amp; b&lt;/i>"},
        {markup::xml_lean_text, "x]]>y", "x]]&gt;y"},
        {markup::xml_lean, "]]>", "]]&gt;"},
        {markup::xml_lean_text, "]]>]]>", "]]&gt;]]&gt;"},
        {markup::xml_lean_text, "", ""},
    };
    // escape_markup returns a new string. append_escaped_markup must add the same text after what
    // out already holds, leaving "kept" untouched.
    for (const auto& c : cases) {
        EXPECT_EQ(cl::escape_markup(c.text, c.form), c.escaped) << c.text;
        std::string out = "kept";
        cl::append_escaped_markup(out, c.text, c.form);
        EXPECT_EQ(out, "kept" + c.escaped) << c.text;
    }
    // Wide text holds code points: a surrogate or a control is no character.
    EXPECT_EQ(cl::escape_markup(std::wstring(L"<'\x01\xD800\u65e5>"), markup::html),
              std::wstring(L"&lt;&#39;\x01\xD800\u65e5&gt;"));
    // In xml_lean the wide control 0x01 and the lone surrogate 0xD800 each become U+FFFD, where
    // html passes them through.
    EXPECT_EQ(cl::escape_markup(std::wstring(L"A&B \"<x>\" \x01\xD800\u65e5"), markup::xml_lean),
              std::wstring(L"A&amp;B &quot;&lt;x>&quot; \xFFFD\xFFFD\u65e5"));
}

// Page 1252 maps 0xE9 to é and the euro sign to 0x80. A character it lacks becomes '?', and the
// unmapped byte 0x81 decodes to the replacement character. Here cp_acp and cp_utf8 both give
// UTF-8, null gives an empty string, and an unknown page number gives an empty result.
TEST(text_codepages, conversions) {
    EXPECT_EQ(mb_to_wide_cstr("\xE9t\xE9", 1252), L"\u00e9t\u00e9");
    EXPECT_EQ(wide_to_mb_wstr(L"\u00e9\u20ac", 1252), "\xE9\x80");
    EXPECT_EQ(wide_to_mb_wstr(L"a\u4e2db", 1252), "a?b");
    EXPECT_EQ(mb_to_wide_cstr("\x81", 1252), std::wstring(1, replacement_char));
    EXPECT_EQ(wide_to_mb_cstr(L"\u00e9", cp_acp), "\xC3\xA9");
    EXPECT_EQ(mb_to_wide_str("\xC3\xA9", cp_utf8), L"\u00e9");
    EXPECT_EQ(to_wstring_acp(nullptr), L"");
    EXPECT_EQ(mb_to_wide("abc", 3, 99999), L"");
    EXPECT_EQ(mb_to_wide_cstr("\x82\xa0", 932), L"\u3042");

    // With truncation allowed, "abcd" becomes "ab" plus a terminator in three wchar_t and the call
    // returns false. Passing false as the fourth argument leaves the buffer empty instead. A null
    // source returns true.
    wchar_t wb[3];
    EXPECT_FALSE(mb_to_wide_buf(wb, 3, "abcd"));
    EXPECT_EQ(std::wstring(wb), L"ab");
    EXPECT_FALSE(mb_to_wide_buf(wb, 3, "abcd", false));
    EXPECT_EQ(std::wstring(wb), L"");
    EXPECT_TRUE(mb_to_wide_buf(wb, 3, nullptr));
    // Cuts only at character boundaries. Four bytes hold 'a', one two-byte é and the terminator.
    // With three bytes, the é would leave no room for the terminator, so only "a" remains.
    char nb[4];
    EXPECT_FALSE(wide_to_mb_buf(nb, 4, L"a\u00e9\u00e9")); // never half a sequence
    EXPECT_STREQ(nb, "a\xC3\xA9");
    EXPECT_FALSE(wide_to_mb_buf(nb, 3, L"a\u00e9\u00e9"));
    EXPECT_STREQ(nb, "a");
    // to_oem gives the same UTF-8 bytes for é.
    EXPECT_EQ(to_oem(std::wstring_view(L"\u00e9")), "\xC3\xA9");
}

// Decodes in groups of four characters, and padding trims the last group to one or two bytes. An
// incomplete trailing group such as "QUJ", or too much padding, makes the whole result empty. CR
// and LF are skipped.
TEST(text_base64, decode) {
    struct row {
        const char* in;
        std::string out;
    };
    const row rows[] = {
        {"QQ==", "A"},        {"QUI=", "AB"}, {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"}, {"QUJ", ""},    {"Q===", ""},
        {"QU\r\nJD", "ABC"},  {"", ""},       {"dXNlcjpwYXNz", "user:pass"},
        {"/+8=", "\xFF\xEF"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(base64_decode(r.in), r.out) << r.in;
    // Characters outside the alphabet count as zero and keep their position.
    EXPECT_EQ(base64_decode("Q!=="), std::string(1, 'A' - 1));
}

// --- paths ------------------------------------------------------------------

// Each integer type reaches its own limits, signed or not.
TEST(text_numbers, decimal_of_every_integer_type) {
    // Each case passes a different integer type, so every width, signed or unsigned, must print
    // its own limit, for example int16_t -32768 and UINT64_MAX.
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {decimal(0), "0"},
        {decimal(-1), "-1"},
        {decimal(INT64_MIN), "-9223372036854775808"},
        {decimal(INT64_MAX), "9223372036854775807"},
        {decimal(UINT64_MAX), "18446744073709551615"},
        {decimal(uint32_t(4294967295u)), "4294967295"},
        {decimal(int16_t(-32768)), "-32768"},
        {decimal(std::size_t(416)), "416"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// Every trailing '/' goes, except that a path made only of slashes keeps one, so "///" becomes
// "/". Doubled inner slashes stay.
TEST(text_paths, trailing_separators_go_but_the_root_stays) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/srv/dir///", "/srv/dir"},
        {"/srv/dir", "/srv/dir"},
        {"///", "/"},
        {"/", "/"},
        {"", ""},
        {"dir/", "dir"},
        {"/a//b/", "/a//b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remove_trailing_backslashes(c.path), c.expected) << c.path;
}

// remove_backslash leaves the root "/" alone. with_backslash adds nothing to an empty path, and
// append_backslash adds nothing when a separator is already there.
TEST(text_paths, separators_and_parts) {
    EXPECT_EQ(remove_backslash(L"/"), L"/");
    EXPECT_EQ(remove_backslash(L"/srv/dir/"), L"/srv/dir");
    EXPECT_EQ(remove_backslash(L"dir"), L"dir");
    EXPECT_EQ(remove_backslash(L""), L"");
    EXPECT_EQ(with_backslash(L"/srv"), L"/srv/");
    EXPECT_EQ(with_backslash(L""), L"");
    std::wstring p = L"/srv/";
    append_backslash(p);
    EXPECT_EQ(p, L"/srv/");

    // A dot counts only within the last path part, so "/dir.x/file" has no extension. The split
    // happens at the last dot. file_extension returns the text after the dot, without the dot and
    // in its original case.
    EXPECT_EQ(split_extension(L"/dir.x/file"),
              std::make_pair(std::wstring(L"/dir.x/file"), std::wstring()));
    EXPECT_EQ(split_extension(L"name.tar.gz"),
              std::make_pair(std::wstring(L"name.tar"), std::wstring(L".gz")));
    EXPECT_EQ(file_extension(L"a.b/c"), L"");
    EXPECT_EQ(file_extension(L"c.TXT"), L"TXT");
    EXPECT_EQ(file_extension("noext"), "");
    // The directory part keeps its trailing separator, a bare name has an empty directory, and a
    // path ending in a separator has an empty file name.
    EXPECT_EQ(split_path(L"/a/b.txt"),
              std::make_pair(std::wstring(L"/a/"), std::wstring(L"b.txt")));
    EXPECT_EQ(split_path(L"b.txt"), std::make_pair(std::wstring(), std::wstring(L"b.txt")));
    EXPECT_EQ(dir_part(L"/a/b"), L"/a/");
    EXPECT_EQ(dir_part(L"b"), L"");
    EXPECT_EQ(file_name_part(L"/a/b"), L"b");
    EXPECT_EQ(file_name_part(L"b"), L"b");
    EXPECT_EQ(file_name_part(L"/a/"), L"");
    EXPECT_EQ(file_name_part("/a/b.txt"), "b.txt");
    EXPECT_EQ(file_name_part("b.txt"), "b.txt");
    EXPECT_EQ(file_name_view(L"/a/b.c.txt"), L"b.c.txt");
    // Both edit q in place. strip_file_name keeps the directory with its separator; strip_dir_part
    // keeps only the name.
    std::wstring q = L"/a/b/c.txt";
    strip_file_name(q);
    EXPECT_EQ(q, L"/a/b/");
    q = L"c.txt";
    strip_file_name(q);
    EXPECT_EQ(q, L"");
    q = L"/a/b/c.txt";
    strip_dir_part(q);
    EXPECT_EQ(q, L"c.txt");
    // An empty path and one starting with '/' are not relative. "C:x", a drive letter without a
    // separator, is.
    EXPECT_FALSE(is_relative_path(L""));
    EXPECT_FALSE(is_relative_path(L"/etc"));
    EXPECT_TRUE(is_relative_path(L"C:x"));
    EXPECT_TRUE(is_relative_path(L"docs/a"));
}

TEST(text_paths, quotes) {
    // A string that is already quoted is left alone. A single '"' is not a pair, so it gets
    // wrapped, and strip_quotes then removes the outer two of the three.
    std::wstring s = L"a b";
    add_quotes(s);
    EXPECT_EQ(s, L"\"a b\"");
    add_quotes(s);
    EXPECT_EQ(s, L"\"a b\"");
    s = L"\"";
    add_quotes(s);
    EXPECT_EQ(s, L"\"\"\"");
    strip_quotes(s);
    EXPECT_EQ(s, L"\"");
    s = L"\"x\"";
    strip_quotes(s);
    EXPECT_EQ(s, L"x");
}

// Only the shape the server gives its temporaries is one: a user's file
// that merely looks like it is neither hidden nor swept away, and the shape
// is found wherever it stands in a request's path.
TEST(text_paths, the_servers_temporary_names) {
    // Only ".tq-", sixteen lower-case hex digits and ".tmp" qualify. Fifteen or seventeen digits,
    // upper case, a non-hex letter, a different suffix or a missing leading dot each fail.
    const struct {
        const char* leaf;
        bool temp;
    } leaves[] = {
        {".tq-0123456789abcdef.tmp", true},   {".tq-ffffffffffffffff.tmp", true},
        {".tq-0123456789abcdeg.tmp", false},  {".tq-0123456789ABCDEF.tmp", false},
        {".tq-my-holiday-pics.tmp", false},   {".tq-0123456789abcde.tmp", false},
        {".tq-0123456789abcdef0.tmp", false}, {".tq-0123456789abcdef.tmpx", false},
        {"tq-0123456789abcdef.tmp.", false},  {".tq-0123456789abcdef.TMP", false},
    };
    // Each leaf is also wrapped as a middle part of a longer path, so names_write_temp must find
    // it between separators.
    for (const auto& c : leaves) {
        EXPECT_EQ(cl::is_write_temp_name(c.leaf), c.temp) << c.leaf;
        EXPECT_EQ(cl::names_write_temp(std::string("/a/") + c.leaf + "/b.txt"), c.temp) << c.leaf;
    }
    // A backslash also separates parts. The shape may end the path or be followed by a separator.
    // Extra characters before it or after ".tmp", a non-ASCII digit, or two shapes run together do
    // not count.
    const struct {
        const wchar_t* path;
        bool temp;
    } paths[] = {
        {L"/.tq-0123456789abcdef.tmp", true},
        {L"/shared/.tq-0123456789abcdef.tmp/", true},
        {L"/shared/.tq-0123456789abcdef.tmp/member.txt", true},
        {L"/shared\\.tq-0123456789abcdef.tmp", true},
        {L".tq-0123456789abcdef.tmp", true},
        {L"/shared/x.tq-0123456789abcdef.tmp", false},
        {L"/shared/.tq-0123456789abcdef.tmpfile/", false},
        {L"/shared/.tq-0123456789abcd\u00e9f.tmp", false},
        {L"/shared/.tq-01234567.tmp/.tq-89abcdef.tmp", false},
        {L"/a.b/.c/.tq-0123456789abcdef.tmp", true},
        {L"/..tq-0123456789abcdef.tmp", false},
        {L"/x/.tq-0123456789abcdef.tmp.tq-0123456789abcdef.tmp", false},
        {L"/", false},
        {L"", false},
    };
    for (const auto& c : paths)
        EXPECT_EQ(cl::names_write_temp(std::wstring_view(c.path)), c.temp)
            << cl::utf16_to_utf8(c.path);
}

// Parameter names are found only outside quotes and at a boundary, so a
// quoted value or a longer name that ends in the wanted one cannot stand in.
TEST(TextHelpersForCallers, FindUnquotedAndBoundedReaders) {
    // A match must start the text or follow a comma plus spaces or tabs, and lie outside quotes,
    // where an escaped quote does not close them. The quoted "nonce" is skipped and the one at 20
    // found. "cnonce" does not match, an unclosed quote hides the rest, and an empty name finds
    // nothing.
    const struct {
        const char* text;
        const char* name;
        size_t at;
    } finds[] = {
        {"realm=\"a, nonce=x\", nonce=y", "nonce", 20},
        {"cnonce=1, nonce=2", "nonce", 10},
        {"nonce=1", "nonce", 0},
        {"a=\"x\\\" nonce=1\"", "nonce", std::string::npos},
        {"a=\"open", "open", std::string::npos},
        {"x", "", std::string::npos},
        {"a=1,\tqop=auth", "qop", 5},
    };
    for (const auto& f : finds)
        EXPECT_EQ(cl::rstring_find_unquoted(f.text, f.name), f.at) << f.text;
    // A third argument makes ';' the separator in place of the comma.
    EXPECT_EQ(cl::rstring_find_unquoted("a;b", "b", ';'), 2u);

    // Reads at most n digits: four from "20061104" give 2006, and two from offset 4 give 11. A
    // null pointer gives 0.
    EXPECT_EQ(cl::parse_int_n("20061104", 4), 2006);
    EXPECT_EQ(cl::parse_int_n(L"20061104" + 4, 2), 11);
    EXPECT_EQ(cl::parse_int_n("7", 10), 7); // stops at the terminator
    EXPECT_EQ(cl::parse_int_n(static_cast<const char*>(nullptr), 3), 0);

    // The copies return views trimmed on one side only. rstring_trim_w trims both sides, and
    // all-space input leaves an empty view.
    EXPECT_EQ(cl::trim_left_copy(std::string_view(" \t a b \n")), "a b \n");
    EXPECT_EQ(cl::trim_right_copy(std::wstring_view(L" a b \r\n")), L" a b");
    EXPECT_EQ(cl::trim_left_copy(std::wstring_view(L"   ")), L"");
    cl::wrstring v = cl::rstring_trim_w(cl::wrstring(L"  x y\t"));
    EXPECT_EQ(std::wstring(v.data(), v.size()), L"x y");
    EXPECT_EQ(cl::rstring_trim_w(cl::wrstring(L" \t ")).size(), 0u);
}
