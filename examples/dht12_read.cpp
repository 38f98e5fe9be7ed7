// SPDX-License-Identifier: MIT
// dht12_read LINE: reads one humidity and temperature frame from a DHT12 on GPIO line LINE.
#include <climits>
#include <cstdint>
#include <cstdio>

#include "dht12.h"

namespace {

constexpr int kExitUsage = 2;

// Decimal digits only, 0 up to the largest int: a bad line number must fail loudly, never
// pick another line. Kernels that number a chip from 512 give lines above 255.
bool parse_line(const char* text, int& line) {
    if (*text == '\0') {
        return false;
    }
    long long value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = value * 10 + (*digit - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    line = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dht12_read LINE (a GPIO line number)\n");
        return kExitUsage;
    }
    int line = 0;
    if (!parse_line(argv[1], line)) {
        std::fprintf(stderr, "dht12_read: invalid line number '%s': expected a number from 0\n",
                     argv[1]);
        return kExitUsage;
    }

    DHT12_init_line(line);
    uint8_t temperature = 0;
    uint8_t humidity = 0;
    // The reader has said on standard error why a read gave no measurement.
    if (DHT12_read(&temperature, &humidity) != 0) {
        std::fprintf(stderr, "dht12_read: no reading from line %d\n", line);
        return 1;
    }
    std::printf("humidity: %u %%, temperature: %u C\n", static_cast<unsigned int>(humidity),
                static_cast<unsigned int>(temperature));
    return 0;
}
