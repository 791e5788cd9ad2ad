#pragma once

// Entry point of the end-to-end tests. Channel security and the cipher limits
// are read once per process, so CTest runs the executable once per variant:
//   --security=on|off          channel security of the client and the server
//   --cipher=aes|rc4|3des      the cipher the login service hands out (secure)
//   --setting=<path>=<value>   any further setting of the cloud store
// The values are written into a fresh isolated settings directory before the
// application object (and so the library) exists, and hidden from Qt Test.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QString>
#include <QTest>

#include <cstring>
#include <vector>

namespace cloud_notify::test {

struct EndToEndVariant
{
    bool security = false;
    QString cipher; // empty: none
};

inline EndToEndVariant& endToEndVariant()
{
    static EndToEndVariant variant;
    return variant;
}

inline std::vector<char*> takeEndToEndArguments(int argc, char* argv[])
{
    static const char settingPrefix[] = "--setting=";
    static const char securityPrefix[] = "--security=";
    static const char cipherPrefix[] = "--cipher=";
    EndToEndVariant& variant = endToEndVariant();
    KLUMCloudSettings settings;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        if (i > 0 && std::strncmp(argument, settingPrefix, sizeof(settingPrefix) - 1) == 0) {
            const QString assignment = QString::fromUtf8(argument + sizeof(settingPrefix) - 1);
            const int equals = assignment.indexOf(QLatin1Char('='));
            if (equals > 0) {
                settings.setValue(assignment.left(equals), assignment.mid(equals + 1));
            }
        } else if (i > 0 &&
                   std::strncmp(argument, securityPrefix, sizeof(securityPrefix) - 1) == 0) {
            variant.security = std::strcmp(argument + sizeof(securityPrefix) - 1, "on") == 0;
        } else if (i > 0 && std::strncmp(argument, cipherPrefix, sizeof(cipherPrefix) - 1) == 0) {
            variant.cipher = QString::fromUtf8(argument + sizeof(cipherPrefix) - 1);
        } else {
            rest.push_back(argv[i]);
        }
    }
    settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"), variant.security);
    settings.sync();
    rest.push_back(nullptr);
    return rest;
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_E2E_TEST_MAIN(TestObject)                                                      \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        std::vector<char*> arguments = ::cloud_notify::test::takeEndToEndArguments(argc, argv);    \
        int count = int(arguments.size()) - 1;                                                     \
        KCoreApplication app(count, arguments.data());                                             \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, count, arguments.data());                                         \
    }
