// Calendar arithmetic (proleptic Gregorian, days from civil) and the RFC 3339 writer/reader.
#include "pkg/helpers/gotime.h"

#include <time.h>

#include <limits>

#include "pkg/helpers/duration.h"

namespace helmix {

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Days since 1970-01-01 of a civil date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so that the leap day falls at the end of the year; January and
  // February belong to the previous year.
  y -= m <= 2 ? 1 : 0;
  // era is the 400-year cycle of 146097 days that holds y, floored for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year from March 1. (153 * months since March + 2) / 5 is the day count of the
  // earlier months, for example 306 before January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Inverse of DaysFromCivil: moves the origin to March 1 of year 0 and splits the days into
  // 400-year eras.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months count from March: mp 0 to 9 are March to December, and 10 and 11 are January and
  // February, which fall in the next civil year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) {
    return 29;
  }
  // month must be 1 to 12, since it indexes the table directly.
  return kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so this steps down when the signs differ and there is a
  // remainder. FloorDiv(-1, 1000000000) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Zeros pad after the sign: -5 at width 4 gives "-0005". Wider numbers are never cut, so years
  // past 9999 print in full.
  for (int i = n; i < width; ++i) {
    out.push_back('0');
  }
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

void AppendDateTime(std::string& out, const Time::Civil& c, char sep) {
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back(sep);
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
}

// ".123" for 123 ms: nine digits without the trailing zeros; nothing for zero.
void AppendFraction(std::string& out, int32_t nanosecond) {
  if (nanosecond == 0) {
    return;
  }
  char frac[9];
  // Writes all nine digits right-aligned, so 120000 ns becomes "000120000" and then ".00012" once
  // the trailing zeros go.
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + nanosecond % 10);
    nanosecond /= 10;
  }
  int n = 9;
  // The loop ends because a nonzero nanosecond has at least one nonzero digit.
  while (frac[n - 1] == '0') {
    --n;
  }
  out.push_back('.');
  out.append(frac, static_cast<size_t>(n));
}

void AppendZone(std::string& out, int32_t offset) {
  // A zero offset prints Z whether or not the time is marked UTC.
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  const int32_t a = offset < 0 ? -offset : offset;
  // Prints hours and minutes only, so leftover seconds are dropped; -5400 gives "-01:30".
  AppendInt(out, a / 3600, 2);
  out.push_back(':');
  AppendInt(out, (a / 60) % 60, 2);
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Moves nsec into [0, 1e9) and carries whole seconds: (5, -1) becomes (4, 999999999), and (5,
  // 2500000000) becomes (7, 500000000).
  if (nsec < 0 || nsec >= kNsPerSec) {
    const int64_t n = nsec / kNsPerSec;
    nsec -= n * kNsPerSec;
    int64_t carry = n;
    if (nsec < 0) {
      nsec += kNsPerSec;
      --carry;
    }
    // Overflowing seconds saturate at the int64 limits instead of wrapping.
    if (__builtin_add_overflow(sec, carry, &sec)) {
      sec = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  // Floor division keeps the remainder non-negative, so -1 ns splits into second -1 and 999999999
  // ns.
  return FromUnix(FloorDiv(ns, kNsPerSec), ns - FloorDiv(ns, kNsPerSec) * kNsPerSec);
}

int64_t Time::UnixNano() const {
  // Unsigned arithmetic lets out-of-range products wrap instead of overflowing a signed value.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * uint64_t{kNsPerSec} +
                              static_cast<uint64_t>(nsec_));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.utc_ = true;
  return t;
}

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  // Even offset 0 leaves utc_ false here, so String prints "+0000 +0000" rather than "UTC".
  t.utc_ = false;
  return t;
}

Time Time::Add(int64_t ns) const {
  // ns % kNsPerSec keeps the sign of ns, so nsec lands in (-1e9, 2e9) and one borrow or carry
  // fixes it. nsec_ 123456789 plus -123456790 gives -1, which becomes 999999999 with one second
  // less.
  int64_t dsec = ns / kNsPerSec;
  int64_t nsec = nsec_ + ns % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  Time t = *this;
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) {
    t.sec_ = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

int64_t Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t dsec = 0;
  int64_t d = 0;
  // Checks the second difference, its scaling and the nanosecond sum. On any overflow the result
  // saturates according to the order of the two instants.
  if (__builtin_sub_overflow(sec_, o.sec_, &dsec) || __builtin_mul_overflow(dsec, kNsPerSec, &d) ||
      __builtin_add_overflow(d, int64_t{nsec_} - o.nsec_, &d)) {
    return Before(o) ? kMin : kMax;
  }
  return d;
}

Time::Civil Time::Fields() const {
  // Days and seconds of the day first, then the offset: sec_ + offset_ could overflow.
  int64_t days = sec_ / 86400;
  // sec_ % 86400 lies in (-86400, 86400), so adding the offset cannot overflow. The carry then
  // leaves rem in [0, 86400). For sec_ -1 at offset 0, days becomes -1 and rem 86399, which is
  // 23:59:59.
  int64_t rem = sec_ % 86400 + offset_;
  const int64_t carry = FloorDiv(rem, 86400);
  days += carry;
  rem -= carry * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t offset_seconds, bool utc) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  Time t = FromUnix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds,
                    c.nanosecond);
  t.offset_ = offset_seconds;
  // A non-zero offset is never marked UTC, whatever utc says.
  t.utc_ = utc && offset_seconds == 0;
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  const Time::Civil c = t.Fields();
  std::string out;
  out.reserve(36);
  AppendDateTime(out, c, 'T');
  AppendFraction(out, c.nanosecond);
  AppendZone(out, t.Offset());
  return out;
}

std::string Time::String() const {
  const Civil c = Fields();
  std::string out;
  out.reserve(48);
  AppendDateTime(out, c, ' ');
  AppendFraction(out, c.nanosecond);
  out.push_back(' ');
  std::string zone;
  // Offset seconds below a minute are dropped, so -5400 gives "-0130".
  const int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
  zone.push_back(offset_ < 0 ? '-' : '+');
  AppendInt(zone, minutes / 60, 2);
  AppendInt(zone, minutes % 60, 2);
  out.append(zone);
  out.push_back(' ');
  // A non-UTC time repeats the numeric zone where a UTC time shows its name.
  out.append(utc_ ? std::string("UTC") : zone);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(26);
  // The fraction is truncated, so .999999999 prints the same second.
  AppendDateTime(out, t.Fields(), 'T');
  AppendZone(out, t.Offset());
  return out;
}

std::string FormatLogStamp(const Time& t) {
  // Converts to UTC first, so the stamp ignores the time's own offset.
  const Time::Civil c = t.UTC().Fields();
  std::string out;
  out.reserve(26);
  AppendDateTime(out, c, ' ');
  out.push_back('.');
  // Integer division gives microseconds: 123456789 ns becomes 123456.
  AppendInt(out, c.nanosecond / 1000, 6);
  return out;
}

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

class RFC3339Reader {
 public:
  // text_ keeps the whole input for messages. value_ is the unread rest, shortened after each
  // field, so errors quote the text where reading stopped.
  explicit RFC3339Reader(std::string_view text) : text_(text), value_(text) {}

  Result<Time> Read() {
    Time::Civil c{};
    int v = 0;
    // Year: four digits.
    if (value_.size() < 4 || !IsDigit(value_, 0) || !IsDigit(value_, 1) || !IsDigit(value_, 2) ||
        !IsDigit(value_, 3)) {
      return CannotParse("2006");
    }
    c.year = Num(value_.substr(0, 4));
    value_.remove_prefix(4);
    if (!Skip('-')) {
      return CannotParse("-");
    }
    if (!Two(v)) {
      return CannotParse("01");
    }
    if (v < 1 || v > 12) {
      return OutOfRange("01", "month");
    }
    c.month = v;
    value_.remove_prefix(2);
    if (!Skip('-')) {
      return CannotParse("-");
    }
    if (!Two(v)) {
      return CannotParse("02");
    }
    // The real month length is checked only after the whole text parses, so syntax errors are
    // reported first.
    if (v < 1 || v > 31) {
      return OutOfRange("02", "day");
    }
    c.day = v;
    value_.remove_prefix(2);
    if (!Skip('T')) {
      return CannotParse("T");
    }
    if (!Two(v)) {
      return CannotParse("15");
    }
    if (v > 23) {
      return OutOfRange("15", "hour");
    }
    c.hour = v;
    value_.remove_prefix(2);
    if (!Skip(':')) {
      return CannotParse(":");
    }
    if (!Two(v)) {
      return CannotParse("04");
    }
    if (v > 59) {
      return OutOfRange("04", "minute");
    }
    c.minute = v;
    value_.remove_prefix(2);
    if (!Skip(':')) {
      return CannotParse(":");
    }
    if (!Two(v)) {
      return CannotParse("05");
    }
    if (v > 59) {
      return OutOfRange("05", "second");
    }
    c.second = v;
    value_.remove_prefix(2);
    // Optional fraction.
    if (value_.size() >= 2 && value_[0] == '.' && IsDigit(value_, 1)) {
      size_t n = 1;
      int32_t ns = 0;
      for (; n < value_.size() && IsDigit(value_, n); ++n) {
        // n counts from 1, just past the point, so only the first nine digits enter ns; later
        // digits are consumed and dropped.
        if (n <= 9) {
          ns = ns * 10 + (value_[n] - '0');
        }
      }
      // Scales short fractions to nanoseconds: ".1" ends with n 2 and is multiplied by 10 eight
      // times, giving 100000000.
      for (size_t k = n; k <= 9; ++k) {
        ns *= 10;
      }
      c.nanosecond = ns;
      value_.remove_prefix(n);
    } else if (!value_.empty() && value_[0] == ',') {
      return Error("parsing time " + TimeQuote(text_) + " as " + TimeQuote(kLayout) +
                   ": cannot parse \",\" as \".\"");
    }
    // Zone.
    int32_t offset = 0;
    bool utc = true;
    if (!value_.empty() && value_[0] == 'Z') {
      value_.remove_prefix(1);
    } else {
      // A numeric zone must be exactly sign, two digits, colon, two digits; "+0200" fails here.
      if (value_.size() < 6 || value_[3] != ':' || (value_[0] != '+' && value_[0] != '-') ||
          !IsDigit(value_, 1) || !IsDigit(value_, 2) || !IsDigit(value_, 4) ||
          !IsDigit(value_, 5)) {
        return CannotParse("Z07:00");
      }
      const int hh = static_cast<int>(Num(value_.substr(1, 2)));
      const int mm = static_cast<int>(Num(value_.substr(4, 2)));
      if (hh > 23) {
        return OutOfRange("Z07:00", "timezone hour");
      }
      if (mm > 59) {
        return OutOfRange("Z07:00", "timezone minute");
      }
      offset = (hh * 60 + mm) * 60;
      if (value_[0] == '-') {
        offset = -offset;
      }
      // Any numeric zone clears utc, even +00:00.
      utc = false;
      value_.remove_prefix(6);
    }
    if (!value_.empty()) {
      return Error("parsing time " + TimeQuote(text_) + ": extra text: " + TimeQuote(value_));
    }
    // 2006-02-29 fails here while 2000-02-29 passes, because DaysIn applies the leap rule.
    if (c.day > DaysIn(c.month, c.year)) {
      return Error("parsing time " + TimeQuote(text_) + ": day out of range");
    }
    return Time::FromCivil(c, offset, utc);
  }

 private:
  static int64_t Num(std::string_view s) {
    int64_t v = 0;
    for (char ch : s) {
      v = v * 10 + (ch - '0');
    }
    return v;
  }
  bool Two(int& v) {
    if (!IsDigit(value_, 0) || !IsDigit(value_, 1)) {
      return false;
    }
    v = static_cast<int>(Num(value_.substr(0, 2)));
    return true;
  }
  bool Skip(char c) {
    if (value_.empty() || value_[0] != c) {
      return false;
    }
    value_.remove_prefix(1);
    return true;
  }
  Error CannotParse(std::string_view elem) const {
    return Error("parsing time " + TimeQuote(text_) + " as " + TimeQuote(kLayout) +
                 ": cannot parse " + TimeQuote(value_) + " as " + TimeQuote(elem));
  }
  Error OutOfRange(std::string_view, std::string_view what) const {
    return Error("parsing time " + TimeQuote(text_) + ": " + std::string(what) + " out of range");
  }

  std::string_view text_;
  std::string_view value_;
};

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Reader(text).Read(); }

}  // namespace helmix
