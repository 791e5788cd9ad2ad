// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/pushtokentable.h"

namespace cloud_notify::refserver {

void PushTokenTable::add(const QString& token, bool encrypted)
{
    // A token added again keeps its place in the order and only its flag changes.
    if (!m_tokens.contains(token)) {
        m_order.append(token);
    }
    m_tokens.insert(token, encrypted);
    while (m_order.size() > kMaxTokens) {
        m_tokens.remove(m_order.takeFirst());
    }
}

bool PushTokenTable::lookup(const QString& token, bool* encrypted) const
{
    const auto it = m_tokens.constFind(token);
    if (it == m_tokens.constEnd() || token.isEmpty()) {
        return false;
    }
    if (encrypted) {
        *encrypted = it.value();
    }
    return true;
}

QList<QPair<QString, bool>> PushTokenTable::entries() const
{
    QList<QPair<QString, bool>> entries;
    for (const QString& token : m_order) {
        entries.append({token, m_tokens.value(token)});
    }
    return entries;
}

} // namespace cloud_notify::refserver
