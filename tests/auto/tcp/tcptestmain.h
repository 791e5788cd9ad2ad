#pragma once

// Entry point of the TCP channel tests: like CLOUDNOTIFY_TEST_MAIN (a
// KCoreApplication in an isolated settings and data dir), but settings given
// on the command line as "--setting=<path>=<value>" are stored in the isolated
// settings before anything reads them, and removed from the arguments that Qt
// Test sees. Read-once settings are read once per process, so CTest runs one
// executable several times with different settings.
//
// The log threshold is 8 (debug) unless a setting says otherwise, so that
// debug lines can be captured.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QTest>

#include <cstring>
#include <vector>

namespace cloud_notify::test {

// Stores the "--setting=" arguments and returns the others (argv[0] first,
// followed by a null pointer).
inline std::vector<char*> takeSettingArguments(int argc, char* argv[])
{
    static const char prefix[] = "--setting=";
    std::vector<char*> rest;
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), QStringLiteral("8"));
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

// A stored setting of this process as an integer, or `defaultValue`.
inline int storedInt(const QString& path, int defaultValue)
{
    KLUMCloudSettings settings;
    bool ok = false;
    const int value = settings.value(path).toInt(&ok);
    return ok ? value : defaultValue;
}

inline bool storedBool(const QString& path, bool defaultValue)
{
    KLUMCloudSettings settings;
    return settings.value(path, defaultValue).toBool();
}

} // namespace cloud_notify::test

#define CLOUDNOTIFY_TCP_TEST_MAIN(TestObject)                                                      \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        std::vector<char*> arguments = ::cloud_notify::test::takeSettingArguments(argc, argv);     \
        int count = int(arguments.size()) - 1;                                                     \
        KCoreApplication app(count, arguments.data());                                             \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, count, arguments.data());                                         \
    }
