// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief The interface that authorizes the login service's requests.
 */

#include "host/hostglobal.h"

#include <QString>
#include <QUrl>

class QNetworkRequest;

namespace acctgate {

/// Adds the account's authorization to a request before it is sent.
class VVHOST_EXPORT IAuthProvider
{
public:
    /// Destroys the provider.
    virtual ~IAuthProvider();
    /**
     * @brief Adds the account's authorization (headers, as a rule) to
     * `request` before it is sent.
     *
     * The login service calls it for its secure requests.
     * @param request the request to authorize
     * @param method "GET" or "POST"
     * @param url the request's URL
     * @return whether the request was authorized (the login service sends it
     *         either way).
     */
    virtual bool authorizeRequest(QNetworkRequest& request, const QString& method,
                                  const QUrl& url) = 0;
};

} // namespace acctgate
