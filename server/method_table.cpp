/*
 * Keeps the methods the server answers in a fixed table of at most 32 rows, seeded with GET, HEAD,
 * POST and OPTIONS, together with the matching "Allow" text. Rows are appended by add_methods and
 * afterwards only read. The row count is stored with release order and loaded with acquire, so a
 * reader that sees a count also sees the rows below it. Look-ups compare names in row order.
 */
#include "server/method_table.h"

#include "core/text.h"
#include "server/http_request.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// GET, HEAD and OPTIONS share one request class, told apart by the get_mode fixed at compile time.
template <get_mode Mode> std::unique_ptr<http_request> make_get(cl::sh_ptr<response_headers> h) {
    return std::make_unique<http_get_request>(std::move(h), Mode);
}
std::unique_ptr<http_request> make_post(cl::sh_ptr<response_headers> h) {
    return std::make_unique<http_post_request>(std::move(h));
}

// Written before the first request and only read after: the count is
// published last.
struct table {
    std::array<method_row, 32> rows{{
        {"GET", make_get<mode_get>, false, true},
        {"HEAD", make_get<mode_head>, false, true},
        {"POST", make_post, false, true},
        {"OPTIONS", make_get<mode_options>, false, true},
    }};
    std::atomic<std::size_t> count{4};
    std::string allow = "GET,HEAD,POST,OPTIONS";
};

table& the_table() {
    static table t;
    return t;
}

} // namespace

void add_methods(const method_row* rows, std::size_t count) {
    table& t = the_table();
    std::size_t n = t.count.load(std::memory_order_relaxed);
    // Rows beyond the 32nd are dropped without notice. A name already in the table before this
    // call is skipped. The allow text grows by one name for each row added.
    for (std::size_t i = 0; i < count && n < t.rows.size(); ++i)
        if (!find_method(rows[i].name)) {
            t.rows[n++] = rows[i];
            t.allow.append(",").append(rows[i].name);
        }
    t.count.store(n, std::memory_order_release);
}

const method_row* find_method(std::string_view name) {
    const table& t = the_table();
    const std::size_t n = t.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i)
        if (t.rows[i].name == name) return &t.rows[i];
    return nullptr;
}

const std::string& allow_list() {
    return the_table().allow;
}

bool method_reads(std::string_view name) {
    const method_row* row = find_method(name);
    return row && row->reads;
}

bool method_changes_target(std::wstring_view name) {
    const table& t = the_table();
    const std::size_t n = t.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view row = t.rows[i].name;
        // Both sides are lowered before comparing, byte against wide character, so "put" matches
        // the row "PUT". Only rows marked changes_target can match.
        const auto same = [](char a, wchar_t b) {
            return cl::to_lower_w(static_cast<unsigned char>(a)) == cl::to_lower_w(b);
        };
        if (t.rows[i].changes_target && row.size() == name.size() &&
            std::equal(row.begin(), row.end(), name.begin(), same))
            return true;
    }
    return false;
}
