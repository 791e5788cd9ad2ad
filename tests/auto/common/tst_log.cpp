#include "common/log.h"

#include "logcapture.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"

#include <QtTest>

using cloud_notify::test::LogCapture;

class tst_Log : public QObject
{
    Q_OBJECT
private slots:
    void qualifiedName_data();
    void qualifiedName();
    void defaultThreshold();
};

void tst_Log::qualifiedName_data()
{
    QTest::addColumn<QByteArray>("pretty");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("method") << QByteArray("void cloud_notify::KCloudNotifyManager::login(const "
                                          "cloud_notify::LoginInfo&)")
                            << QByteArray("cloud_notify::KCloudNotifyManager::login");
    QTest::newRow("constructor") << QByteArray("cloud_notify::KConnection::KConnection(QObject*)")
                                 << QByteArray("cloud_notify::KConnection::KConnection");
    QTest::newRow("template return")
        << QByteArray("QMap<QString, QString> cloud_notify::KFoo::fields() const")
        << QByteArray("cloud_notify::KFoo::fields");
    QTest::newRow("lambda") << QByteArray("cloud_notify::KFoo::run()::<lambda()>")
                            << QByteArray("cloud_notify::KFoo::run");
}

void tst_Log::qualifiedName()
{
    QFETCH(QByteArray, pretty);
    QFETCH(QByteArray, expected);
    QCOMPARE(cloud_notify::detail::qualifiedFunctionName(pretty.constData()), expected);
}

void tst_Log::defaultThreshold()
{
    LogCapture capture;
    bool evaluated = false;
    auto message = [&evaluated] {
        evaluated = true;
        return QStringLiteral("hidden");
    };
    CN_DEBUG(message());
    QVERIFY(!evaluated);
    QVERIFY(capture.lines().isEmpty());

    CN_INFO(QStringLiteral("shown"));
    const auto lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).level, QStringLiteral("Info"));
    QCOMPARE(lines.at(0).module, QStringLiteral("VevavIvodOVA"));
    QVERIFY(lines.at(0).message.startsWith(QStringLiteral("<tst_Log::defaultThreshold #")));
    QVERIFY(lines.at(0).message.endsWith(QStringLiteral(">[shown]")));
}

CLOUDNOTIFY_TEST_MAIN(tst_Log)
#include "tst_log.moc"
