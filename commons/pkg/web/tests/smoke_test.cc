/*
 * Checks only that the web framework header compiles into a working test binary.
 */
#include <gtest/gtest.h>
#include "commons/pkg/web/web.h"
TEST(Smoke, Builds) { SUCCEED(); }
