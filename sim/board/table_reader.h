// SPDX-License-Identifier: MIT
// Typed, strict access to one scenario table: wrong types, out-of-range values and
// unknown keys are errors with the line they stand on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#define TOML_EXCEPTIONS 0
// toml++ 3.3 asserts on some malformed headers ("[[;") instead of reporting them; without
// the assertion it reports them as errors, as it does in builds without assertions.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "models.h"

namespace simboard {

class TableReader {
  public:
    TableReader(const toml::table& table, ModelError& error) : table_(table), error_(error) {}

    bool ok() const { return error_.message.empty(); }
    bool has(const char* key) const { return table_.contains(key); }
    // Marks a key as known whose value another reader checks.
    void known(const char* key) { used_.insert(key); }

    int64_t integer(const char* key, int64_t fallback, int64_t min, int64_t max);
    std::optional<int64_t> required_integer(const char* key, int64_t min, int64_t max);
    std::string text(const char* key, const std::string& fallback);
    bool boolean(const char* key, bool fallback);
    double number(const char* key, double fallback, double min, double max);
    std::vector<int64_t> integers(const char* key, int64_t min, int64_t max);
    // An array of tables; each element is handed back for a reader of its own.
    std::vector<const toml::table*> tables(const char* key);
    // A nested table (inline or not); nullptr when absent or not a table (then failed).
    const toml::table* table(const char* key);
    // A reader for a nested table that reports into the same error.
    TableReader child(const toml::table& table) const { return TableReader(table, error_); }
    // errno names such as "EACCES" to their numbers.
    int errno_value(const char* key, int fallback);

    // Reports the first key that no accessor asked for.
    bool finish();

    void fail(const toml::node* at, const std::string& message);

  private:
    const toml::node* node(const char* key);

    const toml::table& table_;
    ModelError& error_;
    std::set<std::string> used_;
};

}  // namespace simboard
