#pragma once

// Entry point of the report tests: like CLOUDNOTIFY_TEST_MAIN (a
// KCoreApplication in an isolated settings and data dir), but it first stores
// the read-once settings a test process runs with:
//  - the sampling rates "infoSample" and "infoSampleLink", from the
//    environment variable CLOUDNOTIFY_TEST_SAMPLE when it is set (CTest runs
//    the same executable once without it and once with 1000);
//  - the log threshold "8" when `debugLog` is true, so that debug lines can be
//    captured.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QTest>

namespace cloud_notify::test {

// The sampling rate this process runs with (0 without the variable).
inline int testSampleRate()
{
    return qEnvironmentVariableIntValue("CLOUDNOTIFY_TEST_SAMPLE");
}

inline void storeReportTestSettings(bool debugLog)
{
    KLUMCloudSettings settings;
    if (qEnvironmentVariableIsSet("CLOUDNOTIFY_TEST_SAMPLE")) {
        settings.setValue(QStringLiteral("vevavivodova/key_/infoSample"), testSampleRate());
        settings.setValue(QStringLiteral("vevavivodova/key_/infoSampleLink"), testSampleRate());
    }
    if (debugLog) {
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), QStringLiteral("8"));
    }
    settings.sync();
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_REPORT_TEST_MAIN(TestObject, debugLog)                                         \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        ::cloud_notify::test::storeReportTestSettings(debugLog);                                   \
        KCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
