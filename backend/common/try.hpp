/*
 * Macros that unwrap a `std::expected`: an error leaves the enclosing function or coroutine at
 * once, otherwise execution goes on, with the value moved out where one is wanted.
 */
#pragma once
// Propagating `std::expected` errors. QV_TRY is an expression (GCC/Clang statement expression); inside
// coroutines use QV_CO_ASSIGN_OR_RETURN, because g++ 12 miscompiles co_await inside `({ ... })`.
#include <expected>
#include <utility>

// The extra level lets `__LINE__` expand before `##` pastes it, so the name ends in a number.
#define QV_CAT_INNER_(a, b) a##b
#define QV_CAT(a, b) QV_CAT_INNER_(a, b)

#define QV_TRY(...)                                               \
  ({                                                              \
    auto&& qv_r_ = (__VA_ARGS__);                                 \
    if (!qv_r_) return std::unexpected(std::move(qv_r_).error()); \
    std::move(qv_r_).value();                                     \
  })

#define QV_TRY_VOID(...)                                          \
  do {                                                            \
    auto&& qv_r_ = (__VA_ARGS__);                                 \
    if (!qv_r_) return std::unexpected(std::move(qv_r_).error()); \
  } while (false)

#define QV_CO_ASSIGN_OR_RETURN(lhs, ...) QV_CO_ASSIGN_IMPL_(QV_CAT(qv_r_, __LINE__), lhs, __VA_ARGS__)
// Three statements without a block, so that `lhs` may declare a variable for the code after it;
// under an `if` it needs braces.
#define QV_CO_ASSIGN_IMPL_(tmp, lhs, ...)                      \
  auto tmp = (__VA_ARGS__);                                    \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
