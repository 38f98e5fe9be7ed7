// SPDX-License-Identifier: MIT
#include "table_reader.h"

#include <cerrno>
#include <utility>

#include "errno_names.h"

namespace simboard {
// Reads typed values out of one TOML table and notes what is wrong with it. Each getter marks its
// key as used and, on a wrong type or range, records an error through fail and returns a fallback
// or an empty result, so a caller can read the whole table and check once. The first error is the
// one kept. finish belongs after the last read, because it reports a key that nothing has asked
// for as unknown. cut_name shortens names for such messages.
std::string cut_name(std::string_view name, size_t longest) {
    if (name.size() <= longest) {
        return std::string(name);
    }
    // name[end] is the first byte dropped; while it is a continuation byte, the cut moves back.
    // "aé" cut to 2 bytes would split the é, so the result is "a...".
    size_t end = longest;
    // Not within a UTF-8 character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(name.substr(0, end)) + "...";
}

void TableReader::fail(const toml::node* at, const std::string& message) {
    if (!error_.message.empty()) {
        return;
    }
    error_.message = message;
    // A problem of the table as a whole that names one of its keys stands on that key's line.
    for (size_t open = message.find('\''); at == nullptr && open != std::string::npos;) {
        size_t close = message.find('\'', open + 1);
        if (close == std::string::npos) {
            break;
        }
        at = table_.get(std::string_view(message).substr(open + 1, close - open - 1));
        open = message.find('\'', close + 1);
    }
    // A missing key has no line of its own, so "'bus' is missing" stands on the line where the
    // table begins.
    const toml::node& where = at != nullptr ? *at : static_cast<const toml::node&>(table_);
    error_.line = static_cast<int>(where.source().begin.line);
}

// line is a value to look for, not a line of the file: with pin = 17 in the table,
// fail_at_line(17, ...) puts the error on that entry. Without a match, fail tries the keys quoted
// in the message.
void TableReader::fail_at_line(int line, const std::string& message) {
    const toml::node* at = nullptr;
    for (const auto& [key, value] : table_) {
        if (at == nullptr && value.value<int64_t>() == line) {
            at = &value;
        }
    }
    fail(at, message);
}

const toml::node* TableReader::node(const char* key) {
    used_.insert(key);
    return table_.get(key);
}

int64_t TableReader::integer(const char* key, int64_t fallback, int64_t min, int64_t max) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        return fallback;
    }
    // Only an integer node is converted: toml++ casts a float out of range without a check.
    if (!n->is_integer()) {
        fail(n, std::string("'") + key + "' must be an integer");
        return fallback;
    }
    const auto value = n->as_integer()->get();
    // Both bounds are allowed: with 0 to 127, 127 passes and 128 gives the fallback, which is
    // itself not checked against them.
    if (value < min || value > max) {
        fail(n, std::string("'") + key + "' must be between " + std::to_string(min) + " and " +
                    std::to_string(max));
        return fallback;
    }
    return value;
}

std::optional<int64_t> TableReader::required_integer(const char* key, int64_t min, int64_t max) {
    if (!table_.contains(key)) {
        used_.insert(key);
        fail(nullptr, std::string("'") + key + "' is missing");
        return std::nullopt;
    }
    int64_t value = integer(key, 0, min, max);
    // ok() takes no key, so an error from an earlier read gives nullopt too, even if this value is
    // good.
    return ok() ? std::optional<int64_t>(value) : std::nullopt;
}

std::string TableReader::text(const char* key, const std::string& fallback) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        return fallback;
    }
    if (!n->is_string()) {
        fail(n, std::string("'") + key + "' must be a string");
        return fallback;
    }
    return std::string(*n->value<std::string_view>());
}

bool TableReader::boolean(const char* key, bool fallback) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        return fallback;
    }
    if (!n->is_boolean()) {
        fail(n, std::string("'") + key + "' must be true or false");
        return fallback;
    }
    return *n->value<bool>();
}

double TableReader::number(const char* key, double fallback, double min, double max) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        return fallback;
    }
    if (!n->is_number()) {
        fail(n, std::string("'") + key + "' must be a number");
        return fallback;
    }
    double value = *n->value<double>();
    // Written as a negation so that nan is refused: TOML allows it, and its comparisons are false.
    // is_number also lets integers through, so 5 reads as 5.0.
    if (!(value >= min && value <= max)) {
        fail(n, std::string("'") + key + "' must be between " + std::to_string(min) + " and " +
                    std::to_string(max));
        return fallback;
    }
    return value;
}

std::vector<int64_t> TableReader::integers(const char* key, int64_t min, int64_t max) {
    std::vector<int64_t> out;
    const toml::node* n = node(key);
    if (n == nullptr) {
        return out;
    }
    const toml::array* array = n->as_array();
    if (array == nullptr) {
        fail(n, std::string("'") + key + "' must be an array of integers");
        return out;
    }
    for (const toml::node& element : *array) {
        if (!element.is_integer()) {
            fail(&element, std::string("'") + key + "' must hold integers only");
            // The elements read so far are dropped. An empty result may thus mean absent, empty or
            // refused, and only the last records an error.
            return {};
        }
        const auto value = element.as_integer()->get();
        if (value < min || value > max) {
            fail(&element, std::string("'") + key + "' values must be between " +
                               std::to_string(min) + " and " + std::to_string(max));
            return {};
        }
        out.push_back(value);
    }
    return out;
}

// The pointers lead into the reader's table and copy nothing, so they are valid only as long as
// that table is.
std::vector<const toml::table*> TableReader::tables(const char* key) {
    std::vector<const toml::table*> out;
    const toml::node* n = node(key);
    if (n == nullptr) {
        return out;
    }
    const toml::array* array = n->as_array();
    if (array == nullptr) {
        fail(n, std::string("'") + key + "' must be an array of tables");
        return out;
    }
    for (const toml::node& element : *array) {
        const toml::table* table = element.as_table();
        if (table == nullptr) {
            fail(&element, std::string("'") + key + "' must hold tables only");
            return {};
        }
        out.push_back(table);
    }
    return out;
}

// nullptr stands for an absent key and for a wrong type, but only the second records an error.
// finish checks this table's keys, not those inside the nested one.
const toml::table* TableReader::table(const char* key) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        return nullptr;
    }
    const toml::table* nested = n->as_table();
    if (nested == nullptr) {
        fail(n, std::string("'") + key + "' must be a table");
    }
    return nested;
}

int TableReader::errno_value(const char* key, int fallback) {
    // Fetched for the error's position alone; text marks the key as used and reports a wrong type.
    const toml::node* n = table_.get(key);
    std::string name = text(key, "");
    if (name.empty()) {
        return fallback;
    }
    int value = errno_from_name(name);
    if (value == 0) {
        fail(n, std::string("'") + key + "' names no known error number: " + cut_name(name));
        return fallback;
    }
    return value;
}

bool TableReader::finish() {
    if (!ok()) {
        return false;
    }
    for (const auto& [key, value] : table_) {
        if (used_.count(std::string(key.str())) == 0) {
            fail(&value, "unknown key '" + cut_name(key.str()) + "'");
            return false;
        }
    }
    return true;
}

}  // namespace simboard
