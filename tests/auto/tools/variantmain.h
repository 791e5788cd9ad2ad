#pragma once

// Entry point for the tools tests that run once per frame variant. The
// channel-security switch is read once per process, so CTest runs the
// executable twice; CLOUDNOTIFY_TEST_CHANNEL_SECURITY ("1" or "0") picks the
// value written into the isolated settings before anything reads it.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QTest>

namespace cloud_notify::test {

inline bool requestedChannelSecurity()
{
    return qgetenv("CLOUDNOTIFY_TEST_CHANNEL_SECURITY") == "1";
}

inline void writeRequestedChannelSecurity()
{
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"),
                      requestedChannelSecurity());
    settings.sync();
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_VARIANT_TEST_MAIN(TestObject)                                                  \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        ::cloud_notify::test::writeRequestedChannelSecurity();                                     \
        KCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
