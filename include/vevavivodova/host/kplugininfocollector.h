// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KPluginInfoCollector, the record of the plug-in modules that ran.
 */

#include "host/hostglobal.h"

#include <QString>
#include <QStringList>

/// Records which plug-in modules ran in this process.
class VVHOST_EXPORT KPluginInfoCollector
{
public:
    /// Records that `moduleName` ran; false for an empty name.
    static bool collectRunInfoByModuleName(const QString& moduleName);
    /// The module names recorded so far, each once, in order of first record.
    static QStringList collectedModules();

    /// Static functions only.
    KPluginInfoCollector() = delete;
};
