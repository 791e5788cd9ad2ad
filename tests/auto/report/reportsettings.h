#pragma once

// The read-once settings a report test process runs with, stored by
// CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS before anything reads them:
//  - the sampling rates "infoSample" and "infoSampleLink", from the
//    environment variable CLOUDNOTIFY_TEST_SAMPLE when it is set (CTest runs
//    the same executable once without it and once with 1000);
//  - the log threshold "8", so that debug lines can be captured.

#include "testsettings.h"

#include <QtGlobal>

namespace cloud_notify::test {

// The sampling rate this process runs with (0 without the variable).
inline int testSampleRate()
{
    return qEnvironmentVariableIntValue("CLOUDNOTIFY_TEST_SAMPLE");
}

inline SettingList reportTestSettings()
{
    SettingList settings;
    if (qEnvironmentVariableIsSet("CLOUDNOTIFY_TEST_SAMPLE")) {
        settings.append({QStringLiteral("vevavivodova/key_/infoSample"), testSampleRate()});
        settings.append({QStringLiteral("vevavivodova/key_/infoSampleLink"), testSampleRate()});
    }
    settings.append(debugLogLevel());
    return settings;
}

} // namespace cloud_notify::test
