// SPDX-License-Identifier: MIT
// `simboard run`: a private mount namespace with the board at the real paths, one command.
#pragma once

#include <string>
#include <vector>

namespace simboard {

struct RunOptions {
    std::string scenario_path;  // empty: the default board
    std::string log_path;
    std::string vcd_path;
    std::string clock_mode;        // "real" or "virtual", as checked by the command line; empty:
                                   // as the scenario says
    std::string shell_mode;        // "served": the preload serves the sysfs echo commands
    int cpu = -1;                  // the one CPU for the board and the command; -1: any
    std::string control_path;      // Unix socket for model input mid-run
    unsigned control_mode = 0600;  // its permissions, whatever the umask
    bool view = false;             // serve the live view on the loopback address
    int view_port = 0;             // 0: any free port
    bool view_wait = false;        // start the command once a page is open
    double view_speed = 1;         // board time per real time under the view's virtual clock
    std::vector<std::string> command;
};

// Returns 2 when the scenario or the options are refused, and ends the process with 1 when
// the board cannot be set up (after one line on standard error each). Once the command has
// run, it ends the process with the command's exit status (or 128 + its signal, or 1 for a
// file it could not write in full), and the serving threads and the mounts go with it.
int run_board(const RunOptions& options);

}  // namespace simboard
