/*
 * assert_that() and fail_comparison() both end in fail(), whose Failure carries the message and
 * the caller's position up to the runner's catch.
 */
#include "check_runner/assert.hpp"

namespace check_runner {

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ", ";
    // to_string prints a number, not a character: bytes 1 and 255 give [1, 255].
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

void fail(std::string message, std::source_location where) {
  throw Failure(std::move(message), where);
}

void fail_comparison(std::string_view op, std::string left, std::string right, std::source_location where) {
  fail("assertion `left " + std::string(op) + " right` failed\n  left: " + left + "\n right: " + right,
       where);
}

void assert_that(bool condition, std::string_view text, std::source_location where) {
  if (!condition) fail("assertion failed: " + std::string(text), where);
}

}  // namespace check_runner
