// SPDX-License-Identifier: Apache-2.0
#pragma once

// The exit codes of cloudnotify-cli listen and send (and of its usage
// errors), as its --help and the README list them.

namespace cloud_notify::cli {

enum ExitCode : int
{
    ExitOk = 0,
    ExitFailure = 1,      // any failure not named below
    ExitUsage = 2,        // the command line is wrong (a bad value included)
    ExitNoAuth = 3,       // --timeout ran out before the channel authenticated
    ExitNotDone = 4,      // authenticated, but what the command waits for did not come
    ExitNoLibrary = 5,    // the push library cannot be found or loaded
    ExitConnect = 6,      // cannot connect (refused, unreachable, no server)
    ExitTls = 7,          // TLS failure
    ExitAuthRefused = 8,  // the push server refused (or dropped) the authentication
    ExitLoginHttp = 9,    // the login service answered with an HTTP error
    ExitProtocol = 10,    // an answer that is not what the protocol expects
    ExitCipher = 11,      // the channel cipher could not be set up
    ExitSignalBase = 128, // killed by signal N: 128 + N
};

} // namespace cloud_notify::cli
