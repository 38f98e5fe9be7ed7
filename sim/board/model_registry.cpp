// SPDX-License-Identifier: MIT
#include "model_registry.h"

#include "model_basic.h"
#include "model_dht12.h"
#include "model_i2c_stub.h"
#include "model_pcf8591.h"
#include "model_rotary_encoder.h"

namespace simboard {

// Two lookup tables turn the model name in a scenario into the function that builds it, one for
// line devices and one for I2C devices, so a new model needs an entry here.
const std::map<std::string, LineDeviceBuilder, std::less<>>& line_device_builders() {
    static const std::map<std::string, LineDeviceBuilder, std::less<>> builders = {
        {"dht12", build_dht12},
        {"level", build_level},
        {"rotary-encoder", build_rotary_encoder},
        {"sequence", build_sequence},
        {"waveform", build_waveform},
    };
    return builders;
}

const std::map<std::string, I2cDeviceBuilder, std::less<>>& i2c_device_builders() {
    // Built on the first call and shared afterwards, so the returned reference stays valid between
    // calls.
    static const std::map<std::string, I2cDeviceBuilder, std::less<>> builders = {
        {"i2c-stub", build_i2c_stub},
        {"pcf8591", build_pcf8591},
        {"registers", build_registers},
    };
    return builders;
}

}  // namespace simboard
