// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KFpccombData and KFpccombNode, the data of the remote configuration.
 */

#include "host/hostglobal.h"

#include <QList>
#include <QSharedPointer>
#include <QVariantMap>

/// One node of a remote configuration item: key names mapped to typed values
/// (booleans, numbers as double, strings).
struct VVHOST_EXPORT KFpccombNode
{
    QVariantMap valueMap; ///< the node's values by key name
};

/// The data of one remote configuration item: its list of nodes.
struct VVHOST_EXPORT KFpccombData
{
    QList<QSharedPointer<KFpccombNode>> childsData; ///< the nodes, in order

    /// Builds the data from a JSON array of objects (one node each).
    static QSharedPointer<KFpccombData> fromVariantList(const QVariantList& nodes);
};
