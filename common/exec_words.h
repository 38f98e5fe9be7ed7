// SPDX-License-Identifier: MIT
// The word lists that execve and its kin take: the arguments and the environment.
#pragma once

#include <string>
#include <vector>

namespace exec_words {

// A pointer to each word, then the null pointer that ends the list. They point into `words`,
// which must outlive them unchanged.
inline std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    list.reserve(words.size() + 1);
    for (std::string& word : words) {
        list.push_back(word.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace exec_words
