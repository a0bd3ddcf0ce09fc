// The self-check module compiled into lib.cpp when DOVRA_ELF_CHECKS is set.
#pragma once

#include <span>

#include "check_runner/check_runner.hpp"

namespace dovra_elf {

// Hands the check table to the runner; returns when every selected check passed.
void main();

namespace tests {
// The check table, sorted by name.
std::span<const check_runner::Descriptor> checks();
}  // namespace tests

}  // namespace dovra_elf
