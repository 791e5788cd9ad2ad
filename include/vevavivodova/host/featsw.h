// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief The host's feature switches.
 */

#include "host/hostglobal.h"

#include <functional>

namespace featsw {

/// Whether the named feature switch is on. By default a switch is the boolean
/// value "featsw/<name>" of KCommonSettings (absent means off); a host or a test
/// may install its own resolver.
VVHOST_EXPORT bool support(const char* name);

/// A resolver: whether the switch `name` is on.
using Resolver = std::function<bool(const char* name)>;
/// Replaces the resolver; an empty function restores the settings-backed one.
VVHOST_EXPORT void setResolver(Resolver resolver);

} // namespace featsw
