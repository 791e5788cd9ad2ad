// SPDX-License-Identifier: Apache-2.0
// The example host (examples/host) as its users build it, against an installed
// copy of the library: EXAMPLE_HOST names its program, built by the fixture
// against a staged `cmake --install` or against the unpacked Debian packages,
// and EXAMPLE_LIBRARY_DIR the directory of that copy's libraries. It runs as a
// process of its own, with the settings the reference server in this process
// writes for it, and must find the push library beside the host library it
// was linked with.

#include "testmain.h"

#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"
#include "tools/refserver/pushcontent.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using cloud_notify::refserver::KPushServer;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::KUdpPushServer;
using cloud_notify::refserver::PushContent;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::refserver::ScriptedPush;

namespace {

constexpr int kWait = 20000;
constexpr quint32 kType = 100;

QProcessEnvironment exampleEnvironment(const QString& dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir + QStringLiteral("/cache"));
    environment.remove(QStringLiteral("VEVAVIVODOVA_LIBRARY"));
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    return environment;
}

} // namespace

class tst_ExampleHost : public QObject
{
    Q_OBJECT

private:
    QString m_program;
    QString m_libraryDir;

    // Runs the example to its end while this process's event loop serves the
    // reference server.
    bool runExample(QProcess& example, const QStringList& arguments)
    {
        QSignalSpy finished(&example, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        example.start(m_program, arguments);
        if (!example.waitForStarted(kWait)) {
            return false;
        }
        return finished.wait(kWait) || !finished.isEmpty();
    }

private slots:
    void initTestCase()
    {
        m_program = qEnvironmentVariable("EXAMPLE_HOST");
        m_libraryDir = qEnvironmentVariable("EXAMPLE_LIBRARY_DIR");
        QVERIFY2(QFileInfo(m_program).isExecutable(),
                 qPrintable(QStringLiteral("no example host at \"%1\"").arg(m_program)));
    }

    void pushAndAnswer_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("tcp") << false;
        QTest::newRow("udp") << true;
    }

    // Logs in, receives the one push, sends its request and prints the answer.
    void pushAndAnswer()
    {
        QFETCH(bool, udp);
        KRefServer server;
        RefServerConfig config;
        config.https = false;
        QString error;
        QVERIFY2(server.start(config, &error), qPrintable(error));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(server.writeClientSettingsTo(dir.path(), true, udp));

        QSignalSpy tcpData(server.push(), &KPushServer::businessDataReceived);
        QSignalSpy udpData(server.udp(), &KUdpPushServer::businessDataReceived);
        if (udp) {
            connect(server.udp(), &KUdpPushServer::clientAuthenticated, &server,
                    [&server] { server.udp()->push(kType, PushContent::sizedItem(16)); });
        } else {
            ScriptedPush push;
            push.type = kType;
            push.size = 16;
            server.push()->setScript({push});
        }

        QProcess example;
        example.setProcessEnvironment(exampleEnvironment(dir.path()));
        QStringList arguments{QStringLiteral("--type"),    QString::number(kType),
                              QStringLiteral("--data"),    QStringLiteral("hello"),
                              QStringLiteral("--timeout"), QStringLiteral("15"),
                              QStringLiteral("--once")};
        if (udp) {
            arguments << QStringLiteral("--user-type") << KRefServer::kUdpUserType;
        }
        QVERIFY(runExample(example, arguments));
        const QString output = QString::fromLocal8Bit(example.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(example.readAllStandardError());
        QVERIFY2(example.exitStatus() == QProcess::NormalExit && example.exitCode() == 0,
                 qPrintable(output + errors));

        QSignalSpy& data = udp ? udpData : tcpData;
        QCOMPARE(data.size(), 1);
        QCOMPARE(data.at(0).at(1).toUInt(), kType);
        QCOMPARE(data.at(0).at(2).toByteArray(), QByteArray("hello"));
        const quint64 reqId = data.at(0).at(0).toULongLong();

        const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The push library beside the host library the example was linked with.
        QCOMPARE(lines.value(0),
                 QStringLiteral("library %1/libvevavivodova.so.0").arg(m_libraryDir));
        QVERIFY2(lines.contains(QStringLiteral("status 5 (authenticated)")), qPrintable(output));
        QVERIFY2(lines.contains(QStringLiteral("push: abcdefghijklmnop [size=16]")),
                 qPrintable(output));
        QVERIFY2(lines.contains(QStringLiteral("answer to request %1: hello [request_type=%2]")
                                    .arg(reqId)
                                    .arg(kType)),
                 qPrintable(output));
        // The first line names the library's path, which may hold any word.
        QVERIFY2(!lines.mid(1).join(QLatin1Char('\n')).contains(QLatin1String("error")),
                 qPrintable(output));
    }

    // Without the library the example says where it looked and stops.
    void libraryMissing()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString missing = dir.filePath(QStringLiteral("libvevavivodova.so.0"));
        QProcess example;
        QProcessEnvironment environment = exampleEnvironment(dir.path());
        environment.insert(QStringLiteral("VEVAVIVODOVA_LIBRARY"), missing);
        example.setProcessEnvironment(environment);
        QVERIFY(runExample(example, {QStringLiteral("--once")}));
        QCOMPARE(example.exitCode(), 2);
        QCOMPARE(QString::fromLocal8Bit(example.readAllStandardError()).trimmed(),
                 QStringLiteral("cannot load the push library; tried: %1 (missing)").arg(missing));
        QVERIFY(example.readAllStandardOutput().isEmpty());
    }
};

CLOUDNOTIFY_TEST_MAIN(tst_ExampleHost)
#include "tst_examplehost.moc"
