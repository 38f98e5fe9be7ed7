// SPDX-License-Identifier: MIT
#include "snapshot.h"

namespace simboard {

// Copies the board's state at one instant: first the lines that something uses, in the order
// gpio.lines() gives them, then the I2C devices. Models are peeked rather than read, so taking a
// snapshot uses up none of a sequence's values.
BoardSnapshot snapshot_of(const GpioLines& gpio, const I2cAdapter& i2c,
                          const WaveformRecorder& waveforms, int64_t now) {
    BoardSnapshot snapshot;
    snapshot.t_ns = now;
    for (const auto& [number, l] : gpio.lines()) {
        LineDevice* model = gpio.model(number);
        // An unexported line still appears if a request holds it, a model is wired to it or it has
        // a recorded waveform.
        if (!l.exported && l.request == 0 && model == nullptr && !waveforms.has(number)) {
            continue;
        }
        BoardSnapshot::LineState state;
        state.number = number;
        state.exported = l.exported;
        state.output = l.output;
        state.level = l.output ? l.out_level : (model != nullptr ? model->peek(number, now) : 0);
        state.edge = l.edge;
        state.active_low = l.active_low;
        if (l.request != 0) {
            state.requested_by = l.request_consumer;
        }
        if (model != nullptr) {
            state.model = gpio.model_kind(number);
            state.inputs = model->inputs();
        }
        snapshot.lines.push_back(std::move(state));
    }
    for (const I2cDeviceDesc& device : i2c.devices()) {
        snapshot.i2c.push_back({device.address, device.kind, device.device->inputs()});
    }
    return snapshot;
}

}  // namespace simboard
