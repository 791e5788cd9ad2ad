// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginanswer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cloud_notify {

bool KLoginAnswer::read(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    const QJsonObject answer = document.object();

    const QJsonArray connectors = answer.value(QStringLiteral("Connectors")).toArray();
    for (const QJsonValue& value : connectors) {
        const QJsonObject connector = value.toObject();
        if (connector.isEmpty()) {
            continue;
        }
        HostItem item;
        item.weight = connector.value(QStringLiteral("Weight")).toInt(0);
        item.protocol = connector.value(QStringLiteral("Protocol")).toString();
        const QString addr = connector.value(QStringLiteral("Addr")).toString();
        if (!parseAddr(addr, item.ip, item.port)) {
            m_skippedAddrs.append(addr);
            continue;
        }
        m_connectors.append(item);
    }

    m_timeout = answer.value(QStringLiteral("Timeout")).toInt(0);
    m_token = answer.value(QStringLiteral("Token")).toString();
    const QJsonObject encryptInfo = answer.value(QStringLiteral("EncryptInfo")).toObject();
    m_hasEncryptInfo = !encryptInfo.isEmpty();
    if (m_hasEncryptInfo) {
        m_algorithmType = encryptInfo.value(QStringLiteral("AlgorithmType")).toInt(0);
        m_key = encryptInfo.value(QStringLiteral("Key")).toString();
        m_iv = encryptInfo.value(QStringLiteral("Iv")).toString();
    }
    return true;
}

bool KLoginAnswer::parseAddr(const QString& addr, QString& ip, quint16& port)
{
    const QStringList parts = addr.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        return false;
    }
    const QString& portText = parts.at(1);
    if (portText.isEmpty()) {
        return false;
    }
    for (const QChar c : portText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    bool ok = false;
    const uint value = portText.toUInt(&ok, 10);
    if (!ok || value == 0 || value > 65535) {
        return false;
    }
    ip = parts.at(0);
    port = quint16(value);
    return true;
}

} // namespace cloud_notify
