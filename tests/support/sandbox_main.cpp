// SPDX-License-Identifier: ISC
// main() for tests that run in a mount namespace of their own.
#include "sandbox.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!sandbox::enter(&why)) {
        fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
