// Placeholder removed once module tests exist.
#include <gtest/gtest.h>
#include "base/nstr.h"
TEST(smoke, builds) { EXPECT_EQ(NSTR("abc").length(), 3); }
