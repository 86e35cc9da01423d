#pragma once
// An executor over an io context of the runtime that lets the calling thread start a coroutine itself.
// Inside a `StartHere::Scope`, work handed to the executor that may run at once (a dispatch, as co_spawn's
// first step is) runs on the calling thread; everything else, and everything once the scope has closed,
// goes to the io context as usual. So a coroutine spawned inside the scope runs on the caller up to its
// first real wait and resumes on the io context after it: a request that is answered without waiting costs
// no hand-off to another thread. Work posted (never run at once) goes to the io context even inside the scope.
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

namespace quorvia::desktop {

namespace detail {
inline thread_local bool t_start_here = false;
}  // namespace detail

// Whether this thread is inside a `StartHere::Scope`.
[[nodiscard]] inline bool starting_here() noexcept { return detail::t_start_here; }

template <typename Inner>
class StartHere {
 public:
  // While one lives, this thread runs at once what a StartHere executor may run at once. Not nested.
  class Scope {
   public:
    Scope() noexcept { detail::t_start_here = true; }
    ~Scope() { detail::t_start_here = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  explicit StartHere(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <typename Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& property) const noexcept {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  requires boost::asio::can_require<const Inner&, Property>::value auto require(const Property& property) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return StartHere<Next>(boost::asio::require(inner_, property));
  }

  template <typename Property>
  requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& property) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return StartHere<Next>(boost::asio::prefer(inner_, property));
  }

  template <typename Function>
  void execute(Function&& f) const {
    if (detail::t_start_here &&
        boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never) {
      std::forward<Function>(f)();
      return;
    }
    inner_.execute(std::forward<Function>(f));
  }

  friend bool operator==(const StartHere& a, const StartHere& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const StartHere& a, const StartHere& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

}  // namespace quorvia::desktop
