// SPDX-License-Identifier: MIT
// dht12_read LINE: reads one humidity and temperature frame from a DHT12 on GPIO line LINE.
#include <cstdint>
#include <cstdio>

#include "dht12.h"

namespace {

constexpr int kExitUsage = 2;
constexpr unsigned int kMaxLine = 255;  // the reader stores its line in 8 bits

// Decimal digits only, 0-255: a bad line number must fail loudly, never pick another line.
bool parse_line(const char* text, uint8_t& line) {
    if (*text == '\0') {
        return false;
    }
    unsigned int value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned int>(*digit - '0');
        if (value > kMaxLine) {
            return false;
        }
    }
    line = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dht12_read LINE (a GPIO line number, 0-255)\n");
        return kExitUsage;
    }
    uint8_t line = 0;
    if (!parse_line(argv[1], line)) {
        std::fprintf(stderr, "dht12_read: invalid line number '%s': expected 0-255\n", argv[1]);
        return kExitUsage;
    }

    DHT12_init(line);
    uint8_t temperature = 0;
    uint8_t humidity = 0;
    const int result = DHT12_read(&temperature, &humidity);
    // The reader's last line on standard output tells which; a checksum mismatch prints none.
    if (result == -1) {
        std::fprintf(stderr,
                     "dht12_read: no reading from line %u: a wait timed out or a poll failed\n",
                     static_cast<unsigned int>(line));
        return 1;
    }
    if (result != 0) {
        std::fprintf(stderr,
                     "dht12_read: no reading from line %u: checksum mismatch or all-zero frame\n",
                     static_cast<unsigned int>(line));
        return 1;
    }
    std::printf("humidity: %u %%, temperature: %u C\n", static_cast<unsigned int>(humidity),
                static_cast<unsigned int>(temperature));
    return 0;
}
