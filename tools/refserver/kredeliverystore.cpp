// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kredeliverystore.h"

namespace cloud_notify::refserver {

void KRedeliveryStore::setEnabled(bool on)
{
    m_enabled = on;
    if (!on) {
        clear();
    }
}

void KRedeliveryStore::_touch(const QString& client)
{
    m_order.removeOne(client);
    m_order.append(client);
    while (m_order.size() > kMaxClients) {
        const QString gone = m_order.takeFirst();
        m_dropped += m_held.value(gone).size();
        m_held.remove(gone);
    }
}

void KRedeliveryStore::keep(const QString& client, quint64 msgId, quint32 type,
                            const protocol::MessageItem& item)
{
    if (!m_enabled) {
        return;
    }
    if (!m_held.contains(client)) {
        _touch(client);
    }
    QMap<quint64, Held>& held = m_held[client];
    held.insert(msgId, Held{msgId, type, item});
    while (held.size() > kMaxPushesPerClient) {
        held.erase(held.begin());
        ++m_dropped;
    }
}

void KRedeliveryStore::acknowledged(const QString& client, quint64 msgId)
{
    const auto it = m_held.find(client);
    if (it != m_held.end()) {
        it->remove(msgId);
    }
}

QList<KRedeliveryStore::Held> KRedeliveryStore::heldFor(const QString& client)
{
    if (!m_enabled) {
        return {};
    }
    _touch(client);
    return m_held.value(client).values();
}

int KRedeliveryStore::heldCount(const QString& client) const
{
    return m_held.value(client).size();
}

int KRedeliveryStore::totalHeld() const
{
    int total = 0;
    for (const auto& held : m_held) {
        total += held.size();
    }
    return total;
}

QStringList KRedeliveryStore::describe() const
{
    QStringList lines;
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it) {
        if (it->isEmpty()) {
            continue;
        }
        QStringList ids;
        for (auto held = it->constBegin(); held != it->constEnd() && ids.size() < 10; ++held) {
            ids.append(QString::number(held.key()));
        }
        if (it->size() > ids.size()) {
            ids.append(QStringLiteral("..."));
        }
        lines.append(QStringLiteral("%1: %2 held (%3)")
                         .arg(it.key())
                         .arg(it->size())
                         .arg(ids.join(QStringLiteral(", "))));
    }
    return lines;
}

void KRedeliveryStore::clear()
{
    m_held.clear();
    m_order.clear();
}

} // namespace cloud_notify::refserver
