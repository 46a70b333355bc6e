#pragma once
// Passing a failure up without writing it out: KAVRO_TRY(auto x, f()) binds
// x to f()'s value, or returns std::unexpected(f()'s error) from the calling
// function; KAVRO_CO_TRY does the same with co_return, in a coroutine. For an
// expected<void, E>: KAVRO_TRY_VOID(f()) and KAVRO_CO_TRY_VOID(f()). The error
// moves up unchanged; where a layer adds context, write it out instead.

#include <expected>
#include <utility>

#define KAVRO_DETAIL_CONCAT_INNER(a, b) a##b
#define KAVRO_DETAIL_CONCAT(a, b) KAVRO_DETAIL_CONCAT_INNER(a, b)
#define KAVRO_DETAIL_TRY(keyword, lhs, tmp, expr)            \
  auto tmp = (expr);                                         \
  if (!tmp) keyword std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define KAVRO_DETAIL_TRY_VOID(keyword, tmp, expr)              \
  do {                                                         \
    auto tmp = (expr);                                         \
    if (!tmp) keyword std::unexpected(std::move(tmp).error()); \
  } while (false)

#define KAVRO_TRY(lhs, expr) KAVRO_DETAIL_TRY(return, lhs, KAVRO_DETAIL_CONCAT(kavro_try_, __LINE__), expr)
#define KAVRO_CO_TRY(lhs, expr) KAVRO_DETAIL_TRY(co_return, lhs, KAVRO_DETAIL_CONCAT(kavro_try_, __LINE__), expr)
#define KAVRO_TRY_VOID(expr) KAVRO_DETAIL_TRY_VOID(return, KAVRO_DETAIL_CONCAT(kavro_try_, __LINE__), expr)
#define KAVRO_CO_TRY_VOID(expr) KAVRO_DETAIL_TRY_VOID(co_return, KAVRO_DETAIL_CONCAT(kavro_try_, __LINE__), expr)
