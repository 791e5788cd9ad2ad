// SPDX-License-Identifier: Apache-2.0
// The public-key cache file "keys.ini", read by a fresh key store: the input
// is written to the store's cache file (next to this program) and removed
// after the run, so two processes of this target must not share a directory.
//
// A store without downloaded keys always has a key: the cached one (a name
// of the group "keys" and its PEM text) or the built-in one. Asking again, or
// asking a fresh store, gives the same key. A key the store saves is the one
// a fresh store then reads, whatever its PEM text.

#include "fuzz/isolatedhost.h"

#include "discovery/kpublickeycontrolobj.h"

#include <QFile>
#include <QRegularExpression>

using cloud_notify::KPublicKeyControlObj;
using cloud_notify::fuzz::check;
using Key = KPublicKeyControlObj::Key;

namespace {

Key freshKey()
{
    KPublicKeyControlObj store;
    return store.currentKey();
}

void checkSaved(const QString& name, const QString& pem)
{
    KPublicKeyControlObj store;
    store.saveKey(name, pem);
    check(freshKey() == Key(name, pem), "a saved key does not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    const QString path = KPublicKeyControlObj::cacheFilePath();
    cloud_notify::fuzz::writeInputFile(path, cloud_notify::fuzz::inputBytes(data, size));

    KPublicKeyControlObj store;
    check(!store.hasKeys(), "a store without downloads has keys");
    const Key key = store.currentKey();
    check(!key.first.isEmpty() && !key.second.isEmpty(), "no key at all");
    const Key builtin(KPublicKeyControlObj::builtinKeyName(),
                      KPublicKeyControlObj::builtinKeyPem());
    if (key != builtin) {
        check(!key.first.contains(QLatin1Char('/')), "a cached name is no key of its group");
    }
    check(store.currentKey() == key, "the store changed its key");
    check(freshKey() == key, "a fresh store reads another key");
    // Without downloaded keys there is nothing to hand out or to drop.
    check(store.nextKey() == Key(), "a key to hand out without downloads");
    store.dropCurrentKey();
    check(store.currentKey() == key, "dropping changed the cached key");

    // The names the login service saves are "pkey<n>"; a cached name of that
    // form and any PEM text survive a save.
    static const QRegularExpression downloadedName(QStringLiteral("^pkey[0-9]+$"));
    if (downloadedName.match(key.first).hasMatch()) {
        checkSaved(key.first, key.second);
    }
    checkSaved(QStringLiteral("pkey1"), key.second);

    QFile::remove(path);
    cloud_notify::fuzz::runPostedEvents();
    return 0;
}
