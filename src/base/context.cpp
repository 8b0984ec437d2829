#include "base/context.h"

#include <algorithm>
#include <thread>

namespace zel::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;  // children already freed are dropped when the list doubles
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::pair<uint64_t, std::function<void()>>> cancel_hooks;
  uint64_t next_id = 1;
  // A timer thread per deadline would be heavy; deadlines are checked lazily
  // by every query and wait, and fired by a watcher only when callbacks exist.
  bool watcher_started = false;

  void Finish(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
      cbs.swap(callbacks);
      hooks.swap(cancel_hooks);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->Finish(e);
    }
    for (auto& [id, fn] : cbs) fn();
    // Deadlines are seen by the waiters themselves; a hook may take a lock
    // that the thread noticing a deadline already holds.
    if (Is(e, ErrCanceled))
      for (auto& [id, fn] : hooks) fn();
  }

  // CheckDeadline ends the context when its deadline has passed.
  void CheckDeadline() {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      expired = !done && deadline && Clock::now() >= *deadline;
    }
    if (expired) Finish(ErrDeadlineExceeded);
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  bool parent_done = false;
  Error parent_err;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    if (s_->done) {
      parent_done = true;
      parent_err = s_->err;
    } else {
      // A long-lived parent (the root of a loop) derives a child per attempt;
      // forget the ones already gone so the list stays bounded.
      auto& kids = s_->children;
      if (kids.size() >= s_->prune_at) {
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
        s_->prune_at = std::max<size_t>(16, kids.size() * 2);
      }
      kids.push_back(child);
    }
  }
  if (parent_done) child->Finish(parent_err);
  return Context(child);
}

Context Context::WithCancel() const { return Derive(std::nullopt); }
Context Context::WithDeadline(Clock::time_point deadline) const { return Derive(deadline); }
Context Context::WithTimeout(Duration timeout) const { return Derive(Clock::now() + timeout); }

void Context::Cancel() const { s_->Finish(ErrCanceled); }

bool Context::Done() const {
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::SleepFor(Duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  while (!s_->done) {
    auto now = Clock::now();
    if (s_->deadline && now >= *s_->deadline) {
      lock.unlock();
      s_->Finish(ErrDeadlineExceeded);
      return false;
    }
    if (now >= until) return true;
    auto wake = until;
    if (s_->deadline) wake = std::min(wake, *s_->deadline);
    s_->cv.wait_until(lock, wake);
  }
  return false;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  std::shared_ptr<State> s = s_;
  uint64_t id = 0;
  bool run_now = false;
  bool start_watcher = false;
  {
    std::lock_guard lock(s->mu);
    if (s->done) {
      run_now = true;
    } else {
      id = s->next_id++;
      s->callbacks.emplace_back(id, std::move(fn));
      if (s->deadline && !s->watcher_started) {
        s->watcher_started = true;
        start_watcher = true;
      }
    }
  }
  if (run_now) {
    fn();
    return 0;
  }
  if (start_watcher) {
    // The watcher holds only a weak reference so an abandoned context is
    // freed; it wakes on Finish or at the deadline.
    std::weak_ptr<State> weak = s;
    auto deadline = *s->deadline;
    std::thread([weak, deadline] {
      auto st = weak.lock();
      if (!st) return;
      std::unique_lock lock(st->mu);
      while (!st->done && Clock::now() < deadline) {
        // Re-check regularly so a dropped context does not pin the thread.
        st->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
        if (st.use_count() == 1) return;
      }
      lock.unlock();
      st->CheckDeadline();
    }).detach();
  }
  return id;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::lock_guard lock(s_->mu);
  if (s_->done) return 0;
  uint64_t id = s_->next_id++;
  s_->cancel_hooks.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  std::lock_guard lock(s_->mu);
  for (auto* list : {&s_->callbacks, &s_->cancel_hooks})
    list->erase(std::remove_if(list->begin(), list->end(), [id](auto& p) { return p.first == id; }), list->end());
}

}  // namespace zel::base
