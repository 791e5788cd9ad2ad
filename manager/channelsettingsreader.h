// SPDX-License-Identifier: Apache-2.0
#pragma once

// The channel settings as the host's settings store holds them now. The
// manager reads them for every channel it creates and hands them down; the
// values read once per process (the frame format from channel security, the
// TCP limits, the retry wait, the cipher-failure limits, the report rates)
// keep their first reading, the others are read anew.

#include "channel/channelsettings.h"

namespace cloud_notify {

ChannelSettings readChannelSettings();

} // namespace cloud_notify
