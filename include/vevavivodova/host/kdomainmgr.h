// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KDomainMgr, the host's domain manager.
 */

#include "host/hostglobal.h"

#include <QObject>
#include <QString>

/// The host's domain manager: whether the host runs on an intranet and the URL of
/// each named endpoint. The default reads the group "domain" of KCommonSettings:
/// "intranet" (bool) and "urls/<key>" (string). Hosts and tests may subclass it.
class VVHOST_EXPORT KDomainMgr : public QObject
{
    Q_OBJECT
public:
    /// The settings-backed domain manager.
    explicit KDomainMgr(QObject* parent = nullptr);
    /// Destroys the domain manager.
    ~KDomainMgr() override;

    /// Whether the host runs on an intranet: "domain/intranet" of
    /// KCommonSettings (default false). On an intranet the channel is TCP and
    /// the login service is the intranet one.
    virtual bool isIntranet() const;
    /// The URL of a named endpoint, empty when none is known.
    virtual QString getDomainUrl(const QString& key) const;
};
