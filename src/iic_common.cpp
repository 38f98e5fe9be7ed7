// SPDX-License-Identifier: MIT
#include "iic_common.h"
