#pragma once

// Loads the push library the way a host does: QLibrary on the shared object,
// then the one export CloudNotifyManagerInstance resolved by name.
//
// Where it looks, in order: the path given (an option); the library of this
// build tree; lib/ next to the executable's bin/ (an installed layout); the
// executable's own directory; finally the system's library search path.

#include <QLibrary>
#include <QString>
#include <QStringList>

class ICloudNotifyManager;

namespace cloud_notify::cli {

class KCloudNotifyLoader
{
public:
    KCloudNotifyLoader();
    // The library stays loaded for the life of the process: the manager lives
    // in it and is destroyed only when the library is unloaded.
    ~KCloudNotifyLoader();
    KCloudNotifyLoader(const KCloudNotifyLoader&) = delete;
    KCloudNotifyLoader& operator=(const KCloudNotifyLoader&) = delete;

    // The candidates for an explicit path (may be empty), in search order.
    static QStringList candidates(const QString& explicitPath);

    bool load(const QString& explicitPath, QString* error = nullptr);
    QString fileName() const;
    // The manager; null before a successful load.
    ICloudNotifyManager* manager() const { return m_manager; }

private:
    QLibrary m_library;
    ICloudNotifyManager* m_manager = nullptr;
};

} // namespace cloud_notify::cli
