// SPDX-License-Identifier: Apache-2.0
#pragma once

// Values the library reads once per process are tested in child processes: the
// test executable starts a copy of itself, which writes the given settings into
// a directory of the parent's choosing, calls named functions in order and
// prints their results. Each child is a fresh process, so every read-once value
// is read for the first time there.

#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace cloud_notify::test {

// What a child does, in order.
class ChildSteps
{
public:
    // Stores: "cloud" (KLUMCloudSettings), "common" (KCommonSettings),
    // "user:<organization>/<application>" and "system:<organization>/<application>"
    // (native settings of that scope; an empty application is allowed).
    // A null value removes the key.
    ChildSteps& set(const QString& store, const QString& key, const QJsonValue& value);
    // Calls the child function `name` with `argument`; its result is collected.
    ChildSteps& call(const QString& name, const QString& argument = QString());
    // Environment of the child: a null value removes the variable.
    ChildSteps& env(const QString& name, const QJsonValue& value);

    QJsonArray steps() const { return m_steps; }
    const QMap<QString, QJsonValue>& environment() const { return m_environment; }

private:
    QJsonArray m_steps;
    QMap<QString, QJsonValue> m_environment;
};

struct ChildResult
{
    bool ok = false;       // the child ran every step and exited with 0
    QString error;         // what went wrong otherwise, with the child's error output
    QStringList values;    // one per call
    QString standardError; // the child's error output
};

// Runs `steps` in a child process (by default a copy of the running test
// executable) whose settings, XDG homes and data live below `dir`, laid out as
// IsolatedEnvironment lays out its directory. Waits at most `timeoutMs`.
ChildResult runChild(const QString& dir, const ChildSteps& steps,
                     const QString& program = QString(), const QString& workingDir = QString(),
                     int timeoutMs = 30000);

using ChildFunction = std::function<QString(const QString& argument)>;
using ChildFunctions = QHash<QString, ChildFunction>;

// True when argv asks for a child run.
bool isChildRun(int argc, char** argv);
// The child: points everything at the directory given by the parent, creates a
// KCoreApplication, runs the steps and prints the results.
int childMain(int argc, char** argv, const ChildFunctions& functions);

} // namespace cloud_notify::test

// Like CLOUDNOTIFY_TEST_MAIN, and the entry of the child runs as well.
#define CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(TestObject, functions)                                    \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        if (::cloud_notify::test::isChildRun(argc, argv)) {                                        \
            return ::cloud_notify::test::childMain(argc, argv, functions());                       \
        }                                                                                          \
        ::cloud_notify::test::IsolatedEnvironment environment;                                     \
        KCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
