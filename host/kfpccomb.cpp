// SPDX-License-Identifier: Apache-2.0
#include "host/kfpccomb.h"

#include "host/khostservices.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QStandardPaths>

#include <algorithm>

QSharedPointer<KFpccombData> KFpccombData::fromVariantList(const QVariantList& nodes)
{
    auto data = QSharedPointer<KFpccombData>::create();
    for (const QVariant& node : nodes) {
        auto item = QSharedPointer<KFpccombNode>::create();
        // A node that does not convert to a map gives an empty one, so the list keeps its length
        // and positions.
        item->valueMap = node.toMap();
        data->childsData.append(item);
    }
    return data;
}

KFpccomb::KFpccomb(QObject* parent) : QObject(parent) {}

KFpccomb::~KFpccomb() = default;

KFpccomb* KFpccomb::getInstance()
{
    KHostServices* services = KHostServices::instance();
    return services ? services->getFpccomb() : nullptr;
}

bool KFpccomb::hasInitFinished() const
{
    return m_initFinished;
}

bool KFpccomb::hasInitFinished(qint64 id) const
{
    if (!m_initFinished) {
        return false;
    }
    // The hash is keyed by the whole pair, so finding a group takes a scan. Data under any item of
    // the group counts.
    for (auto it = m_data.constBegin(); it != m_data.constEnd(); ++it) {
        if (it.key().first == id) {
            return true;
        }
    }
    return false;
}

bool KFpccomb::parseSlot(const QString& slot, QByteArray& method)
{
    QByteArray text = slot.toLatin1();
    // SLOT() strings start with the code '1'; accept a bare signature as well.
    if (!text.isEmpty() && text.at(0) >= '0' && text.at(0) <= '9') {
        text.remove(0, 1);
    }
    if (!text.contains('(') || !text.endsWith(')')) {
        return false;
    }
    // Meta-object lookup compares normalized text: "1onUpdate( qint64, qint64 )" ends up as
    // "onUpdate(qint64,qint64)".
    method = QMetaObject::normalizedSignature(text.constData());
    return true;
}

bool KFpccomb::findMethod(QObject* receiver, const QString& slot, bool withIds, QByteArray& method)
{
    if (!receiver || !parseSlot(slot, method)) {
        return false;
    }
    const QMetaObject* metaObject = receiver->metaObject();
    const int index = metaObject->indexOfMethod(method.constData());
    if (index < 0) {
        return false;
    }
    // Only the forms invoke() can call are accepted.
    const QMetaMethod found = metaObject->method(index);
    // A method without parameters fits every kind of watch. The two-id form is accepted only with
    // withIds, because init watches have no ids to report.
    if (found.parameterCount() == 0) {
        return true;
    }
    return withIds && found.parameterCount() == 2 &&
           found.parameterType(0) == qMetaTypeId<qint64>() &&
           found.parameterType(1) == qMetaTypeId<qint64>();
}

void KFpccomb::pruneWatches(QList<Watch>& watches)
{
    // Watches of destroyed receivers would otherwise pile up for the life of
    // the service.
    watches.erase(std::remove_if(watches.begin(), watches.end(),
                                 [](const Watch& watch) { return watch.receiver.isNull(); }),
                  watches.end());
}

bool KFpccomb::addInitFinishedWatch(QObject* receiver, const QString& slot)
{
    QByteArray method;
    if (!findMethod(receiver, slot, false, method)) {
        return false;
    }
    const Watch watch{0, NoItem, receiver, method};
    if (m_initFinished) {
        // Already done: the watch is called once all the same, from the event
        // loop, so that the caller finishes its own setup first.
        invoke(watch, 0, NoItem, Qt::QueuedConnection);
        return true;
    }
    pruneWatches(m_initWatches);
    m_initWatches.append(watch);
    return true;
}

bool KFpccomb::addWatch(qint64 id, QObject* receiver, const QString& slot)
{
    return addWatch(id, NoItem, receiver, slot);
}

bool KFpccomb::addWatch(qint64 id, qint64 subId, QObject* receiver, const QString& slot)
{
    QByteArray method;
    if (!findMethod(receiver, slot, true, method)) {
        return false;
    }
    pruneWatches(m_watches);
    m_watches.append(Watch{id, subId, receiver, method});
    return true;
}

QSharedPointer<KFpccombData> KFpccomb::getData(qint64 id) const
{
    // Finds only data stored under NoItem: after setData(5, 7, data), getData(5) does not return
    // that data. An unknown key yields a null pointer.
    return m_data.value(Key(id, NoItem));
}

QSharedPointer<KFpccombData> KFpccomb::getData(qint64 id, qint64 subId) const
{
    return m_data.value(Key(id, subId));
}

void KFpccomb::invoke(const Watch& watch, qint64 id, qint64 subId, Qt::ConnectionType type)
{
    // The receiver may have been destroyed since registration, even by an earlier watch of the
    // same round.
    QObject* receiver = watch.receiver.data();
    if (!receiver) {
        return;
    }
    const int index = receiver->metaObject()->indexOfMethod(watch.method.constData());
    if (index < 0) {
        return;
    }
    const QMetaMethod method = receiver->metaObject()->method(index);
    if (method.parameterCount() == 2) {
        method.invoke(receiver, type, Q_ARG(qint64, id), Q_ARG(qint64, subId));
    } else if (method.parameterCount() == 0) {
        method.invoke(receiver, type);
    }
}

void KFpccomb::setData(qint64 id, qint64 subId, QSharedPointer<KFpccombData> data)
{
    // Stored before the calls, so a watch that calls getData() sees the new data.
    m_data.insert(Key(id, subId), std::move(data));
    // Copy: a watch may add or remove watches.
    const QList<Watch> watches = m_watches;
    for (const Watch& watch : watches) {
        // Setting (5, 7) calls watches on (5, NoItem) and (5, 7) but not (5, 8). Setting (5,
        // NoItem) reaches only the whole-group watches.
        if (watch.id == id && (watch.subId == NoItem || watch.subId == subId)) {
            invoke(watch, id, subId);
        }
    }
}

void KFpccomb::setData(qint64 id, QSharedPointer<KFpccombData> data)
{
    setData(id, NoItem, std::move(data));
}

void KFpccomb::removeData(qint64 id, qint64 subId)
{
    // Removal calls no watch.
    m_data.remove(Key(id, subId));
}

void KFpccomb::setInitFinished()
{
    if (m_initFinished) {
        return;
    }
    // Set before the calls, so an init watch added from inside one of them is queued at once and
    // not left in a list that is never run again.
    m_initFinished = true;
    const QList<Watch> watches = m_initWatches;
    m_initWatches.clear();
    for (const Watch& watch : watches) {
        invoke(watch, 0, NoItem);
    }
}

bool KFpccomb::loadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) {
        return false;
    }
    const QJsonObject root = document.object();
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('/'));
        bool idOk = false;
        bool subOk = true;
        const qint64 id = parts.value(0).toLongLong(&idOk);
        // "12" gives id 12 with NoItem and "12/3" gives 12 with 3. Keys such as "12/x" or "12/3/4"
        // are skipped without failing the load.
        const qint64 subId = parts.size() > 1 ? parts.at(1).toLongLong(&subOk) : NoItem;
        if (!idOk || !subOk || parts.size() > 2 || !it.value().isArray()) {
            continue;
        }
        // Going through setData() means that watches already registered for the entry are called
        // during the load. Items the file does not mention keep their data.
        setData(id, subId, KFpccombData::fromVariantList(it.value().toArray().toVariantList()));
    }
    return true;
}

QString KFpccomb::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Marlowen/fpccomb.json");
}
