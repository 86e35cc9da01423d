#include "backend/common/queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "backend/common/runtime.hpp"

namespace quorvia::runtime {
namespace {

using namespace std::chrono_literals;

// An item worth its text's length.
struct Sized {
  std::string text;
  [[nodiscard]] std::size_t queued_size() const { return text.size(); }
};

std::optional<std::string> next(Queue<Sized>& queue) {
  auto item = block_on(queue.receive());
  if (!item) return std::nullopt;
  return item->text;
}

TEST(Queue, RefusesWhatDoesNotFitAndDrainsOnceClosed) {
  Queue<Sized> queue(10);
  struct Case {
    std::string text;
    bool sent;
  };
  const Case kCases[] = {
      {"aaaaaa", true},  // 6 of 10
      {"bbbbb", false},  // 11 would not fit
      {"cccc", true},    // exactly 10
      {"d", false},      // full
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(queue.send({c.text}), c.sent);
  }
  EXPECT_EQ(next(queue), "aaaaaa");
  EXPECT_TRUE(queue.send({"ee"}));  // room again
  queue.close();
  EXPECT_FALSE(queue.send({"f"}));
  EXPECT_EQ(next(queue), "cccc");
  EXPECT_EQ(next(queue), "ee");
  EXPECT_EQ(next(queue), std::nullopt);

  // Any one item passes an empty queue, however large.
  Queue<Sized> small(2);
  EXPECT_TRUE(small.send({"too large"}));
  EXPECT_FALSE(small.send({"x"}));
}

TEST(Queue, AnOverflowHandlerMakesAFullQueueGiveUp) {
  Queue<int> queue(2);
  int overflows = 0;
  queue.on_overflow([&overflows] { ++overflows; });
  EXPECT_TRUE(queue.send(1));
  EXPECT_TRUE(queue.send(2));
  EXPECT_FALSE(queue.send(3));
  EXPECT_EQ(overflows, 1);
  EXPECT_FALSE(queue.send(4));  // abandoned for good: refused without calling the handler again
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(block_on(queue.receive()), std::nullopt);  // what it held was dropped
}

TEST(Queue, ReceiveWaitsForASendAndACancelledWaitTakesNothing) {
  auto queue = std::make_shared<Queue<int>>();
  EXPECT_FALSE(block_on(with_timeout(queue->receive(), 5ms)));
  EXPECT_TRUE(queue->send(7));
  EXPECT_EQ(block_on(queue->receive()), 7);  // the cancelled wait left it in the queue

  auto waiting = asio::co_spawn(io(), queue->receive(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  std::thread([queue] { (void)queue->send(8); }).join();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 8);

  // Abandoning ends a waiting receive.
  auto ended = asio::co_spawn(io(), queue->receive(), asio::use_future);
  queue->abandon();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), std::nullopt);
}

TEST(Queue, SendWaitingWaitsForRoom) {
  auto queue = std::make_shared<Queue<int>>(1);
  ASSERT_TRUE(queue->send(1));
  auto second = std::async(std::launch::async, [queue] { return queue->send_waiting(2); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(block_on(queue->receive()), 1);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(block_on(queue->receive()), 2);

  // A producer still waiting when the receiver gives up is refused.
  ASSERT_TRUE(queue->send(3));
  auto refused = std::async(std::launch::async, [queue] { return queue->send_waiting(4); });
  EXPECT_EQ(refused.wait_for(20ms), std::future_status::timeout);
  queue->abandon();
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
}

TEST(Queue, DrainedOnceEverythingSentBeforeIsDone) {
  Queue<int> queue;
  EXPECT_TRUE(queue.wait_drained(Clock::now()));  // nothing sent
  ASSERT_TRUE(queue.send(1));
  ASSERT_TRUE(queue.send(2));
  EXPECT_FALSE(queue.wait_drained(Clock::now() + 5ms));  // not received
  (void)queue.try_receive();
  (void)queue.try_receive();
  EXPECT_FALSE(queue.wait_drained(Clock::now() + 5ms));  // received, not handled
  queue.done(1);
  std::thread finisher([&queue] { queue.done(1); });  // wakes the caller waiting below
  EXPECT_TRUE(queue.wait_drained(Clock::now() + 10s));
  finisher.join();

  ASSERT_TRUE(queue.send(3));
  EXPECT_FALSE(queue.wait_drained(Clock::now() + 5ms));
  queue.abandon();
  EXPECT_FALSE(queue.wait_drained(Clock::now() + 10s));  // at once: nobody will handle item 3
}

}  // namespace
}  // namespace quorvia::runtime
