// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtGlobal>

namespace cloud_notify {

// F(n) with F(1) = F(2) = 1, wrapping in 32 bits; 0 for n < 1. Header-only, so
// code built without the rest of the library (the back-off policies in the
// storm simulator) shares it.
inline quint32 fibonacci(int n)
{
    if (n < 1) {
        return 0;
    }
    quint32 previous = 0;
    quint32 current = 1;
    for (int i = 1; i < n; ++i) {
        const quint32 next = previous + current;
        previous = current;
        current = next;
    }
    return current;
}

} // namespace cloud_notify
