// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kudpsessionfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace cloud_notify::refserver {

QList<KUdpSessionFile::Entry> KUdpSessionFile::read() const
{
    QList<Entry> entries;
    if (m_path.isEmpty()) {
        return entries;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes) {
        return entries;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxBytes));
    const QJsonArray sessions = document.object().value(QStringLiteral("sessions")).toArray();
    for (const QJsonValue& value : sessions) {
        if (entries.size() >= kMaxEntries) {
            break;
        }
        const QJsonObject object = value.toObject();
        Entry entry;
        if (!entry.address.setAddress(object.value(QStringLiteral("address")).toString())) {
            continue;
        }
        const int port = object.value(QStringLiteral("port")).toInt(0);
        bool ok = false;
        entry.sessionId = object.value(QStringLiteral("session")).toString().toULongLong(&ok);
        if (port < 1 || port > 65535 || !ok || entry.sessionId == 0) {
            continue;
        }
        entry.port = quint16(port);
        entries.append(entry);
    }
    return entries;
}

bool KUdpSessionFile::write(const QList<Entry>& entries) const
{
    if (m_path.isEmpty()) {
        return false;
    }
    QJsonArray sessions;
    for (const Entry& entry : entries) {
        QJsonObject object;
        object.insert(QStringLiteral("address"), entry.address.toString());
        object.insert(QStringLiteral("port"), int(entry.port));
        object.insert(QStringLiteral("session"), QString::number(entry.sessionId));
        sessions.append(object);
    }
    QJsonObject root;
    root.insert(QStringLiteral("sessions"), sessions);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    return file.commit();
}

} // namespace cloud_notify::refserver
