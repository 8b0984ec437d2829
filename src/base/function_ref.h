// FunctionRef borrows a callable for the length of a call: a pointer to it and
// one small thunk per callable type, where std::function adds a heap-capable
// wrapper and a manager per lambda. Only for parameters: the callable must
// outlive the call.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zel::base {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit, so that a lambda is passed as it is.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                              std::is_invocable_r_v<R, const F&, Args...>>>
  FunctionRef(const F& f) noexcept
      : obj_(static_cast<const void*>(std::addressof(f))), call_([](const void* obj, Args... args) -> R {
          return (*static_cast<const F*>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  const void* obj_;
  R (*call_)(const void*, Args...);
};

}  // namespace zel::base
