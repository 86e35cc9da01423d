#include "backend/common/budget.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "backend/common/runtime.hpp"

namespace quorvia::budget {
namespace {

using namespace std::chrono_literals;

// The document readers: three slots, two of them at most for one party.
constexpr Resource kResource = Resource::document_reader;

// A wait for a slot, started on the runtime: its grant arrives through `granted`.
struct Waiting {
  std::promise<void> promise;
  std::future<void> granted = promise.get_future();
  Grant grant;
  runtime::AbortHandle handle;
};

std::unique_ptr<Waiting> wait_for_slot(PartyRef party) {
  auto waiting = std::make_unique<Waiting>();
  waiting->handle = runtime::spawn("wait", [party, w = waiting.get()]() -> asio::awaitable<void> {
    w->grant = co_await take(kResource, party);
    if (w->grant) w->promise.set_value();
  });
  return waiting;
}

// Until `count` waits are in line (each arrives on an io thread of its own).
void in_line(std::size_t count) {
  while (use(kResource).waiting < count) std::this_thread::yield();
}

bool ready(std::future<void>& future, std::chrono::seconds limit = 0s) {
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(Budget, AFreedSlotGoesToTheWaitingPartyThatHoldsFewest) {
  ASSERT_EQ(slots(kResource), 3U);
  ASSERT_EQ(per_party(kResource), 2U);
  const PartyRef busy = party("busy");
  const PartyRef quiet = party("quiet");
  const PartyRef late = party("late");
  Grant busy_first = try_take(kResource, busy);
  Grant busy_second = try_take(kResource, busy);
  ASSERT_TRUE(busy_first && busy_second);
  EXPECT_FALSE(try_take(kResource, busy)) << "one party holds at most its share";
  Grant quiet_first = try_take(kResource, quiet);
  ASSERT_TRUE(quiet_first);
  EXPECT_FALSE(try_take(kResource, late)) << "the resource is full";

  // In line: the busy party first, then the late one, then the quiet one again.
  auto busy_third = wait_for_slot(busy);
  in_line(1);
  auto late_first = wait_for_slot(late);
  in_line(2);
  auto quiet_second = wait_for_slot(quiet);
  in_line(3);

  // The busy party's slot goes to the late party, which holds none, though the busy one waited longer.
  busy_first.release();
  ASSERT_TRUE(ready(late_first->granted, 30s));
  EXPECT_FALSE(ready(busy_third->granted));
  EXPECT_FALSE(ready(quiet_second->granted));

  // Once the late party is done, each waiting party holds one: the one that waited longer goes first.
  late_first->grant.release();
  ASSERT_TRUE(ready(busy_third->granted, 30s));
  EXPECT_FALSE(ready(quiet_second->granted));
  quiet_first.release();
  ASSERT_TRUE(ready(quiet_second->granted, 30s));

  for (auto* w : {busy_third.get(), late_first.get(), quiet_second.get()}) runtime::block_on(w->handle.ended());
  busy_second.release();
  busy_third->grant.release();
  quiet_second->grant.release();
  EXPECT_EQ(use(kResource).held, 0U);
}

TEST(Budget, AStoppedWaitLeavesTheLineAndTakesNoSlot) {
  const PartyRef holder = party("holder");
  const PartyRef other = party("other");
  Grant a = try_take(kResource, holder);
  Grant b = try_take(kResource, holder);
  Grant c = try_take(kResource, other);
  ASSERT_TRUE(a && b && c);
  auto stopped = wait_for_slot(party("stopped"));
  in_line(1);
  stopped->handle.abort();
  runtime::block_on(stopped->handle.ended());
  EXPECT_FALSE(stopped->grant);
  EXPECT_EQ(use(kResource).waiting, 0U);

  // The freed slot is free, not handed to the stopped wait.
  c.release();
  EXPECT_EQ(use(kResource).held, 2U);
  EXPECT_TRUE(try_take(kResource, other));
}

}  // namespace
}  // namespace quorvia::budget
