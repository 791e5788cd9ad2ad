// SPDX-License-Identifier: Apache-2.0
// The window of delivered pushes: what counts as a repeat (same id and same
// body, within the lifetime, from the same server), what gives way when it is
// full, and that its table stays consistent with a plain model under heavy
// churn.

#include "testmain.h"

#include "channel/kdeliveredwindow.h"

#include <QtTest>

#include <deque>
#include <map>
#include <random>

using cloud_notify::KDeliveredWindow;

class TestKDeliveredWindow : public QObject
{
    Q_OBJECT

private slots:
    void repeats_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("repeat");
        QTest::newRow("same id and body") << QStringLiteral("same") << true;
        QTest::newRow("same id, other body") << QStringLiteral("otherBody") << false;
        QTest::newRow("same id, longer body") << QStringLiteral("longerBody") << false;
        QTest::newRow("other id, same body") << QStringLiteral("otherId") << false;
        QTest::newRow("at the lifetime") << QStringLiteral("atLifetime") << true;
        QTest::newRow("after the lifetime") << QStringLiteral("expired") << false;
        QTest::newRow("same server again") << QStringLiteral("sameServer") << true;
        QTest::newRow("other server") << QStringLiteral("otherServer") << false;
    }
    void repeats()
    {
        QFETCH(QString, second);
        QFETCH(bool, repeat);
        KDeliveredWindow window(16, 600000);
        window.setServer(QStringLiteral("a:1"));
        QVERIFY(!window.isRepeatAt(7, "body", 1000));
        quint64 id = 7;
        QByteArray body = "body";
        qint64 at = 2000;
        if (second == QLatin1String("otherBody")) {
            body = "bodz";
        } else if (second == QLatin1String("longerBody")) {
            body = "body!";
        } else if (second == QLatin1String("otherId")) {
            id = 8;
        } else if (second == QLatin1String("atLifetime")) {
            at = 1000 + 600000;
        } else if (second == QLatin1String("expired")) {
            at = 1000 + 600001;
        } else if (second == QLatin1String("sameServer")) {
            window.setServer(QStringLiteral("a:1"));
        } else if (second == QLatin1String("otherServer")) {
            window.setServer(QStringLiteral("b:1"));
        }
        QCOMPARE(window.isRepeatAt(id, body, at), repeat);
        // Whatever was new is remembered from now on.
        QVERIFY(window.isRepeatAt(id, body, at + 1));
        QVERIFY(window.size() <= 2);
    }

    // The oldest entry gives way to the newest; a capacity of 0 remembers
    // nothing; the capacity is at most MaxCapacity.
    void capacity()
    {
        KDeliveredWindow window(4, 600000);
        for (quint64 id = 1; id <= 5; ++id) {
            QVERIFY(!window.isRepeatAt(id, "x", 0));
        }
        QCOMPARE(window.size(), 4);
        QVERIFY(!window.isRepeatAt(1, "x", 0)); // gave way, so new again (2 goes)
        QVERIFY(window.isRepeatAt(3, "x", 0));
        QVERIFY(window.isRepeatAt(5, "x", 0));
        QVERIFY(!window.isRepeatAt(2, "x", 0));

        KDeliveredWindow none(0, 600000);
        QVERIFY(!none.isRepeatAt(1, "x", 0));
        QVERIFY(!none.isRepeatAt(1, "x", 0));
        QCOMPARE(none.size(), 0);
        QCOMPARE(KDeliveredWindow(1 << 20, 1).capacity(), KDeliveredWindow::MaxCapacity);
    }

    // Random ids with random bodies, against a model of the ring: every
    // answer agrees and the size never passes the capacity. Ids from a range
    // near the capacity keep the table's runs long and wrapping round its
    // end, where removing the oldest entry moves others; ids counting up
    // with some sent again are what servers do.
    void churnAgreesWithModel_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("idRange");
        QTest::addColumn<int>("bodies");
        QTest::addColumn<bool>("countingUp");
        QTest::newRow("64 entries, 200 ids") << 64 << 200 << 3 << false;
        QTest::newRow("1 entry, 3 ids") << 1 << 3 << 2 << false;
        QTest::newRow("3 entries, 8 ids") << 3 << 8 << 2 << false;
        QTest::newRow("4 entries, 6 ids") << 4 << 6 << 2 << false;
        QTest::newRow("64 entries, 70 ids") << 64 << 70 << 2 << false;
        QTest::newRow("64 entries, one body") << 64 << 100 << 1 << false;
        QTest::newRow("64 entries, counting up") << 64 << 80 << 2 << true;
    }
    void churnAgreesWithModel()
    {
        QFETCH(int, capacity);
        QFETCH(int, idRange);
        QFETCH(int, bodies);
        QFETCH(bool, countingUp);
        KDeliveredWindow window(capacity, 1000000);
        // The model: the ring of live (id, body) entries, oldest first.
        std::deque<std::pair<quint64, QByteArray>> ring;
        std::deque<bool> live;
        std::mt19937 random(7);
        for (int i = 0; i < 50000; ++i) {
            // Counting up: the next id, or one of the last idRange again.
            const quint64 back = random() % quint64(idRange);
            const quint64 id =
                countingUp ? quint64(1000000 + i) - (random() % 4 == 0 ? back : 0) : back;
            const QByteArray body(1, char('a' + random() % quint32(bodies)));
            bool expected = false;
            int index = -1;
            for (size_t k = 0; k < ring.size(); ++k) {
                if (live[k] && ring[k].first == id) {
                    index = int(k);
                }
            }
            if (index >= 0 && ring[size_t(index)].second == body) {
                expected = true;
            } else {
                if (index >= 0) {
                    live[size_t(index)] = false;
                }
                if (int(ring.size()) == capacity) {
                    ring.pop_front();
                    live.pop_front();
                }
                ring.emplace_back(id, body);
                live.push_back(true);
            }
            QCOMPARE(window.isRepeatAt(id, body, 0), expected);
            QVERIFY(window.size() <= capacity);
        }
    }
};

CLOUDNOTIFY_TEST_MAIN(TestKDeliveredWindow)
#include "tst_kdeliveredwindow.moc"
