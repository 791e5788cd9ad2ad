// SPDX-License-Identifier: Apache-2.0
#include "discovery/connectionhost.h"
#include "discovery/kconnectionhosthandler.h"
#include "discovery/kudpconnectionhosthandler.h"

#include "report/kudpinfocollector.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"

#include <QDate>
#include <QDateTime>
#include <QSettings>
#include <QtTest>

using cloud_notify::ConnectionHost;
using cloud_notify::HostItem;
using cloud_notify::KConnectionHostHandler;
using cloud_notify::KUdpConnectionHostHandler;

namespace {

// Tests the host record and the TCP and UDP handlers that step through its connectors. Helpers
// build records whose addresses and ports reveal the position they came from, and one template
// runs the same walk over both handler types. The UDP handler is also checked through the
// process-wide statistics collector, whose state file shows the servers it was told about. Because
// that collector is shared and reads its mode on first use, initTestCase has to write the setting
// before any test touches a UDP handler.
HostItem item(const QString& ip, quint16 port)
{
    HostItem host;
    host.ip = ip;
    host.port = port;
    host.weight = 3;
    host.protocol = QStringLiteral("udp");
    return host;
}

quint32 nowSecs()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

// Builds a record that passes isValid() as long as ips is not empty. An empty list gives an
// otherwise complete record, which lets walk() test the case without connectors.
ConnectionHost validHost(const QStringList& ips)
{
    ConnectionHost host;
    for (int i = 0; i < ips.size(); ++i) {
        // The port encodes the position, so the entry at index 2 gets port 1002 and a test can
        // tell which one a handler returned.
        host.connectors.append(item(ips.at(i), quint16(1000 + i)));
    }
    // Ten minutes ahead, so that the record cannot expire while a test runs.
    host.expireTime = nowSecs() + 600;
    host.token = QStringLiteral("t");
    host.algorithmType = 1;
    host.key = QStringLiteral("k");
    host.iv = QStringLiteral("i");
    return host;
}

} // namespace

class tst_ConnectionHost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void defaults();
    void getHostItem_data();
    void getHostItem();
    void validity_data();
    void validity();
    void tcpWalk_data();
    void tcpWalk();
    void udpWalk_data();
    void udpWalk();
    void setHostCopiesRecordAndKeepsIndex();
    void udpHandlerRecordsServer();

private:
    // Kept out of the slots section because QtTest would otherwise try to run it as a test of its
    // own. It fetches the columns count, moves and expectedIndex, so it works only from a test
    // whose data function defines them.
    template <typename Handler> void walk();
    QStringList todaysServers() const;
};

void tst_ConnectionHost::initTestCase()
{
    // The UDP statistics collector reads its mode when it is first used; in
    // daily mode its state file shows which server it was told about.
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/key_/sendInfoType"), QStringLiteral("daily"));
    settings.sync();
}

void tst_ConnectionHost::defaults()
{
    const ConnectionHost host;
    QVERIFY(host.connectors.isEmpty());
    QVERIFY(host.token.isEmpty());
    QCOMPARE(host.expireTime, 0u);
    QCOMPARE(host.algorithmType, 0);
    QVERIFY(host.key.isEmpty());
    QVERIFY(host.iv.isEmpty());
    QVERIFY(!host.isValid());

    const KConnectionHostHandler handler;
    QCOMPARE(handler.hostIndex(), 0);
    QVERIFY(!handler.isValid());
    const KUdpConnectionHostHandler udpHandler;
    QCOMPARE(udpHandler.hostIndex(), 0);
    QVERIFY(!udpHandler.isValid());
}

void tst_ConnectionHost::getHostItem_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");

    // An index outside the list must leave both outputs as they were, hence the starting values
    // "unchanged" and 7 in the expected columns.
    QTest::newRow("negative") << -1 << false << QStringLiteral("unchanged") << 7;
    QTest::newRow("past the end") << 3 << false << QStringLiteral("unchanged") << 7;
    QTest::newRow("usable") << 0 << true << QStringLiteral("10.0.0.1") << 443;
    // An entry that exists but cannot be used is still copied out: the result is false, yet the
    // address becomes empty and the port 80.
    QTest::newRow("empty address") << 1 << false << QString() << 80;
    QTest::newRow("port 0") << 2 << false << QStringLiteral("h") << 0;
}

void tst_ConnectionHost::getHostItem()
{
    QFETCH(int, index);
    QFETCH(bool, usable);
    QFETCH(QString, ip);
    QFETCH(int, port);

    ConnectionHost host;
    host.connectors << item(QStringLiteral("10.0.0.1"), 443) << item(QString(), 80)
                    << item(QStringLiteral("h"), 0);
    QString outIp = QStringLiteral("unchanged");
    quint16 outPort = 7;
    QCOMPARE(host.getHostItem(index, outIp, outPort), usable);
    QCOMPARE(outIp, ip);
    QCOMPARE(int(outPort), port);
}

void tst_ConnectionHost::validity_data()
{
    QTest::addColumn<qint64>("expireOffset"); // from now, in seconds; 0 = expireTime 0
    QTest::addColumn<int>("connectors");
    QTest::addColumn<bool>("valid");

    QTest::newRow("no expiry") << qint64(0) << 2 << false;
    QTest::newRow("expired a second ago") << qint64(-1) << 2 << false;
    // This offset is a marker, not a distance: validity() replaces it with the current time, to
    // show that a record is already invalid in the second in which it expires.
    QTest::newRow("expires now") << qint64(-0x7fffffff) << 2 << false;
    QTest::newRow("future, no connectors") << qint64(60) << 0 << false;
    QTest::newRow("future") << qint64(60) << 2 << true;
}

void tst_ConnectionHost::validity()
{
    QFETCH(qint64, expireOffset);
    QFETCH(int, connectors);
    QFETCH(bool, valid);

    ConnectionHost host;
    for (int i = 0; i < connectors; ++i) {
        host.connectors.append(item(QStringLiteral("10.0.0.%1").arg(i + 1), 80));
    }
    if (expireOffset == -0x7fffffff) {
        host.expireTime = nowSecs();
    } else if (expireOffset != 0) {
        // The sum is made in 64 bits so that a negative offset is subtracted properly before the
        // result is narrowed to the unsigned field.
        host.expireTime = quint32(qint64(nowSecs()) + expireOffset);
    }
    QCOMPARE(host.isValid(), valid);

    // A fresh handler stands at index 0, so its validity must agree with that of the record in
    // every row.
    KConnectionHostHandler handler;
    handler.setHost(host);
    QCOMPARE(handler.isValid(), valid);
}

// Shared body of the TCP and UDP walks. It applies the given number of nextHost() calls to a fresh
// handler and then checks index, address, port and validity together.
template <typename Handler> void tst_ConnectionHost::walk()
{
    QFETCH(int, count);
    QFETCH(int, moves);
    QFETCH(int, expectedIndex);

    QStringList ips;
    for (int i = 0; i < count; ++i) {
        ips << QStringLiteral("10.0.0.%1").arg(i + 1);
    }
    Handler handler;
    handler.setHost(validHost(ips));
    for (int i = 0; i < moves; ++i) {
        handler.nextHost();
    }
    QCOMPARE(handler.hostIndex(), expectedIndex);
    QString ip;
    quint16 port = 0;
    // Without connectors there is no current host, and the handler is invalid even though the
    // record has a token and a future expiry.
    QCOMPARE(handler.currentHost(ip, port), count > 0);
    QCOMPARE(handler.isValid(), count > 0);
    if (count > 0) {
        QCOMPARE(ip, ips.at(expectedIndex));
        QCOMPARE(int(port), 1000 + expectedIndex);
    }
}

void tst_ConnectionHost::tcpWalk_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("moves");
    QTest::addColumn<int>("expectedIndex");

    QTest::newRow("three, to the last") << 3 << 2 << 2;
    QTest::newRow("three, wraps after the last") << 3 << 3 << 0;
    QTest::newRow("three, second round") << 3 << 7 << 1;
    QTest::newRow("single") << 1 << 1 << 0;
    QTest::newRow("single, many moves") << 1 << 5 << 0;
    // Moving within an empty list must neither fail nor advance the index.
    QTest::newRow("empty") << 0 << 3 << 0;
}

void tst_ConnectionHost::tcpWalk()
{
    walk<KConnectionHostHandler>();
}

void tst_ConnectionHost::udpWalk_data()
{
    // Both handler types have to pass the same rows, so a row added for TCP also applies to UDP.
    tcpWalk_data();
}

void tst_ConnectionHost::udpWalk()
{
    walk<KUdpConnectionHostHandler>();
}

// Replacing the record does not rewind the handler. The index may then point past a shorter list,
// and the handler stays invalid until the next move.
void tst_ConnectionHost::setHostCopiesRecordAndKeepsIndex()
{
    KConnectionHostHandler handler;
    handler.setHost(validHost(
        {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
    handler.nextHost();
    handler.nextHost();
    handler.nextHost();
    QCOMPARE(handler.hostIndex(), 3);

    ConnectionHost shorter = validHost({QStringLiteral("x"), QStringLiteral("y")});
    shorter.token = QStringLiteral("token2");
    shorter.algorithmType = 3;
    shorter.key = QStringLiteral("key2");
    shorter.iv = QStringLiteral("iv2");
    handler.setHost(shorter);
    // Index 3 survives although the new record has only entries 0 and 1, which is why the handler
    // is invalid here in spite of a valid record.
    QCOMPARE(handler.hostIndex(), 3);
    QVERIFY(!handler.isValid());
    QCOMPARE(handler.host().token, QStringLiteral("token2"));
    QCOMPARE(handler.host().algorithmType, 3);
    QCOMPARE(handler.host().key, QStringLiteral("key2"));
    QCOMPARE(handler.host().iv, QStringLiteral("iv2"));
    QCOMPARE(handler.host().expireTime, shorter.expireTime);
    QCOMPARE(handler.host().connectors.size(), 2);
    QCOMPARE(handler.host().connectors.at(0).weight, 3);
    QCOMPARE(handler.host().connectors.at(0).protocol, QStringLiteral("udp"));

    // A move from an index beyond the end goes to the first entry, not to 4, and the handler is
    // usable again.
    handler.nextHost();
    QCOMPARE(handler.hostIndex(), 0);
    QVERIFY(handler.isValid());
    QString ip;
    quint16 port = 0;
    QVERIFY(handler.currentHost(ip, port));
    QCOMPARE(ip, QStringLiteral("x"));
}

// Returns the servers that have a group for today in the collector's state file. Each call also
// adds a closed session to the statistics of the current server, so it is not a pure query despite
// being const.
QStringList tst_ConnectionHost::todaysServers() const
{
    // Raise a count so that the group of the current server exists.
    cloud_notify::KUdpInfoCollector::instance()->sessionClosed();
    QSettings ini(cloud_notify::KUdpInfoCollector::instance()->iniPath(), QSettings::IniFormat);
    // Groups are named by date and server, joined by a dollar sign. Matching today's prefix skips
    // groups of other days, and mid() then leaves just the server.
    const QString prefix = QDate::currentDate().toString(Qt::ISODate) + QLatin1Char('$');
    QStringList servers;
    const QStringList groups = ini.childGroups();
    for (const QString& group : groups) {
        if (group.startsWith(prefix)) {
            servers << group.mid(prefix.size());
        }
    }
    return servers;
}

void tst_ConnectionHost::udpHandlerRecordsServer()
{
    // Confirms that the mode written in initTestCase took effect, since the checks below depend on
    // it.
    QCOMPARE(cloud_notify::KUdpInfoCollector::instance()->sendInfoType(), QStringLiteral("daily"));

    KUdpConnectionHostHandler udp;
    udp.setHost(validHost({QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.8")}));
    // setHost() alone already reports the current server; no move is needed.
    QCOMPARE(todaysServers(), QStringList{QStringLiteral("10.0.0.7")});

    udp.nextHost();
    QCOMPARE(todaysServers(),
             (QStringList{QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.8")}));

    // The TCP handler records nothing: counts still go to the UDP server.
    KConnectionHostHandler tcp;
    tcp.setHost(validHost({QStringLiteral("10.9.9.9"), QStringLiteral("10.9.9.8")}));
    tcp.nextHost();
    QCOMPARE(todaysServers(),
             (QStringList{QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.8")}));

    // An unusable entry is not recorded.
    ConnectionHost unusable = validHost({QStringLiteral("10.0.0.9")});
    // With its only address cleared, the record gives neither setHost() nor nextHost() a server to
    // report, so the list must stay at two.
    unusable.connectors[0].ip.clear();
    udp.setHost(unusable);
    udp.nextHost();
    QCOMPARE(todaysServers(),
             (QStringList{QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.8")}));
}

CLOUDNOTIFY_TEST_MAIN(tst_ConnectionHost)
#include "tst_connectionhost.moc"
