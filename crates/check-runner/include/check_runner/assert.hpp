// Assertions for checks. Each stops the check at the first expectation that
// does not hold, with a fixed message showing the values' debug texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "check_runner/check_runner.hpp"

namespace check_runner {

// "[1, 2, 3]"
std::string debug_bytes(std::span<const std::uint8_t> bytes);

template <class T>
concept HasDebug = requires(const T& value) {
  { value.debug() } -> std::convertible_to<std::string>;
};

template <class T>
concept ByteRange =
    std::ranges::contiguous_range<T> && std::same_as<std::ranges::range_value_t<T>, std::uint8_t>;

// The debug text of a value: integers in decimal, byte sequences as a
// bracketed list, anything with debug() by its own text.
template <class T>
std::string debug_of(const T& value) {
  if constexpr (HasDebug<T>) {
    return value.debug();
  } else if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (ByteRange<T>) {
    return debug_bytes(std::span<const std::uint8_t>(std::ranges::data(value), std::ranges::size(value)));
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this type: give it a debug() member");
  }
}

[[noreturn]] void fail(std::string message, std::source_location where);

[[noreturn]] void fail_comparison(std::string_view op, std::string left, std::string right,
                                  std::source_location where);

template <class L, class R>
requires std::equality_comparable_with<L, R>
void assert_eq(const L& left, const R& right, std::source_location where = std::source_location::current()) {
  if (!(left == right)) fail_comparison("==", debug_of(left), debug_of(right), where);
}

template <class L, class R>
requires std::equality_comparable_with<L, R>
void assert_ne(const L& left, const R& right, std::source_location where = std::source_location::current()) {
  if (left == right) fail_comparison("!=", debug_of(left), debug_of(right), where);
}

// `text` is the condition as the check states it; it is shown verbatim.
void assert_that(bool condition, std::string_view text,
                 std::source_location where = std::source_location::current());

// The value of a result that had to succeed.
template <class T, class E>
T unwrap(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (!result) fail("called `Result::unwrap()` on an `Err` value: " + debug_of(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace check_runner
