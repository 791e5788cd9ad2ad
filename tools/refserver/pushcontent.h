// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the push servers send besides their protocol: the answer to upstream
// business data (a responder's, or by default the request echoed under
// header {"request_type": "<type>"}) and the generated items of pushes of a
// given size.

#include "protocol/messageitem.h"

#include <QByteArray>

#include <functional>

namespace cloud_notify::refserver {

class PushContent
{
public:
    // The response to upstream business data: header map and event data.
    using Responder = std::function<protocol::MessageItem(quint32 type, const QByteArray& data)>;

    void setResponder(Responder responder) { m_responder = std::move(responder); }
    protocol::MessageItem respond(quint32 type, const QByteArray& data) const;

    // Header {"size": "<size>"}, data of that many letters a..z repeated (a
    // negative size counts as 0).
    static protocol::MessageItem sizedItem(int size);

private:
    Responder m_responder;
};

} // namespace cloud_notify::refserver
