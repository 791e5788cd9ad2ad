// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the login endpoint answers one request. A sequence of these is consumed
// one per request; after the sequence the endpoint gives normal answers.

#include <QList>
#include <QString>

namespace cloud_notify::refserver {

struct LoginReply
{
    enum Kind
    {
        Answer,       // 200 with the connectors, "Timeout", "Token" and "EncryptInfo"
        Status,       // the HTTP status `status` with a short JSON error body
        TimeOut,      // no answer at all: the connection stays open and silent
        Malformed,    // 200 whose body is not JSON
        NoConnectors, // 200 with an empty "Connectors" array
        ZeroTimeout,  // 200 with the connectors and "Timeout": 0
    };

    Kind kind = Answer;
    int status = 200;

    static LoginReply answer() { return LoginReply(); }
    static LoginReply httpStatus(int code)
    {
        LoginReply reply;
        reply.kind = code == 200 ? Answer : Status;
        reply.status = code;
        return reply;
    }
    static LoginReply ofKind(Kind kind)
    {
        LoginReply reply;
        reply.kind = kind;
        reply.status = kind == Status ? 500 : (kind == TimeOut ? 0 : 200);
        return reply;
    }

    // "200", "500", "timeout", "malformed", "noconnectors", "zerotimeout".
    QString text() const;
    // One item of that text form; false for anything else.
    static bool parse(const QString& text, LoginReply& reply);
    // A comma-separated list such as "500,429,timeout,401". On failure the
    // offending item goes to *error.
    static bool parseList(const QString& text, QList<LoginReply>& replies,
                          QString* error = nullptr);
};

} // namespace cloud_notify::refserver
