// SPDX-License-Identifier: Apache-2.0
// The loader as a host uses it. Every case loads in a child process of its own
// (a library once loaded stays), with the host library and the push library
// copied into directories of the case's choosing: LD_LIBRARY_PATH makes the
// child take the host library from there, so "beside the host library" means
// the copy's directory, not the build tree.

#include "host/kcloudnotifyloader.h"

#include "childprocess.h"

#include "manager/icloudnotifymanager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::runChild;

namespace {

// These two macros give the built files that copyTo() uses as sources; the children load the
// copies.
const QString kPushLibrary = QStringLiteral(VEVAVIVODOVA_LIBRARY_PATH);
const QString kHostLibrary = QStringLiteral(VEVAVIVODOVA_HOST_LIBRARY_PATH);
const QString kSoName = QLatin1String(KCloudNotifyLoader::LibraryFileName);
// The copy must bear this name, because it is the one the child's dynamic loader looks for in
// LD_LIBRARY_PATH when it resolves the host library.
const QString kHostSoName = QStringLiteral("libvevavivodova-host.so.0");

// What a child answers for a load: "loaded <file> <interface version>" or
// "error <text>".
ChildFunctions loaderFunctions()
{
    // A step added with call(name, argument) runs the function of that name in the child, and its
    // returned text lands in ChildResult::values in call order.
    return {
        {QStringLiteral("load"),
         [](const QString& explicitPath) -> QString {
             // Never destroyed: the library stays loaded for the process anyway.
             static KCloudNotifyLoader loader;
             QString error;
             if (!loader.load(explicitPath, &error)) {
                 // A failure has to look the same from all sides: the out parameter equals
                 // errorString(), there is no manager, and isLoaded() is false. A mismatch gets an
                 // answer of its own, which matches neither form that load() expects.
                 if (error != loader.errorString() || loader.manager() || loader.isLoaded()) {
                     return QStringLiteral("inconsistent failure");
                 }
                 return QStringLiteral("error ") + error;
             }
             // The error text is checked before the second load, which could change it. Loading
             // again with the same path must succeed too.
             if (!loader.errorString().isEmpty() || !loader.load(explicitPath)) {
                 return QStringLiteral("inconsistent success");
             }
             // For a copy in /tmp/a/other the answer reads "loaded /tmp/a/other/<library name> 2",
             // where 2 is the interface version the manager reports.
             return QStringLiteral("loaded %1 %2")
                 .arg(loader.fileName())
                 .arg(loader.manager()->interfaceVersion());
         }},
        {QStringLiteral("hostLibraryDir"),
         [](const QString&) { return KCloudNotifyLoader::hostLibraryDir(); }},
    };
}

bool copyTo(const QString& source, const QString& dir, const QString& name)
{
    // The result of mkpath() can be ignored: without the directory the copy below fails and
    // returns false. A directory that already exists is no failure, which matters because hostdir
    // can receive two files.
    QDir().mkpath(dir);
    return QFile::copy(source, dir + QLatin1Char('/') + name);
}

} // namespace

// The first case asks for the candidate list in this process and loads nothing. The load() rows
// run in children instead, each with its own temporary tree and its own environment.
class tst_KCloudNotifyLoader : public QObject
{
    Q_OBJECT

private slots:
    void candidatesInSearchOrder()
    {
        // A value inherited from the shell would replace the default list, so the variable is
        // cleared before the defaults are compared.
        qunsetenv(KCloudNotifyLoader::EnvironmentVariable);
        const QString hostDir = KCloudNotifyLoader::hostLibraryDir();
        QCOMPARE(hostDir, QFileInfo(kHostLibrary).absolutePath());
        // Without an override there are two candidates: the full path beside the host library,
        // then the bare name. A name without a slash is left to the dynamic loader's own search
        // path.
        QCOMPARE(KCloudNotifyLoader::candidates(),
                 (QStringList{hostDir + QLatin1Char('/') + kSoName, kSoName}));
        // An explicit path is the sole candidate, with no fallback to the defaults.
        QCOMPARE(KCloudNotifyLoader::candidates(QStringLiteral("/x/lib.so")),
                 QStringList{QStringLiteral("/x/lib.so")});

        // The environment variable replaces both defaults in the same way, and the comparison
        // after it shows that an explicit path still wins over the variable.
        qputenv(KCloudNotifyLoader::EnvironmentVariable, "/y/libvevavivodova.so.0");
        QCOMPARE(KCloudNotifyLoader::candidates(),
                 QStringList{QStringLiteral("/y/libvevavivodova.so.0")});
        QCOMPARE(KCloudNotifyLoader::candidates(QStringLiteral("/x/lib.so")),
                 QStringList{QStringLiteral("/x/lib.so")});
        qunsetenv(KCloudNotifyLoader::EnvironmentVariable);
    }

    void load_data()
    {
        // Paths are relative to the case's temporary directory; "hostdir" holds
        // the host library the child runs with.
        QTest::addColumn<bool>("pushLibraryBesideHost");
        QTest::addColumn<QString>("environment");  // VEVAVIVODOVA_LIBRARY, empty: unset
        QTest::addColumn<QString>("explicitPath"); // the argument of load()
        QTest::addColumn<QString>("expected");     // "loaded <file>" or "error <text>"

        const QString besideHost = QStringLiteral("hostdir/") + kSoName;
        const QString elsewhere = QStringLiteral("other/") + kSoName;
        const QString missing = QStringLiteral("missing/") + kSoName;
        const QString hostLibrary = QStringLiteral("hostdir/") + kHostSoName;
        const QString loaded = QStringLiteral("loaded ");
        const QString tried = QStringLiteral("error cannot load the push library; tried: ");
        // Neither the environment nor an argument names a file, so the first default candidate has
        // to be found.
        QTest::newRow("beside the host library")
            << true << QString() << QString() << loaded + besideHost;
        // The push library lies in both places, so a result from "other" proves that the override
        // wins over the copy beside the host library.
        QTest::newRow("environment override")
            << true << elsewhere << QString() << loaded + elsewhere;
        // The variable points at a missing file and nothing lies beside the host library, so the
        // load can succeed through the argument alone.
        QTest::newRow("explicit path before the environment")
            << false << missing << elsewhere << loaded + elsewhere;
        // A loadable copy does lie beside the host library, yet the error must list the override
        // alone: a wrong override is reported, not silently passed over.
        QTest::newRow("missing override, nothing else tried")
            << true << missing << QString() << tried + missing + QStringLiteral(" (missing)");
        // The host library serves here as a file that exists and can be loaded but lacks the entry
        // point, so the failure comes from the symbol lookup and not from opening the file.
        QTest::newRow("override without the export")
            << true << hostLibrary << QString()
            << tried + hostLibrary + QStringLiteral(" (no CloudNotifyManagerInstance)");
        // The dynamic loader's own words follow the name.
        QTest::newRow("nowhere") << false << QString() << QString()
                                 << tried + besideHost + QStringLiteral(" (missing); ") + kSoName +
                                        QStringLiteral(" (");
    }

    void load()
    {
        QFETCH(bool, pushLibraryBesideHost);
        QFETCH(QString, environment);
        QFETCH(QString, explicitPath);
        QFETCH(QString, expected);

        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString root = temp.path() + QLatin1Char('/');
        const QString hostDir = root + QStringLiteral("hostdir");
        QVERIFY(copyTo(kHostLibrary, hostDir, kHostSoName));
        if (pushLibraryBesideHost) {
            QVERIFY(copyTo(kPushLibrary, hostDir, kSoName));
        }
        // This copy is made for all rows. In the "nowhere" row it must stay unfound, since no
        // candidate points at it.
        QVERIFY(copyTo(kPushLibrary, root + QStringLiteral("other"), kSoName));

        ChildSteps steps;
        // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so it has to be in the
        // child's environment from the beginning. It also serves the search for the bare library
        // name. A null JSON value stands for an unset variable, which differs from one set to root
        // alone.
        steps.env(QStringLiteral("LD_LIBRARY_PATH"), hostDir)
            .env(QString::fromLatin1(KCloudNotifyLoader::EnvironmentVariable),
                 environment.isEmpty() ? QJsonValue() : QJsonValue(root + environment))
            .call(QStringLiteral("hostLibraryDir"))
            .call(QStringLiteral("load"), explicitPath.isEmpty() ? QString() : root + explicitPath);
        const ChildResult result = runChild(root + QStringLiteral("env"), steps);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.values.size(), 2);
        // Proves that the child runs with the copied host library. If it had picked up the build
        // tree's, the "beside" rows would test the wrong directory.
        QCOMPARE(result.values.at(0), hostDir);

        const QString answer = result.values.at(1);
        if (expected.startsWith(QLatin1String("loaded "))) {
            // mid(7) cuts off "loaded ", which is seven characters long, so that root can go in
            // front of the relative path: "loaded other/x" becomes "loaded <root>other/x 2".
            QCOMPARE(answer,
                     QStringLiteral("loaded ") + root + expected.mid(7) + QStringLiteral(" 2"));
        } else {
            QString expectedText = expected;
            // Only the first candidate gets root in front. In the "nowhere" row the second one is
            // the bare name, which stays as it is.
            expectedText.replace(QStringLiteral("tried: "), QStringLiteral("tried: ") + root);
            // A prefix is compared because the text after the bare name comes from the system's
            // dynamic loader and is not fixed.
            QVERIFY2(answer.startsWith(expectedText),
                     qPrintable(answer + QStringLiteral("\n  expected: ") + expectedText));
        }
    }
};

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_KCloudNotifyLoader, loaderFunctions)
#include "tst_kcloudnotifyloader.moc"
