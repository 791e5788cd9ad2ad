// SPDX-License-Identifier: Apache-2.0
#pragma once

// What one simulated run gives: counts per second of virtual time.

#include <QString>
#include <QVector>
#include <QtGlobal>

namespace cloud_notify {
namespace stormsim {

struct KStormSeries
{
    QString variant;
    int clients = 0;
    // Per second: login requests sent, answered with 200, refused (429 or
    // 500 beyond the capacity, or the down service's status), failed without
    // an HTTP answer (refused connection, time-out); CDN checks; connection
    // attempts (UDP: init requests) and those the servers accepted
    // (answered); clients online at the second's end, that is authenticated
    // on a server that is up (a UDP client whose server went silent is not
    // online any more, though it notices only later).
    QVector<qint32> loginRequests;
    QVector<qint32> loginAnswered;
    QVector<qint32> loginRefused;
    QVector<qint32> loginFailed;
    QVector<qint32> cdnChecks;
    QVector<qint32> connects;
    QVector<qint32> connectsAccepted;
    QVector<qint32> online;
    qint64 events = 0;

    int seconds() const { return online.size(); }
};

} // namespace stormsim
} // namespace cloud_notify
