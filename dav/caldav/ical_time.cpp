/*
 * Converts between calendar dates and ical_seconds, a signed count of seconds whose day 0 is a
 * Thursday. It also parses iCalendar dates, date-times, UTC offsets and durations. timezone_rules
 * is built either from VTIMEZONE components or from compiled TZif zone files; its observances each
 * hold a start reading, the offsets before and after, and optional RRULE and RDATE onsets.
 * transitions_of_year expands these into a per-year cache that offset_at searches. ical_zones
 * resolves a TZID first against the object's VTIMEZONE components and then against the system zone
 * database, caching per thread at both steps. property_utc_time, parse_period_list and
 * collect_periods use it to turn property values into UTC.
 */
#include "dav/caldav/ical_time.h"

#include "dav/caldav/rrule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace {

// Reads exactly n decimal digits at pos; it fails on a short string or any non-digit, and value
// may then hold a partial number.
bool read_digits(std::string_view s, size_t pos, size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Upper bound of the readings a zone is asked about, so the per-year tables
// stay small whatever a hostile value says.
constexpr int64_t max_zone_year = 9999;

} // namespace

bool is_leap_year(int64_t y) {
    // Gregorian rule: a year divisible by 100 is common unless it is also divisible by 400.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month out of range gives 0 days, so any day fails the day check in parse_ical_datetime.
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

ical_seconds seconds_of(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second) {
    // days_from_civil gives the day count, and the time of day is added to it; a second of 60
    // simply rolls into the next minute.
    return win32::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

ical_seconds seconds_of(const win32::systemtime& st) {
    return seconds_of(st.year, st.month, st.day, st.hour, st.minute, st.second);
}

int64_t day_number(ical_seconds s) {
    // Floor division, so times before day 0 fall on the earlier day: -1 gives day -1 and -86401
    // gives day -2.
    return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}

// Counts weekdays with Sunday as 0. Day 0 gives 4, and the added 7 keeps negative days in range:
// day -1 gives 3.
int weekday_of_day(int64_t d) {
    // 1970-01-01 was a Thursday.
    return static_cast<int>(((d % 7) + 7 + 4) % 7);
}

win32::systemtime systemtime_of(ical_seconds s) {
    // rest always lies in 0–86399 because day_number floors, so no time field goes negative; every
    // field is narrowed to 16 bits.
    int64_t d = day_number(s);
    int64_t rest = s - d * 86400;
    int64_t y;
    unsigned m, day;
    win32::civil_from_days(d, y, m, day);
    win32::systemtime st;
    st.year = static_cast<uint16_t>(y);
    st.month = static_cast<uint16_t>(m);
    st.day = static_cast<uint16_t>(day);
    st.day_of_week = static_cast<uint16_t>(weekday_of_day(d));
    st.hour = static_cast<uint16_t>(rest / 3600);
    st.minute = static_cast<uint16_t>(rest / 60 % 60);
    st.second = static_cast<uint16_t>(rest % 60);
    return st;
}

std::string format_utc(ical_seconds s) {
    win32::systemtime st = systemtime_of(s);
    char buf[64];
    // Gives the UTC form YYYYMMDDTHHMMSSZ.
    std::snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02uZ", st.year, st.month, st.day, st.hour,
                  st.minute, st.second);
    return buf;
}

std::string format_date(ical_seconds s) {
    win32::systemtime st = systemtime_of(s);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u%02u%02u", st.year, st.month, st.day);
    return buf;
}

// Accepts YYYYMMDD as a DATE, or YYYYMMDDTHHMMSS followed by nothing (floating), Z (UTC) or a
// numeric offset. A numeric offset is folded into seconds and the value marked UTC.
bool parse_ical_datetime(std::string_view text, ical_datetime& out) {
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (text.size() < 8 || !read_digits(text, 0, 4, year) || !read_digits(text, 4, 2, month) ||
        !read_digits(text, 6, 2, day))
        return false;
    // The day is checked against the real month length, so the 29th of February passes only in a
    // leap year.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(days_in_month(year, month)))
        return false;
    out = ical_datetime{};
    if (text.size() == 8) {
        out.is_date = true;
        out.seconds = seconds_of(year, month, day);
        return true;
    }
    if (text.size() < 15 || text[8] != 'T' || !read_digits(text, 9, 2, hour) ||
        !read_digits(text, 11, 2, minute) || !read_digits(text, 13, 2, second))
        return false;
    // A second of 60 is allowed for a leap second.
    if (hour > 23 || minute > 59 || second > 60) return false;
    out.seconds = seconds_of(year, month, day, hour, minute, second);
    std::string_view zone = text.substr(15);
    if (zone.empty()) return true;
    if (zone == "Z") {
        out.utc = true;
        return true;
    }
    if (zone[0] != '+' && zone[0] != '-') return false;
    int oh = 0, om = 0;
    std::string_view digits = zone.substr(1);
    if (digits.size() == 2 && read_digits(digits, 0, 2, oh)) {
    } else if (digits.size() == 4 && read_digits(digits, 0, 2, oh) &&
               read_digits(digits, 2, 2, om)) {
    } else if (digits.size() == 5 && digits[2] == ':' && read_digits(digits, 0, 2, oh) &&
               read_digits(digits, 3, 2, om)) {
    } else {
        return false;
    }
    int offset = (oh * 60 + om) * 60;
    // An offset east of UTC is subtracted: T120000+0200 gives 12:00 less 7200 seconds, which is
    // 10:00 UTC.
    out.seconds += zone[0] == '+' ? -offset : offset;
    out.utc = true;
    return true;
}

bool parse_ical_datetime(std::string_view text, win32::systemtime& out) {
    ical_datetime dt;
    if (!parse_ical_datetime(text, dt)) return false;
    out = systemtime_of(dt.seconds);
    return true;
}

// Reads ±HHMM or ±HHMMSS as seconds east of UTC: -0500 gives -18000, and +013045 gives 5445.
std::optional<int> parse_utc_offset(std::string_view text) {
    int h, m, s = 0;
    if (text.size() < 5 || (text[0] != '+' && text[0] != '-') || !read_digits(text, 1, 2, h) ||
        !read_digits(text, 3, 2, m))
        return std::nullopt;
    if (text.size() == 7) {
        if (!read_digits(text, 5, 2, s)) return std::nullopt;
    } else if (text.size() != 5) {
        return std::nullopt;
    }
    if (m > 59 || s > 59) return std::nullopt;
    int v = h * 3600 + m * 60 + s;
    return text[0] == '-' ? -v : v;
}

// Parses a duration such as -P1DT2H into whole days and seconds kept apart, here -1 and -7200.
// parse_period_list adds the days to a local reading and the seconds after converting to UTC.
bool parse_ical_duration(std::string_view text, ical_duration& out) {
    out = {};
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // At least three characters must remain, as in P1D, the shortest form.
    if (text.size() < 3 || text[0] != 'P') return false;
    text.remove_prefix(1);
    bool in_time = false, any = false;
    while (!text.empty()) {
        if (text[0] == 'T') {
            // A second T, or a T with nothing after it, is rejected.
            if (in_time || text.size() == 1) return false;
            in_time = true;
            text.remove_prefix(1);
            continue;
        }
        int64_t n = 0;
        size_t i = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + (text[i] - '0');
            // Each number is capped at 100000000, so 7 * n and 3600 * n stay far within int64_t.
            if (n > 100000000) return false; // far beyond any calendar's use
            ++i;
        }
        // A number needs digits and a unit letter after them. W and D are only valid before T, and
        // H, M and S only after it.
        if (i == 0 || i == text.size()) return false;
        char unit = text[i];
        text.remove_prefix(i + 1);
        any = true;
        if (!in_time && unit == 'W')
            out.days += 7 * n;
        else if (!in_time && unit == 'D')
            out.days += n;
        else if (in_time && unit == 'H')
            out.seconds += 3600 * n;
        else if (in_time && unit == 'M')
            out.seconds += 60 * n;
        else if (in_time && unit == 'S')
            out.seconds += n;
        else
            return false;
    }
    if (!any) return false;
    if (negative) {
        out.days = -out.days;
        out.seconds = -out.seconds;
    }
    return true;
}

// ---- time zones ----

bool timezone_rules::load(const ical_properties& table, const std::string& path) {
    // Rebuilds the rules from the VTIMEZONE at path. Each numbered STANDARD and DAYLIGHT child
    // with a readable DTSTART and TZOFFSETTO becomes an observance, and other children are
    // skipped. Clearing years_ drops the transitions of any earlier load.
    observances_.clear();
    years_.clear();
    for (const char* kind : {"/STANDARD", "/DAYLIGHT"}) {
        for (size_t j = 0;; ++j) {
            std::string obs_path = path + kind + instance_suffix(j);
            if (table.find(obs_path) == table.end()) break;
            auto get = [&](const char* name) -> const std::pair<std::string, std::string>* {
                auto it = table.find(obs_path + "," + name);
                return it == table.end() ? nullptr : &it->second;
            };
            auto start = get("DTSTART");
            auto from = get("TZOFFSETFROM");
            auto to = get("TZOFFSETTO");
            ical_datetime dt;
            if (!start || !to || !parse_ical_datetime(start->second, dt)) continue;
            std::optional<int> to_off = parse_utc_offset(to->second);
            if (!to_off) continue;
            // A missing or unreadable TZOFFSETFROM falls back to TZOFFSETTO, which gives an
            // observance that changes nothing at its start.
            std::optional<int> from_off = from ? parse_utc_offset(from->second) : to_off;
            observance o;
            o.start = dt.seconds;
            o.offset_to = *to_off;
            o.offset_from = from_off ? *from_off : *to_off;
            // Only the first RRULE of the observance is kept, while every numbered RDATE is read.
            if (auto r = get("RRULE")) o.rrule = r->second;
            for (size_t k = 0;; ++k) {
                auto it = table.find(obs_path + ",RDATE" + instance_suffix(k));
                if (it == table.end()) break;
                std::string_view list = it->second.second;
                while (!list.empty()) {
                    size_t comma = list.find(',');
                    ical_datetime rd;
                    std::string_view item = list.substr(0, comma);
                    // A period value is cut to its start at the slash, and an RDATE item that does
                    // not parse is dropped.
                    if (parse_ical_datetime(item.substr(0, item.find('/')), rd))
                        o.rdates.push_back(rd.seconds);
                    if (comma == std::string_view::npos) break;
                    list.remove_prefix(comma + 1);
                }
            }
            observances_.push_back(std::move(o));
        }
    }
    if (observances_.empty()) return false;
    // Before the earliest observance begins, that observance's TZOFFSETFROM applies.
    auto first = std::min_element(observances_.begin(), observances_.end(),
                                  [](auto& a, auto& b) { return a.start < b.start; });
    initial_offset_ = first->offset_from;
    return true;
}

const std::vector<timezone_rules::transition>&
timezone_rules::transitions_of_year(int64_t y) const {
    // Results are memoised per year in years_. A returned reference stays valid until the cache is
    // emptied, which happens once it holds more than 64 years.
    auto found = years_.find(y);
    if (found != years_.end()) return found->second;
    std::vector<transition> list;
    // The year's bounds are local readings, like the observance starts and rule instances they are
    // compared with.
    const ical_seconds from = seconds_of(y, 1, 1);
    const ical_seconds to = seconds_of(y + 1, 1, 1) - 1;
    rrule_limits limits;
    // At most 64 rule instances per observance and year.
    limits.max_results = 64;
    for (const observance& o : observances_) {
        std::vector<ical_seconds> onsets;
        rrule_set rule;
        if (!o.rrule.empty() && rule.parse(o.rrule)) {
            ical_seconds until = ical_max_time;
            // A UTC UNTIL is moved to local time by the offset in force before the change, and a
            // DATE UNTIL covers its whole day.
            if (rule.has_until)
                until = rule.until.utc ? rule.until.seconds + o.offset_from
                                       : rule.until.seconds + (rule.until.is_date ? 86399 : 0);
            rule.expand(o.start, from, to, until, onsets, limits);
        } else if (o.start >= from && o.start <= to) {
            onsets.push_back(o.start);
        }
        for (ical_seconds r : o.rdates)
            if (r >= from && r <= to) onsets.push_back(r);
        for (ical_seconds t : onsets)
            list.push_back({t + std::max(0, o.offset_to - o.offset_from), t - o.offset_from,
                            o.offset_from, o.offset_to});
    }
    // offset_at compares every entry and lets the later of equal onsets win, so this order decides
    // ties.
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.utc_onset < b.utc_onset; });
    if (years_.size() > 64) years_.clear();
    return years_.emplace(y, std::move(list)).first->second;
}

// Finds the offset in force at t, reading t as local time when local is set and as UTC otherwise.
int timezone_rules::offset_at(ical_seconds t, bool local) const {
    // A lone observance with no RRULE or RDATE is a single change: offset_to from its start on and
    // initial_offset_ before it. For a UTC reading, the start is first moved back by offset_from.
    if (observances_.size() == 1 && observances_[0].rrule.empty() && observances_[0].rdates.empty())
        return t >= (local ? observances_[0].start
                           : observances_[0].start - observances_[0].offset_from)
                   ? observances_[0].offset_to
                   : initial_offset_;
    int64_t y = systemtime_of(t).year;
    // Readings before year 1 take the initial offset, and later years are capped at max_zone_year.
    if (t < seconds_of(1, 1, 1)) return initial_offset_;
    y = std::min<int64_t>(y, max_zone_year);
    // The year cache may be dropped by the second lookup, so the best change
    // is kept by value, never as a pointer into a cached list.
    std::optional<ical_seconds> best_change;
    int best_offset = 0;
    // The year before is searched too, because the last change before an early-year reading often
    // falls in it. A February reading in a zone that changes in March and October takes the
    // October change of the year before.
    for (int64_t year : {y - 1, y}) {
        for (const transition& tr : transitions_of_year(year)) {
            ical_seconds onset = local ? tr.local_onset : tr.utc_onset;
            if (onset <= t && (!best_change || onset >= *best_change)) {
                best_change = onset;
                best_offset = tr.offset_to;
            }
        }
    }
    if (best_change) return best_offset;
    // No change in the two years around the reading: the observance that
    // started last before it still holds (a zone that stopped changing, or a
    // fixed offset since an early DTSTART).
    ical_seconds best_onset = ical_min_time;
    int offset = initial_offset_;
    rrule_limits limits;
    // Each rule is expanded from its start up to the reading, at most 20000 instances, and only
    // the last instance is kept.
    limits.max_results = 20000;
    for (const observance& o : observances_) {
        std::vector<ical_seconds> onsets{o.start};
        onsets.insert(onsets.end(), o.rdates.begin(), o.rdates.end());
        rrule_set rule;
        if (!o.rrule.empty() && rule.parse(o.rrule)) {
            std::vector<ical_seconds> r;
            ical_seconds until = ical_max_time;
            if (rule.has_until)
                until = rule.until.utc ? rule.until.seconds + o.offset_from
                                       : rule.until.seconds + (rule.until.is_date ? 86399 : 0);
            // Rules are expanded in local readings, so a UTC t is first moved by offset_from.
            rule.expand(o.start, o.start, local ? t : t + o.offset_from, until, r, limits);
            if (!r.empty()) onsets.push_back(r.back());
        }
        for (ical_seconds s : onsets) {
            // Onsets are converted as in transitions_of_year, and the latest one not after t wins.
            ical_seconds onset =
                local ? s + std::max(0, o.offset_to - o.offset_from) : s - o.offset_from;
            if (onset <= t && onset >= best_onset) {
                best_onset = onset;
                offset = o.offset_to;
            }
        }
    }
    return offset;
}

int timezone_rules::offset_for_local(ical_seconds local) const {
    // Offset for a local wall-clock reading; offset_for_utc reads the time as UTC instead.
    return offset_at(local, true);
}
int timezone_rules::offset_for_utc(ical_seconds utc) const {
    return offset_at(utc, false);
}

namespace {

// ---- compiled zones (TZif) ----

uint32_t big_endian32(const unsigned char* p) {
    // Reads a big-endian unsigned 32-bit value, the byte order TZif files use.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int64_t big_endian64(const unsigned char* p) {
    // Joins two 32-bit halves; the cast back to int64_t keeps negative transition times negative.
    return static_cast<int64_t>(uint64_t(big_endian32(p)) << 32 | big_endian32(p + 4));
}

// The six counts of a TZif header, in file order.
struct tzif_counts {
    uint32_t isut, isstd, leap, time, type, chars;
    // The bytes of the data block that follows the header.
    size_t data_size(size_t time_size) const {
        // With 2 transitions, 2 types and 8 abbreviation bytes at 8-byte times: 16 + 2 + 12 + 8 =
        // 38 bytes.
        return size_t(time) * time_size + time + size_t(type) * 6 + chars +
               size_t(leap) * (time_size + 4) + isstd + isut;
    }
};

bool read_tzif_header(std::string_view bytes, size_t pos, size_t time_size, char& version,
                      tzif_counts& c) {
    // A header is 44 bytes: the magic, a version byte, then the six counts starting at offset 20.
    if (bytes.size() < pos + 44 || bytes.substr(pos, 4) != "TZif") return false;
    auto p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    version = static_cast<char>(p[4]);
    c = {big_endian32(p + 20), big_endian32(p + 24), big_endian32(p + 28),
         big_endian32(p + 32), big_endian32(p + 36), big_endian32(p + 40)};
    // The format's own bounds; a file beyond them is no zone.
    return c.type >= 1 && c.type <= 256 && c.time <= 100000 && c.chars <= 65536 &&
           c.leap <= 10000 && (c.isut == 0 || c.isut == c.type) &&
           (c.isstd == 0 || c.isstd == c.type) && bytes.size() >= pos + 44 + c.data_size(time_size);
}

// A POSIX TZ offset ("-1", "5:30", "+3:00:00"): hours west of Greenwich,
// given back as seconds east.
bool posix_offset(std::string_view& s, int& east) {
    // Accepts up to three colon-separated fields of at most three digits each, and leaves s after
    // the offset. The sign is inverted to give seconds east, so "5:30" gives -19800 and "-1" gives
    // 3600.
    int sign = 1;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
    }
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        int v = 0;
        while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9')
            v = v * 10 + (s[n++] - '0');
        if (n == 0) return false;
        parts[i] = v;
        s.remove_prefix(n);
        if (i == 2 || s.empty() || s[0] != ':') break;
        s.remove_prefix(1);
    }
    east = -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

// Consumes a zone abbreviation, either a run of letters or a <...> form with its brackets; fewer
// than three characters, brackets counted, fail.
bool posix_name(std::string_view& s) {
    size_t n = 0;
    if (!s.empty() && s[0] == '<') {
        n = s.find('>');
        if (n == std::string_view::npos) return false;
        ++n;
    } else {
        while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z')))
            ++n;
    }
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
}

// One change of a POSIX rule, "Mm.w.d[/time]": the d-th weekday of week w
// (5: the last) of month m, at a local time of day.
struct posix_change {
    // time defaults to 7200, two in the morning, the POSIX default when a rule gives no time.
    int month = 0, week = 0, weekday = 0, time = 7200;
};

bool posix_change_of(std::string_view& s, posix_change& c) {
    int fields[3];
    if (s.empty() || s[0] != 'M') return false; // day-of-year forms are not used by the database
    s.remove_prefix(1);
    // Month, week and weekday are up to two digits each, separated by dots. "M10.5.0/3" gives
    // month 10, week 5, Sunday, and the /3 sets time to 10800 because posix_offset's result is
    // negated.
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        fields[i] = 0;
        while (n < s.size() && n < 2 && s[n] >= '0' && s[n] <= '9')
            fields[i] = fields[i] * 10 + (s[n++] - '0');
        if (n == 0) return false;
        s.remove_prefix(n);
        if (i < 2) {
            if (s.empty() || s[0] != '.') return false;
            s.remove_prefix(1);
        }
    }
    c = {fields[0], fields[1], fields[2], 7200};
    if (c.month < 1 || c.month > 12 || c.week < 1 || c.week > 5 || c.weekday > 6) return false;
    if (!s.empty() && s[0] == '/') {
        s.remove_prefix(1);
        int east = 0;
        if (!posix_offset(s, east)) return false;
        c.time = -east;
    }
    return true;
}

// The local reading of a change in `year`.
ical_seconds posix_change_in(const posix_change& c, int64_t year) {
    // Finds the first matching weekday of the month, adds the weeks, then steps back a week while
    // past the month's end, so week 5 means the last. In a 31-day month starting on a Wednesday
    // (3), Sunday of week 5 is 4 + 28 = 32 days after the first, pulled back to 25.
    const int64_t first = win32::days_from_civil(year, c.month, 1);
    int64_t day = first + (c.weekday - weekday_of_day(first) + 7) % 7 + 7 * (c.week - 1);
    while (day >= first + days_in_month(year, c.month))
        day -= 7;
    return day * 86400 + c.time;
}

// Indexed by POSIX weekday, Sunday being 0, the same numbering as weekday_of_day.
const char* const rrule_weekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Most objects of a calendar carry the same few VTIMEZONE definitions: each
// thread keeps the zones it read, keyed by their full text, so their
// transitions are worked out once and not once per object.
std::shared_ptr<const timezone_rules> shared_zone(const ical_properties& table,
                                                  const std::string& path) {
    // The key joins every entry below path with control-character separators: its key relative to
    // path, its parameters and its value. So the same definition at another repeat number shares
    // one cache entry.
    std::string text;
    const auto add = [&](const ical_properties::value_type& e) {
        text.append(std::string_view(e.first).substr(path.size())).append(1, '\x1f');
        text.append(e.second.first).append(1, '\x1f').append(e.second.second).append(1, '\x1e');
    };
    for_each_below(table, path, add);
    // Failed loads are cached as null too, and at 64 entries the cache is emptied whole.
    thread_local std::unordered_map<std::string, std::shared_ptr<const timezone_rules>> cache;
    auto found = cache.find(text);
    if (found != cache.end()) return found->second;
    auto rules = std::make_shared<timezone_rules>();
    std::shared_ptr<const timezone_rules> result;
    if (rules->load(table, path)) result = std::move(rules);
    if (cache.size() >= 64) cache.clear();
    cache.emplace(std::move(text), result);
    return result;
}

} // namespace

// A rule such as "CET-1CEST,M3.5.0,M10.5.0/3" as two yearly observances from
// `first_year` on; a rule without summer time only sets the offset from
// then, where it differs from `before`.
bool timezone_rules::add_posix_rule(std::string_view s, int64_t first_year, int before) {
    // Reads a name and standard offset, then optionally a summer name, summer offset and two
    // changes. In the summer case, observances are only appended after everything has parsed, so a
    // rejected rule adds none.
    int standard = 0, summer = 0;
    if (!posix_name(s) || !posix_offset(s, standard)) return false;
    if (s.empty()) {
        if (standard != before) {
            observance o;
            // The fixed offset starts at the start of first_year, read locally under the old
            // offset.
            o.start = seconds_of(first_year, 1, 1) + before;
            o.offset_from = before;
            o.offset_to = standard;
            observances_.push_back(std::move(o));
        }
        return true;
    }
    if (!posix_name(s)) return false;
    // Without an offset of its own, summer time is one hour ahead of standard: "CET-1CEST" gives
    // 3600 and 7200.
    summer = standard + 3600;
    if (!s.empty() && s[0] != ',' && !posix_offset(s, summer)) return false;
    posix_change on, off;
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!posix_change_of(s, on) || s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!posix_change_of(s, off) || !s.empty()) return false;
    // A change at a time outside the day would move the rule's weekday to
    // another date; such zones keep their listed transitions only.
    if (on.time < 0 || on.time >= 86400 || off.time < 0 || off.time >= 86400) return false;
    // Two yearly observances: on moves from standard to summer time, and off moves back, each
    // starting at its change in first_year. M3.5.0 becomes FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU, and
    // week 2 of Monday becomes BYDAY=2MO.
    for (const auto& [change, from, to] :
         {std::tuple{on, standard, summer}, std::tuple{off, summer, standard}}) {
        observance o;
        o.start = posix_change_in(change, first_year);
        o.offset_from = from;
        o.offset_to = to;
        o.rrule = "FREQ=YEARLY;BYMONTH=" + std::to_string(change.month) +
                  ";BYDAY=" + (change.week == 5 ? std::string("-1") : std::to_string(change.week)) +
                  rrule_weekdays[change.weekday];
        observances_.push_back(std::move(o));
    }
    return true;
}

bool timezone_rules::load_tzif(std::string_view bytes) {
    // Reads the 64-bit block when the version byte is not zero, and turns each change of UTC
    // offset into an observance. From such files it also reads the footer's POSIX rule for later
    // years.
    observances_.clear();
    years_.clear();
    char version = 0;
    tzif_counts c{};
    if (!read_tzif_header(bytes, 0, 4, version, c)) return false;
    size_t pos = 44;
    size_t time_size = 4;
    if (version != '\0') {
        // Version 2 and later repeat the data with 64-bit times: use those.
        pos += c.data_size(4);
        if (!read_tzif_header(bytes, pos, 8, version, c)) return false;
        pos += 44;
        time_size = 8;
    }
    auto p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    // After the times come one type index per transition, then 6-byte type records whose first
    // four bytes are the signed UTC offset.
    const unsigned char* types = p + size_t(c.time) * time_size;
    const unsigned char* infos = types + c.time;
    auto offset_of = [&](size_t type) {
        return static_cast<int32_t>(big_endian32(infos + 6 * type));
    };
    // Every type index is checked against the type count before any record is read through it.
    for (uint32_t i = 0; i < c.time; ++i)
        if (types[i] >= c.type) return false;
    // Type 0 gives the offset before the first transition.
    initial_offset_ = offset_of(0);
    int before = initial_offset_;
    // With 1969 as the default, a footer in a file without transitions applies from 1970 on.
    int64_t last_year = 1969;
    for (uint32_t i = 0; i < c.time; ++i) {
        const int64_t at = time_size == 8 ? big_endian64(p + 8 * size_t(i))
                                          : static_cast<int32_t>(big_endian32(p + 4 * size_t(i)));
        const int after = offset_of(types[i]);
        last_year = systemtime_of(at).year;
        if (after == before) continue; // a new name or summer flag, the same clock
        observance o;
        // at is UTC; adding the old offset gives the local reading that VTIMEZONE observances also
        // use as start.
        o.start = at + before;
        o.offset_from = before;
        o.offset_to = after;
        observances_.push_back(std::move(o));
        before = after;
    }
    if (time_size == 8) {
        // The footer: the rule for the times after the last transition.
        const size_t footer = pos + c.data_size(8);
        std::string_view rest = bytes.substr(footer);
        if (rest.size() >= 2 && rest[0] == '\n') {
            // The footer is the text between the newline after the data and the next newline.
            // add_posix_rule's result is ignored, so a rule it cannot read leaves only the listed
            // transitions.
            rest = rest.substr(1, rest.find('\n', 1) - 1);
            add_posix_rule(rest, last_year + 1, before);
        }
    }
    if (observances_.empty()) {
        // A zone that never changed: one offset at all times.
        observance o;
        // Starting at ical_min_time, this observance holds for every reading.
        o.start = ical_min_time;
        o.offset_from = o.offset_to = before;
        observances_.push_back(std::move(o));
    }
    return true;
}

std::shared_ptr<const timezone_rules> system_zone(const std::string& name) {
    // Only names the database could hold: letters, digits and "_+-" in
    // "/"-separated parts, none of them "." or "..".
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/')
        return nullptr;
    // Each part must be non-empty and must not start with a dot, so "../x" and "a//b" are refused.
    // Every character must be a letter, a digit or one of "_+-.".
    size_t part = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (i == part || name[part] == '.') return nullptr;
            part = i + 1;
            continue;
        }
        const char ch = name[i];
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '+' || ch == '-' || ch == '.'))
            return nullptr;
    }
    // Zones read are kept per thread (their year tables are filled as they
    // are used), names that are no zone too.
    thread_local std::unordered_map<std::string, std::shared_ptr<const timezone_rules>> zones;
    // Names that are no zone are cached as null, and at 64 names the cache is emptied whole.
    auto found = zones.find(name);
    if (found != zones.end()) return found->second;
    std::shared_ptr<const timezone_rules> result;
    const std::string path = "/usr/share/zoneinfo/" + name;
    // O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat check that follows accepts
    // only regular files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        // The largest zones of the database are a few kilobytes.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 256 * 1024) {
            std::string bytes(static_cast<size_t>(st.st_size), '\0');
            size_t got = 0;
            // Reads up to the size fstat gave, retrying on EINTR and stopping early at end of file
            // or on error; load_tzif's size checks refuse a short result.
            while (got < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            bytes.resize(got);
            auto rules = std::make_shared<timezone_rules>();
            if (rules->load_tzif(bytes)) result = std::move(rules);
        }
        ::close(fd);
    }
    if (zones.size() >= 64) zones.clear();
    zones.emplace(name, result);
    return result;
}

const timezone_rules* ical_zones::find(const std::string& tzid) const {
    // Each TZID is resolved once per ical_zones, failures included, and the pointer returned stays
    // owned by zones_.
    auto it = zones_.find(tzid);
    if (it != zones_.end()) return it->second.get();
    std::shared_ptr<const timezone_rules> rules;
    for (size_t k = 0;; ++k) {
        // The first VTIMEZONE whose TZID equals tzid exactly is used; later ones with the same
        // TZID are not looked at.
        std::string path = "/VCALENDAR/VTIMEZONE" + instance_suffix(k);
        if (table_.find(path) == table_.end()) break;
        auto id = table_.find(path + ",TZID");
        if (id == table_.end() || id->second.second != tzid) continue;
        rules = shared_zone(table_, path);
        break;
    }
    // Many clients name a zone of the database without sending its
    // VTIMEZONE: read the time there rather than as UTC.
    if (!rules) rules = system_zone(tzid);
    return zones_.emplace(tzid, std::move(rules)).first->second.get();
}

ical_seconds ical_zones::to_utc(const ical_datetime& dt, const std::string& tzid) const {
    // A UTC value passes through, and an empty TZID uses the floating zone. An unknown zone, or no
    // floating zone, leaves the reading as if it were UTC.
    if (dt.utc) return dt.seconds;
    const timezone_rules* z = tzid.empty() ? floating_ : find(tzid);
    return z ? z->to_utc(dt.seconds) : dt.seconds;
}

ical_seconds ical_zones::to_local(ical_seconds utc, const std::string& tzid) const {
    // Picks the zone as to_utc does; with no zone, the UTC time comes back unchanged.
    const timezone_rules* z = tzid.empty() ? floating_ : find(tzid);
    return z ? z->to_local(utc) : utc;
}

std::optional<ical_seconds> property_utc_time(const ical_properties& table, const ical_zones& zones,
                                              const std::string& key, ical_datetime* parsed,
                                              std::string* tzid) {
    // Gives nullopt for a missing key or an unreadable value, and DATE and UTC values ignore any
    // TZID parameter. The optional outputs receive the parsed value and the zone used, which is
    // empty when there was none.
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    ical_datetime dt;
    if (!parse_ical_datetime(it->second.second, dt)) return std::nullopt;
    std::string zone =
        dt.utc || dt.is_date ? std::string() : ical_param_value(it->second.first, "TZID");
    if (parsed) *parsed = dt;
    ical_seconds utc = zones.to_utc(dt, zone);
    if (tzid) *tzid = std::move(zone);
    return utc;
}

void parse_period_list(std::string_view value, std::string_view params, const ical_zones& zones,
                       std::optional<int64_t> default_length, std::vector<ical_period>& out) {
    // The TZID parameter applies to every item of the comma-separated list. Blank or unreadable
    // items are skipped, so only good ones are appended to out.
    std::string tzid = ical_param_value(params, "TZID");
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.empty()) continue;
        size_t slash = item.find('/');
        ical_datetime start;
        if (!parse_ical_datetime(item.substr(0, slash), start)) continue;
        std::string zone = start.utc || start.is_date ? std::string() : tzid;
        ical_period p;
        p.start = zones.to_utc(start, zone);
        if (slash == std::string_view::npos) {
            // A lone start lasts default_length when one is given, else a whole day for a DATE and
            // nothing for a date-time.
            p.end = p.start + (default_length ? *default_length : start.is_date ? 86400 : 0);
        } else {
            std::string_view second = item.substr(slash + 1);
            ical_duration d;
            ical_datetime end;
            if (!second.empty() && (second[0] == 'P' || second[0] == '+' || second[0] == '-')) {
                if (!parse_ical_duration(second, d)) continue;
                // The duration's days move the local reading and are converted afterwards, which
                // keeps the wall-clock time across a change of offset. The time part is then added
                // as exact seconds in UTC.
                p.end = zones.to_utc({start.seconds + d.days * 86400, false, start.utc}, zone) +
                        d.seconds;
            } else if (parse_ical_datetime(second, end)) {
                // An explicit end uses its own Z when present, else the list's TZID.
                p.end = zones.to_utc(end, end.utc ? std::string() : tzid);
            } else {
                continue;
            }
        }
        out.push_back(p);
    }
}

void collect_periods(const ical_properties& table, const ical_zones& zones, const std::string& key,
                     std::optional<int64_t> default_length, std::vector<ical_period>& out) {
    // Appends the periods of each numbered repeat of key, stopping at the first missing one; out
    // is not cleared first.
    for (size_t k = 0;; ++k) {
        auto it = table.find(key + instance_suffix(k));
        if (it == table.end()) break;
        parse_period_list(it->second.second, it->second.first, zones, default_length, out);
    }
}
