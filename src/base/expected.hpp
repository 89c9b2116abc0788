#pragma once
// Early returns for std::expected.
//
// ORVIA_TRY(expr) evaluates `expr`, a std::expected. When it holds an error,
// the enclosing function returns that error at once (as std::unexpected, so
// the function's own expected type must accept it); otherwise the whole
// ORVIA_TRY expression is the value, moved out (nothing for expected<void>):
//
//   auto url = ORVIA_TRY(expand_endpoint(...));
//   ORVIA_TRY(validate_endpoints(endpoints, insecure));
//
// Where the error must be converted first (another error type, added
// context), write the check out instead. This is a GNU statement expression,
// which GCC and Clang both accept.
#include <expected>
#include <utility>

#define ORVIA_TRY(expr)                                                                   \
  __extension__({                                                                         \
    auto&& orvia_try_result_ = (expr);                                                    \
    if (!orvia_try_result_) return std::unexpected(std::move(orvia_try_result_).error()); \
    std::move(orvia_try_result_).value();                                                 \
  })
