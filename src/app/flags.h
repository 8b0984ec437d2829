// FlagSet parses a command's options: one or two dashes, "=value" or the next
// argument, booleans that never take the next argument, integers with
// 0x/0o/0b/leading-0 prefixes, list options that accumulate. Parsing stops at
// the first argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace zel::app {

// The longest duration in whole seconds an option takes (about a century):
// far beyond any sensible interval, and still clear of overflow once held in
// nanoseconds or added to.
inline constexpr int64_t kMaxOptionSeconds = int64_t{100} * 365 * 24 * 60 * 60;

// The error a request for help (-h, -help) fails with.
extern const base::Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  const std::string& name() const { return name_; }

  void String(const char* name, std::string* target, const std::string& def, const char* help);
  void Bool(const char* name, bool* target, bool def, const char* help);
  void Int(const char* name, int64_t* target, int64_t def, const char* help);
  void Float(const char* name, double* target, double def, const char* help);
  // List is a repeated option: each occurrence appends its value unchanged.
  void List(const char* name, std::vector<std::string>* target, const char* help);
  // HideDefault keeps an option's default out of the listing (secrets).
  void HideDefault(const char* name);
  // IntRange and FloatRange make Parse refuse a value outside [lo, hi],
  // whether it came from the command line or from the environment default;
  // FloatRange refuses NaN and infinities as well.
  void IntRange(const char* name, int64_t lo, int64_t hi);
  void FloatRange(const char* name, double lo, double hi);
  // Summary is a line shown under the heading when help is asked for.
  void Summary(const std::string& text) { summary_ = text; }

  // Parse reads args. On a problem it writes the problem line, the heading and
  // the listing to the output and returns the problem as the error.
  [[nodiscard]] base::Error Parse(const std::vector<std::string>& args);
  // ParseOnly parses like Parse and refuses any argument left over with
  // "unexpected argument %q": the commands take options only, and a stray
  // word must not silently drop the options after it.
  [[nodiscard]] base::Error ParseOnly(const std::vector<std::string>& args);

  // Args are the arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // IsSet reports whether the option was given on the command line.
  bool IsSet(const std::string& name) const { return set_.count(name) > 0; }

  void SetOutput(base::Output* out) { out_ = out; }
  // Usage writes the heading and the listing.
  void Usage() const;
  std::string Listing() const;

 private:
  enum class Type { kString, kBool, kInt, kFloat, kList };
  struct Flag {
    Type type;
    std::string help;
    std::string def_text;  // default as shown in the listing
    bool hide_default = false;
    std::function<base::Error(const std::string&)> set;
    int64_t* int_target = nullptr;
    double* float_target = nullptr;
    // check returns the problem with the current value, or nothing.
    std::function<std::string()> check = nullptr;
  };
  void Define(const std::string& name, Flag f);
  base::Error Fail(const std::string& problem);
  // writeUsage writes problem (a line or nothing), the heading, summary (a
  // line or nothing) and the listing in one piece.
  void writeUsage(const std::string& problem, const std::string& summary) const;
  base::Error CheckRanges();

  std::string name_;
  std::string summary_;
  std::map<std::string, Flag> flags_;  // sorted: the listing is alphabetical
  std::set<std::string> set_;
  std::vector<std::string> rest_;
  base::Output* out_;
};

// ParseInt64 reads an option integer: sign, 0x/0o/0b or leading-0 octal,
// underscores between digits, the whole int64 range.
bool ParseInt64(const std::string& s, int64_t* out);
// ParseBool accepts 1 0 t f T F true false TRUE FALSE True False.
bool ParseBool(const std::string& s, bool* out);
// ParseFloat requires the number to make up the whole value.
bool ParseFloat(const std::string& s, double* out);

}  // namespace zel::app
