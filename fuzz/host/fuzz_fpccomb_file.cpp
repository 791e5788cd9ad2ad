// SPDX-License-Identifier: Apache-2.0
// The host's remote configuration file "fpccomb.json", read by
// KFpccomb::loadFile(): the input is the file.
//
// The file loads exactly when it is a JSON object. Every key that names ids
// ("<group>" or "<group>/<item>", whole numbers) with an array value gives
// the data of its ids, one node per element with the element's members (a
// later key for the same ids replaces an earlier one), and calls the watches
// of its group once. Loading the file again, into the same service or a fresh
// one, gives the same data.

#include "fuzz/isolatedhost.h"

#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>

using cloud_notify::fuzz::check;

namespace {

using Ids = QPair<qint64, qint64>;

// Counts the calls of its group watch, with the ids they bring.
class Watcher : public QObject
{
    Q_OBJECT
public:
    QList<Ids> calls;

public slots:
    void onUpdate(qint64 id, qint64 subId) { calls.append(qMakePair(id, subId)); }
};

bool sameData(const QSharedPointer<KFpccombData>& a, const QSharedPointer<KFpccombData>& b)
{
    if (!a || !b || a->childsData.size() != b->childsData.size()) {
        return false;
    }
    for (int i = 0; i < a->childsData.size(); ++i) {
        const auto& x = a->childsData.at(i);
        const auto& y = b->childsData.at(i);
        if (!x || !y || x->valueMap != y->valueMap) {
            return false;
        }
    }
    return true;
}

void checkData(const KFpccomb& fpccomb, const QHash<Ids, QJsonValue>& expected)
{
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QSharedPointer<KFpccombData> data = fpccomb.getData(it.key().first, it.key().second);
        check(!data.isNull(), "an entry of the file has no data");
        if (it.key().second == KFpccomb::NoItem) {
            check(fpccomb.getData(it.key().first) == data, "the group's data differs");
        }
        const QJsonArray nodes = it.value().toArray();
        check(data->childsData.size() == nodes.size(), "not one node per element");
        for (int i = 0; i < nodes.size(); ++i) {
            const QSharedPointer<KFpccombNode>& node = data->childsData.at(i);
            check(!node.isNull(), "a null node");
            check(node->valueMap == nodes.at(i).toObject().toVariantMap(),
                  "a node differs from its element");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    const QByteArray bytes = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(bytes));
    const QString path = cloud_notify::fuzz::inputFile(QStringLiteral("fpccomb.json"), bytes);

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const auto entries = cloud_notify::fuzz::fpccombEntries(document.object(), KFpccomb::NoItem);
    QHash<Ids, QJsonValue> expected;
    QHash<qint64, QList<Ids>> expectedCalls;
    for (const auto& entry : entries) {
        expected.insert(entry.first, entry.second);
        expectedCalls[entry.first.first].append(entry.first);
    }

    KFpccomb fpccomb;
    QHash<qint64, Watcher*> watchers;
    for (auto it = expectedCalls.constBegin(); it != expectedCalls.constEnd(); ++it) {
        auto* watcher = new Watcher;
        check(fpccomb.addWatch(it.key(), watcher, QStringLiteral("1onUpdate(qint64,qint64)")),
              "a group watch refused");
        watchers.insert(it.key(), watcher);
    }
    const bool loaded = fpccomb.loadFile(path);
    check(loaded == document.isObject(), "loadFile() misjudges the file");
    check(!fpccomb.hasInitFinished(), "loading finished the initialisation");
    checkData(fpccomb, expected);
    for (auto it = expectedCalls.constBegin(); it != expectedCalls.constEnd(); ++it) {
        check(watchers.value(it.key())->calls == it.value(), "group watch calls differ");
    }

    // Again, into the same service and into a fresh one.
    check(fpccomb.loadFile(path) == loaded, "the second load differs");
    checkData(fpccomb, expected);
    KFpccomb fresh;
    check(fresh.loadFile(path) == loaded, "a fresh load differs");
    checkData(fresh, expected);
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        check(sameData(fresh.getData(it.key().first, it.key().second),
                       fpccomb.getData(it.key().first, it.key().second)),
              "a fresh load gave other data");
    }
    fresh.setInitFinished();
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        check(fresh.hasInitFinished(it.key().first), "a loaded group is not ready");
    }
    qDeleteAll(watchers);
    cloud_notify::fuzz::runPostedEvents();
    return 0;
}

#include "fuzz_fpccomb_file.moc"
