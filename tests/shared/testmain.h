#pragma once

// Test entry point for tests that run inside the host application object.
// Like QTEST_GUILESS_MAIN, but the application is a KCoreApplication and the
// whole process runs in an isolated settings and data directory, set up before
// the application object (and so its default services) exists.

#include "isolatedenvironment.h"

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
