// SPDX-License-Identifier: Apache-2.0
#include "host/kfpccomb.h"

#include "childprocess.h"
#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtTest>

#include <memory>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::runChild;

namespace {

// Records every watch call.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // The id pairs in order of arrival. For data of a group as a whole the second id is
    // KFpccomb::NoItem.
    QList<QPair<qint64, qint64>> updates;
    int plainCalls = 0;
    int initCalls = 0;

public slots:
    void onUpdate(qint64 id, qint64 subId) { updates.append(qMakePair(id, subId)); }
    void onPlain() { ++plainCalls; }
    void onInit() { ++initCalls; }
    // This slot and the next exist to be refused: one takes two arguments of the wrong type, the
    // other just one id.
    void onWrongTypes(int, int) {}
    void onOneId(qint64) {}
};

QSharedPointer<KFpccombData> nodes(const QVariantList& list)
{
    return KFpccombData::fromVariantList(list);
}

// Builds the list form that nodes() takes: one node whose map has a single entry.
QVariantList oneNode(const QString& key, const QVariant& value)
{
    return QVariantList{QVariantMap{{key, value}}};
}

// The default service's view of group 60, item 64708, as text.
ChildFunctions fpccombFunctions()
{
    return {
        {QStringLiteral("item"),
         [](const QString& ids) -> QString {
             KFpccomb* fpc = KFpccomb::getInstance();
             if (!fpc) {
                 return QStringLiteral("no instance");
             }
             // "60/64708" splits into two parts and asks for an item, while "8809" has one part
             // and asks for the data of the group itself.
             const QStringList parts = ids.split(QLatin1Char('/'));
             const QSharedPointer<KFpccombData> data =
                 parts.size() == 2
                     ? fpc->getData(parts.at(0).toLongLong(), parts.at(1).toLongLong())
                     : fpc->getData(parts.at(0).toLongLong());
             // "none" means that there is no data, as opposed to data without nodes, which would
             // print as [].
             if (!data) {
                 return QStringLiteral("none");
             }
             QVariantList list;
             for (const auto& node : qAsConst(data->childsData)) {
                 // A null node turns into JSON null, so it keeps its place in the list instead of
                 // crashing the child.
                 list.append(node ? QVariant(node->valueMap) : QVariant());
             }
             return QString::fromUtf8(
                 QJsonDocument::fromVariant(list).toJson(QJsonDocument::Compact));
         }},
        {QStringLiteral("initFinished"),
         [](const QString&) -> QString {
             KFpccomb* fpc = KFpccomb::getInstance();
             return fpc && fpc->hasInitFinished() ? QStringLiteral("true")
                                                  : QStringLiteral("false");
         }},
    };
}

} // namespace

// Most cases drive a KFpccomb of their own, so watches and data do not leak between them. Only the
// first case touches the application's service, and the last one looks at it in child processes,
// because it reads its file at start.
class tst_KFpccomb : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void instanceOfApplication();
    void watchesOnSetData();
    void watchForms_data();
    void watchForms();
    void watchEndsWithReceiver();
    void initFinishedWatches();
    void initWatchAfterFinish();
    void loadFile();
    void loadFileRejects_data();
    void loadFileRejects();
    void defaultServiceLoadsFileAtStart();

private:
    bool writeFile(const QString& path, const QByteArray& content);
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_KFpccomb::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_KFpccomb::cleanup()
{
    m_environment.reset();
}

bool tst_KFpccomb::writeFile(const QString& path, const QByteArray& content)
{
    // Opening a file for writing does not create missing folders, so the parent folder is made
    // first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // The file closes, and so is flushed, when the function returns, before the caller lets
    // anything read it.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

void tst_KFpccomb::instanceOfApplication()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    QVERIFY(KFpccomb::getInstance());
    QCOMPARE(KFpccomb::getInstance(), app->getFpccomb());
    QVERIFY(KFpccomb::getInstance()->hasInitFinished());

    // A service on the stack replaces the default for a moment; the application must have let go
    // of it before the case ends.
    KFpccomb replacement;
    app->setFpccomb(&replacement);
    QCOMPARE(KFpccomb::getInstance(), &replacement);
    app->setFpccomb(nullptr);
    QVERIFY(!KFpccomb::getInstance());
    app->restoreDefaultServices();
    QVERIFY(KFpccomb::getInstance());
    QCOMPARE(KFpccomb::defaultFilePath(),
             m_environment->configDir() + QStringLiteral("/Marlowen/fpccomb.json"));
}

void tst_KFpccomb::watchesOnSetData()
{
    KFpccomb fpc;
    Receiver group;
    Receiver item;
    Receiver other;
    // The leading 1 is what Qt's SLOT() macro puts before a signature. The space between the
    // parameters checks that a signature in non-normalised form is accepted.
    QVERIFY(fpc.addWatch(60, &group, QStringLiteral("1onUpdate(qint64, qint64)")));
    QVERIFY(fpc.addWatch(60, 64708, &item, QStringLiteral("1onUpdate(qint64,qint64)")));
    // A receiver may have several watches on one item; both slots must run for the same change.
    QVERIFY(fpc.addWatch(60, 64708, &item, QStringLiteral("1onPlain()")));
    QVERIFY(fpc.addWatch(61, &other, QStringLiteral("1onPlain()")));

    const auto data = nodes(oneNode(QStringLiteral("support_cloudpush_domain_merge"), false));
    fpc.setData(60, 64708, data);
    // The watches have already run when setData() returns, as no event loop runs in between. The
    // group's watch is told which item changed.
    QCOMPARE(group.updates, (QList<QPair<qint64, qint64>>{{60, 64708}}));
    QCOMPARE(item.updates, (QList<QPair<qint64, qint64>>{{60, 64708}}));
    QCOMPARE(item.plainCalls, 1);
    QCOMPARE(other.plainCalls, 0);
    // Compares shared pointers, so the stored object itself must come back, not a copy with the
    // same content.
    QCOMPARE(fpc.getData(60, 64708), data);
    // Data of an item does not count as data of its group, nor of another item.
    QVERIFY(!fpc.getData(60));
    QVERIFY(!fpc.getData(60, 1));

    // Another item of the group reaches the group's watch only.
    fpc.setData(60, 1, nodes({}));
    QCOMPARE(group.updates.size(), 2);
    QCOMPARE(group.updates.last(), qMakePair(qint64(60), qint64(1)));
    QCOMPARE(item.updates.size(), 1);

    // Data of the group itself.
    const auto groupData = nodes(oneNode(QStringLiteral("k"), 1.5));
    fpc.setData(61, groupData);
    QCOMPARE(other.plainCalls, 1);
    QCOMPARE(fpc.getData(61), groupData);
    // Passing NoItem is the same as leaving out the item id.
    QCOMPARE(fpc.getData(61, KFpccomb::NoItem), groupData);
    QCOMPARE(fpc.getData(61)->childsData.size(), 1);
    QCOMPARE(fpc.getData(61)->childsData.at(0)->valueMap.value(QStringLiteral("k")).toDouble(),
             1.5);

    fpc.removeData(60, 64708);
    QVERIFY(!fpc.getData(60, 64708));
    // Removing data calls no watch, so the count stays at the one call from setData(). A receiver
    // does not learn of a removal this way.
    QCOMPARE(item.updates.size(), 1);
}

void tst_KFpccomb::watchForms_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("receiver");
    QTest::addColumn<bool>("asWatch");
    QTest::addColumn<bool>("asInitWatch");

    // Allowed as a watch but not as an init watch, because the end of initialisation has no ids to
    // pass.
    QTest::newRow("ids") << QStringLiteral("1onUpdate(qint64,qint64)") << true << true << false;
    QTest::newRow("plain") << QStringLiteral("1onPlain()") << true << true << true;
    // The leading 1 may be left out, but the parentheses may not, as a later row shows.
    QTest::newRow("bare signature") << QStringLiteral("onPlain()") << true << true << true;
    QTest::newRow("unknown slot") << QStringLiteral("1onMissing()") << true << false << false;
    QTest::newRow("no parentheses") << QStringLiteral("1onPlain") << true << false << false;
    QTest::newRow("wrong types") << QStringLiteral("1onWrongTypes(int,int)") << true << false
                                 << false;
    QTest::newRow("one id") << QStringLiteral("1onOneId(qint64)") << true << false << false;
    QTest::newRow("empty") << QString() << true << false << false;
    QTest::newRow("no receiver") << QStringLiteral("1onPlain()") << false << false << false;
}

// A watch is accepted only when it can be called.
void tst_KFpccomb::watchForms()
{
    QFETCH(QString, slot);
    QFETCH(bool, receiver);
    QFETCH(bool, asWatch);
    QFETCH(bool, asInitWatch);

    KFpccomb fpc;
    Receiver target;
    QObject* object = receiver ? &target : nullptr;
    // The same slot is registered in three ways on one service, so one target can show the calls
    // of all three.
    QCOMPARE(fpc.addWatch(5, object, slot), asWatch);
    QCOMPARE(fpc.addWatch(5, 6, object, slot), asWatch);
    QCOMPARE(fpc.addInitFinishedWatch(object, slot), asInitWatch);

    // One change of item 6 has to reach both the group watch and the item watch.
    fpc.setData(5, 6, nodes({}));
    fpc.setInitFinished();
    // The group watch, the item watch and the init watch each once.
    const int calls = target.updates.size() + target.plainCalls;
    // For "plain" this is 2 + 1 = 3 calls, for "ids" 2 + 0 = 2, and for a refused form 0.
    QCOMPARE(calls, (asWatch ? 2 : 0) + (asInitWatch ? 1 : 0));
}

void tst_KFpccomb::watchEndsWithReceiver()
{
    KFpccomb fpc;
    auto* gone = new Receiver;
    Receiver staying;
    QVERIFY(fpc.addWatch(7, gone, QStringLiteral("1onPlain()")));
    QVERIFY(fpc.addInitFinishedWatch(gone, QStringLiteral("1onInit()")));
    QVERIFY(fpc.addWatch(7, &staying, QStringLiteral("1onPlain()")));
    // Deleted without removing its watches, since the service itself has to notice that the
    // receiver is gone.
    delete gone;
    // Many receivers come and go; the service stays usable.
    for (int i = 0; i < 1000; ++i) {
        // Each receiver dies at the end of its round, and the next may get the same address. A
        // leftover watch tied to the address alone could then call the wrong object.
        Receiver shortLived;
        QVERIFY(fpc.addWatch(7, &shortLived, QStringLiteral("1onPlain()")));
        QVERIFY(fpc.addInitFinishedWatch(&shortLived, QStringLiteral("1onInit()")));
    }
    fpc.setData(7, nodes({}));
    fpc.setInitFinished();
    // The surviving receiver, registered between the dead ones, is still called, and exactly once.
    QCOMPARE(staying.plainCalls, 1);
}

void tst_KFpccomb::initFinishedWatches()
{
    KFpccomb fpc;
    Receiver first;
    Receiver second;
    QVERIFY(!fpc.hasInitFinished());
    QVERIFY(!fpc.hasInitFinished(60));
    QVERIFY(fpc.addInitFinishedWatch(&first, QStringLiteral("1onInit()")));
    QVERIFY(fpc.addInitFinishedWatch(&second, QStringLiteral("1onInit()")));
    fpc.setData(60, 64708, nodes({}));
    // Data for the group is there, but the group does not count as finished before the service as
    // a whole does.
    QVERIFY(!fpc.hasInitFinished(60));
    QCOMPARE(first.initCalls, 0);

    fpc.setInitFinished();
    QVERIFY(fpc.hasInitFinished());
    QVERIFY(fpc.hasInitFinished(60));
    // The finished state is not enough by itself: group 61 has no data, so it is not reported as
    // finished.
    QVERIFY(!fpc.hasInitFinished(61));
    QCOMPARE(first.initCalls, 1);
    QCOMPARE(second.initCalls, 1);

    // A second call must not notify again. The events are processed first so that a queued repeat
    // would show up too.
    fpc.setInitFinished();
    QCoreApplication::processEvents();
    QCOMPARE(first.initCalls, 1);
}

// Added once initialisation has finished, the watch is still called once,
// later, from the event loop.
void tst_KFpccomb::initWatchAfterFinish()
{
    KFpccomb fpc;
    fpc.setInitFinished();
    Receiver late;
    QVERIFY(fpc.addInitFinishedWatch(&late, QStringLiteral("1onInit()")));
    // The late watch is not called from inside addInitFinishedWatch(), so a receiver may finish
    // its own setup first.
    QCOMPARE(late.initCalls, 0);
    QTRY_COMPARE_WITH_TIMEOUT(late.initCalls, 1, 5000);
    // One more turn of the event loop would deliver a duplicate call if one had been queued.
    QCoreApplication::processEvents();
    QCOMPARE(late.initCalls, 1);

    // A receiver gone before the call is simply skipped.
    auto* gone = new Receiver;
    QVERIFY(fpc.addInitFinishedWatch(gone, QStringLiteral("1onInit()")));
    delete gone;
    // There is nothing to compare: the case passes if delivery of the pending call does not touch
    // the deleted receiver.
    QCoreApplication::processEvents();
}

void tst_KFpccomb::loadFile()
{
    const QString path = m_environment->dir() + QStringLiteral("/remote.json");
    // Two keys are usable: "60/64708" names an item and "8809" a whole group. The others are a
    // name, a key with three parts, a value that is not an array and an item id that is not a
    // number. They must be skipped without failing the load.
    QVERIFY(writeFile(path, R"({
        "60/64708": [{"support_cloudpush_domain_merge": false}],
        "8809": [{"report_cycle": 3600.9, "channel_health_status_report": true}, {}],
        "name": [{"ignored": 1}],
        "1/2/3": [{"ignored": 1}],
        "70": {"not": "an array"},
        "71/x": [{"ignored": 1}]
    })"));
    KFpccomb fpc;
    Receiver watcher;
    QVERIFY(fpc.addWatch(60, &watcher, QStringLiteral("1onUpdate(qint64,qint64)")));
    QVERIFY(fpc.addWatch(8809, &watcher, QStringLiteral("1onUpdate(qint64,qint64)")));

    QVERIFY(fpc.loadFile(path));
    // Both usable entries are announced once. The checks use contains() because the order of the
    // calls is not part of what is tested.
    QCOMPARE(watcher.updates.size(), 2);
    QVERIFY(watcher.updates.contains(qMakePair(qint64(60), qint64(64708))));
    QVERIFY(watcher.updates.contains(qMakePair(qint64(8809), KFpccomb::NoItem)));

    const auto merge = fpc.getData(60, 64708);
    QVERIFY(merge);
    QCOMPARE(merge->childsData.size(), 1);
    const QVariant flag =
        merge->childsData.at(0)->valueMap.value(QStringLiteral("support_cloudpush_domain_merge"));
    // The stored type matters as well as the value: toBool() alone would also give false for a
    // missing entry.
    QCOMPARE(flag.userType(), int(QMetaType::Bool));
    QCOMPARE(flag.toBool(), false);

    const auto report = fpc.getData(8809);
    QVERIFY(report);
    // The empty object in the array is kept as a node with an empty map, so the positions of the
    // nodes match the file.
    QCOMPARE(report->childsData.size(), 2);
    const QVariant cycle = report->childsData.at(0)->valueMap.value(QStringLiteral("report_cycle"));
    // The number stays a double, so the fraction in 3600.9 is not lost.
    QCOMPARE(cycle.userType(), int(QMetaType::Double));
    QCOMPARE(cycle.toDouble(), 3600.9);
    QVERIFY(report->childsData.at(1)->valueMap.isEmpty());

    QVERIFY(!fpc.getData(70));
    // A key with three parts is dropped whole; it must not be shortened to group 1, item 2.
    // Likewise "71/x" must not become data of group 71.
    QVERIFY(!fpc.getData(1, 2));
    QVERIFY(!fpc.getData(71));
}

void tst_KFpccomb::loadFileRejects_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::newRow("missing file") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("{\"60\": [");
    // Valid JSON, but the top level has to be an object.
    QTest::newRow("array document") << QByteArray("[{\"60\": []}]");
    // The length is given because the first byte is zero. Without it the array would be empty, and
    // loadFileRejects() would take the row for a missing file.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
}

// A bad file answers false and leaves the data loaded so far.
void tst_KFpccomb::loadFileRejects()
{
    QFETCH(QByteArray, content);
    const QString path = m_environment->dir() + QStringLiteral("/remote.json");
    if (!content.isEmpty()) {
        QVERIFY(writeFile(path, content));
    }
    KFpccomb fpc;
    const auto data = nodes(oneNode(QStringLiteral("k"), true));
    fpc.setData(60, 64708, data);
    QVERIFY(!fpc.loadFile(path));
    // The same pointer comes back, so a failed load neither clears nor replaces what was set
    // before.
    QCOMPARE(fpc.getData(60, 64708), data);
}

// The application's own service reads "Marlowen/fpccomb.json" of the config
// home when it starts, and is then ready.
void tst_KFpccomb::defaultServiceLoadsFileAtStart()
{
    // Written before the child starts, because the application's service reads the file at its
    // start. The application of this process is already running and would not show it.
    QVERIFY(writeFile(m_environment->configDir() + QStringLiteral("/Marlowen/fpccomb.json"),
                      R"({"60/64708": [{"support_cloudpush_domain_merge": true}]})"));
    const ChildResult result =
        runChild(m_environment->dir(), ChildSteps()
                                           .call(QStringLiteral("initFinished"))
                                           .call(QStringLiteral("item"), QStringLiteral("60/64708"))
                                           .call(QStringLiteral("item"), QStringLiteral("8809")));
    QVERIFY2(result.ok, qPrintable(result.error));
    // The answers stand in call order: ready, the item as compact JSON, and no data for a group
    // the file does not mention.
    QCOMPARE(result.values,
             (QStringList{QStringLiteral("true"),
                          QStringLiteral("[{\"support_cloudpush_domain_merge\":true}]"),
                          QStringLiteral("none")}));

    // Without the file the service is ready and empty.
    QVERIFY(QFile::remove(m_environment->configDir() + QStringLiteral("/Marlowen/fpccomb.json")));
    // A new child is needed, as the first one read the file when it started. A missing file makes
    // loadFile() fail, yet the service must still report that it is ready.
    const ChildResult empty = runChild(
        m_environment->dir(), ChildSteps()
                                  .call(QStringLiteral("initFinished"))
                                  .call(QStringLiteral("item"), QStringLiteral("60/64708")));
    QVERIFY2(empty.ok, qPrintable(empty.error));
    QCOMPARE(empty.values, (QStringList{QStringLiteral("true"), QStringLiteral("none")}));
}

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_KFpccomb, fpccombFunctions)
#include "tst_kfpccomb.moc"
