// SPDX-License-Identifier: MIT
#include "kavrel_sensor_cases.h"
