// SPDX-License-Identifier: MIT
#include "dht12.h"
