/*
 * Parses an iCalendar recurrence rule (RRULE) into rrule_set and expands it into instance times,
 * in seconds, for a range of readings. parse splits the text on ';' and hands each NAME=VALUE to
 * parse_part, which fills one field at most once; check then refuses combinations of parts that
 * are not allowed together. expand emits DTSTART first, then walks period indexes. For each index,
 * expander::period_start gives the period's first second, and period lists the days the frequency
 * covers. Each day is filtered through day_ok, gets its times of day in add_day, and the result is
 * narrowed by BYSETPOS. Days and times are charged to a work and time budget held in the expander,
 * and running out makes expand return false.
 */
#include "dav/caldav/rrule.h"

#include <algorithm>
#include <charconv>

namespace {

// word_index's result is stored directly as freq and compared with rrule_set's constants, so this
// order must follow theirs, from the finest unit to the coarsest; tests such as freq >= daily rely
// on it.
constexpr std::string_view freq_words[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                           "WEEKLY",   "MONTHLY",  "YEARLY"};
// Index 0 is Sunday. The index is stored as wkst and in BYDAY pairs and compared with
// weekday_of_day, so the order must match that numbering.
constexpr std::string_view weekday_words[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Linear, case-sensitive search over the first n entries. It returns -1 when the word is absent,
// which callers treat as a parse failure.
int word_index(std::string_view word, const std::string_view* table, int n) {
    for (int i = 0; i < n; ++i)
        if (table[i] == word) return i;
    return -1;
}

bool parse_int(std::string_view s, int& v) {
    // std::from_chars accepts a leading minus but not a plus, so one '+' is dropped here; a lone
    // "+" then fails on the empty test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "12a" stops early and fails. A value too large for int sets
    // result_out_of_range and fails too.
    return ec == std::errc() && p == s.data() + s.size();
}

// A comma list of integers, each within [lo, hi] and, when `signed_range`,
// also within [-hi, -lo]; zero only when lo is 0.
bool parse_int_list(std::string_view s, int lo, int hi, bool signed_range, std::vector<int>& out) {
    // Splits on commas. An empty item, as in "1,,2" or after a trailing comma, fails parse_int, so
    // a successful list holds at least one value. On failure, out keeps the values read before the
    // bad item.
    out.clear();
    while (true) {
        size_t comma = s.find(',');
        int v;
        if (!parse_int(s.substr(0, comma), v)) return false;
        // Negative values count back from the end: with lo 1 and hi 31, -1 to -31 pass and 0
        // fails. max(lo, 1) keeps zero out of the negative range.
        bool ok = (v >= lo && v <= hi) || (signed_range && v <= -std::max(lo, 1) && v >= -hi);
        if (!ok) return false;
        out.push_back(v);
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

int64_t floor_div(int64_t a, int64_t b) {
    // Rounds toward negative infinity for b > 0, unlike C++ division: floor_div(-1, 7) is -((1 +
    // 6) / 7) = -1, where -1 / 7 is 0. This matters for readings before the epoch or before
    // DTSTART.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The first day of week 1 of `year` (the first week with four days or more
// in the year) for weeks that start on `wkst`.
int64_t week1_start(int64_t year, int wkst) {
    int64_t jan1 = win32::days_from_civil(year, 1, 1);
    // off is how many days Jan 1 lies after the start of its wkst-aligned week.
    int off = (weekday_of_day(jan1) - wkst + 7) % 7;
    // If Jan 1 is at most three days into its week, that week keeps four or more days in the year
    // and is week 1; otherwise week 1 is the next week. With wkst MO (1) and Jan 1 a Friday (5),
    // off is 4, so week 1 starts three days after Jan 1.
    return off <= 3 ? jan1 - off : jan1 + 7 - off;
}

// State of one expansion: the rule, DTSTART's fields and the work budget.
class expander {
  public:
    // Holds one expansion's state and precomputes the time-of-day lists once. Each absent BYHOUR,
    // BYMINUTE or BYSECOND list falls back to DTSTART's own field, and every list is sorted and
    // made unique so candidates come out in order. The rule is held by reference and must outlive
    // the expander.
    expander(const rrule_set& r, ical_seconds dtstart, const rrule_limits& limits)
        : r_(r), ds_(systemtime_of(dtstart)), limits_(limits),
          started_(std::chrono::steady_clock::now()) {
        auto list_or = [](const std::vector<int>& v, int fallback) {
            std::vector<int> out = v.empty() ? std::vector<int>{fallback} : v;
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            return out;
        };
        hours_ = list_or(r.byhour, ds_.hour);
        minutes_ = list_or(r.byminute, ds_.minute);
        seconds_ = list_or(r.bysecond, ds_.second);
        // Only for DAILY and coarser frequencies does each matching day take every hour, minute
        // and second combination; finer frequencies build their times from the period start in
        // add_day. Since the lists are sorted, times_ ascends: BYHOUR=9,17 with minute and second
        // 0 gives 32400 and 61200.
        if (r.freq >= rrule_set::daily)
            for (int h : hours_)
                for (int m : minutes_)
                    for (int s : seconds_)
                        times_.push_back(h * 3600 + m * 60 + s);
        // With no day selector, a yearly expansion keeps to DTSTART's month and day (see day_ok
        // and period).
        no_day_parts_ =
            r.byweekno.empty() && r.byyearday.empty() && r.bymonthday.empty() && r.byday.empty();
    }

    // Charged once per day examined and once per time emitted, and expand charges it once more per
    // period. The clock is read only on every 1024th unit to keep the check cheap. Once set,
    // exhausted_ stays true, and callers then report an incomplete expansion.
    bool out_of_budget() {
        if (++work_ > limits_.max_work) return exhausted_ = true;
        if ((work_ & 1023) == 0) {
            auto now = std::chrono::steady_clock::now();
            if (now - started_ > limits_.max_time || limits_.out_of_time(now))
                return exhausted_ = true;
        }
        return false;
    }
    bool exhausted() const { return exhausted_; }

    // The candidates of one period, ascending, BYSETPOS applied.
    void period(int64_t index, std::vector<ical_seconds>& out);
    // The first second of period `index` (for the stop test).
    ical_seconds period_start(int64_t index) const;
    // The period that holds reading `t`.
    int64_t period_of(ical_seconds t) const;

  private:
    bool day_ok(int64_t d, int64_t y, unsigned m, unsigned md);
    void add_day(int64_t d, int64_t y, unsigned m, unsigned md, int64_t first_second_of_period,
                 std::vector<ical_seconds>& out);
    // Overload for callers that have only the day number: it derives the year, month and day of
    // month first.
    void add_day(int64_t d, int64_t first_second_of_period, std::vector<ical_seconds>& out) {
        int64_t y;
        unsigned m, md;
        win32::civil_from_days(d, y, m, md);
        add_day(d, y, m, md, first_second_of_period, out);
    }

    const rrule_set& r_;
    win32::systemtime ds_;
    rrule_limits limits_;
    std::chrono::steady_clock::time_point started_;
    std::vector<int> hours_, minutes_, seconds_, times_;
    bool no_day_parts_;
    size_t work_ = 0;
    bool exhausted_ = false;
};

ical_seconds expander::period_start(int64_t index) const {
    // step counts base units, so period index 3 with INTERVAL=2 lies six units after DTSTART's
    // unit.
    int64_t step = index * r_.interval;
    ical_seconds base = seconds_of(ds_);
    switch (r_.freq) {
    case rrule_set::yearly:
        // YEARLY periods start at midnight on Jan 1 of the period's year; the times of day come
        // later from times_.
        return seconds_of(ds_.year + step, 1, 1);
    case rrule_set::monthly: {
        // Months are counted from year 0, so carrying into the year is plain division. DTSTART in
        // November (month index 10) plus a step of 3 gives index 13, which is February of the next
        // year.
        int64_t m = int64_t(ds_.year) * 12 + ds_.month - 1 + step;
        return seconds_of(floor_div(m, 12), unsigned(m - floor_div(m, 12) * 12 + 1), 1);
    }
    case rrule_set::weekly: {
        int64_t d = day_number(base);
        // Goes back from DTSTART's day to the start of its week by wkst; all week periods line up
        // on that day.
        int64_t start = d - (weekday_of_day(d) - r_.wkst + 7) % 7;
        return (start + 7 * step) * 86400;
    }
    case rrule_set::daily:
        return (day_number(base) + step) * 86400;
    case rrule_set::hourly:
        // HOURLY and MINUTELY truncate DTSTART to the unit; SECONDLY keeps it as it is.
        return floor_div(base, 3600) * 3600 + step * 3600;
    case rrule_set::minutely:
        return floor_div(base, 60) * 60 + step * 60;
    default:
        return base + step;
    }
}

// Inverse of period_start. It counts whole base units from DTSTART's unit to t, then floor-divides
// by INTERVAL, so a reading between two periods maps to the earlier one. With DAILY and
// INTERVAL=3, a reading 7 days after DTSTART gives floor(7 / 3) = 2; readings before DTSTART give
// negative indexes.
int64_t expander::period_of(ical_seconds t) const {
    ical_seconds base = seconds_of(ds_);
    win32::systemtime st = systemtime_of(t);
    int64_t units;
    switch (r_.freq) {
    case rrule_set::yearly:
        units = int64_t(st.year) - ds_.year;
        break;
    case rrule_set::monthly:
        units = (int64_t(st.year) * 12 + st.month) - (int64_t(ds_.year) * 12 + ds_.month);
        break;
    case rrule_set::weekly:
        // Weeks are measured from the wkst-aligned week of DTSTART, not from DTSTART itself.
        units = floor_div(day_number(t) - day_number(period_start(0)), 7);
        break;
    case rrule_set::daily:
        units = day_number(t) - day_number(base);
        break;
    case rrule_set::hourly:
        units = floor_div(t, 3600) - floor_div(base, 3600);
        break;
    case rrule_set::minutely:
        units = floor_div(t, 60) - floor_div(base, 60);
        break;
    default:
        units = t - base;
    }
    return floor_div(units, r_.interval);
}

// Decides whether day d, with its civil year y, month m and day of month md, passes every BY part
// the rule names, and then the parts DTSTART implies. Each named list acts as a filter here; a
// negative value counts back from the end of the month, year or week numbering.
bool expander::day_ok(int64_t d, int64_t y, unsigned m, unsigned md) {
    int mlen = static_cast<int>(days_in_month(y, m));
    // A negative BYMONTH value is matched as m - 13, so -1 matches December (12 - 13).
    if (!r_.bymonth.empty() && !contains(r_.bymonth, int(m)) && !contains(r_.bymonth, int(m) - 13))
        return false;
    // Day of the year, only where a part needs it.
    const bool need_yd = !r_.byyearday.empty() ||
                         (!r_.byday.empty() && r_.freq != rrule_set::monthly && r_.bymonth.empty());
    // yd is 1-based, so Jan 1 is 1. It is left 0 when no check below reads it.
    int yd = need_yd ? static_cast<int>(d - win32::days_from_civil(y, 1, 1)) + 1 : 0;
    int ylen = is_leap_year(y) ? 366 : 365;
    if (!r_.byweekno.empty()) {
        // A week is numbered in the year that holds most of its days: the
        // first days of January can be the last week of the year before, the
        // last days of December week 1 of the next.
        int64_t week_year = y;
        int64_t w1 = week1_start(y, r_.wkst);
        if (d < w1) {
            w1 = week1_start(--week_year, r_.wkst);
        } else if (const int64_t next = week1_start(y + 1, r_.wkst); d >= next) {
            w1 = next;
            ++week_year;
        }
        // weeks is the number of weeks in week_year and n is d's 1-based week number. With 52
        // weeks, week 52 also matches -1 (52 - 52 - 1).
        int weeks = static_cast<int>((week1_start(week_year + 1, r_.wkst) - w1) / 7);
        int n = static_cast<int>(floor_div(d - w1, 7)) + 1;
        if (!contains(r_.byweekno, n) && !contains(r_.byweekno, n - weeks - 1)) return false;
    }
    // The last day of a 365-day year (yd 365) matches -1, as 365 - 365 - 1 = -1.
    if (!r_.byyearday.empty() && !contains(r_.byyearday, yd) &&
        !contains(r_.byyearday, yd - ylen - 1))
        return false;
    // The same rule applies to months: the 30th of a 30-day month matches -1.
    if (!r_.bymonthday.empty() && !contains(r_.bymonthday, int(md)) &&
        !contains(r_.bymonthday, int(md) - mlen - 1))
        return false;
    if (!r_.byday.empty()) {
        int wd = weekday_of_day(d);
        // Ordinals count within the month for MONTHLY or when BYMONTH is given, and within the
        // year otherwise.
        bool month_scope = r_.freq == rrule_set::monthly || !r_.bymonth.empty();
        int pos = month_scope ? int(md) : yd;
        int len = month_scope ? mlen : ylen;
        // forward and backward are this weekday's ordinal from the start and from the end of the
        // scope. The 15th of a 30-day month is the 3rd ((15 - 1) / 7 + 1) and the -3rd (-((30 -
        // 15) / 7 + 1)) of its weekday. An item without an ordinal (n 0) matches every such
        // weekday.
        int forward = (pos - 1) / 7 + 1;
        int backward = -((len - pos) / 7 + 1);
        bool any = false;
        for (auto [n, w] : r_.byday)
            if (w == wd && (n == 0 || n == forward || n == backward)) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    // Parts that DTSTART implies when the rule names no day of its own.
    switch (r_.freq) {
    case rrule_set::yearly:
        // YEARLY with no day part keeps DTSTART's day of month and, without BYMONTH, its month
        // too.
        if (no_day_parts_ && ((r_.bymonth.empty() && m != ds_.month) || md != ds_.day))
            return false;
        break;
    case rrule_set::monthly:
        // MONTHLY keeps DTSTART's day of month. A month without that day, such as a 31st in a
        // 30-day month, yields nothing rather than a clamped day.
        if (r_.bymonthday.empty() && r_.byday.empty() && md != ds_.day) return false;
        break;
    case rrule_set::weekly:
        if (r_.byday.empty() && weekday_of_day(d) != ds_.day_of_week) return false;
        break;
    default:
        break;
    }
    return true;
}

void expander::add_day(int64_t d, int64_t y, unsigned m, unsigned md, ical_seconds first,
                       std::vector<ical_seconds>& out) {
    // The budget is charged before the day test, so rejected days count as work too.
    if (out_of_budget() || !day_ok(d, y, m, md)) return;
    ical_seconds day = d * 86400;
    switch (r_.freq) {
    case rrule_set::hourly: {
        // first lies on day d, because period passes the day of first, so the difference is the
        // hour within the day. BYHOUR only filters here; minutes and seconds expand from minutes_
        // and seconds_.
        int h = static_cast<int>((first - day) / 3600);
        if (!r_.byhour.empty() && !contains(r_.byhour, h)) return;
        for (int m : minutes_)
            for (int s : seconds_)
                out.push_back(first + m * 60 + s);
        return;
    }
    case rrule_set::minutely: {
        int h = static_cast<int>((first - day) / 3600),
            mi = static_cast<int>((first - day) / 60 % 60);
        if ((!r_.byhour.empty() && !contains(r_.byhour, h)) ||
            (!r_.byminute.empty() && !contains(r_.byminute, mi)))
            return;
        for (int s : seconds_)
            out.push_back(first + s);
        return;
    }
    case rrule_set::secondly: {
        // SECONDLY yields at most the period's own second, kept only when every named time part
        // matches it.
        int rest = static_cast<int>(first - day);
        if ((!r_.byhour.empty() && !contains(r_.byhour, rest / 3600)) ||
            (!r_.byminute.empty() && !contains(r_.byminute, rest / 60 % 60)) ||
            (!r_.bysecond.empty() && !contains(r_.bysecond, rest % 60)))
            return;
        out.push_back(first);
        return;
    }
    default:
        // DAILY and coarser frequencies take every time of day in times_, and each one is charged
        // to the budget.
        for (int t : times_) {
            if (out_of_budget()) return;
            out.push_back(day + t);
        }
    }
}

// Fills out with the candidates of period index: each day the frequency covers goes through
// add_day, then the list is sorted and made unique, then narrowed by BYSETPOS.
void expander::period(int64_t index, std::vector<ical_seconds>& out) {
    out.clear();
    ical_seconds first = period_start(index);
    int64_t d0 = day_number(first);
    switch (r_.freq) {
    case rrule_set::yearly: {
        int64_t y = systemtime_of(first).year;
        // Stops between months once the budget runs out; expand then sees exhausted() and gives
        // up.
        for (unsigned m = 1; m <= 12 && !exhausted_; ++m) {
            if (!r_.bymonth.empty() && !contains(r_.bymonth, int(m)) &&
                !contains(r_.bymonth, int(m) - 13))
                continue;
            // This is the same month rule day_ok applies for YEARLY, done early so the other
            // months are not scanned day by day.
            if (no_day_parts_ && r_.bymonth.empty() && m != ds_.month) continue;
            int64_t start = win32::days_from_civil(y, m, 1);
            for (unsigned i = 0; i < days_in_month(y, m); ++i)
                add_day(start + i, y, m, i + 1, first, out);
        }
        break;
    }
    case rrule_set::monthly: {
        win32::systemtime st = systemtime_of(first);
        // first is day 1 of the month, so d0 + i is day i + 1.
        for (unsigned i = 0; i < days_in_month(st.year, st.month); ++i)
            add_day(d0 + i, st.year, st.month, i + 1, first, out);
        break;
    }
    case rrule_set::weekly:
        // d0 is the wkst-aligned start of the week.
        for (int i = 0; i < 7; ++i)
            add_day(d0 + i, first, out);
        break;
    default:
        // DAILY and finer frequencies cover only the day of the period start.
        add_day(d0, first, out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // Without BYSETPOS, or with no candidates, the sorted set stands as it is.
    if (r_.setpos_values.empty() || out.empty()) return;
    std::vector<ical_seconds> picked;
    const int n = static_cast<int>(out.size());
    for (int pos : r_.setpos_values) {
        // Positions are 1-based from the start, or negative from the end. With 5 candidates, 2
        // picks index 1 and -1 picks index 4; positions beyond the set are dropped.
        int i = pos > 0 ? pos - 1 : n + pos;
        if (i >= 0 && i < n) picked.push_back(out[i]);
    }
    // The picks are sorted and made unique again, since positions may come in any order or reach
    // the same candidate twice (2 and -4 of 5).
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    out.swap(picked);
}

} // namespace

// Stores one NAME=VALUE part and returns false on a repeat, an empty value, an unknown word or
// name, or a number out of range. A BY list counts as given once it is non-empty, which
// parse_int_list guarantees on success.
bool rrule_set::parse_part(std::string_view name, std::string_view value) {
    if (value.empty()) return false;
    auto once = [](const std::vector<int>& v) { return v.empty(); };
    if (name == "FREQ") {
        // freq and count stay negative until given, so a value of 0 or more means the part was
        // already seen.
        if (freq >= 0) return false;
        freq = word_index(value, freq_words, 7);
        return freq >= 0;
    }
    if (name == "INTERVAL") {
        // INTERVAL and WKST keep separate flags to catch a repeat, since their fields are not
        // tested for that the way freq and count are.
        if (interval_given_) return false;
        interval_given_ = true;
        return parse_int(value, interval) && interval >= 1 && interval <= 1000000;
    }
    if (name == "COUNT") {
        // COUNT and UNTIL exclude each other: whichever comes second is refused.
        if (count >= 0 || has_until) return false;
        return parse_int(value, count) && count >= 1;
    }
    if (name == "UNTIL") {
        if (count >= 0 || has_until) return false;
        has_until = true;
        return parse_ical_datetime(value, until);
    }
    if (name == "WKST") {
        if (wkst_given_) return false;
        wkst_given_ = true;
        wkst = word_index(value, weekday_words, 7);
        return wkst >= 0;
    }
    // BYSECOND allows 60 for a leap second. None of the time lists takes negative values.
    if (name == "BYSECOND") return once(bysecond) && parse_int_list(value, 0, 60, false, bysecond);
    if (name == "BYMINUTE") return once(byminute) && parse_int_list(value, 0, 59, false, byminute);
    if (name == "BYHOUR") return once(byhour) && parse_int_list(value, 0, 23, false, byhour);
    if (name == "BYMONTHDAY")
        return once(bymonthday) && parse_int_list(value, 1, 31, true, bymonthday);
    if (name == "BYYEARDAY")
        return once(byyearday) && parse_int_list(value, 1, 366, true, byyearday);
    if (name == "BYWEEKNO") return once(byweekno) && parse_int_list(value, 1, 53, true, byweekno);
    if (name == "BYMONTH") return once(bymonth) && parse_int_list(value, 1, 12, true, bymonth);
    // BYSETPOS takes 1 to 366 or -366 to -1.
    if (name == "BYSETPOS")
        return once(setpos_values) && parse_int_list(value, 1, 366, true, setpos_values);
    if (name == "BYDAY") {
        if (!byday.empty()) return false;
        while (true) {
            size_t comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            if (item.size() < 2) return false;
            // The weekday is the last two characters and any ordinal is the rest: "-1FR" gives n
            // -1 and w 5, and "MO" gives n 0, meaning every Monday of the period.
            int w = word_index(item.substr(item.size() - 2), weekday_words, 7);
            int n = 0;
            std::string_view ord = item.substr(0, item.size() - 2);
            // An ordinal must be nonzero and within ±53; "0MO" fails, and so does "+MO", whose
            // ordinal is empty after the plus is dropped.
            if (w < 0 || (!ord.empty() && (!parse_int(ord, n) || n == 0 || n > 53 || n < -53)))
                return false;
            byday.emplace_back(n, w);
            if (comma == std::string_view::npos) return true;
            value.remove_prefix(comma + 1);
        }
    }
    // Extension parts are allowed and carry no meaning here.
    return name.starts_with("X-");
}

// Rejects combinations the parts allow one by one but not together. BYDAY ordinals need MONTHLY or
// YEARLY and may not appear beside BYWEEKNO; BYMONTHDAY may not go with WEEKLY; BYYEARDAY may not
// go with DAILY, WEEKLY or MONTHLY; BYWEEKNO needs YEARLY. A rule without FREQ also fails.
bool rrule_set::check() const {
    if (freq < 0) return false;
    bool ordinals = std::any_of(byday.begin(), byday.end(), [](auto& d) { return d.first != 0; });
    if (ordinals && (freq < monthly || (freq == yearly && !byweekno.empty()))) return false;
    if (!bymonthday.empty() && freq == weekly) return false;
    if (!byyearday.empty() && (freq == daily || freq == weekly || freq == monthly)) return false;
    if (!byweekno.empty() && freq != yearly) return false;
    return true;
}

bool rrule_set::parse(std::string_view value) {
    *this = rrule_set();
    while (!value.empty()) {
        size_t semi = value.find(';');
        std::string_view part = value.substr(0, semi);
        value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
        // Empty parts, as from ";;" or a trailing ';', are skipped.
        if (part.empty()) continue;
        size_t eq = part.find('=');
        // A part without '=', or with an empty name, fails the whole rule.
        if (eq == std::string_view::npos || eq == 0 ||
            !parse_part(part.substr(0, eq), part.substr(eq + 1)))
            return false;
    }
    return check();
}

// Appends to out the instances within [from, to], stopping at until_limit as well. It returns
// false when the work, time or result budget ran out, so the list may be incomplete. It returns
// true otherwise, including for a rule without FREQ and for an empty range.
bool rrule_set::expand(ical_seconds dtstart, ical_seconds from, ical_seconds to,
                       ical_seconds until_limit, std::vector<ical_seconds>& out,
                       const rrule_limits& limits) const {
    if (freq < 0 || to < from) return true;
    if (limits.out_of_time(std::chrono::steady_clock::now())) return false;
    expander ex(*this, dtstart, limits);
    // Nothing past the range or the caller's cut-off matters.
    const ical_seconds last = std::min(to, until_limit);
    // Caps the walk at the last second of year 9999, so a rule that never matches again still
    // ends.
    const ical_seconds max_reading = seconds_of(9999, 12, 31, 23, 59, 59);
    size_t produced = 0;
    int64_t counted = 0;
    // counted includes instances before from, which COUNT needs; produced counts only the
    // instances appended.
    auto emit = [&](ical_seconds t) {
        ++counted;
        if (t >= from && t <= to) {
            out.push_back(t);
            ++produced;
        }
    };
    // DTSTART is the first instance whether or not the rule would make it.
    if (dtstart > last) return true;
    emit(dtstart);
    if (count >= 0 && counted >= count) return true;
    int64_t index = 0;
    // With COUNT, every instance from DTSTART on must be counted, so the walk has to start at
    // period 0.
    if (count < 0) {
        // Without COUNT the instances before the range need not be counted:
        // start at the period that holds the range start, on the series' own
        // INTERVAL grid, one period early for sets that reach back.
        index = std::max<int64_t>(0, ex.period_of(std::max(from, dtstart)) - 1);
    }
    std::vector<ical_seconds> set;
    for (;; ++index) {
        ical_seconds ps = ex.period_start(index);
        if (ps > last || ps > max_reading) return true;
        ex.period(index, set);
        if (ex.exhausted()) return false;
        for (ical_seconds t : set) {
            // DTSTART was emitted already, so candidates at or before it are neither repeated nor
            // counted.
            if (t <= dtstart) continue;
            if (t > last) return true;
            emit(t);
            if (count >= 0 && counted >= count) return true;
            // Once the result cap is reached, the list is reported as incomplete.
            if (produced >= limits.max_results) return false;
        }
        // The budget is also charged once per period, so a long run of empty periods still ends.
        if (ex.out_of_budget()) return false;
    }
}
