// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KFpccomb, the host's remote configuration service.
 */

#include "host/hostglobal.h"
#include "host/kfpccombdata.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

/// The host's remote configuration service. Data is organised by a group id and
/// an optional item id; an item's data is a list of nodes. The library reaches
/// it through KHostServices::instance() (the KCoreApplication's own host
/// services, or the KHostServices a host created beside its application); the
/// default instance loads a JSON file (see loadFile()) and is then ready.
class VVHOST_EXPORT KFpccomb : public QObject
{
    Q_OBJECT
public:
    /// Item id of data looked up by its group id alone.
    static constexpr qint64 NoItem = -1;

    /// An empty service whose initialisation has not finished.
    explicit KFpccomb(QObject* parent = nullptr);
    /// Destroys the service and its data.
    ~KFpccomb() override;

    /// The instance of the host services in use (KHostServices::instance()):
    /// null when there are none, or when the host removed this service.
    static KFpccomb* getInstance();

    /// Whether initialisation has finished (setInitFinished()).
    bool hasInitFinished() const;
    /// Whether initialisation has finished and the group `id` has data (any
    /// of its items).
    bool hasInitFinished(qint64 id) const;

    /// Calls `slot` of `receiver` once initialisation has finished.
    /// `slot` is a SLOT() string ("1onUpdate()") of a slot or invokable method.
    /// Init watches take no argument; group watches and item watches are called
    /// with no argument or with the group and item ids (two qint64), as the slot
    /// declares. A receiver or slot that does not fit answers false. An init
    /// watch added after initialisation has finished is called once from the
    /// event loop. Watches end with their receiver.
    bool addInitFinishedWatch(QObject* receiver, const QString& slot);
    /// Watches every item of the group `id` (see addInitFinishedWatch() for
    /// `slot`): called whenever setData() changes one.
    bool addWatch(qint64 id, QObject* receiver, const QString& slot);
    /// Watches the item `subId` of the group `id` (see addInitFinishedWatch()
    /// for `slot`): called whenever setData() changes it.
    bool addWatch(qint64 id, qint64 subId, QObject* receiver, const QString& slot);

    /// The data of the group `id` itself (item #NoItem); null when there is
    /// none.
    QSharedPointer<KFpccombData> getData(qint64 id) const;
    /// The data of the item `subId` of the group `id`; null when there is
    /// none.
    QSharedPointer<KFpccombData> getData(qint64 id, qint64 subId) const;

    // --- host side -------------------------------------------------------------
    /// Replaces the data of an item and calls the watches of its group and item.
    void setData(qint64 id, qint64 subId, QSharedPointer<KFpccombData> data);
    /// Replaces the data of the group `id` itself (item #NoItem) and calls
    /// the group's watches.
    void setData(qint64 id, QSharedPointer<KFpccombData> data);
    /// Removes the data of an item (of the group itself with #NoItem); no
    /// watch is called.
    void removeData(qint64 id, qint64 subId = NoItem);
    /// Marks initialisation finished and calls the init watches once.
    void setInitFinished();
    /// Loads a JSON object whose keys are "<group>" or "<group>/<item>" and whose
    /// values are arrays of node objects. Returns false when the file is missing
    /// or not such a document; the data loaded so far stays.
    bool loadFile(const QString& path);
    /// "Marlowen/fpccomb.json" under the XDG config directory.
    static QString defaultFilePath();

private:
    struct Watch
    {
        qint64 id;
        qint64 subId; ///< NoItem: any item of the group
        QPointer<QObject> receiver;
        QByteArray method; ///< normalized signature without the SLOT() code
    };

    static bool parseSlot(const QString& slot, QByteArray& method);
    static bool findMethod(QObject* receiver, const QString& slot, bool withIds,
                           QByteArray& method);
    static void pruneWatches(QList<Watch>& watches);
    static void invoke(const Watch& watch, qint64 id, qint64 subId,
                       Qt::ConnectionType type = Qt::DirectConnection);

    using Key = QPair<qint64, qint64>;
    QHash<Key, QSharedPointer<KFpccombData>> m_data;
    QList<Watch> m_watches;
    QList<Watch> m_initWatches;
    bool m_initFinished = false;
};
