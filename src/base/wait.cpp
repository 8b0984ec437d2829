#include "base/wait.h"

#include "base/bounded_queue.h"

namespace zel::base {

const Error ErrQueueClosed = Error::New("queue closed");

namespace wait_internal {

std::shared_ptr<Hook> Arm(const Context& ctx, std::mutex* mu, std::condition_variable* cv, uint64_t* id) {
  auto hook = std::make_shared<Hook>();
  hook->mu = mu;
  hook->cv = cv;
  *id = ctx.OnCancel([hook] { hook->Fire(); });
  // An ended context never fires; the caller's next check sees it ended.
  return hook;
}

void Disarm(const Context& ctx, const std::shared_ptr<Hook>& hook, uint64_t id) {
  {
    std::lock_guard g(hook->m);
    hook->live = false;
  }
  if (id != 0) ctx.RemoveOnDone(id);
}

}  // namespace wait_internal
}  // namespace zel::base
