// SPDX-License-Identifier: MIT
// The floor of any FUSE board: a libfuse server with one file and nothing else to do.
#pragma once

#include <string>

namespace bench {

// Serves one read-only file holding "1\n" from a process of its own, answering as the
// simulated board does (direct I/O, no flush, names and attributes kept by the kernel),
// mounted on a fresh directory under $TMPDIR (or /tmp) in a private mount namespace that
// this process enters. Call before any thread starts. Returns the file's path, or "" with
// a message on standard error.
std::string start_fuse_floor();

// Ends the server, unmounts its directory and removes it.
void stop_fuse_floor();

}  // namespace bench
