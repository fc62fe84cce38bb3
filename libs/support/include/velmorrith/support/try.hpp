#pragma once
// Early returns for `std::expected`, the one way errors are passed up:
//
//   VEL_TRY(expr);                    // returns std::unexpected(error) when expr holds an error
//   VEL_TRY(expr, on_error);          // returns on_error(error) instead
//   VEL_ASSIGN_OR_RETURN(auto v, expr);            // v is the value; returns the error as VEL_TRY does
//   VEL_ASSIGN_OR_RETURN(auto v, expr, on_error);
//
// `expr` is evaluated once. `on_error` is written before the moved error, so it may be a function,
// a type, or anything callable (`Reply::error`, `store::IndexError`, a lambda). The error is moved
// out: the failed result is not used again, since the function returns.

#include <expected>  // IWYU pragma: export
#include <utility>   // IWYU pragma: export

#define VEL_TRY_CONCAT_INNER_(a, b) a##b
#define VEL_TRY_CONCAT_(a, b) VEL_TRY_CONCAT_INNER_(a, b)
#define VEL_TRY_PICK_(_1, _2, _3, name, ...) name

#define VEL_TRY(...) VEL_TRY_PICK_(__VA_ARGS__, unused, VEL_TRY_WITH_, VEL_TRY_PLAIN_, unused)(__VA_ARGS__)
#define VEL_TRY_PLAIN_(expr) VEL_TRY_WITH_(expr, std::unexpected)
#define VEL_TRY_WITH_(expr, on_error)                                          \
  do {                                                                         \
    if (auto&& vel_try_result_ = (expr); !vel_try_result_)                     \
      return on_error(std::move(vel_try_result_).error());                     \
  } while (0)

#define VEL_ASSIGN_OR_RETURN(...) \
  VEL_TRY_PICK_(__VA_ARGS__, VEL_ASSIGN_WITH_, VEL_ASSIGN_PLAIN_, unused, unused)(__VA_ARGS__)
#define VEL_ASSIGN_PLAIN_(lhs, expr) VEL_ASSIGN_WITH_(lhs, expr, std::unexpected)
#define VEL_ASSIGN_WITH_(lhs, expr, on_error) \
  VEL_ASSIGN_IMPL_(VEL_TRY_CONCAT_(vel_assign_result_, __LINE__), lhs, expr, on_error)
#define VEL_ASSIGN_IMPL_(tmp, lhs, expr, on_error)                       \
  auto tmp = (expr);                                                     \
  if (!tmp) return on_error(std::move(tmp).error());                     \
  lhs = std::move(*tmp)
