// SPDX-License-Identifier: MIT
// sysprobe's steps (probe_steps.cpp lists them), for the sysprobe program and for tests that
// make them on a board of their own process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace test_support {

// The path a step's system call takes for a path the step names.
using ProbePaths = std::function<std::string(const std::string& path)>;

// The steps of sysprobe's words, each a list of words (the first its name), "," between them.
std::vector<std::vector<std::string>> probe_steps(const std::vector<std::string>& words);

// Makes the steps, one result line each into out; a step that cannot be made ends them with
// its complaint in err and 2. The descriptors the steps opened, which stay open, are added to
// opened.
int run_probe_steps(const std::vector<std::string>& words, const ProbePaths& path_of,
                    std::string& out, std::string& err, std::vector<int>& opened);

}  // namespace test_support
