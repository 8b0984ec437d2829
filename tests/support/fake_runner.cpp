/*
 * Stands in for a command runner. Tests register replies keyed by exact name and arguments,
 * handlers or queued replies per program, or a default. Run records every call under mu_, picks
 * the reply in that order and runs any handler outside the lock. Materialize then turns the reply
 * into a CommandOutput. Calls, CallLines and CallsTo read the record that Run builds.
 */
#include "support/fake_runner.h"

#include "base/strings.h"

namespace zel::testsupport {

std::string RecordedCall::Line() const {
  std::string out = name;
  for (const std::string& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

FakeRunner::Reply FakeRunner::Ok(std::string output) {
  Reply r;
  r.output = std::move(output);
  return r;
}

// Fail mimics an exec failure: Materialize renders it as the name, masked arguments and cause,
// then the trimmed output on a new line.
FakeRunner::Reply FakeRunner::Fail(std::string output, std::string cause) {
  Reply r;
  r.output = std::move(output);
  r.fail = true;
  r.exec_shaped = true;
  r.cause = std::move(cause);
  return r;
}

// An empty err becomes the message fake failure when materialized.
FakeRunner::Reply FakeRunner::FailWith(base::Error err, std::string output) {
  Reply r;
  r.output = std::move(output);
  r.fail = true;
  r.exec_shaped = false;
  r.err = std::move(err);
  return r;
}

// Repeated On calls with the same name and arguments queue replies in order rather than replacing
// them.
void FakeRunner::On(const std::string& name, const std::vector<std::string>& args, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  exact_[{name, args}].replies.push_back(std::move(reply));
}

void FakeRunner::OnProgram(const std::string& name, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  by_program_[name].replies.push_back(std::move(reply));
}

void FakeRunner::OnProgram(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new handler replaces any earlier one for the program. It wins over queued program replies
  // but not over exact matches.
  handlers_[name] = std::move(handler);
}

void FakeRunner::SetDefault(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

// Replies come out in order and the last one repeats. A queue of A and B gives A, B, B, and so on.
FakeRunner::Reply FakeRunner::Take(Queue& q) {
  const Reply& r = q.replies[q.next];
  if (q.next + 1 < q.replies.size()) ++q.next;
  return r;
}

base::CommandOutput FakeRunner::Materialize(const Reply& reply, const std::string& name,
                                            const std::vector<std::string>& args) {
  base::CommandOutput out;
  out.output = reply.output;
  if (!reply.fail) return out;
  if (!reply.exec_shaped) {
    out.err = reply.err ? reply.err : base::Error::New("fake failure");
    return out;
  }
  out.err =
      base::Error::New(name + " " + base::MaskArgs(args) + ": " + reply.cause + "\n" + base::TrimSpace(reply.output));
  return out;
}

base::CommandOutput FakeRunner::Run(const base::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args) {
  Handler handler;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(RecordedCall{name, args});
    // The precedence is exact match, then handler, then program queue, then the default.
    if (auto it = exact_.find({name, args}); it != exact_.end()) {
      reply = Take(it->second);
    } else if (auto h = handlers_.find(name); h != handlers_.end()) {
      handler = h->second;
    } else if (auto p = by_program_.find(name); p != by_program_.end()) {
      reply = Take(p->second);
    } else {
      reply = default_;
    }
  }
  // Handlers run unlocked so one may block while other threads call Run.
  if (handler) reply = handler(ctx, name, args);
  return Materialize(reply, name, args);
}

// A copy is returned so callers can read it while other threads keep calling Run.
std::vector<RecordedCall> FakeRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const RecordedCall& c : calls_) lines.push_back(c.Line());
  return lines;
}

std::vector<std::vector<std::string>> FakeRunner::CallsTo(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const RecordedCall& c : calls_) {
    if (c.name == name) out.push_back(c.args);
  }
  return out;
}

// Only the recorded calls are dropped; registered replies, handlers and the default stay.
void FakeRunner::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

}  // namespace zel::testsupport
