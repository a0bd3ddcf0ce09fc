/*
 * Gives the runner the command line before handing it the checks.
 */
#include "check_runner/check_runner.hpp"
#include "checks.hpp"

int main(int argc, char** argv) {
  check_runner::start(argc, argv);
  dovra_elf::main();
  return 0;
}
