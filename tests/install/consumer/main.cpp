// SPDX-License-Identifier: Apache-2.0
// A host in miniature: builds against the installed headers and libraries.
#include <vevavivodova_version.h>

#include <host/kcoreapplication.h>
#include <manager/ibusinessnotify.h>
#include <manager/icloudnotifymanager.h>

#include <cstdio>

// Walks a short path through the library, from application to manager to one business handle and
// back, and turns any mismatch into exit code 1.
int main(int argc, char* argv[])
{
    KCoreApplication app(argc, argv);
    ICloudNotifyManager* manager = CloudNotifyManagerInstance();
    // The null test comes first, so neither call is made on a null manager.
    if (!manager || manager->interfaceVersion() != 2 || manager->status() != 0) {
        return 1;
    }
    IBusinessNotify* notify = manager->createBusinessNotify(4097);
    if (!notify || notify->businessType() != 4097) {
        return 1;
    }
    manager->freeBusinessNotify(notify);
    std::printf("vevavivodova %s, interface %d\n", VEVAVIVODOVA_VERSION_STRING,
                manager->interfaceVersion());
    return 0;
}
