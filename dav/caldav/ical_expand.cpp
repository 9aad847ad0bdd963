/*
 * Expands calendar components into timed instances and tests them against a time range, working on
 * an ical_properties table keyed by paths such as "/VCALENDAR/VEVENT" with ",NAME" for each
 * property; each entry holds a pair of (parameter text, value). component_instances is the core:
 * it picks an overlap rule and a length from DTSTART, DTEND, DURATION and DUE, then expands RRULE
 * and RDATE in the wall clock of DTSTART and drops starts named by EXRULE, EXDATE or overriding
 * siblings. instance_overlaps applies the chosen rule to a range, and component_time_range_test,
 * alarm_instances and expand_calendar_data build on both. The expanding functions return false
 * when rrule_limits or the byte bound cut the result short.
 */
#include "dav/caldav/ical_expand.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// Used both as the length of a nominal day and as slack for zone offsets when windows are widened.
constexpr int64_t day_seconds = 86400;

// Null when the key is absent; first of the pair is the parameter text, second the value.
const std::pair<std::string, std::string>* find(const ical_properties& t, const std::string& key) {
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// The start times of the RECURRENCE-ID overrides that share the UID of the
// master at `path`: those instances of the master are replaced by them.
std::set<ical_seconds> overridden_ids(const ical_properties& table, const ical_zones& zones,
                                      const std::string& path, std::string_view name) {
    std::set<ical_seconds> ids;
    auto uid = find(table, path + ",UID");
    if (!uid) return ids;
    // Siblings share the parent path and the bare component name; they are numbered through
    // instance_suffix from 0, and the first missing number ends the scan.
    const std::string base = path.substr(0, path.rfind('/') + 1) + std::string(name);
    for (size_t k = 0;; ++k) {
        std::string sibling = base + instance_suffix(k);
        if (!table.count(sibling)) break;
        if (sibling == path) continue;
        auto other = find(table, sibling + ",UID");
        if (!other || other->second != uid->second) continue;
        // A sibling whose RECURRENCE-ID cannot be read as a time replaces nothing.
        if (auto t = property_utc_time(table, zones, sibling + ",RECURRENCE-ID")) ids.insert(*t);
    }
    return ids;
}

// Nominal days are added on the wall clock, so an instance keeps its local end time across a
// zone-offset change. approx counts each day as 86400 s: days 1 and secs 3600 give 90000.
struct length {
    int64_t days = 0; // nominal: wall-clock days
    int64_t secs = 0; // exact
    int64_t approx() const { return days * day_seconds + secs; }
};

bool todo_without_start(const ical_properties& table, const ical_zones& zones,
                        const std::string& path, std::vector<component_instance>& out) {
    component_instance inst;
    auto due = property_utc_time(table, zones, path + ",DUE");
    auto created = property_utc_time(table, zones, path + ",CREATED");
    auto completed = property_utc_time(table, zones, path + ",COMPLETED");
    if (due) {
        inst.rule = overlap_rule::todo_due_only;
        inst.start = inst.end = *due;
    } else if (created && completed) {
        inst.rule = overlap_rule::todo_created_completed;
        inst.start = *created;
        inst.end = *completed;
    } else if (completed) {
        inst.rule = overlap_rule::todo_completed;
        inst.start = inst.end = *completed;
    } else if (created) {
        inst.rule = overlap_rule::todo_created;
        inst.start = inst.end = *created;
    } else {
        inst.rule = overlap_rule::always;
    }
    out.push_back(inst);
    return true;
}

// With no TRIGGER the alarm has no instances but still counts as complete. Offsets are 0 plus one
// per REPEAT, DURATION apart, with at most 1000 repeats: REPEAT 3 and PT5M give 0, 300, 600 and
// 900.
bool alarm_instances(const ical_properties& table, const ical_zones& zones, const std::string& path,
                     const time_range& window, std::vector<component_instance>& out,
                     const rrule_limits& limits) {
    auto trigger = find(table, path + ",TRIGGER");
    if (!trigger) return true;
    std::vector<ical_seconds> offsets{0};
    if (auto rep = find(table, path + ",REPEAT")) {
        ical_duration every;
        // A non-numeric REPEAT reads as 0, which adds no repeats.
        int n = std::atoi(rep->second.c_str());
        auto dur = find(table, path + ",DURATION");
        if (n > 0 && dur && parse_ical_duration(dur->second, every) && every.total() > 0)
            for (int i = 1; i <= std::min(n, 1000); ++i)
                offsets.push_back(i * every.total());
    }
    auto push = [&](ical_seconds t) {
        for (ical_seconds o : offsets) {
            component_instance inst;
            inst.start = inst.end = inst.recurrence_id = t + o;
            inst.rule = overlap_rule::instant;
            out.push_back(inst);
        }
    };
    // An absolute trigger is converted with no zone id and does not depend on the parent's
    // instances.
    ical_datetime absolute;
    if (parse_ical_datetime(trigger->second, absolute)) {
        push(zones.to_utc(absolute, {}));
        return true;
    }
    ical_duration d;
    // A trigger that is neither a date-time nor a duration gives no instances, without marking the
    // result incomplete.
    if (!parse_ical_duration(trigger->second, d)) return true;
    // The parent is the component holding the alarm; its bare name selects how it expands.
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string_view parent_name =
        without_repeat_number(std::string_view(parent).substr(parent.rfind('/') + 1));
    // offsets.back() is the largest offset, since they are pushed in increasing order. The
    // widening lets an anchor outside the window whose alarm lands inside it still be found:
    // -PT15M with three 5-minute repeats gives 900 + 900 + 86400 = 88200.
    const int64_t reach = std::abs(d.total()) + offsets.back() + day_seconds;
    time_range wide{window.start - reach, window.end + reach};
    std::vector<component_instance> anchors;
    // Alarm times are not cut to the window here; callers test each instance with
    // instance_overlaps.
    bool whole = component_instances(table, zones, parent, parent_name, wide, anchors, limits);
    // RELATED=END anchors on each parent instance's end; any other value anchors on its start.
    const bool at_end = ascii_iequals(ical_param_value(trigger->first, "RELATED"), "END");
    for (const component_instance& a : anchors)
        push((at_end ? a.end : a.start) + d.total());
    return whole;
}

} // namespace

// Empty bounds keep time_range's defaults. Values are taken as their plain seconds, with no zone
// conversion. out is reset first, so on a false return it may hold only the start.
bool parse_time_range(std::string_view start, std::string_view end, time_range& out) {
    out = time_range{};
    ical_datetime dt;
    if (!start.empty()) {
        if (!parse_ical_datetime(start, dt)) return false;
        out.start = dt.seconds;
    }
    if (!end.empty()) {
        if (!parse_ical_datetime(end, dt)) return false;
        out.end = dt.seconds;
    }
    return true;
}

// Each rule keeps its own edge cases. An interval is half-open: 10:00–11:00 against a range of
// 11:00–12:00 gives 10:00 < 12:00 but not 11:00 > 11:00, so no overlap. An instant must lie in
// [r.start, r.end).
bool instance_overlaps(const component_instance& i, const time_range& r) {
    switch (i.rule) {
    case overlap_rule::interval:
        return i.start < r.end && i.end > r.start;
    case overlap_rule::instant:
        return r.start <= i.start && i.start < r.end;
    case overlap_rule::freebusy:
        return r.start <= i.end && r.end > i.start;
    case overlap_rule::todo_duration:
        return r.start <= i.end && (r.end > i.start || r.end >= i.end);
    case overlap_rule::todo_due:
        return (r.start < i.end || r.start <= i.start) && (r.end > i.start || r.end >= i.end);
    case overlap_rule::todo_due_only:
        return r.start < i.end && r.end >= i.end;
    case overlap_rule::todo_created_completed:
        return (r.start <= i.start || r.start <= i.end) && (r.end >= i.start || r.end >= i.end);
    case overlap_rule::todo_completed:
        return r.start <= i.end && r.end >= i.end;
    case overlap_rule::todo_created:
        return r.end > i.start;
    case overlap_rule::always:
        return true;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

bool component_instances(const ical_properties& table, const ical_zones& zones,
                         const std::string& path, std::string_view name, const time_range& window,
                         std::vector<component_instance>& out, const rrule_limits& limits) {
    if (name == "VALARM") return alarm_instances(table, zones, path, window, out, limits);
    if (name == "VFREEBUSY") {
        auto s = property_utc_time(table, zones, path + ",DTSTART");
        auto e = property_utc_time(table, zones, path + ",DTEND");
        if (s && e) {
            out.push_back({*s, *e, *s, overlap_rule::freebusy});
            return true;
        }
        // Without both DTSTART and DTEND, each FREEBUSY period becomes one instance, and a period
        // of zero length becomes an instant.
        std::vector<ical_period> periods;
        collect_periods(table, zones, path + ",FREEBUSY", std::nullopt, periods);
        for (const ical_period& p : periods)
            out.push_back({p.start, p.end, p.start,
                           p.end > p.start ? overlap_rule::interval : overlap_rule::instant});
        return true;
    }
    ical_datetime dt;
    std::string tzid;
    auto start = property_utc_time(table, zones, path + ",DTSTART", &dt, &tzid);
    if (!start) {
        // Components other than VTODO that have no DTSTART yield no instances.
        if (name == "VTODO") return todo_without_start(table, zones, path, out);
        return true;
    }
    // The default is an instant of zero length. A VTODO with neither DURATION nor DUE stays an
    // instant, and a timed VJOURNAL ignores DTEND and DURATION.
    length len;
    overlap_rule rule = overlap_rule::instant;
    ical_duration dur;
    const bool has_duration = [&] {
        auto d = find(table, path + ",DURATION");
        return d && parse_ical_duration(d->second, dur);
    }();
    if (name == "VTODO") {
        if (has_duration) {
            rule = overlap_rule::todo_duration;
            len = {dur.days, dur.seconds};
        } else if (auto due = property_utc_time(table, zones, path + ",DUE")) {
            rule = overlap_rule::todo_due;
            // A DUE before DTSTART is clamped to zero length; this length is exact seconds in UTC,
            // not nominal days.
            len.secs = std::max<int64_t>(0, *due - *start);
        }
    } else if (name == "VJOURNAL") {
        if (dt.is_date) {
            rule = overlap_rule::interval;
            len.days = 1;
        }
    } else if (auto end = property_utc_time(table, zones, path + ",DTEND")) {
        // A DTEND not after DTSTART leaves the event an instant.
        if (*end > *start) {
            rule = overlap_rule::interval;
            len.secs = *end - *start;
        }
    } else if (has_duration) {
        if (dur.total() > 0) {
            rule = overlap_rule::interval;
            len = {dur.days, dur.seconds};
        }
    } else if (dt.is_date) {
        rule = overlap_rule::interval;
        len.days = 1;
    }

    // wall is a reading in DTSTART's zone. With nominal days, the days are added on the wall clock
    // before conversion and the exact seconds after it, so P1D from 09:00 local ends at 09:00 the
    // next local day, whether that is 23, 24 or 25 hours later.
    auto make = [&](ical_seconds wall) {
        component_instance inst;
        ical_datetime reading{wall, dt.is_date, dt.utc};
        inst.start = inst.recurrence_id = zones.to_utc(reading, tzid);
        inst.end =
            len.days
                ? zones.to_utc({wall + len.days * day_seconds, dt.is_date, dt.utc}, tzid) + len.secs
                : inst.start + len.secs;
        inst.rule = rule;
        inst.is_date = dt.is_date;
        return inst;
    };

    const bool is_override = table.count(path + ",RECURRENCE-ID") != 0;
    const bool has_rrule = table.count(path + ",RRULE") != 0;
    const bool has_rdate = table.count(path + ",RDATE") != 0;
    // An override is one instance even if it carries its own rules. A single instance is produced
    // whatever the window, because callers filter.
    if (is_override || (!has_rrule && !has_rdate)) {
        out.push_back(make(dt.seconds));
        return true;
    }

    // Recurring: expand in the wall clock of DTSTART over the window widened
    // by the instance length (an instance that starts before the range can
    // run into it) and a day for the zone offset.
    const int64_t reach = std::max<int64_t>(0, len.approx()) + 2 * day_seconds;
    // ical_min_time and ical_max_time mark open bounds and are kept as they are, so the
    // subtraction cannot run past them. A one-hour instance gives reach = 3600 + 172800 = 176400.
    const ical_seconds from_wall =
        window.start == ical_min_time ? ical_min_time : window.start - reach;
    // The end needs only zone slack, since an instance starting after the range cannot meet it.
    const ical_seconds to_wall =
        window.end == ical_max_time ? ical_max_time : window.end + day_seconds;
    bool whole = true;
    std::vector<ical_seconds> walls;
    std::vector<ical_seconds> excluded;
    // Repeated properties are read from instance_suffix(0) up to the first gap, and one that fails
    // to parse is skipped. A UTC UNTIL is moved onto DTSTART's wall clock unless DTSTART is itself
    // UTC. A date UNTIL includes its whole day (+86399), and a floating UNTIL is taken as it is.
    auto expand_rules = [&](const char* prop, std::vector<ical_seconds>& readings) {
        for (size_t k = 0;; ++k) {
            auto r = find(table, path + "," + prop + instance_suffix(k));
            if (!r) break;
            rrule_set rs;
            if (!rs.parse(r->second)) continue;
            ical_seconds until = ical_max_time;
            if (rs.has_until)
                until = rs.until.utc
                            ? (dt.utc ? rs.until.seconds : zones.to_local(rs.until.seconds, tzid))
                        : rs.until.is_date ? rs.until.seconds + day_seconds - 1
                                           : rs.until.seconds;
            // The bound on instances holds for the component, not per rule.
            if (readings.size() >= limits.max_results) {
                whole = false;
                break;
            }
            // Each rule may add only what the shared bound still allows.
            rrule_limits left = limits;
            left.max_results = limits.max_results - readings.size();
            if (!rs.expand(dt.seconds, from_wall, to_wall, until, readings, left)) whole = false;
        }
    };
    expand_rules("RRULE", walls);
    // DTSTART itself is an instance even when the rule would not produce it; a duplicate start is
    // removed below.
    if (dt.seconds >= from_wall && dt.seconds <= to_wall) walls.push_back(dt.seconds);
    std::vector<ical_seconds> exrule_walls;
    // EXRULE is expanded from the same DTSTART and converted through make, so its starts compare
    // directly with instance starts in UTC.
    expand_rules("EXRULE", exrule_walls);
    for (ical_seconds w : exrule_walls)
        excluded.push_back(make(w).start);
    std::vector<ical_period> exdates;
    collect_periods(table, zones, path + ",EXDATE", std::nullopt, exdates);
    for (const ical_period& p : exdates)
        excluded.push_back(p.start);
    // An override's RECURRENCE-ID removes the series instance it replaces, so only the override
    // component reports that start.
    for (ical_seconds id : overridden_ids(table, zones, path, name))
        excluded.push_back(id);
    // Sorted for the binary_search in the loop below.
    std::sort(excluded.begin(), excluded.end());

    std::vector<component_instance> list;
    list.reserve(walls.size());
    for (ical_seconds w : walls) {
        component_instance inst = make(w);
        inst.recurring = true;
        list.push_back(inst);
    }
    std::vector<ical_period> rdates;
    // The component's approximate length is handed on for the RDATE values, except for a
    // date-valued start of zero length.
    collect_periods(table, zones, path + ",RDATE",
                    len.approx() > 0 || !dt.is_date ? std::optional<int64_t>(len.approx())
                                                    : std::nullopt,
                    rdates);
    for (const ical_period& p : rdates) {
        // RDATE periods are already in UTC and are kept only within a day of the window.
        if (window.end != ical_max_time && p.start > window.end + day_seconds) continue;
        if (window.start != ical_min_time && p.end < window.start - day_seconds) continue;
        component_instance inst;
        inst.start = inst.recurrence_id = p.start;
        inst.end = p.end;
        inst.rule = (rule == overlap_rule::interval || rule == overlap_rule::instant)
                        ? (p.end > p.start ? overlap_rule::interval : overlap_rule::instant)
                        : rule;
        inst.is_date = dt.is_date;
        inst.recurring = inst.from_rdate = true;
        list.push_back(inst);
    }
    // One instance per start; an RDATE period wins over the rule's instance.
    std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) {
        return a.start != b.start ? a.start < b.start : a.from_rdate > b.from_rdate;
    });
    // The first flag keeps an instance that starts at ical_min_time. The exclusion test runs after
    // duplicates are removed.
    ical_seconds last = ical_min_time;
    bool first = true;
    for (const component_instance& inst : list) {
        if (!first && inst.start == last) continue;
        first = false;
        last = inst.start;
        if (std::binary_search(excluded.begin(), excluded.end(), inst.start)) continue;
        out.push_back(inst);
    }
    return whole;
}

// Only the instances found count; the completeness result of the expansion is not used.
bool component_time_range_test(const ical_properties& table, const ical_zones& zones,
                               const std::string& path, std::string_view name,
                               const time_range& range, const rrule_limits& limits) {
    std::vector<component_instance> instances;
    component_instances(table, zones, path, name, range, instances, limits);
    return std::any_of(instances.begin(), instances.end(),
                       [&](const component_instance& i) { return instance_overlaps(i, range); });
}

// A missing property never matches. The name is the part after the last comma, stripped of its
// repeat number.
bool property_time_range_test(const ical_properties& table, const ical_zones& zones,
                              const std::string& key, const time_range& range) {
    auto entry = find(table, key);
    if (!entry) return false;
    std::string_view name = without_repeat_number(std::string_view(key).substr(key.rfind(',') + 1));
    // A span of positive length overlaps half-open; a point must lie in [range.start, range.end).
    auto meets = [&](ical_seconds s, ical_seconds e) {
        return e > s ? s < range.end && e > range.start : range.start <= s && s < range.end;
    };
    // These list properties match when any one of their periods does.
    if (name == "RDATE" || name == "EXDATE" || name == "FREEBUSY") {
        std::vector<ical_period> periods;
        parse_period_list(entry->second, entry->first, zones, std::nullopt, periods);
        return std::any_of(periods.begin(), periods.end(),
                           [&](const ical_period& p) { return meets(p.start, p.end); });
    }
    static constexpr std::string_view timed[] = {"COMPLETED",     "CREATED",      "DTEND",
                                                 "DUE",           "DTSTART",      "DTSTAMP",
                                                 "LAST-MODIFIED", "RECURRENCE-ID"};
    bool is_timed =
        std::find(std::begin(timed), std::end(timed), name) != std::end(timed) ||
        (name == "TRIGGER" && ascii_iequals(ical_param_value(entry->first, "VALUE"), "DATE-TIME"));
    // A property that carries no time matches every range.
    if (!is_timed) return true;
    ical_datetime dt;
    auto t = property_utc_time(table, zones, key, &dt);
    if (!t) return false;
    // A date value covers its whole day, up to the next day's start converted with no zone id.
    return meets(*t, dt.is_date ? zones.to_utc({dt.seconds + day_seconds, true, false}, {}) : *t);
}

namespace {

// Writes the instance's own times into `dst` in UTC (dates stay dates).
std::pair<std::string, std::string> time_value(const component_instance& inst, ical_seconds utc,
                                               ical_seconds wall) {
    // Returns (parameter text, value). A date is written from the wall reading with VALUE=DATE; a
    // time is written in UTC with no parameters.
    if (inst.is_date) return {"VALUE=DATE", format_date(wall)};
    return {std::string(), format_utc(utc)};
}

// 90061 s gives P1D, then 3661 s as T1H1M1S, for "P1DT1H1M1S".
std::string duration_text(int64_t secs) {
    std::string out = "P";
    if (secs > day_seconds) {
        out += std::to_string(secs / day_seconds) + "D";
        secs %= day_seconds;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "T%lldH%lldM%lldS", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return out + buf;
}

// A date-valued start takes a length in whole days (a time part would make
// clients disagree on where the instance ends): the wall-clock days between
// the dates, at least one.
std::string day_duration_text(const component_instance& inst, const ical_zones& zones) {
    const int64_t wall_start = zones.to_local(inst.start, {});
    const int64_t wall_end = zones.to_local(inst.end, {});
    // Rounds to the nearest whole day, so a 23-hour span across an offset change gives (82800 +
    // 43200) / 86400 = 1, and zero days is raised to 1.
    const int64_t days =
        std::max<int64_t>(1, (wall_end - wall_start + day_seconds / 2) / day_seconds);
    return "P" + std::to_string(days) + "D";
}

bool is_recurrence_or_time(std::string_view name) {
    static constexpr std::string_view names[] = {"RRULE",    "RDATE",   "EXRULE",
                                                 "EXDATE",   "DTSTART", "DTEND",
                                                 "DURATION", "DUE",     "RECURRENCE-ID"};
    // Repeated properties such as a second RRULE match through their bare name.
    name = without_repeat_number(name);
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Copies the properties and sub-components of `src` under `dst`; with
// `skip_times`, the recurrence and time properties are left out.
void copy_component(const ical_properties& table, const std::string& src, const std::string& dst,
                    bool skip_times, ical_properties& out) {
    // The component's own key gets an empty entry, as the source tree has.
    out.emplace(dst, std::pair<std::string, std::string>());
    for_each_below(table, src, [&](const ical_properties::value_type& e) {
        // The character after src tells a property (',') from a sub-component ('/'). Only direct
        // properties are filtered, so times inside sub-components such as VALARM are copied
        // unchanged.
        const char sep = e.first[src.size()];
        if (skip_times && sep == ',' && is_recurrence_or_time(e.first.substr(src.size() + 1)))
            return;
        // Keys are renamed by swapping the src prefix for dst; emplace leaves an existing key
        // untouched.
        out.emplace(dst + e.first.substr(src.size()), e.second);
    });
}

} // namespace

ical_properties expand_calendar_data(const ical_properties& table, const ical_zones& zones,
                                     const time_range& range, const rrule_limits& limits,
                                     bool* complete) {
    // Each instance is a copy of its component: the object as a whole gets
    // the instance bound of one rule and a bound on the bytes it copies.
    std::size_t instances_left = limits.max_results;
    std::size_t bytes_left = expanded_bytes_limit;
    bool whole = true;
    ical_properties out;
    // The calendar's own properties are copied first; its sub-components are handled below.
    out.emplace("/VCALENDAR", std::pair<std::string, std::string>());
    const std::string top = "/VCALENDAR";
    for (auto it = table.lower_bound(top + ",");
         it != table.end() && it->first.starts_with(top + ","); ++it)
        out.emplace(it->first, it->second);
    // Output components of each kind are numbered from 0 in the order they are written, whatever
    // their numbers in the input.
    std::map<std::string, size_t> next;
    auto new_key = [&](std::string_view kind) {
        std::string base = top + "/" + std::string(kind);
        return base + instance_suffix(next[base]++);
    };
    bool keep_timezones = false;
    for (auto it = table.lower_bound(top + "/"); it != table.end(); ++it) {
        const std::string& key = it->first;
        if (!key.starts_with(top + "/")) break;
        std::string_view rest = std::string_view(key).substr(top.size() + 1);
        // Only direct children of VCALENDAR are considered here.
        if (rest.find_first_of("/,") != std::string_view::npos) continue;
        std::string_view kind = without_repeat_number(rest);
        // Other kinds, VTIMEZONE among them, are left out at this point.
        if (kind != "VEVENT" && kind != "VTODO" && kind != "VJOURNAL" && kind != "VFREEBUSY")
            continue;
        std::vector<component_instance> all;
        // A component cut short marks the whole result incomplete, but the others are still
        // processed.
        if (!component_instances(table, zones, key, kind, range, all, limits)) whole = false;
        std::vector<component_instance> hits;
        for (const component_instance& i : all)
            if (instance_overlaps(i, range)) hits.push_back(i);
        const bool recurring =
            std::any_of(all.begin(), all.end(), [](auto& i) { return i.recurring; });
        if (hits.empty()) {
            // An instance of a series (an override moved elsewhere) outside
            // the range is no part of the expansion, as the series' own
            // instances there are not.
            if (recurring || table.count(key + ",RECURRENCE-ID")) continue;
            // A series is known by its rule, not by its instances in the
            // range: one with none there (only an override moved into it) is
            // no object to hand back whole, with its rule.
            if (kind != "VFREEBUSY" && table.count(key + ",DTSTART") &&
                (table.count(key + ",RRULE") || table.count(key + ",RDATE")))
                continue;
            // Nothing of it in the range: it travels as it is, with the zones
            // its local times name.
            copy_component(table, key, new_key(kind), false, out);
            keep_timezones = true;
            continue;
        }
        ical_datetime start_reading;
        std::string tzid;
        property_utc_time(table, zones, key + ",DTSTART", &start_reading, &tzid);
        auto duration = find(table, key + ",DURATION");
        const bool has_dtend = table.count(key + ",DTEND") != 0;
        const bool has_due = table.count(key + ",DUE") != 0;
        // Every copy is charged the summed length of all keys and values below the component.
        std::size_t component_bytes = 0;
        for_each_below(table, key, [&](const ical_properties::value_type& c) {
            component_bytes += c.first.size() + c.second.first.size() + c.second.second.size();
        });
        for (const component_instance& inst : hits) {
            // Copies of this component stop once either budget runs out, but later, smaller
            // components may still fit in what is left.
            if (instances_left == 0 || bytes_left < component_bytes) {
                whole = false;
                break;
            }
            --instances_left;
            bytes_left -= component_bytes;
            std::string dst = new_key(kind);
            copy_component(table, key, dst, true, out);
            // A date instance is written as the local date of its UTC start.
            ical_seconds wall = inst.is_date ? zones.to_local(inst.start, {}) : inst.start;
            out[dst + ",DTSTART"] = time_value(inst, inst.start, wall);
            // A series instance is named by its own start; an override keeps the RECURRENCE-ID it
            // carries.
            if (recurring || table.count(key + ",RECURRENCE-ID")) {
                ical_seconds id = inst.recurrence_id;
                if (!recurring) {
                    // An override names the instance it replaces.
                    if (auto rid = property_utc_time(table, zones, key + ",RECURRENCE-ID"))
                        id = *rid;
                }
                out[dst + ",RECURRENCE-ID"] =
                    time_value(inst, id, inst.is_date ? zones.to_local(id, {}) : id);
            }
            if (kind == "VTODO") {
                if (duration)
                    out[dst + ",DURATION"] = *duration;
                else if (has_due)
                    out[dst + ",DUE"] = time_value(
                        inst, inst.end, inst.is_date ? zones.to_local(inst.end, {}) : inst.end);
            } else if (inst.from_rdate || (!recurring && has_dtend)) {
                out[dst + ",DTEND"] = time_value(
                    inst, inst.end, inst.is_date ? zones.to_local(inst.end, {}) : inst.end);
            } else if (duration) {
                out[dst + ",DURATION"] = *duration;
            } else if (has_dtend && inst.end > inst.start) {
                out[dst + ",DURATION"] = {std::string(),
                                          inst.is_date ? day_duration_text(inst, zones)
                                                       : duration_text(inst.end - inst.start)};
            }
        }
    }
    // Zones are needed only by components copied unchanged; expanded copies carry UTC times or
    // dates. They keep their original keys.
    if (keep_timezones) {
        for (size_t k = 0;; ++k) {
            std::string tz = top + "/VTIMEZONE" + instance_suffix(k);
            if (!table.count(tz)) break;
            copy_component(table, tz, tz, false, out);
        }
    }
    // complete is optional; a null pointer is skipped.
    if (complete) *complete = whole;
    return out;
}
