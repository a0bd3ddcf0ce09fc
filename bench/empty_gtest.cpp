// Five empty GoogleTest tests: the start-up cost a test binary pays anyway.
#include <gtest/gtest.h>

TEST(Empty, One) {}
TEST(Empty, Two) {}
TEST(Empty, Three) {}
TEST(Empty, Four) {}
TEST(Empty, Five) {}
