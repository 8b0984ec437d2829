/*
 * Keeps an instant as Unix seconds plus a nanosecond part that FromUnix keeps in [0, 1e9), along
 * with a UTC offset used only for display. FormatRFC3339Nano shifts the seconds by the offset and
 * splits them into a civil date, through CivilFromDays, and a time of day. ParseRFC3339 checks
 * each field strictly, turns the date into days with DaysFromCivil and subtracts the offset.
 * FloorDiv rounds toward negative infinity, so instants before 1970 still split into whole days
 * and seconds.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace zel::base {
namespace {

// Howard Hinnant's civil-date algorithms, valid over the whole int64 day range we use.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives (0 + 2) / 5 = 0, and January 1 gives (1530
  // + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives 0 and 1970-03-01 gives 59.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// FloorDiv(-1, 86400) is -1 rather than 0, so Unix second -1 formats as 1969-12-31T23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // Whole seconds are carried out of nsec: FromUnix(10, -1) becomes 9 s and 999999999 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t total = d.count();
  int64_t s = FloorDiv(total, 1000000000);
  // n stays below 2e9, which fits int32; FromUnix carries any whole second into sec.
  int64_t n = total - s * 1000000000 + nsec_;
  return FromUnix(sec_ + s, static_cast<int32_t>(n), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * 1000000000 + (nsec_ - earlier.nsec_));
}

std::string Time::FormatRFC3339Nano() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  // secs lies in [0, 86399] because days was floored.
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out(buf);
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    // Only hours and minutes of the offset are written: -19800 s prints as "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    std::string q(s);
    return Error::New("parsing time \"" + q + "\" as RFC 3339: invalid timestamp");
  };
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t year, mon, day, hh, mm, ss;
  if (!digits(4, year) || !lit('-') || !digits(2, mon) || !lit('-') || !digits(2, day)) return bad();
  if (!lit('T') || !digits(2, hh) || !lit(':') || !digits(2, mm) || !lit(':') || !digits(2, ss)) return bad();
  // The day is checked against the real month length, so 2023-02-29 is rejected and 2024-02-29 is
  // accepted.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysIn(year, static_cast<unsigned>(mon))) return bad();
  if (hh > 23 || mm > 59 || ss > 59) return bad();
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which truncates to nanoseconds; a point with
      // no digits after it is rejected below.
      if (scale > 0) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  // "1970-01-01T01:00:00+01:00" gives days 0 and 3600 - 3600 = 0, with the offset kept for
  // formatting.
  int64_t unix = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return Time::FromUnix(unix, static_cast<int32_t>(nsec), static_cast<int32_t>(offset));
}

}  // namespace zel::base
