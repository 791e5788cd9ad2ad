// SPDX-License-Identifier: Apache-2.0
#pragma once

// One HTTP request as the reference server's HTTP front end received it.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrlQuery>

namespace cloud_notify::refserver {

struct HttpRequest
{
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QString path;                         // decoded path of the target
    QUrlQuery query;                      // query items of the target
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    bool overTls = false; // arrived on the HTTPS port

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

} // namespace cloud_notify::refserver
