// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the login service's fuzz target reaches inside a KLoginService (which
// names this class its friend): what a new login request resets before its
// answer, the handling of a 200 answer's body as onRequestFinished() calls it,
// and the answer the service keeps, also when it was refused (getHost() gives
// it only while it is valid).

#include "discovery/connectionhost.h"
#include "discovery/kloginservice.h"

#include <QByteArray>

namespace cloud_notify {

class KLoginServiceFuzzAccess
{
public:
    // What _request() resets for the answer to come.
    static void newRequest(KLoginService& service) { service.m_encryptInfoValid = false; }
    // What a 200 answer of the login service does with its body.
    static void answer(KLoginService& service, const QByteArray& body) { service._doForSuc(body); }
    // The answer as kept.
    static const ConnectionHost& host(const KLoginService& service) { return service.m_host; }
};

} // namespace cloud_notify
