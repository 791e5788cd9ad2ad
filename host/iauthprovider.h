#pragma once

#include "host/hostglobal.h"

#include <QString>
#include <QUrl>

class QNetworkRequest;

namespace acctgate {

/// Adds the account's authorization to a request before it is sent.
class VVHOST_EXPORT IAuthProvider
{
public:
    virtual ~IAuthProvider();
    virtual bool authorizeRequest(QNetworkRequest& request, const QString& method,
                                  const QUrl& url) = 0;
};

} // namespace acctgate
