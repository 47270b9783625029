/*
 * Checks that the platform header compiles and gives OVERLAPPED its 64-bit size.
 */
#include <gtest/gtest.h>
#include "zyvela/os/windows.h"
TEST(Smoke, Builds) { EXPECT_EQ(sizeof(OVERLAPPED), 32u); }
