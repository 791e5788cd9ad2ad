// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the reference server's HTTP front end sends back for one request.

#include <QByteArray>
#include <QList>
#include <QPair>

namespace cloud_notify::refserver {

struct HttpResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Never answer: the connection stays open and silent (a client-side
    // time-out), until the server closes its held connections.
    bool hold = false;
    // Close the connection after the answer.
    bool close = false;
    // From 0: stream the answer instead. It carries no Content-Length; the
    // body, then spaces up to this many bytes in all (never less than the
    // body), is written in pieces as the client takes them, and the
    // connection closes after the last one. The client learns the length only
    // by reading to the end (an oversized answer without Content-Length, say).
    qint64 streamedSize = -1;
    // The size of the pieces a streamed answer is written in (at least 1).
    qint64 streamPieceSize = 16 * 1024;

    // An answer with this status, one Content-Type header and the body.
    static HttpResponse withBody(int status, const QByteArray& contentType, const QByteArray& body)
    {
        HttpResponse response;
        response.status = status;
        response.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
        response.body = body;
        return response;
    }
    static HttpResponse json(const QByteArray& body, int status = 200)
    {
        return withBody(status, QByteArray("application/json"), body);
    }
    static HttpResponse text(int status, const QByteArray& body)
    {
        return withBody(status, QByteArray("text/plain; charset=utf-8"), body);
    }
    // A streamed answer: this status, `prefix` padded with spaces to `size`.
    static HttpResponse streamed(int status, const QByteArray& prefix, qint64 size)
    {
        HttpResponse response;
        response.status = status;
        response.body = prefix;
        response.streamedSize = size;
        return response;
    }
    static HttpResponse held()
    {
        HttpResponse response;
        response.hold = true;
        return response;
    }
};

} // namespace cloud_notify::refserver
