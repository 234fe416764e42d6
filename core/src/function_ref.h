// FunctionRef<R(A...)>: a non-owning reference to a callable, for a body
// passed down a call and run before that call returns. Two words, no
// allocation, one indirect call; the callable must outlive the reference.
//
// Example:
//   void each_item(FunctionRef<void(int)> body);
//   each_item([&](int i) { total += i; });
#pragma once

#include <memory>  // addressof
#include <type_traits>
#include <utility>

namespace korvel {

template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}

    R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

private:
    void* object_;
    R (*call_)(void*, A...);
};

}  // namespace korvel
