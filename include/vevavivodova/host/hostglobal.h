// SPDX-License-Identifier: Apache-2.0
#pragma once

#if defined(VEVAVIVODOVA_HOST_BUILDING)
// Keeps marked symbols exported even under -fvisibility=hidden.
#define VVHOST_EXPORT __attribute__((visibility("default")))
#else
#define VVHOST_EXPORT
#endif
