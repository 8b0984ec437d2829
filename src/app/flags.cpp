/*
 * Parses command-line options into variables the caller owns. A FlagSet maps each name to a Flag
 * holding a setter closure. Registration writes the default into the target at once, so callers
 * must keep targets alive while the set parses. Parse walks the arguments, calls setters, records
 * which names were given, keeps the unread remainder and then runs range checks. Each failure
 * writes the problem and the usage listing to the output and returns the same problem text as the
 * error.
 */
#include "app/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace zel::app {

// Returned after the usage text is written when -h or -help is given and no option of that name
// exists.
const base::Error ErrHelp = base::Error::New("flag: help requested");

namespace {

// Infinities and NaN get fixed spellings here, since the JSON formatter is left only finite
// values.
std::string FormatDouble(double d) {
  // Shortest text that reads back as the same value, like the defaults in help texts.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  return base::json::FormatFloat(d);
}

}  // namespace

// Only the exact spellings listed are accepted. Unlike getenvBool, "yes", "on" and "TrUe" fail.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// The base comes from the prefix: "0x1f" is 31, "0b101" is 5, "017" is octal 15, and "08" fails
// because 8 is not an octal digit. "0" alone is one character and reads as decimal 0.
bool ParseInt64(const std::string& text, int64_t* out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  size_t prefix = 0;  // characters of a base prefix
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases the letter, so "0X" and "0B" work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefix = 2;
    else if (p == 'o')
      base = 8, prefix = 2;
    else if (p == 'b')
      base = 2, prefix = 2;
    else
      base = 8;  // a leading 0 alone means octal; the 0 is itself a digit
  }
  // Underscores are allowed only in prefixed forms, each between digits (or
  // right after a 0x/0o/0b prefix).
  std::string digits;
  bool prev_ok_for_underscore = prefix > 0;
  for (size_t i = prefix; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // This rejects underscores in decimal, after another underscore, at the end, or before
      // another one. "1_000" fails, while "0x_ff" and "0xff_00" read.
      if (base == 10 || !prev_ok_for_underscore || i + 1 >= s.size() || s[i + 1] == '_') return false;
      prev_ok_for_underscore = false;
      continue;
    }
    digits += c;
    prev_ok_for_underscore = true;
  }
  if (digits.empty()) return false;
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = unsigned((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // The same overflow guard as LeadingInt64: v * base + d must stay within limit, which allows
    // INT64_MIN for negatives.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The whole string must be a number: "1.5x" fails here though getenvFloat would read 1.5.
bool ParseFloat(const std::string& s, double* out) {
  // strtod would skip leading whitespace, so it is refused here first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string lower = base::ToLower(s);
  std::string_view body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN are matched by hand, in any case and with an optional sign, before strtod
  // sees the text.
  if (body == "inf" || body == "infinity") {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (body == "nan") {
    *out = std::nan("");
    return true;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Overflow to infinity is refused. Underflow, which also sets ERANGE, keeps strtod's tiny or
  // zero result.
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

// Usage and problems go to standard error unless SetOutput changes it.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&base::Stderr()) {}

// A second definition of a name silently replaces the first.
void FlagSet::Define(const std::string& name, Flag f) { flags_[name] = std::move(f); }

// The default is written to the target now, so a value the target held before registration is
// lost.
void FlagSet::String(const char* name, std::string* target, const std::string& def, const char* help) {
  *target = def;
  Define(name, Flag{Type::kString, help, def, false, [target](const std::string& v) -> base::Error {
                      *target = v;
                      return {};
                    }});
}

void FlagSet::Bool(const char* name, bool* target, bool def, const char* help) {
  *target = def;
  Define(name, Flag{Type::kBool, help, def ? "true" : "false", false, [target](const std::string& v) -> base::Error {
                      if (!ParseBool(v, target)) return base::Error::New("parse error");
                      return {};
                    }});
}

void FlagSet::Int(const char* name, int64_t* target, int64_t def, const char* help) {
  *target = def;
  // Int and Float also pass their target as int_target or float_target, so IntRange, FloatRange
  // and CheckRanges can read it later.
  Define(name, Flag{Type::kInt, help, std::to_string(def), false,
                    [target](const std::string& v) -> base::Error {
                      int64_t n;
                      if (!ParseInt64(v, &n)) return base::Error::New("parse error");
                      *target = n;
                      return {};
                    },
                    target});
}

void FlagSet::Float(const char* name, double* target, double def, const char* help) {
  *target = def;
  Define(name, Flag{Type::kFloat, help, FormatDouble(def), false,
                    [target](const std::string& v) -> base::Error {
                      double d;
                      if (!ParseFloat(v, &d)) return base::Error::New("parse error");
                      *target = d;
                      return {};
                    },
                    nullptr, target});
}

// Each occurrence appends, and the target is not cleared first. A vector holding {"a"} and the
// arguments -x b end as {"a", "b"}. The listed default is the vector's contents joined with
// commas.
void FlagSet::List(const char* name, std::vector<std::string>* target, const char* help) {
  Define(name, Flag{Type::kList, help, base::Join(*target, ","), false, [target](const std::string& v) -> base::Error {
                      target->push_back(v);
                      return {};
                    }});
}

// An unknown name is ignored.
void FlagSet::HideDefault(const char* name) {
  auto it = flags_.find(name);
  if (it != flags_.end()) it->second.hide_default = true;
}

// Applies only to options registered with Int; other names are ignored. The check runs after every
// Parse, on the given value or the default alike, so a default outside the range fails even with
// no arguments.
void FlagSet::IntRange(const char* name, int64_t lo, int64_t hi) {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.int_target == nullptr) return;
  int64_t* target = it->second.int_target;
  it->second.check = [target, lo, hi]() -> std::string {
    if (*target >= lo && *target <= hi) return "";
    return "must be between " + std::to_string(lo) + " and " + std::to_string(hi);
  };
}

void FlagSet::FloatRange(const char* name, double lo, double hi) {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.float_target == nullptr) return;
  double* target = it->second.float_target;
  it->second.check = [target, lo, hi]() -> std::string {
    // NaN fails both comparisons and so lands here too.
    if (*target >= lo && *target <= hi) return "";
    return "must be between " + FormatDouble(lo) + " and " + FormatDouble(hi);
  };
}

// Reports only the first failing option, in the map's iteration order.
base::Error FlagSet::CheckRanges() {
  for (const auto& [name, f] : flags_) {
    if (!f.check) continue;
    const std::string problem = f.check();
    if (problem.empty()) continue;
    // A check exists only on Int or Float options, so one of the two targets is set.
    const std::string value = f.int_target != nullptr ? std::to_string(*f.int_target) : FormatDouble(*f.float_target);
    return Fail("invalid value " + base::QuoteGo(value) + " for flag -" + name + ": " + problem);
  }
  return {};
}

// For commands without positional arguments: anything left after the options is an error.
base::Error FlagSet::ParseOnly(const std::vector<std::string>& args) {
  if (base::Error err = Parse(args)) return err;
  if (!rest_.empty()) return Fail("unexpected argument " + base::QuoteGo(rest_.front()));
  return {};
}

// Writes the problem followed by the listing, without the summary; the problem text alone becomes
// the error.
base::Error FlagSet::Fail(const std::string& problem) {
  writeUsage(problem + "\n", "");
  return base::Error::New(problem);
}

// One or two dashes are accepted. Values come as "-name=value" or "-name value", but boolean
// options take only the "=" form: "-dry-run false" sets true and leaves "false" as a positional
// argument.
base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first non-option argument stops parsing, and it and everything after it go to the
    // remainder.
    if (a.size() < 2 || a[0] != '-') break;  // not an option ("-" alone included)
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Three or more dashes, or a name starting with "=", as in "-=x", is rejected.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + a);
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // The help names apply only when no option defines them.
      if (name == "help" || name == "h") {
        writeUsage("", summary_);
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.type == Type::kBool) {
      if (!has_value) value = "true";
      if (f.set(value))
        return Fail("invalid boolean value " + base::QuoteGo(value) + " for -" + name + ": parse error");
    } else {
      if (!has_value) {
        // The next argument is taken even if it starts with a dash: "-channel -x" sets channel to
        // "-x".
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (f.set(value)) return Fail("invalid value " + base::QuoteGo(value) + " for flag -" + name + ": parse error");
    }
    set_.insert(name);
  }
  // The remainder starts at the first unread argument, just after a consumed "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return CheckRanges();
}

std::string FlagSet::Listing() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.type) {
      case Type::kString:
        out += " string";
        break;
      case Type::kInt:
        out += " int";
        break;
      case Type::kFloat:
        out += " float";
        break;
      case Type::kList:
        out += " value";
        break;
      case Type::kBool:
        break;
    }
    out += "\n    \t" + f.help;
    // Empty, false and zero defaults are not shown, and neither is one marked by HideDefault.
    bool zero = f.def_text.empty() || (f.type == Type::kBool && f.def_text == "false") ||
                (f.type == Type::kInt && f.def_text == "0") || (f.type == Type::kFloat && f.def_text == "0");
    if (!zero && !f.hide_default) {
      if (f.type == Type::kString) {
        out += " (default " + base::QuoteGo(f.def_text) + ")";
      } else {
        out += " (default " + f.def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

void FlagSet::Usage() const { writeUsage("", ""); }

// The problem line, when given, comes before the usage header, and the summary only for an
// explicit help request.
void FlagSet::writeUsage(const std::string& problem, const std::string& summary) const {
  std::string text = problem;
  text += "Usage of ";
  text += name_;
  text += ":\n";
  if (!summary.empty()) {
    text += summary;
    text += '\n';
  }
  text += Listing();
  // Option problems are returned as errors too; a failed write of the
  // listing has nowhere better to go.
  (void)out_->Write(text);
}

}  // namespace zel::app
