/*
 * Evaluates CalDAV calendar-query and CardDAV addressbook-query filters against one parsed object
 * held as an ical_properties table, whose keys are component paths such as "/VCALENDAR/VEVENT"
 * with property names after a comma. Component filters walk the numbered repeats of each component
 * and recurse into their child filters. Property filters gather the matching keys and test time
 * ranges, text matches and parameter filters, and text matches first fold case by the chosen
 * collation. calendar_time_spans records the first and last instance time of each top-level
 * component kind, and span_query_of with spans_may_match uses that record to rule an object out
 * before a full match.
 */
#include "dav/caldav/ical_query.h"

#include <chrono>

#include <algorithm>

namespace {

// Appends the simple lower-case form of one code point as UTF-8. Covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals: the letters
// address books are searched in; others stay as they are.
void append_folded(std::string& out, char32_t c) {
    // The scripts above are handled by range. ASCII capitals and the Latin-1, Greek and Cyrillic
    // blocks listed move up 32 (0x41 gives 0x61, 0x410 gives 0x430), and 0x400–0x40F moves up 80.
    // In 0x100–0x17E one member of each pair moves up one: the even one outside 0x139–0x148 and
    // below 0x179, the odd one inside 0x139–0x148 and 0x179–0x17E. So 0x100 gives 0x101 and 0x139
    // gives 0x13A, and the listed exceptions stay as they are.
    if (c >= 'A' && c <= 'Z')
        c += 32;
    else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
             (c >= 0x410 && c <= 0x42F))
        c += 32;
    else if (c >= 0x400 && c <= 0x40F)
        c += 80;
    else if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F &&
             ((c < 0x139 || c > 0x148) && (c < 0x179)) && c % 2 == 0)
        c += 1;
    else if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1)
        c += 1;
    // The folded code point is re-encoded in one to four UTF-8 bytes, chosen by its size; 0xE9
    // needs two bytes, 0xC3 and 0xA9.
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Decodes UTF-8 one sequence at a time and folds each code point; a byte that does not start a
// well-formed sequence is copied as it is, so invalid input still compares octet by octet.
std::string unicode_fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; any other lead gives 0.
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(char(b)); // not UTF-8: compared as it is
            ++i;
            continue;
        }
        // Keeps the lead's payload bits (0x1F for two bytes, 0x0F for three, 0x07 for four) and
        // shifts in six bits per continuation byte; 0xC3 0x89 gives 0x03 << 6 | 0x09 = 0xC9.
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        bool ok = true;
        for (int k = 1; k < n; ++k) {
            unsigned char cb = s[i + k];
            if ((cb & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cb & 0x3F);
        }
        // On a bad continuation only the lead byte is copied, and the scan resumes at the next
        // byte, which is then judged as a lead of its own.
        if (!ok) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        append_folded(out, c);
        i += n;
    }
    return out;
}

// Folds only A–Z, byte by byte, so every non-ASCII byte passes through untouched.
std::string ascii_fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The properties of a component that a prop-filter looks at: each key whose
// property name is `name`, numbered repeats included; in a vCard also those
// of a group (item1.EMAIL).
std::vector<std::string> occurrences(const ical_properties& table, const std::string& component,
                                     std::string_view name, bool vcard) {
    std::vector<std::string> keys;
    const std::string prefix = component + ",";
    // Calendar properties are looked up as prefix, exact name and repeat suffix, so case must
    // match; the walk stops at the first missing number.
    if (!vcard) {
        for (size_t k = 0;; ++k) {
            std::string key = prefix + std::string(name) + instance_suffix(k);
            if (!table.count(key)) break;
            keys.push_back(std::move(key));
        }
        return keys;
    }
    // vCard names are matched without regard to case and may follow a group label, so every
    // property of the component is scanned instead.
    const bool grouped_name = name.find('.') != std::string_view::npos;
    for (auto it = table.lower_bound(prefix); it != table.end() && it->first.starts_with(prefix);
         ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        // Unless the filter itself names a group, the label up to the first dot is dropped, so
        // EMAIL finds item1.EMAIL as well as EMAIL.
        if (!grouped_name) {
            size_t dot = rest.find('.');
            if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
        }
        if (rest.size() < name.size() || !ascii_iequals(rest.substr(0, name.size()), name))
            continue;
        // After the name there must be nothing or a repeat number starting with 2–9: EMAIL2 and
        // EMAIL10 count, but EMAILS, EMAIL1 and EMAIL02 do not.
        std::string_view number = rest.substr(name.size());
        if (!number.empty() && (number[0] < '2' || number[0] > '9' ||
                                number.find_first_not_of("0123456789") != std::string_view::npos))
            continue;
        keys.push_back(it->first);
    }
    return keys;
}

} // namespace

// An absent collation means i;ascii-casemap, and an unknown name gives nullopt.
std::optional<text_collation> collation_of(std::string_view name) {
    if (name.empty() || name == "i;ascii-casemap") return text_collation::ascii_casemap;
    if (name == "i;octet") return text_collation::octet;
    if (name == "i;unicode-casemap") return text_collation::unicode_casemap;
    return std::nullopt;
}

// An absent match type means contains, and an unknown name gives nullopt.
std::optional<text_match::kind> match_type_of(std::string_view name) {
    if (name.empty() || name == "contains") return text_match::contains;
    if (name == "equals") return text_match::equals;
    if (name == "starts-with") return text_match::starts_with;
    if (name == "ends-with") return text_match::ends_with;
    return std::nullopt;
}

namespace {

// Octet collation compares the bytes as given, so the text comes back unfolded.
std::string folded(text_collation collation, std::string_view s) {
    switch (collation) {
    case text_collation::ascii_casemap:
        return ascii_fold(s);
    case text_collation::unicode_casemap:
        return unicode_fold(s);
    case text_collation::octet:
        break;
    }
    return std::string(s);
}

} // namespace

// Caches the folded pattern so that text_matches need not fold it again for each value. Call it
// again after changing pattern or collation, because text_matches uses the cached copy whenever
// prepared is set.
void text_match::prepare() {
    folded_pattern = folded(collation, pattern);
    prepared = true;
}

bool text_matches(const text_match& m, std::string_view text) {
    std::string folded_text, folded_pattern;
    std::string_view t = text, p = m.pattern;
    // Both sides are folded with the same collation; under octet the views stay on the raw text
    // and pattern.
    if (m.collation != text_collation::octet) {
        folded_text = folded(m.collation, text);
        t = folded_text;
        if (m.prepared) {
            p = m.folded_pattern;
        } else {
            folded_pattern = folded(m.collation, m.pattern);
            p = folded_pattern;
        }
    }
    bool r = false;
    switch (m.match_type) {
    case text_match::equals:
        r = t == p;
        break;
    case text_match::starts_with:
        r = t.starts_with(p);
        break;
    case text_match::ends_with:
        r = t.ends_with(p);
        break;
    case text_match::contains:
        // An empty pattern is never contained. With equals, an empty pattern matches only empty
        // text, and with starts-with or ends-with it matches any text.
        r = !p.empty() && t.find(p) != std::string_view::npos;
        break;
    }
    // negate flips the result, so a negated contains with an empty pattern is true for every
    // value.
    return r != m.negate;
}

// Decided in order: a nameless filter never matches, and a missing parameter matches only
// is-not-defined. A present parameter fails is-not-defined, and without a text match its presence
// is enough. Otherwise one of the parameter's values must match.
bool match_param_filter(const param_filter& f, std::string_view params) {
    if (f.name.empty()) return false;
    std::vector<std::string> values = ical_param_values(params, f.name);
    if (values.empty()) return f.is_not_defined;
    if (f.is_not_defined) return false;
    if (!f.match) return true;
    return std::any_of(values.begin(), values.end(),
                       [&](const std::string& v) { return text_matches(*f.match, v); });
}

bool match_prop_filter(const prop_filter& f, const ical_properties& table, const ical_zones& zones,
                       const std::string& component, bool vcard) {
    if (f.name.empty()) return false;
    std::vector<std::string> keys = occurrences(table, component, f.name, vcard);
    // is-not-defined holds only when no occurrence exists, whatever else the filter holds.
    if (f.is_not_defined) return keys.empty();
    const bool no_conditions = !f.range && f.matches.empty() && f.params.empty();
    for (const std::string& key : keys) {
        // A filter with no tests matches as soon as one occurrence exists; with no occurrence at
        // all, the loop ends and the result is false.
        if (no_conditions) return true;
        const auto& pair = table.at(key);
        size_t passed = 0, tested = 0;
        // Counts the tests run on this occurrence. all-of needs passed == tested and any-of needs
        // one pass, and the filter matches if any single occurrence qualifies.
        auto note = [&](bool ok) {
            ++tested;
            passed += ok;
        };
        if (f.range) note(property_time_range_test(table, zones, key, *f.range));
        for (const text_match& m : f.matches)
            note(text_matches(m, pair.second));
        for (const param_filter& p : f.params)
            note(match_param_filter(p, pair.first));
        if (f.all_of ? passed == tested : passed > 0) return true;
    }
    return false;
}

bool match_comp_filter(const comp_filter& f, const ical_properties& table, const ical_zones& zones,
                       const std::string& parent, const rrule_limits& limits) {
    // Repeats sit at parent, name and repeat suffix. The filter matches if any repeat passes its
    // time range and every child property and component filter, and it gives false once the next
    // repeat is missing.
    if (f.name.empty()) return false;
    const std::string base = parent + "/" + f.name;
    // is-not-defined looks only at the path of the first repeat.
    if (f.is_not_defined) return table.find(base) == table.end();
    for (size_t k = 0;; ++k) {
        const std::string path = base + instance_suffix(k);
        if (table.find(path) == table.end()) return false;
        if (f.range && !component_time_range_test(table, zones, path, f.name, *f.range, limits))
            continue;
        bool ok = std::all_of(f.props.begin(), f.props.end(), [&](const prop_filter& p) {
            // Property filters inside calendar components use the exact-case lookup (vcard false).
            return match_prop_filter(p, table, zones, path, false);
        });
        ok = ok && std::all_of(f.comps.begin(), f.comps.end(), [&](const comp_filter& c) {
                 return match_comp_filter(c, table, zones, path, limits);
             });
        if (ok) return true;
    }
}

bool match_calendar(const calendar_query_filter& filter, const ical_properties& table) {
    // With no root filter every object matches. The zone set is built for this object alone, so
    // each TZID in it is resolved at most once per call.
    if (!filter.root) return true;
    ical_zones zones(table, filter.floating_zone.get());
    return match_comp_filter(*filter.root, table, zones, std::string(), filter.limits);
}

bool match_vcard(const addressbook_query_filter& filter, const ical_properties& table) {
    // With all-of, the first failing filter gives false; with any-of, the first passing one gives
    // true. Past the loop, all-of means every filter passed and any-of means none did.
    if (filter.props.empty()) return true;
    ical_zones zones(table);
    for (const prop_filter& p : filter.props) {
        bool ok = match_prop_filter(p, table, zones, "/VCARD", true);
        if (ok && !filter.all_of) return true;
        if (!ok && filter.all_of) return false;
    }
    return filter.all_of;
}

// Records, for each component kind directly under VCALENDAR, whether one exists and its earliest
// and latest instance times. usable is only set after the walk, so an object with no VCALENDAR or
// with a second one returns without it.
calendar_spans calendar_time_spans(const ical_properties& table) {
    calendar_spans out;
    // A second VCALENDAR in one object is rare; such objects are evaluated.
    if (table.find("/VCALENDAR") == table.end() || table.find("/VCALENDAR2") != table.end())
        return out;
    const ical_zones zones(table);
    const std::string top = "/VCALENDAR/";
    rrule_limits limits;
    // Expansion is limited to 50 ms per call of component_instances, and a kind whose expansion
    // fails is marked unknown rather than partly recorded.
    limits.max_time = std::chrono::milliseconds(50);
    for (auto it = table.lower_bound(top); it != table.end() && it->first.starts_with(top); ++it) {
        const std::string& path = it->first;
        const std::string_view rest = std::string_view(path).substr(top.size());
        // Only direct children count: a path with a further component or a property after the top
        // level is skipped.
        if (rest.find_first_of("/,") != std::string_view::npos) continue;
        const std::string_view kind = without_repeat_number(rest);
        const int index = calendar_spans::kind_of(kind);
        if (index < 0) continue;
        calendar_spans::span& span = out.kinds[index];
        span.present = true;
        // Once a kind is unknown, later components of that kind are only noted as present.
        if (!span.known) continue;
        // A rule without an end has instances without end.
        bool endless = false;
        for (size_t k = 0;; ++k) {
            auto r = table.find(path + ",RRULE" + instance_suffix(k));
            if (r == table.end()) break;
            rrule_set rule;
            // An RRULE with neither COUNT nor UNTIL repeats without end, so the kind's span cannot
            // be bounded.
            if (rule.parse(r->second.second) && rule.count < 0 && !rule.has_until) endless = true;
        }
        std::vector<component_instance> instances;
        if (endless ||
            !component_instances(table, zones, path, kind, time_range{}, instances, limits)) {
            span.known = false;
            continue;
        }
        for (const component_instance& i : instances) {
            // An instance with the overlap rule always can match any range, so its kind's span
            // becomes unknown.
            if (i.rule == overlap_rule::always) {
                span.known = false;
                break;
            }
            span.first = std::min({span.first, i.start, i.end});
            span.last =
                std::max({span.last, i.start, i.end,
                          i.rule == overlap_rule::todo_created ? ical_max_time : ical_min_time});
        }
    }
    out.usable = true;
    return out;
}

int calendar_spans::kind_of(std::string_view name) {
    for (int k = 0; k < kind_count; ++k)
        if (name == kind_names[k]) return k;
    return -1;
}

// Only a VCALENDAR root with no floating zone, no is-not-defined and no range of its own is
// reduced to needs; any other filter gets q as default-constructed.
span_query span_query_of(const calendar_query_filter& filter) {
    span_query q;
    if (!filter.root || filter.floating_zone) return q;
    const comp_filter& root = *filter.root;
    if (root.name != "VCALENDAR" || root.is_not_defined || root.range) return q;
    // Every child of the calendar's filter must match: one whose kind has no
    // instance in its range rules the object out.
    for (const comp_filter& c : root.comps) {
        if (!c.range || c.is_not_defined) continue;
        const int kind = calendar_spans::kind_of(c.name);
        if (kind >= 0) q.needs.push_back({kind, *c.range});
    }
    // any is set when no child gave a need, and then the spans cannot rule the object out.
    q.any = q.needs.empty();
    return q;
}

bool spans_may_match(const span_query& query, const calendar_spans& spans) {
    // Returns false only when a needed kind is absent or its known span lies wholly outside the
    // range. With a span from 100 to 200 and a range starting at 300, last 200 < 300 rules the
    // object out, while unknown spans are let through.
    if (query.any || !spans.usable) return true;
    for (const span_query::need& n : query.needs) {
        const calendar_spans::span& span = spans.kinds[n.kind];
        if (!span.present) return false; // no component of that kind
        if (!span.known) continue;
        if (span.last < n.range.start || span.first > n.range.end) return false;
    }
    return true;
}

bool spans_may_match(const calendar_query_filter& filter, const calendar_spans& spans) {
    return spans_may_match(span_query_of(filter), spans);
}

// Parses the text and returns the first top-level VTIMEZONE key, in table order, whose rules load;
// nullptr when none does.
std::shared_ptr<const timezone_rules> load_calendar_timezone(std::string_view text) {
    ical_properties table;
    parse_ical(text, table);
    for (const auto& [key, pair] : table) {
        if (key.find(',') == std::string::npos && key.ends_with("/VTIMEZONE")) {
            auto rules = std::make_shared<timezone_rules>();
            if (rules->load(table, key)) return rules;
        }
    }
    return nullptr;
}
