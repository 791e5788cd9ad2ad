// SPDX-License-Identifier: Apache-2.0
#include "report/kcloudpushfpchelper.h"

#include "logcapture.h"
#include "testmain.h"

#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QtTest>

using cloud_notify::test::LogCapture;

namespace {

const QString kKey = QStringLiteral("support_cloudpush_domain_merge");

// Packs the value as one node with one key, the shape that the helper reads. It takes a QVariant,
// so the type of the flag is kept.
QSharedPointer<KFpccombData> flagData(const QVariant& value)
{
    return KFpccombData::fromVariantList({QVariantMap{{kKey, value}}});
}

// The service is a parameter because otherItemsIgnored() has to fill one that is not the current
// one. For the current service, storing the data also notifies the helper, which then reads it
// without a call to loadFpcData().
void setFlag(KFpccomb* fpc, bool value)
{
    fpc->setData(KCloudPushFpcHelper::FpcGroup, KCloudPushFpcHelper::FpcItem, flagData(value));
}

} // namespace

// The helper is a single object for the whole process, so its flag carries over from one test to
// the next. The check of the initial value therefore has to stay the first slot, and the others
// set the flag they start from.
class tst_KCloudPushFpcHelper : public QObject
{
    Q_OBJECT
private slots:
    void trueBeforeRemoteData();
    void cleanup();
    void followsRemoteChanges();
    void otherItemsIgnored();
    void unusableDataKeepsFlag_data();
    void unusableDataKeepsFlag();
};

void tst_KCloudPushFpcHelper::trueBeforeRemoteData()
{
    KCloudPushFpcHelper* helper = KCloudPushFpcHelper::instance();
    QVERIFY(helper);
    QCOMPARE(KCloudPushFpcHelper::instance(), helper);
    QCOMPARE(helper->supportDomainMerge(), true);
}

void tst_KCloudPushFpcHelper::cleanup()
{
    // A check that fails leaves its function early, and the current service could then still be a
    // local that no longer exists. Restoring here covers that case.
    KCoreApplication::current()->restoreDefaultServices();
}

void tst_KCloudPushFpcHelper::followsRemoteChanges()
{
    KCloudPushFpcHelper* helper = KCloudPushFpcHelper::instance();
    LogCapture log;
    setFlag(KFpccomb::getInstance(), false);
    QCOMPARE(helper->supportDomainMerge(), false);
    // The log writes the flag as a digit, 0 for false and 1 for true.
    QVERIFY(log.contains(QStringLiteral("fpc supportDomainMerge:0")));
    setFlag(KFpccomb::getInstance(), true);
    QCOMPARE(helper->supportDomainMerge(), true);
    QVERIFY(log.contains(QStringLiteral("fpc supportDomainMerge:1")));
}

void tst_KCloudPushFpcHelper::otherItemsIgnored()
{
    KCloudPushFpcHelper* helper = KCloudPushFpcHelper::instance();
    setFlag(KFpccomb::getInstance(), true);
    // Another configuration service holds a different value; only a
    // notification for the helper's own item makes it read again.
    KFpccomb other;
    setFlag(&other, false);
    // Replacing the service does not by itself make the helper read: the flag is still true after
    // this line and after the notification for item 64709, and turns false with 64708.
    KCoreApplication::current()->setFpccomb(&other);
    helper->slot_fpcDataUpdate(60, 64709);
    QCOMPARE(helper->supportDomainMerge(), true);
    helper->slot_fpcDataUpdate(60, 64708);
    QCOMPARE(helper->supportDomainMerge(), false);
    // Restored before the local service goes out of scope. The flag is then put back to true for
    // the tests that follow.
    KCoreApplication::current()->restoreDefaultServices();
    setFlag(KFpccomb::getInstance(), true);
}

void tst_KCloudPushFpcHelper::unusableDataKeepsFlag_data()
{
    // Shapes 0 and 1 have no data to deliver, so they call loadFpcData() directly. Shapes 2 to 5
    // arrive as a change of the item.
    QTest::addColumn<int>("shape");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no service") << 0 << QStringLiteral("fpc is null");
    QTest::newRow("no data") << 1 << QStringLiteral("cloudpush fpc data not found");
    QTest::newRow("no nodes") << 2 << QStringLiteral("cloudpush fpc nodes is empty");
    QTest::newRow("null node") << 3 << QStringLiteral("cloudpush fpc node is null");
    QTest::newRow("empty map") << 4 << QStringLiteral("cloudpush fpc value is empty");
    QTest::newRow("key missing") << 5
                                 << QStringLiteral(
                                        "cloudpush fpc support_cloudpush_domain_merge is null");
}

void tst_KCloudPushFpcHelper::unusableDataKeepsFlag()
{
    QFETCH(int, shape);
    QFETCH(QString, warning);
    KCloudPushFpcHelper* helper = KCloudPushFpcHelper::instance();
    KFpccomb* fpc = KFpccomb::getInstance();
    // False is the opposite of the initial value, so a helper that fell back to its default on bad
    // data would be noticed.
    setFlag(fpc, false);
    QCOMPARE(helper->supportDomainMerge(), false);

    LogCapture log;
    // Freshly created data has no nodes, which is just what shape 2 needs. The later shapes add a
    // node or replace the data.
    auto data = QSharedPointer<KFpccombData>::create();
    switch (shape) {
    case 0:
        KCoreApplication::current()->setFpccomb(nullptr);
        helper->loadFpcData();
        break;
    case 1:
        fpc->removeData(KCloudPushFpcHelper::FpcGroup, KCloudPushFpcHelper::FpcItem);
        helper->loadFpcData();
        break;
    case 2:
        break;
    case 3:
        data->childsData.append(QSharedPointer<KFpccombNode>());
        break;
    case 4:
        data->childsData.append(QSharedPointer<KFpccombNode>::create());
        break;
    case 5:
        data = KFpccombData::fromVariantList({QVariantMap{{QStringLiteral("other"), true}}});
        break;
    }
    if (shape >= 2) {
        // Delivered through the watch.
        fpc->setData(KCloudPushFpcHelper::FpcGroup, KCloudPushFpcHelper::FpcItem, data);
    }
    QCOMPARE(helper->supportDomainMerge(), false);
    const auto lines = log.lines();
    bool found = false;
    for (const auto& line : lines) {
        // Level and text must match on the same line, so the text logged at another level does not
        // count.
        found = found || (line.level == QLatin1String("Warning") && line.message.contains(warning));
    }
    QVERIFY(found);
}

CLOUDNOTIFY_TEST_MAIN(tst_KCloudPushFpcHelper)
#include "tst_kcloudpushfpchelper.moc"
