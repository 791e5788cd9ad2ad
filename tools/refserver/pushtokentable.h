// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tokens the login endpoint issued, as a push server checks them: whether
// a token is known and whether its sessions are encrypted. Bounded: the
// oldest token goes when the table is full.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

namespace cloud_notify::refserver {

class PushTokenTable
{
public:
    static constexpr int kMaxTokens = 10000;

    void add(const QString& token, bool encrypted);
    // Whether a token is known (an empty one never is), and if so whether its
    // sessions are encrypted.
    bool lookup(const QString& token, bool* encrypted) const;
    int size() const { return m_tokens.size(); }
    // Every token with its encryption flag, oldest first.
    QList<QPair<QString, bool>> entries() const;

private:
    QHash<QString, bool> m_tokens;
    QList<QString> m_order; // oldest first, to keep the table bounded
};

} // namespace cloud_notify::refserver
