// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KCloudNotifyLoader, which finds and loads the push library.
 */

#include "host/hostglobal.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

class ICloudNotifyManager;

/**
 * @brief Loads the push library at run time, the way a host loads a plug-in,
 * and resolves its one export CloudNotifyManagerInstance().
 *
 * Where it looks:
 * 1. the path given to load(), when there is one; else
 * 2. the path in the environment variable VEVAVIVODOVA_LIBRARY
 *    (#EnvironmentVariable), when set; else
 * 3. libvevavivodova.so.0 (#LibraryFileName) in the directory of this host
 *    library (where both are installed side by side, and in the build tree),
 *    then
 * 4. libvevavivodova.so.0 by name, through the dynamic loader's own search
 *    (LD_LIBRARY_PATH, the loader cache, the system directories).
 *
 * A path given by the caller or the environment is the only one tried: a
 * wrong override is reported, not quietly replaced by another library.
 *
 * The library stays loaded for the life of the process, also after the
 * loader is destroyed: the manager lives in it and is destroyed only when the
 * library is unloaded.
 *
 * @code
 * KCloudNotifyLoader loader;
 * QString error;
 * if (!loader.load(QString(), &error)) {
 *     qWarning("%s", qPrintable(error));
 *     return 1;
 * }
 * ICloudNotifyManager* manager = loader.manager();
 * @endcode
 */
class VVHOST_EXPORT KCloudNotifyLoader
{
public:
    /// The environment variable that names the library's path (step 2).
    static constexpr const char* EnvironmentVariable = "VEVAVIVODOVA_LIBRARY";
    /// The library's file name (steps 3 and 4).
    static constexpr const char* LibraryFileName = "libvevavivodova.so.0";

    /// A loader that has loaded nothing yet.
    KCloudNotifyLoader();
    /// Leaves the library loaded (see the class description).
    ~KCloudNotifyLoader();
    /// Not copyable.
    KCloudNotifyLoader(const KCloudNotifyLoader&) = delete;
    /// Not copyable.
    KCloudNotifyLoader& operator=(const KCloudNotifyLoader&) = delete;

    /// The directory this host library was loaded from; empty when unknown.
    static QString hostLibraryDir();
    /**
     * @brief The candidates for `explicitPath` (may be empty), in search
     * order.
     *
     * A candidate without a slash is a name for the dynamic loader's search.
     */
    static QStringList candidates(const QString& explicitPath = QString());

    /**
     * @brief Loads the first candidate that has the export and calls it.
     *
     * A loader that has loaded keeps its library and answers true again.
     * @param explicitPath the library to load, in place of the search; empty
     *        for the search
     * @param error when given, set on failure to what errorString() says
     * @return true when the manager is there (manager() is not null); on
     *         failure `error` and errorString() say which candidates were
     *         tried and why each failed.
     */
    bool load(const QString& explicitPath = QString(), QString* error = nullptr);
    /// Whether a load() has succeeded.
    bool isLoaded() const { return m_manager != nullptr; }
    /// The file the library was loaded from; empty before a successful load.
    QString fileName() const { return m_fileName; }
    /// Why the last load failed; empty after a successful one.
    QString errorString() const { return m_errorString; }
    /// The manager; null before a successful load.
    ICloudNotifyManager* manager() const { return m_manager; }

private:
    QLibrary m_library;
    QString m_fileName;
    QString m_errorString;
    ICloudNotifyManager* m_manager = nullptr;
};
