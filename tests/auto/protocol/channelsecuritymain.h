#pragma once

// Entry point for the protocol tests that run once per header variant. The
// variant is read once per process, so CTest runs the executable twice; the
// environment variable CLOUDNOTIFY_TEST_CHANNEL_SECURITY ("1" or "0") picks
// the value written into the isolated settings before anything reads it.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QTest>

namespace cloud_notify::test {

inline bool requestedChannelSecurity()
{
    return qgetenv("CLOUDNOTIFY_TEST_CHANNEL_SECURITY") == "1";
}

inline void writeChannelSecuritySetting()
{
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"),
                      requestedChannelSecurity());
    settings.sync();
}

// Hex digits to bytes; spaces are ignored.
inline QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_CHANNEL_SECURITY_TEST_MAIN(TestObject)                                         \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        ::cloud_notify::test::writeChannelSecuritySetting();                                       \
        KCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
