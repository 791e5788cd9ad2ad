// SPDX-License-Identifier: Apache-2.0
#pragma once

// Test entry points for tests that run inside the host application object.
// Like QTEST_GUILESS_MAIN, but the application is a KCoreApplication and the
// whole process runs in an isolated settings and data directory, set up before
// the application object (and so its default services) exists.

#include "isolatedenvironment.h"
#include "testarguments.h"

#include "host/kcoreapplication.h"

#include <QTest>

#define CLOUDNOTIFY_TEST_MAIN(TestObject)                                                          \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        KCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// Like CLOUDNOTIFY_TEST_MAIN, for tests that need read-once settings stored
// before anything reads them: the arguments after TestObject are those of
// TestArguments after argc and argv, that is the settings to store (a
// SettingList) and optionally a handler of the test's own arguments. So CTest
// can run one executable several times with different
// "--setting=<path>=<value>" arguments. For example
//   CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestChannel, {debugLogLevel()})
#define CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestObject, ...)                                       \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        ::cloud_notify::test::TestArguments arguments(argc, argv, __VA_ARGS__);                    \
        KCoreApplication app(arguments.argc(), arguments.argv());                                  \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, arguments.argc(), arguments.argv());                              \
    }
