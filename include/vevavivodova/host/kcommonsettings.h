// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/hostglobal.h"

#include <QSettings>

/// The product-wide settings store shared by every program of the suite: an INI
/// file "Marlowen/Common.ini" under the XDG config directory. Besides the product
/// values ("Version", "DistSrc") it holds the host's own switches: the group
/// "featsw" for feature switches and the group "domain" for the domain manager.
///
/// Reads go through KHostSettings first: a key the host has set in code
/// answers that value (see value()); writes always go to the file.
class VVHOST_EXPORT KCommonSettings : public QSettings
{
    Q_OBJECT
public:
    /// Opens "Marlowen/Common.ini" of `scope` (INI format).
    explicit KCommonSettings(QSettings::Scope scope = QSettings::UserScope,
                             QObject* parent = nullptr);
    /// Writes what was set to the file, as QSettings does.
    ~KCommonSettings() override;

    /// The value of `key` (below the current group): the value KHostSettings
    /// holds for it when it holds one, else the stored one, else `defaultValue`.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    /// Whether KHostSettings holds `key` (below the current group) or the store has it.
    bool contains(const QString& key) const;
};
