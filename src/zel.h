/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include "zel-camera.h"
#include "zel-frame.h"
#include "zel-plugin-manager.h"
