// Output is where a command's text goes: standard output and standard error
// through plain write(2), or a string in tests. Each Write hands over whole
// pieces of text (a line, a listing), so concurrent writers do not split
// each other's lines.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::base {

class Output {
 public:
  // Write writes all of data or returns why it could not.
  virtual Error Write(std::string_view data) = 0;

 protected:
  Output() = default;
  ~Output() = default;
  Output(const Output&) = default;
  Output& operator=(const Output&) = default;
};

// FdOutput writes to a file descriptor it does not own, retrying short and
// interrupted writes. A failure is remembered, so a command can tell at the
// end whether everything it wrote arrived.
class FdOutput final : public Output {
 public:
  constexpr FdOutput(int fd, const char* name) : fd_(fd), name_(name) {}
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  Error Write(std::string_view data) override;
  // Failed reports whether any write so far has failed.
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  const char* name_;
  std::atomic<bool> failed_{false};
};

// StringOutput collects everything written to it.
class StringOutput final : public Output {
 public:
  Error Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The process's standard output and standard error.
FdOutput& Stdout();
FdOutput& Stderr();

}  // namespace zel::base
