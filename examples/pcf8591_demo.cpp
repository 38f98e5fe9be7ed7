// SPDX-License-Identifier: MIT
// pcf8591_demo: prints PCF8591 samples and thermistor temperatures until it is stopped.
#include "gpio_common.h"
#include "kavrel_sensor_cases.h"

int main() {
    // Ctrl-C ends the demo between passes, with its output flushed, by the signal.
    gpio_stop_on_signals();
    // The demo returns only when its set-up failed, after saying why.
    pcf8591_arduino_demo();
    return 1;
}
