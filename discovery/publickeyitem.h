// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace cloud_notify {

// One downloaded RSA public key; its name is "pkey" followed by index + 1.
struct PublicKeyItem
{
    int index = 0;
    QString pem; // empty when the list element lacked its field

    QString name() const { return QStringLiteral("pkey") + QString::number(index + 1); }
};

} // namespace cloud_notify

Q_DECLARE_METATYPE(cloud_notify::PublicKeyItem)
Q_DECLARE_METATYPE(QList<cloud_notify::PublicKeyItem>)
