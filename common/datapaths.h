// SPDX-License-Identifier: Apache-2.0
#pragma once

// Per-user data folders, without a trailing separator. Each folder is created
// when it does not exist; the results are computed once per process.

#include <QString>

namespace cloud_notify {

QString appDataRoot();
QString localAppDataRoot();
QString cloudFilesDir(bool local); // <root>/Marlowen/LUM Cloud Files
QString userDataDir();             // cloudFilesDir(false)/userdata
QString officeSpaceDir();          // appDataRoot()/Marlowen/darovo6/OfficeSpace
bool isPackagedApp();
// Directory of the loaded library file (the module this code lives in).
QString moduleDirPath();

} // namespace cloud_notify
