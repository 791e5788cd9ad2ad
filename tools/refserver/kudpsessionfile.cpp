// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kudpsessionfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace cloud_notify::refserver {

KUdpSessionFile::Content KUdpSessionFile::read() const
{
    Content content;
    if (m_path.isEmpty()) {
        return content;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes) {
        return content;
    }
    const QJsonObject root = QJsonDocument::fromJson(file.read(kMaxBytes)).object();
    const QJsonArray tokens = root.value(QStringLiteral("tokens")).toArray();
    for (const QJsonValue& value : tokens) {
        if (content.tokens.size() >= kMaxTokens) {
            break;
        }
        const QJsonObject object = value.toObject();
        Token token;
        token.token = object.value(QStringLiteral("token")).toString();
        token.encrypted = object.value(QStringLiteral("encrypted")).toBool(false);
        if (!token.token.isEmpty()) {
            content.tokens.append(token);
        }
    }
    QList<Entry>& entries = content.sessions;
    const QJsonArray sessions = root.value(QStringLiteral("sessions")).toArray();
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
    return content;
}

bool KUdpSessionFile::write(const Content& content) const
{
    if (m_path.isEmpty()) {
        return false;
    }
    QJsonArray sessions;
    for (const Entry& entry : content.sessions) {
        QJsonObject object;
        object.insert(QStringLiteral("address"), entry.address.toString());
        object.insert(QStringLiteral("port"), int(entry.port));
        object.insert(QStringLiteral("session"), QString::number(entry.sessionId));
        sessions.append(object);
    }
    QJsonArray tokens;
    for (const Token& token : content.tokens) {
        QJsonObject object;
        object.insert(QStringLiteral("token"), token.token);
        object.insert(QStringLiteral("encrypted"), token.encrypted);
        tokens.append(object);
    }
    QJsonObject root;
    root.insert(QStringLiteral("sessions"), sessions);
    root.insert(QStringLiteral("tokens"), tokens);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    return file.commit();
}

} // namespace cloud_notify::refserver
