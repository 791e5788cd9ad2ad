// SPDX-License-Identifier: Apache-2.0
#pragma once

// The read-once settings a report test process runs with, stored by
// CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS before anything reads them: the log
// threshold "8", so that debug lines can be captured, and whatever the
// command line's "--setting=" arguments add. CTest runs the sampled tests
// twice: with the default sampling rates of 0, and with "infoSample" and
// "infoSampleLink" at 1000.

#include "testsettings.h"

namespace cloud_notify::test {

// The sampling rates this process runs with, as stored (0 without a value).
inline int testSampleRate()
{
    return storedInt(QStringLiteral("vevavivodova/key_/infoSample"), 0);
}

inline int testLinkSampleRate()
{
    return storedInt(QStringLiteral("vevavivodova/key_/infoSampleLink"), 0);
}

inline SettingList reportTestSettings()
{
    return {debugLogLevel()};
}

} // namespace cloud_notify::test
