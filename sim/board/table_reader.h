// SPDX-License-Identifier: MIT
// Typed, strict access to one scenario table: wrong types, out-of-range values and
// unknown keys are errors with the line they stand on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#define TOML_EXCEPTIONS 0
// toml++ 3.3 asserts on some malformed headers ("[[;") instead of reporting them; without
// the assertion it reports them as errors, as it does in builds without assertions.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace simboard {

// The first problem found in a scenario, with the line it stands on.
struct ModelError {
    std::string message;
    int line = 0;
};

// A name from the scenario as a message shows it: cut after `longest` bytes (at a whole
// UTF-8 character), with "...".
std::string cut_name(std::string_view name, size_t longest = 40);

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

    // Reports a problem at the line of `at`; without it, at the line of the first key of this
    // table that the message names ('key'), else at the table's own.
    void fail(const toml::node* at, const std::string& message);
    // Reports a problem of a GPIO line at the key of this table whose value is that line.
    void fail_at_line(int line, const std::string& message);

  private:
    const toml::node* node(const char* key);

    const toml::table& table_;
    ModelError& error_;
    std::set<std::string> used_;
};

}  // namespace simboard
