// SPDX-License-Identifier: MIT
#include "gpio_common.h"
