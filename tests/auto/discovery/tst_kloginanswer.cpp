// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginanswer.h"

#include "testmain.h"

#include <QtTest>

using cloud_notify::HostItem;
using cloud_notify::KLoginAnswer;

class tst_KLoginAnswer : public QObject
{
    Q_OBJECT

private slots:
    void parseAddr_data();
    void parseAddr();
    void read_data();
    void read();
    void cipherValues();
};

void tst_KLoginAnswer::parseAddr_data()
{
    QTest::addColumn<QString>("addr");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");

    QTest::newRow("address") << QStringLiteral("10.0.0.1:443") << true << QStringLiteral("10.0.0.1")
                             << 443;
    QTest::newRow("host name") << QStringLiteral("push.example:8080") << true
                               << QStringLiteral("push.example") << 8080;
    QTest::newRow("highest port") << QStringLiteral("h:65535") << true << QStringLiteral("h")
                                  << 65535;
    QTest::newRow("leading zeros") << QStringLiteral("h:0080") << true << QStringLiteral("h") << 80;
    // Cut to 16 bits it would be port 0 or name another server.
    QTest::newRow("port above 16 bits") << QStringLiteral("h:65536") << false << QString() << 0;
    QTest::newRow("port 0") << QStringLiteral("h:0") << false << QString() << 0;
    QTest::newRow("no port") << QStringLiteral("h:") << false << QString() << 0;
    QTest::newRow("no colon") << QStringLiteral("h") << false << QString() << 0;
    QTest::newRow("sign") << QStringLiteral("h:+80") << false << QString() << 0;
    QTest::newRow("space") << QStringLiteral("h: 80") << false << QString() << 0;
    QTest::newRow("ipv6 literal") << QStringLiteral("::1:80") << false << QString() << 0;
    QTest::newRow("empty") << QString() << false << QString() << 0;
}

void tst_KLoginAnswer::parseAddr()
{
    QFETCH(QString, addr);
    QFETCH(bool, ok);
    QFETCH(QString, ip);
    QFETCH(int, port);

    QString parsedIp = QStringLiteral("untouched");
    quint16 parsedPort = 7;
    QCOMPARE(KLoginAnswer::parseAddr(addr, parsedIp, parsedPort), ok);
    QCOMPARE(parsedIp, ok ? ip : QStringLiteral("untouched"));
    QCOMPARE(int(parsedPort), ok ? port : 7);
}

void tst_KLoginAnswer::read_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("connectors"); // ip:port:weight:protocol
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<int>("timeout");

    QTest::newRow("empty body") << QByteArray() << false << QStringList() << QStringList() << 0;
    QTest::newRow("not json") << QByteArray("<html>") << false << QStringList() << QStringList()
                              << 0;
    QTest::newRow("array") << QByteArray("[]") << false << QStringList() << QStringList() << 0;
    QTest::newRow("empty object") << QByteArray("{}") << true << QStringList() << QStringList()
                                  << 0;
    QTest::newRow("connectors in order")
        << QByteArray(R"({"Connectors":[{"Addr":"10.0.0.2:80","Weight":3,"Protocol":"tcp"},)"
                      R"({"Addr":"10.0.0.1:443"}],"Timeout":600})")
        << true
        << QStringList{QStringLiteral("10.0.0.2:80:3:tcp"), QStringLiteral("10.0.0.1:443:0:")}
        << QStringList() << 600;
    // Empty objects go silently, bad addresses are named for the log.
    QTest::newRow("unusable connectors")
        << QByteArray(R"({"Connectors":[{},{"Addr":"h:99999"},{"Weight":1},7,)"
                      R"({"Addr":"h:1"}],"Timeout":"600"})")
        << true << QStringList{QStringLiteral("h:1:0:")}
        << QStringList{QStringLiteral("h:99999"), QString()} << 0;
    QTest::newRow("connectors not an array")
        << QByteArray(R"({"Connectors":{"Addr":"h:1"},"Timeout":-5})") << true << QStringList()
        << QStringList() << -5;
}

void tst_KLoginAnswer::read()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(QStringList, connectors);
    QFETCH(QStringList, skipped);
    QFETCH(int, timeout);

    KLoginAnswer answer;
    QCOMPARE(answer.read(data), ok);
    QStringList read;
    for (const HostItem& item : answer.connectors()) {
        read << QStringLiteral("%1:%2:%3:%4")
                    .arg(item.ip)
                    .arg(item.port)
                    .arg(item.weight)
                    .arg(item.protocol);
    }
    QCOMPARE(read, connectors);
    QCOMPARE(answer.skippedAddrs(), skipped);
    QCOMPARE(answer.timeout(), timeout);
}

void tst_KLoginAnswer::cipherValues()
{
    KLoginAnswer full;
    QVERIFY(full.read(R"({"Token":"t","EncryptInfo":{"AlgorithmType":2,"Key":"k","Iv":"i"}})"));
    QCOMPARE(full.token(), QStringLiteral("t"));
    QVERIFY(full.hasEncryptInfo());
    QCOMPARE(full.algorithmType(), 2);
    QCOMPARE(full.key(), QStringLiteral("k"));
    QCOMPARE(full.iv(), QStringLiteral("i"));

    // An empty or missing object carries no cipher values.
    for (const QByteArray& data : {QByteArray(R"({"EncryptInfo":{}})"),
                                   QByteArray(R"({"EncryptInfo":"x"})"), QByteArray("{}")}) {
        KLoginAnswer answer;
        QVERIFY(answer.read(data));
        QVERIFY(!answer.hasEncryptInfo());
        QCOMPARE(answer.algorithmType(), 0);
        QVERIFY(answer.key().isEmpty() && answer.iv().isEmpty() && answer.token().isEmpty());
    }
}

CLOUDNOTIFY_TEST_MAIN(tst_KLoginAnswer)
#include "tst_kloginanswer.moc"
