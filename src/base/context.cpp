#include "base/context.h"

#include <algorithm>
#include <map>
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
  // Deadlines are checked lazily by every query and wait, and fired by the
  // process's deadline timer only when callbacks exist.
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

namespace {

// DeadlineTimer fires the deadlines of contexts that have OnDone callbacks:
// one thread for the process, started on first use and joined at exit. It
// holds contexts weakly, so an abandoned context is freed at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  template <class State>
  void Add(Clock::time_point deadline, const std::shared_ptr<State>& s) {
    std::lock_guard lock(mu_);
    std::weak_ptr<State> weak = s;
    due_.emplace(deadline, [weak] {
      if (auto st = weak.lock()) st->CheckDeadline();
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fire = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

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
  if (start_watcher) DeadlineTimer::Get().Add(*s->deadline, s);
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
