// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpreliablesender.h"

#include "common/log.h"
#include "report/kudpinfocollector.h"

#include <QVariant>

namespace cloud_notify {

// Writes datagrams again on a timer until they are acknowledged, and gives them up when tries or
// the session run out. add() files a record under its message id and arms its timer without
// writing; the caller's own write counts as the first try. From then on _onTimeout() either writes
// and re-arms, or erases the record and emits gaveUp. takeAll() empties the store without that
// signal. A record takes its timer with it, so dropping the record ends its resends.
KUdpReliableSender::Record::~Record()
{
    if (!timer) {
        return;
    }
    timer->stop();
    timer->disconnect();
    if (inTimeout) {
        // Destroyed from inside its own timeout handling.
        timer->deleteLater();
    } else {
        delete timer;
    }
}

KUdpReliableSender::KUdpReliableSender(ConnectedCheck connected, Writer write,
                                       const UdpSendLimits& limits, QObject* parent)
    : QObject(parent), m_connected(std::move(connected)), m_write(std::move(write)),
      m_interval(limits.bizPkgIntervalMs), m_maxTryTimes(limits.bizPkgMaxTryTimes),
      m_maxCache(limits.bizPkgMaxCache)
{}

// A record that a running _onTimeout() holds outlives this clear; its timer then goes as a child
// of the sender, which nulls the QPointer and makes the record's destructor return early.
KUdpReliableSender::~KUdpReliableSender()
{
    m_pending.clear();
}

bool KUdpReliableSender::add(quint64 msgId, quint32 msgType, const QByteArray& datagram)
{
    // With a limit of 10, a store holding 10 still takes one more; at 11 it refuses, even for an
    // id already pending.
    if (!hasRoom()) {
        CN_INFO(QStringLiteral("cacheLimit--") % CN_ITEM(msgId) % QStringLiteral(", "));
        return false;
    }
    auto record = std::make_shared<Record>();
    record->msgId = msgId;
    record->msgType = msgType;
    record->datagram = datagram;
    record->tryCount = 1;
    record->timer = new QTimer(this);
    record->timer->setSingleShot(true);
    // The timer tells whose it is.
    record->timer->setProperty("msgId", QVariant::fromValue<quint64>(msgId));
    connect(record->timer, &QTimer::timeout, this, [this, msgId] { _onTimeout(msgId); });
    record->timer->start(m_interval);
    // A record of the same id is replaced, its timer with it.
    m_pending[msgId] = record;
    return true;
}

std::vector<std::pair<quint64, quint32>> KUdpReliableSender::takeAll()
{
    std::map<quint64, std::shared_ptr<Record>> records;
    records.swap(m_pending);
    std::vector<std::pair<quint64, quint32>> taken;
    taken.reserve(records.size());
    for (const auto& entry : records) {
        entry.second->timer->stop();
        taken.emplace_back(entry.first, entry.second->msgType);
    }
    return taken;
}

void KUdpReliableSender::_onTimeout(quint64 msgId)
{
    const auto it = m_pending.find(msgId);
    if (it == m_pending.end()) {
        return;
    }
    // Kept alive here: the write may reach a receiver that clears the store
    // or deletes the sender.
    const std::shared_ptr<Record> record = it->second;
    record->inTimeout = true;
    KUdpInfoCollector* collector = KUdpInfoCollector::instance();
    const QString typeText = QString::number(record->msgType);
    if (m_connected()) {
        // Compared as qint64 so that a negative limit does not become a huge unsigned one. With a
        // limit of 3, add() counts try 1, two timeouts write again and the third gives up.
        if (qint64(record->tryCount) < qint64(m_maxTryTimes)) {
            ++record->tryCount;
            // Armed before the write, so a failed write is still followed by another timeout, and
            // a receiver that clears the store stops this timer too.
            record->timer->start(m_interval);
            // A copy: a receiver reached by the write may delete the sender
            // and the hook with it.
            const Writer write = m_write;
            const protocol::SendError error = write(record->datagram);
            CN_INFO(QStringLiteral("resend--") % CN_ITEM(msgId) % QStringLiteral(", "));
            if (error == protocol::SendError::None) {
                collector->bizPacketEvent(typeText, qint64(msgId), 5, int(record->tryCount),
                                          QString());
            } else {
                collector->bizPacketEvent(typeText, qint64(msgId), 6, 0,
                                          protocol::reportText(error));
            }
            record->inTimeout = false;
            return;
        }
        CN_INFO(QStringLiteral("timesLimit--") % CN_ITEM(msgId) % QStringLiteral(", "));
        collector->bizPacketEvent(typeText, qint64(msgId), 6, int(record->tryCount),
                                  protocol::reportText(protocol::LinkError::TimesLimit));
        // Erased before the signal, so a receiver can add the same id again without this method
        // removing the new record.
        m_pending.erase(it);
        emit gaveUp(msgId, record->msgType, TriesExhausted);
        return;
    }
    CN_INFO(QStringLiteral("closed--") % CN_ITEM(msgId) % QStringLiteral(", "));
    collector->bizPacketEvent(typeText, qint64(msgId), 6, int(record->tryCount),
                              protocol::reportText(protocol::LinkError::Unconnected));
    m_pending.erase(it);
    emit gaveUp(msgId, record->msgType, NotConnected);
}

} // namespace cloud_notify
