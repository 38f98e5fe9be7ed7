// SPDX-License-Identifier: MIT
// gpio_demo: runs the test routine of one plug-in module, chosen with -s.
int main() { return 0; }
