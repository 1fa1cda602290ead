#include <gtest/gtest.h>

#include "platform/Environment.h"

int main(int argc, char** argv) {
    qarn::environment::markRunningTests();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
