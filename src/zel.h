#pragma once

#include "zel-camera.h"
#include "zel-macros.h"
#include "zel-plugin-manager.h"
