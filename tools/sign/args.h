// A small option reader for the tools: "--name value", "--name=value" and
// bare "--flag", each option allowed only where the command declares it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace zel::sign {

class Args {
 public:
  // valued: options that take a value (repeatable); flags: options without.
  Args(std::set<std::string> valued, std::set<std::string> flags)
      : valued_(std::move(valued)), flags_(std::move(flags)) {}

  base::Error Parse(const std::vector<std::string>& argv) {
    for (size_t i = 0; i < argv.size(); ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0 || a.size() < 3) return base::Error::New("unexpected argument " + a);
      std::string name = a.substr(2), value;
      bool hasValue = false;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
      if (flags_.count(name)) {
        if (hasValue) return base::Error::New("option --" + name + " takes no value");
        values_[name].push_back("true");
        continue;
      }
      if (!valued_.count(name)) return base::Error::New("unknown option --" + name);
      if (!hasValue) {
        if (i + 1 >= argv.size()) return base::Error::New("option --" + name + " needs a value");
        value = argv[++i];
      }
      values_[name].push_back(value);
    }
    return {};
  }

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  // Get is the last value given, or fallback.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second.back();
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }
  base::Error Require(const std::vector<std::string>& names) const {
    for (const auto& n : names) {
      if (!Has(n) || Get(n).empty()) return base::Error::New("missing required option --" + n);
    }
    return {};
  }

 private:
  std::set<std::string> valued_, flags_;
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace zel::sign
