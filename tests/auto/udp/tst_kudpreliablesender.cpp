// SPDX-License-Identifier: Apache-2.0
// The pending store of upstream business packets without a connection around
// it: the writes of its timers up to the try limit, the packets it gives up
// and why, its cache limit, replacement and acknowledgement by message id,
// taking everything out, and receivers that clear or delete the sender from
// inside a write or a give-up.

#include "kudpreliablesendertestaccess.h"
#include "testmain.h"

#include "udp/kudpreliablesender.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KUdpReliableSender;
using cloud_notify::UdpSendLimits;
using Access = cloud_notify::KUdpReliableSenderTestAccess;

Q_DECLARE_METATYPE(KUdpReliableSender::GiveUpReason)

namespace {

// A sender whose writes are recorded, with the session up or down and the
// writes failing or not as a test says.
struct Fixture
{
    explicit Fixture(const UdpSendLimits& limits = UdpSendLimits())
        : sender(std::make_unique<KUdpReliableSender>(
              [this] { return connected; },
              [this](const QByteArray& datagram) {
                  writes.append(datagram);
                  if (onWrite) {
                      onWrite();
                  }
                  return failWrites ? cloud_notify::protocol::SendError::WriteFail
                                    : cloud_notify::protocol::SendError::None;
              },
              limits)),
          gaveUp(sender.get(), &KUdpReliableSender::gaveUp)
    {}

    bool connected = true;
    bool failWrites = false;
    std::function<void()> onWrite;
    QList<QByteArray> writes;
    std::unique_ptr<KUdpReliableSender> sender;
    QSignalSpy gaveUp;
};

} // namespace

class TestKUdpReliableSender : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<KUdpReliableSender::GiveUpReason>(); }

    // Every timer fire writes the packet again with its timer re-armed,
    // until the try limit; the fire after the last try gives it up. Outside
    // a session the first fire gives it up. A failed write counts as a try.
    void timerFires_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("failWrites");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("maxTries");
        const UdpSendLimits defaults;
        const int interval = defaults.bizPkgIntervalMs;
        const int tries = defaults.bizPkgMaxTryTimes;
        QTest::newRow("session up") << true << false << interval << tries;
        QTest::newRow("writes fail") << true << true << interval << tries;
        QTest::newRow("session down") << false << false << interval << tries;
        QTest::newRow("session up, 200 s, 5 tries") << true << false << 200000 << 5;
    }
    void timerFires()
    {
        QFETCH(bool, connected);
        QFETCH(bool, failWrites);
        QFETCH(int, interval);
        QFETCH(int, maxTries);
        UdpSendLimits limits;
        limits.bizPkgIntervalMs = interval;
        limits.bizPkgMaxTryTimes = maxTries;
        Fixture f(limits);
        f.connected = connected;
        f.failWrites = failWrites;
        QCOMPARE(f.sender->maxTryTimes(), maxTries);
        QVERIFY(f.sender->add(7, 100, "datagram-7"));
        QVERIFY(f.sender->add(8, 101, "datagram-8"));
        QTimer* timer = Access::timer(*f.sender, 7);
        QVERIFY(timer && timer->isActive() && timer->isSingleShot());
        QCOMPARE(timer->interval(), interval);
        QCOMPARE(Access::tryCount(*f.sender, 7), 1);
        const int resends = connected ? maxTries - 1 : 0;
        for (int i = 0; i < resends; ++i) {
            Access::fire(*f.sender, 7);
            QCOMPARE(Access::tryCount(*f.sender, 7), i + 2);
            QVERIFY(Access::timer(*f.sender, 7)->isActive());
        }
        QCOMPARE(f.writes.size(), resends);
        QVERIFY(f.writes.count("datagram-7") == resends);
        QVERIFY(f.gaveUp.isEmpty());
        Access::fire(*f.sender, 7);
        QCOMPARE(f.writes.size(), resends);
        QCOMPARE(f.gaveUp.size(), 1);
        QCOMPARE(f.gaveUp.at(0).at(0).toULongLong(), quint64(7));
        QCOMPARE(f.gaveUp.at(0).at(1).toUInt(), 100u);
        QCOMPARE(f.gaveUp.at(0).at(2).value<KUdpReliableSender::GiveUpReason>(),
                 connected ? KUdpReliableSender::TriesExhausted : KUdpReliableSender::NotConnected);
        QVERIFY(!f.sender->isPending(7));
        // The other packet is untouched.
        QVERIFY(f.sender->isPending(8));
        QCOMPARE(Access::tryCount(*f.sender, 8), 1);
        QCOMPARE(f.sender->pendingCount(), 1);
    }

    // The store takes packets while it holds at most its cache limit, so one
    // more than the limit; the next is refused until one is acknowledged. A
    // packet of a pending id replaces it with a fresh timer and try count.
    void storeLimitsAndIds_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("default") << UdpSendLimits().bizPkgMaxCache;
        QTest::newRow("9") << 9;
    }
    void storeLimitsAndIds()
    {
        QFETCH(int, limit);
        UdpSendLimits limits;
        limits.bizPkgMaxCache = limit;
        Fixture f(limits);
        QCOMPARE(f.sender->maxCache(), limit);
        for (int id = 1; id <= limit + 1; ++id) {
            QVERIFY(f.sender->hasRoom());
            QVERIFY(f.sender->add(quint64(id), 100, "d"));
        }
        QVERIFY(!f.sender->hasRoom());
        QVERIFY(!f.sender->add(1000, 100, "refused"));
        QVERIFY(!f.sender->isPending(1000));
        QCOMPARE(f.sender->pendingCount(), limit + 1);

        f.sender->acknowledge(3);
        QVERIFY(!f.sender->isPending(3));
        QVERIFY(f.sender->hasRoom());
        f.sender->acknowledge(3); // twice, or an id never sent: nothing
        f.sender->acknowledge(999);
        QCOMPARE(f.sender->pendingCount(), limit);

        Access::fire(*f.sender, 2);
        QCOMPARE(Access::tryCount(*f.sender, 2), 2);
        QPointer<QTimer> old = Access::timer(*f.sender, 2);
        QVERIFY(f.sender->add(2, 200, "again"));
        QVERIFY(!old); // the replaced record's timer went with it
        QCOMPARE(Access::tryCount(*f.sender, 2), 1);
        Access::fire(*f.sender, 2);
        QCOMPARE(f.writes.last(), QByteArray("again"));
        QCOMPARE(f.sender->pendingCount(), limit);
    }

    // takeAll empties the store, in the order of the ids, and no timer of a
    // taken packet fires afterwards.
    void takeAllStopsTimers()
    {
        Fixture f;
        QVERIFY(f.sender->add(30, 3, "c"));
        QVERIFY(f.sender->add(10, 1, "a"));
        QVERIFY(f.sender->add(20, 2, "b"));
        QPointer<QTimer> timer = Access::timer(*f.sender, 10);
        const auto taken = f.sender->takeAll();
        const std::vector<std::pair<quint64, quint32>> expected{{10, 1}, {20, 2}, {30, 3}};
        QCOMPARE(taken, expected);
        QCOMPARE(f.sender->pendingCount(), 0);
        QVERIFY(!timer);
        QVERIFY(f.sender->add(10, 1, "a"));
        QVERIFY(f.sender->takeAll().size() == 1);
        QVERIFY(f.gaveUp.isEmpty());
        QVERIFY(f.writes.isEmpty());
    }

    // A write or a give-up whose receiver clears the store or deletes the
    // sender: nothing is touched after that (ASan checks the deletions).
    void receiverEndsSender_data()
    {
        QTest::addColumn<bool>("inWrite");
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("write clears") << true << false;
        QTest::newRow("write deletes") << true << true;
        QTest::newRow("give-up clears") << false << false;
        QTest::newRow("give-up deletes") << false << true;
    }
    void receiverEndsSender()
    {
        QFETCH(bool, inWrite);
        QFETCH(bool, deleteIt);
        Fixture f;
        QPointer<KUdpReliableSender> guard(f.sender.get());
        const auto end = [&] {
            if (deleteIt) {
                f.sender.reset();
            } else {
                f.sender->takeAll();
            }
        };
        if (inWrite) {
            f.onWrite = end;
        } else {
            QObject::connect(f.sender.get(), &KUdpReliableSender::gaveUp, end);
        }
        QVERIFY(f.sender->add(5, 100, "d"));
        QVERIFY(f.sender->add(6, 100, "e"));
        if (!inWrite) {
            f.connected = false;
        }
        Access::fire(*f.sender, 5);
        QCOMPARE(bool(guard), !deleteIt);
        if (!deleteIt) {
            QCOMPARE(f.sender->pendingCount(), 0);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // The store works on.
            QVERIFY(f.sender->add(5, 100, "d"));
            QVERIFY(Access::timer(*f.sender, 5)->isActive());
        }
        QCOMPARE(f.writes.size(), inWrite ? 1 : 0);
    }
};

CLOUDNOTIFY_TEST_MAIN(TestKUdpReliableSender)
#include "tst_kudpreliablesender.moc"
