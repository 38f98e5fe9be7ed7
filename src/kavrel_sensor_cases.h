// SPDX-License-Identifier: MIT
// One routine per kind of plug-in module, and the PCF8591 thermistor demo.
#pragma once

// Input-module monitors: the first line is the module's signal, the second the indicator.
void kavrel_sensor_pushbotton(int input);
void kavrel_sensor_shock(int input);
void kavrel_sensor_minireed(int input);
void kavrel_sensor_reed(int input, int indicator);
void kavrel_sensor_tilt_switch(int input);
void kavrel_sensor_hall_magnatic(int input);
void kavrel_sensor_linear_hall(int input, int indicator);
void kavrel_sensor_flame(int input, int indicator);
void kavrel_sensor_touch(int input, int indicator);
void kavrel_sensor_ball_switch(int input);
void kavrel_sensor_microphone(int input, int indicator);
void kavrel_sensor_photoresistor(int input);
void kavrel_sensor_light_cup(int input, int indicator);
void kavrel_sensor_tap_module(int input);
void kavrel_sensor_light_block(int input);
void kavrel_sensor_tracking(int input);
void kavrel_sensor_avoid(int input);

// The level of the signal line at which an input monitor calls its module active (prints its
// positive message), or -1 for a routine that is no input monitor.
int kavrel_sensor_active_level(void (*routine)(int));
int kavrel_sensor_active_level(void (*routine)(int, int));

// Output-module drivers.
void kavrel_sensor_buzzer(int line);
void kavrel_sensor_passive_buzzer(int line);
void kavrel_sensor_twocolor_led(int first, int second);
void kavrel_sensor_little_twocolor_led(int first, int second);
void kavrel_sensor_7color_flash(int line);
void kavrel_sensor_laser_emit(int line);
void kavrel_sensor_threecolor_led(int first, int second, int third);
void kavrel_sensor_threecolor_smd(int first, int second, int third);
void kavrel_sensor_relay(int line);
void kavrel_sensor_IRemission(int line);

// Rotary encoder: switch, data and clock lines.
void kavrel_sensor_rotary_encode(int sw, int dt, int clk);

// Samples a PCF8591 at 0x48 on /dev/i2c-0 and prints thermistor temperatures without end.
// Returns -1 when set-up fails.
int pcf8591_arduino_demo();

// The same on another bus, /dev/i2c-N (a board whose header's I2C is not bus 0).
int pcf8591_arduino_demo_on_bus(int bus);

// Checks, without running the demo, what it needs: the adapter /dev/i2c-N and a device that
// answers at 0x48. Prints one line per finding on standard output, led by "ok:",
// "problem:" or "note:", and returns the number of problems.
int pcf8591_check(int bus);
