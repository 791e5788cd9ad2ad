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
    static HttpResponse held()
    {
        HttpResponse response;
        response.hold = true;
        return response;
    }
};

} // namespace cloud_notify::refserver
