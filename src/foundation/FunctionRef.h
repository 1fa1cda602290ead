#pragma once
#include <memory>
#include <type_traits>
#include <utility>

namespace qarn {

template <class Signature> class FunctionRef;

// A non-owning reference to a callable, for callbacks that live only as long as the call they are
// passed to. Unlike std::function it never allocates, so the render thread may make and pass one.
// An empty reference (default-constructed) tests false and must not be called.
template <class Result, class... Args> class FunctionRef<Result(Args...)> {
public:
    FunctionRef() noexcept = default;

    template <class Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             std::is_invocable_r_v<Result, Callable&, Args...>) FunctionRef(Callable&& callable)
    noexcept  // NOLINT(google-explicit-constructor)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(object))(std::forward<Args>(args)...);
          }) {}

    explicit operator bool() const noexcept { return call_ != nullptr; }

    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_ = nullptr;
    Result (*call_)(void*, Args...) = nullptr;
};

}  // namespace qarn
