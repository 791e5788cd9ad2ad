// SPDX-License-Identifier: Apache-2.0
#pragma once

// The retry wait of the login request as plain functions of the failure
// count, the settings and a random source, so that the retry controller and a
// model of many clients draw the waits the same way.
//
// The wait is a uniform whole number of ms inside a Fibonacci step of whole
// minutes chosen by the number of failed answers: 0-2 failures 0-1 min, 3
// 1-2 min, 4 2-3 min, 5 3-5 min, ... capped at the longest step; once the step
// reached the cap it stays there until the count is reset.

#include "common/config.h"

#include <random>

namespace cloud_notify {
namespace KRetryStrategy {

class KLoginRetryPolicy
{
public:
    static constexpr int MinuteMs = 60000;
    // The default of "loginReconnectMaxInterval" in seconds.
    static constexpr int DefaultMaxIntervalSeconds = kDefaultReconnectMaxIntervalSeconds;

    // The step of the last wait: its lower and upper end in minutes.
    struct Step
    {
        int prevMinutes = 0;
        int curMinutes = 1;
    };

    // The longest step in minutes for "loginReconnectMaxInterval" seconds,
    // within what a timer interval holds.
    static int maxMinutes(int maxIntervalSeconds);
    // The next wait in ms after `failCount` failed answers; `step` is moved to
    // the step of that count unless it already reached `maxMinutes`.
    static int nextWait(Step& step, int failCount, int maxMinutes, std::mt19937& engine);
    // After a usable answer: the next wait recomputes the step.
    static void reset(Step& step) { step.curMinutes = 1; }
};

} // namespace KRetryStrategy
} // namespace cloud_notify
