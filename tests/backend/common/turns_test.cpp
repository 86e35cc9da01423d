#include "backend/common/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/runtime.hpp"

namespace quorvia::runtime {
namespace {

// Names of the turns that got through their wait, in that order.
class Passed {
 public:
  // Waits for the turn, notes its name and ends the turn.
  asio::awaitable<void> pass(Turns::Turn turn, std::string name) {
    co_await turn.wait();
    const std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  std::vector<std::string> names() {
    const std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(Turns, OneKeyGoesInTheOrderTakenWhileOtherKeysGoBeside) {
  Turns turns;
  Passed passed;
  auto first = turns.take("chat");
  auto second = turns.take("chat");
  auto third = turns.take("chat");
  auto other = turns.take("dm:ann");
  // The later turn starts waiting first, on a thread of its own.
  auto third_done = asio::co_spawn(asio::make_strand(io()), passed.pass(std::move(third), "third"), asio::use_future);
  auto second_done =
      asio::co_spawn(asio::make_strand(io()), passed.pass(std::move(second), "second"), asio::use_future);
  block_on(passed.pass(std::move(other), "other"));
  EXPECT_EQ(passed.names(), std::vector<std::string>{"other"});
  first = {};
  second_done.get();
  third_done.get();
  EXPECT_EQ(passed.names(), (std::vector<std::string>{"other", "second", "third"}));
}

TEST(Turns, ATurnEndedUnusedOrGivenUpLetsTheNextGo) {
  Turns turns;
  Passed passed;
  auto first = turns.take("chat");
  auto dropped = turns.take("chat");
  auto given_up = turns.take("chat");
  auto last = turns.take("chat");
  dropped = {};
  // A waiter that is cancelled gives up its wait; its turn ends with its coroutine.
  asio::cancellation_signal cancel;
  auto gave_up = asio::co_spawn(asio::make_strand(io()), passed.pass(std::move(given_up), "given up"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto last_done = asio::co_spawn(asio::make_strand(io()), passed.pass(std::move(last), "last"), asio::use_future);
  block_on([&cancel]() -> asio::awaitable<void> {
    cancel.emit(asio::cancellation_type::terminal);
    co_return;
  }());
  EXPECT_THROW(gave_up.get(), boost::system::system_error);
  first = {};
  last_done.get();
  EXPECT_EQ(passed.names(), std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace quorvia::runtime
