// SPDX-License-Identifier: Apache-2.0
#pragma once

// CHECKED(call): runs a helper that makes Qt Test checks and returns from the
// calling test function as soon as one of them failed, so a failed check
// inside a helper ends the calling test too.

#include <QTest>

#define CHECKED(call)                                                                              \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed()) {                                                          \
            return;                                                                                \
        }                                                                                          \
    } while (false)
