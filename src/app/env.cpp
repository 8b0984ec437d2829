/*
 * Reads option defaults from the environment. Each reader fetches with std::getenv, trims blanks
 * and returns the fallback when the variable is unset or does not read. The integer and float
 * readers take only a leading number, so "30s" gives 30. shellJoin formats argument lists for
 * display.
 */
#include "app/env.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace zel::app {

std::string getenv(const char* key, const std::string& fallback) { return getenv(key, fallback.c_str()); }

std::string getenv(const char* key, const char* fallback) {
  const char* v = std::getenv(key);
  if (!v) return fallback;
  std::string t = base::TrimSpace(v);
  // A blank or all-whitespace value also gives the fallback, never an empty string.
  return t.empty() ? std::string(fallback) : t;
}

bool getenvBool(const char* key, bool fallback) {
  const char* v = std::getenv(key);
  if (!v) return fallback;
  std::string t = base::ToLower(base::TrimSpace(v));
  // Case is ignored, so "YES" reads as true; anything outside these two lists, such as "maybe",
  // gives the fallback.
  if (t == "1" || t == "y" || t == "yes" || t == "on" || t == "true") return true;
  if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
  return fallback;
}

bool LeadingInt64(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  // The negative side allows one more, so "-9223372036854775808" reads as INT64_MIN while
  // "9223372036854775808" fails.
  uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = unsigned(s[i] - '0');
    if (v > (limit - d) / 10) return false;  // does not fit: the caller falls back
    v = v * 10 + d;
  }
  if (i == start) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool LeadingFloat(const std::string& s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > exp_start) i = j;  // an exponent without digits is left unread
  }
  // Only the scanned prefix reaches strtod: "1.5x" reads 1.5 and "2e" reads 2. The digit count
  // also rejects text such as "inf" or "nan".
  std::string number = s.substr(0, i);
  errno = 0;
  double d = std::strtod(number.c_str(), nullptr);
  // A value too large for a double reads as infinity and is refused, so the caller gets its
  // fallback.
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

int64_t getenvInt64(const char* key, int64_t fallback) {
  const char* v = std::getenv(key);
  if (!v) return fallback;
  int64_t n;
  return LeadingInt64(base::TrimSpace(v), &n) ? n : fallback;
}

int64_t getenvInt(const char* key, int64_t fallback) { return getenvInt64(key, fallback); }

double getenvFloat(const char* key, double fallback) {
  const char* v = std::getenv(key);
  if (!v) return fallback;
  double d;
  return LeadingFloat(base::TrimSpace(v), &d) ? d : fallback;
}

// Only double quotes are escaped inside quotes: the arguments a b and x"y give "a b" and "x\"y".
std::string shellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    if (a.find_first_of(" \t\"'") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace zel::app
