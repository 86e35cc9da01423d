#include "backend/common/turns.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "backend/common/runtime.hpp"

namespace quorvia::runtime {

// A place is let go by putting the one message its channel holds; the waiter takes it.
struct Turns::Turn::Place {
  Place(std::shared_ptr<Lines> lines, std::string key) : lines(std::move(lines)), key(std::move(key)) {}
  std::shared_ptr<Lines> lines;
  std::string key;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> go{io().get_executor(), 1};
  bool let_go = false;  // under the lines' mutex
  bool ended = false;   // under the lines' mutex
};

struct Turns::Lines {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Turn::Place>>> lines;
};

Turns::Turns() : lines_(std::make_shared<Lines>()) {}
Turns::~Turns() = default;

Turns::Turn Turns::take(std::string key) {
  auto place = std::make_shared<Turn::Place>(lines_, key);
  {
    const std::lock_guard lock(lines_->mutex);
    auto& line = lines_->lines[std::move(key)];
    line.push_back(place);
    if (line.size() > 1) return Turn(std::move(place));
    place->let_go = true;
  }
  place->go.try_send(boost::system::error_code{});
  return Turn(std::move(place));
}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    end();
    place_ = std::move(other.place_);
  }
  return *this;
}

Turns::Turn::~Turn() { end(); }

asio::awaitable<void> Turns::Turn::wait() {
  if (!place_) co_return;
  co_await place_->go.async_receive(asio::use_awaitable);
}

void Turns::Turn::end() noexcept {
  if (!place_) return;
  const auto place = std::move(place_);
  Lines& lines = *place->lines;
  std::shared_ptr<Place> next;
  {
    const std::lock_guard lock(lines.mutex);
    place->ended = true;
    const auto found = lines.lines.find(place->key);
    auto& line = found->second;
    // Turns that ended before reaching the front leave with the one that was there.
    while (!line.empty() && line.front()->ended) line.pop_front();
    if (line.empty()) {
      lines.lines.erase(found);
    } else if (!line.front()->let_go) {
      line.front()->let_go = true;
      next = line.front();
    }
  }
  // Outside the lock: letting a waiter go may run it.
  if (next) next->go.try_send(boost::system::error_code{});
}

}  // namespace quorvia::runtime
