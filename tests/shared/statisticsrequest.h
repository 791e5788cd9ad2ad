// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading a statistics request the way the statistics server does: the query
// "v=D1S1E2&d=<data>", the data decoded from its 6-bit little-endian
// encoding, and the data text split into its parameters and fields. Written
// independently of the library's encoder.

#include "fakehttpserver.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace cloud_notify::test {

// The alphabet the statistics server expects.
QByteArray statisticsAlphabet();

// Decodes the data parameter; `ok` is false for a character outside the
// alphabet or non-zero padding bits.
QByteArray decodeStatisticsData(const QByteArray& encoded, bool* ok);

struct StatisticsRequest
{
    bool valid = false;
    QString path;
    QString version;               // "v"
    QString text;                  // the decoded data text
    QMap<QString, QString> params; // every "name=value" of the data text
    QStringList fields;            // p0, p1, ... in order
};

// `valid` only when the data decodes, every part is "name=value", "pnum"
// counts the fields and p0 to p<pnum - 1> are all there, with none beyond.
StatisticsRequest parseStatisticsRequest(const refserver::HttpRequest& request);

// The fields of every statistics request (a request with a "d" parameter)
// `server` has received, in arrival order. A malformed one fails the test
// that reads it first.
QList<QStringList> statisticsRecords(const FakeHttpServer& server);

} // namespace cloud_notify::test
