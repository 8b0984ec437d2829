// FakeRunner stands in for real host programs: it answers each call from a
// script and records every call in order. Safe to use from several threads.
//
//   FakeRunner runner;
//   runner.On("systemctl", {"daemon-reload"}, FakeRunner::Fail("boom"));
//   runner.OnProgram("docker", FakeRunner::Ok("abc123\n"));
//   ... code under test calls runner.Run(...) ...
//   EXPECT_EQ(runner.CallLines(), (std::vector<std::string>{"systemctl daemon-reload"}));
//
// Lookup order for a call: the exact program + argument list, then the
// program name, then the default reply (empty output, success). Several
// replies scripted for the same key are given out in order; the last one
// repeats.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"

namespace zel::testsupport {

struct RecordedCall {
  std::string name;
  std::vector<std::string> args;
  // Line is "name arg1 arg2", arguments joined with single spaces as given.
  std::string Line() const;
  bool operator==(const RecordedCall&) const = default;
};

class FakeRunner : public base::CommandRunner {
 public:
  struct Reply {
    std::string output;
    // When set, the call fails. With exec_shaped the error text is built like
    // ExecRunner's: "NAME ARGS: CAUSE\nTRIMMED OUTPUT" (join token masked);
    // otherwise err is returned as it is.
    bool fail = false;
    bool exec_shaped = true;
    std::string cause;
    base::Error err;
  };
  // Ok succeeds with output.
  static Reply Ok(std::string output = "");
  // Fail fails like a program that exited non-zero; cause defaults to
  // "exit status 1".
  static Reply Fail(std::string output = "", std::string cause = "exit status 1");
  // FailWith fails with exactly err.
  static Reply FailWith(base::Error err, std::string output = "");

  // A handler computes the reply itself (for example to wait on ctx).
  using Handler = std::function<Reply(const base::Context&, const std::string&, const std::vector<std::string>&)>;

  void On(const std::string& name, const std::vector<std::string>& args, Reply reply);
  void OnProgram(const std::string& name, Reply reply);
  void OnProgram(const std::string& name, Handler handler);
  void SetDefault(Reply reply);

  base::CommandOutput Run(const base::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) override;

  std::vector<RecordedCall> Calls() const;
  std::vector<std::string> CallLines() const;
  // CallsTo lists the argument lists of every call of one program.
  std::vector<std::vector<std::string>> CallsTo(const std::string& name) const;
  void ClearCalls();

 private:
  struct Queue {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  static Reply Take(Queue& q);
  static base::CommandOutput Materialize(const Reply& reply, const std::string& name,
                                         const std::vector<std::string>& args);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::vector<std::string>>, Queue> exact_;
  std::map<std::string, Queue> by_program_;
  std::map<std::string, Handler> handlers_;
  Reply default_;
  std::vector<RecordedCall> calls_;
};

// Borrowed hands a runner that the test owns to code that keeps a shared
// runner; the test keeps it alive for as long as that code runs.
inline std::shared_ptr<base::CommandRunner> Borrowed(base::CommandRunner& runner) {
  return std::shared_ptr<base::CommandRunner>(&runner, [](base::CommandRunner*) {});
}

}  // namespace zel::testsupport
