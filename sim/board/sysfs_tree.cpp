// SPDX-License-Identifier: MIT
#include "sysfs_tree.h"

#include "sysfs_attributes.h"

namespace simboard {
namespace {

constexpr const char* kSysGpio = "/sys/class/gpio";
constexpr const char* kI2cNode = "/dev/i2c-0";

bool parse_number(std::string_view text, int& value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return !(text.size() > 1 && text[0] == '0');
}

}  // namespace

bool locate(std::string_view path, const GpioLines& gpio, bool i2c_present, Located& where) {
    if (path == "/" || path.empty()) {
        where.node = Node::kRoot;
        return true;
    }
    if (path == "/i2c-0") {
        where.node = Node::kI2c;
        return i2c_present;
    }
    if (path.substr(0, 5) != "/gpio" || (path.size() > 5 && path[5] != '/')) {
        return false;
    }
    std::string_view rest = path.substr(5);
    if (rest.empty() || rest == "/") {
        where.node = Node::kGpioDir;
        return true;
    }
    rest.remove_prefix(1);
    std::string_view entry = rest.substr(0, rest.find('/'));
    std::string_view attribute =
        rest.size() > entry.size() ? rest.substr(entry.size() + 1) : std::string_view();
    if (attribute.find('/') != std::string_view::npos) {
        return false;
    }
    if (entry == "export" || entry == "unexport") {
        where.node = entry == "export" ? Node::kExport : Node::kUnexport;
        return attribute.empty() && rest.size() == entry.size();
    }
    int number = 0;
    if (entry.substr(0, 8) == "gpiochip" && parse_number(entry.substr(8), number)) {
        if (gpio.chip_at(number) == nullptr) {
            return false;
        }
        where.line = number;
        if (attribute.empty() && rest.size() == entry.size()) {
            where.node = Node::kChipDir;
            return true;
        }
        where.node = Node::kChipAttr;
        where.attribute = std::string(attribute);
        return chip_attribute(attribute) != nullptr;
    }
    if (entry.substr(0, 4) == "gpio" && parse_number(entry.substr(4), number)) {
        const Line* line = gpio.find(number);
        if (line == nullptr || !line->exported) {
            return false;
        }
        where.line = number;
        if (attribute.empty() && rest.size() == entry.size()) {
            where.node = Node::kLineDir;
            return true;
        }
        where.node = Node::kLineAttr;
        where.attribute = std::string(attribute);
        if (attribute == "edge") {
            return line->has_edge;
        }
        return line_attribute(attribute) != nullptr;
    }
    return false;
}

std::string real_path(std::string_view board_path) {
    if (board_path == "/i2c-0") {
        return kI2cNode;
    }
    if (board_path.substr(0, 5) == "/gpio") {
        return std::string(kSysGpio) + std::string(board_path.substr(5));
    }
    return std::string(board_path);
}

}  // namespace simboard
