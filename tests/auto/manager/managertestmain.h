#pragma once

// Entry point of the manager tests: a KCoreApplication in an isolated settings
// and data dir, with the TCP channel taking its server from
// "vevavivodova/key_/CldntfyServerList" (the login service is off) so that a
// test can point it at a loopback server. Further settings may be given as
// "--setting=<path>=<value>" arguments; they are stored before anything reads
// them and hidden from Qt Test.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QTest>

#include <cstring>
#include <vector>

namespace cloud_notify::test {

inline std::vector<char*> storeManagerTestSettings(int argc, char* argv[])
{
    static const char prefix[] = "--setting=";
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/enableTcpLoginService"), false);
    settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), QStringLiteral("8"));
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], prefix, sizeof(prefix) - 1) == 0) {
            const QString assignment = QString::fromUtf8(argv[i] + sizeof(prefix) - 1);
            const int equals = assignment.indexOf(QLatin1Char('='));
            if (equals > 0) {
                settings.setValue(assignment.left(equals), assignment.mid(equals + 1));
            }
            continue;
        }
        rest.push_back(argv[i]);
    }
    settings.sync();
    rest.push_back(nullptr);
    return rest;
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_MANAGER_TEST_MAIN(TestObject)                                                  \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        std::vector<char*> arguments = ::cloud_notify::test::storeManagerTestSettings(argc, argv); \
        int count = int(arguments.size()) - 1;                                                     \
        KCoreApplication app(count, arguments.data());                                             \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, count, arguments.data());                                         \
    }
