// SPDX-License-Identifier: Apache-2.0
// The Qt Widgets example (examples/widgets) run as a user runs it, offscreen,
// over an empty config directory, against the reference server in this
// process: it signs in, lists a push over TCP and over UDP, and quits. With
// VEVAVIVODOVA_SCREENSHOT set (make screenshots), the TCP run saves the window
// as that PNG file.

#include "isolatedenvironment.h"

#include "manager/kchannelfactory.h"
#include "protocol/channelkind.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KCdnEndpoint;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::RefServerConfig;

namespace {
constexpr int kWait = 30000;
constexpr quint32 kType = 4001;

MessageItem pushItem(const char* eventType, const QString& text)
{
    MessageItem item;
    item.header.insert(QByteArrayLiteral("event_type"), QByteArray(eventType));
    item.data = text.toUtf8();
    return item;
}
} // namespace

class TestWidgetsExample : public QObject
{
    Q_OBJECT

private:
    cloud_notify::test::IsolatedEnvironment m_environment;
    KRefServer m_server;

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QProcess::ExitStatus>();
        RefServerConfig config;
        config.cipher = CipherSpec();
        QString error;
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        QVERIFY(!m_server.secure());
    }

    void receivesPushes_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("tcp") << false;
        QTest::newRow("udp") << true;
    }

    void receivesPushes()
    {
        QFETCH(bool, udp);
        if (udp &&
            !cloud_notify::KChannelFactory::isAvailable(cloud_notify::protocol::ChannelUdp)) {
            QSKIP("this build has no UDP channel");
        }
        const QString screenshot =
            udp ? QString() : qEnvironmentVariable("VEVAVIVODOVA_SCREENSHOT");
        // A few pushes for a screenshot, one otherwise.
        QList<MessageItem> items{
            pushItem("file_create", QStringLiteral("report.docx was created"))};
        if (!screenshot.isEmpty()) {
            items.append(pushItem("file_update", QStringLiteral("budget.xlsx was changed")));
            items.append(pushItem("share", QStringLiteral("slides.pptx was shared with you")));
        }

        QTemporaryDir config;
        QVERIFY(config.isValid());
        QList<quint64> pushed;
        auto pushAll = [this, &items, &pushed, udp](int, bool) {
            for (const MessageItem& item : items) {
                pushed.append(udp ? m_server.udp()->push(kType, item)
                                  : m_server.push()->push(kType, item));
            }
        };
        const QMetaObject::Connection tcpPush =
            connect(m_server.push(), &cloud_notify::refserver::KPushServer::clientAuthenticated,
                    this, pushAll);
        const QMetaObject::Connection udpPush =
            connect(m_server.udp(), &cloud_notify::refserver::KUdpPushServer::clientAuthenticated,
                    this, pushAll);

        QStringList arguments{
            QStringLiteral("--login-url"),
            m_server.loginUrl(false).toString(),
            QStringLiteral("--set"),
            QStringLiteral("cloud:vevavivodova/key_/cdnServiceUrl=") +
                m_server.cdnUrl(udp ? KCdnEndpoint::kUdpParamsPath : KCdnEndpoint::kTcpParamsPath)
                    .toString(),
            QStringLiteral("--set"),
            QStringLiteral("cloud:vevavivodova/key_/authPubKeyUrl=") +
                m_server.cdnUrl(KCdnEndpoint::kPublicKeysPath).toString(),
            QStringLiteral("--type"),
            QString::number(kType),
            QStringLiteral("--sign-in"),
            QStringLiteral("--quit-after"),
            QString::number(items.size())};
        if (udp) {
            arguments.append(QStringLiteral("--udp"));
        }
        if (!screenshot.isEmpty()) {
            arguments << QStringLiteral("--screenshot") << screenshot;
        }

        QProcess example;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("XDG_STATE_HOME"),
                           config.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           config.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("VEVAVIVODOVA_LIBRARY"),
                           QStringLiteral(VEVAVIVODOVA_LIBRARY_PATH));
        example.setProcessEnvironment(environment);
        example.start(QStringLiteral(EXAMPLE_WIDGETS_PATH), arguments);
        QVERIFY2(example.waitForStarted(), qPrintable(example.errorString()));
        QSignalSpy finished(&example, SIGNAL(finished(int, QProcess::ExitStatus)));
        QVERIFY(finished.wait(kWait) || !finished.isEmpty());
        disconnect(tcpPush);
        disconnect(udpPush);

        const QString out = QString::fromUtf8(example.readAllStandardOutput());
        const QString err = QString::fromUtf8(example.readAllStandardError());
        QVERIFY2(example.exitStatus() == QProcess::NormalExit && example.exitCode() == 0,
                 qPrintable(out + err));
        QVERIFY2(out.contains(QStringLiteral("status 5")), qPrintable(out));
        for (const MessageItem& item : items) {
            QVERIFY2(out.contains(QStringLiteral("push %1 %2")
                                      .arg(kType)
                                      .arg(QString::fromLatin1(item.data.toHex()))),
                     qPrintable(out));
        }
        QVERIFY2(!out.contains(QStringLiteral("error ")), qPrintable(out));
        QCOMPARE(pushed.size(), items.size());
        for (quint64 id : pushed) {
            QVERIFY(udp ? m_server.udp()->isAcked(id) : m_server.push()->isAcked(id));
        }
        // Its settings came from its command line alone.
        QVERIFY(!QFile::exists(config.filePath(QStringLiteral("Marlowen/LUMCloudSettings.ini"))));
        QVERIFY(!QFile::exists(config.filePath(QStringLiteral("Marlowen/Common.ini"))));
        if (!screenshot.isEmpty()) {
            const QImage image(screenshot);
            QVERIFY(!image.isNull());
            QVERIFY(image.width() > 100 && image.height() > 100);
        }
    }
};

QTEST_GUILESS_MAIN(TestWidgetsExample)

#include "tst_widgetsexample.moc"
