// Placeholder until the tests of this module land.
#include <gtest/gtest.h>
