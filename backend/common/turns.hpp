#pragma once
// Turns by key: work that must run one piece at a time per key, in the order it was lined up, without a
// thread held while it waits. Taking a turn is a plain call, so the order is the order of the `take` calls
// even when the work starts later on another thread. Work under different keys runs side by side.
//
//   runtime::Turns turns;
//   auto turn = turns.take("chat");   // in line from now on
//   co_await turn.wait();             // once every turn taken before it under "chat" has ended
//   ...                               // the turn ends when `turn` goes, also unused or on an exception
#include <memory>
#include <string>

#include "backend/common/async.hpp"

namespace quorvia::runtime {

class Turns {
 public:
  // One place in line. Movable; ending it (destroying or assigning over it) lets the next one go, whether
  // or not it waited. An empty turn waits for nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();

    // Completes once every turn taken before this one under its key has ended. Waiting honours
    // cancellation; the place stays in line until the turn ends.
    [[nodiscard]] asio::awaitable<void> wait();

    struct Place;  // turns.cpp

   private:
    friend class Turns;
    explicit Turn(std::shared_ptr<Place> place) : place_(std::move(place)) {}
    void end() noexcept;
    std::shared_ptr<Place> place_;
  };

  Turns();
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // The next place in line under `key`. Thread-safe; a turn may outlive this object.
  [[nodiscard]] Turn take(std::string key);

  struct Lines;  // turns.cpp

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace quorvia::runtime
