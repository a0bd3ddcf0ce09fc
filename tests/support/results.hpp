// What a test asks of a library result.
#pragma once

#include <gtest/gtest.h>

#include <dovra_elf/lib.hpp>
#include <string>

namespace test_support {

// The text of a Link error, or "" when the result holds a value.
template <class T>
std::string link_text(const dovra_elf::Result<T>& result) {
  if (result) return "";
  EXPECT_EQ(result.error().kind(), dovra_elf::ElfError::Kind::Link);
  return result.error().message();
}

}  // namespace test_support
