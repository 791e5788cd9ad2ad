// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KRetryController (which names this class its
// friend): the generator its waits are drawn with, to seed it.

#include "discovery/kretrycontroller.h"

#include <random>

namespace cloud_notify {
namespace KRetryStrategy {

class KRetryControllerTestAccess
{
public:
    static std::mt19937& engine(KRetryController& controller) { return controller.m_engine; }
};

} // namespace KRetryStrategy
} // namespace cloud_notify
