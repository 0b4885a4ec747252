/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <gmodule.h>
#include <zel-camera.h>

G_BEGIN_DECLS

#define ZEL_TYPE_ARAVIS_CAMERA (zel_aravis_camera_get_type ())

typedef struct _ZelAravisCamera      ZelAravisCamera;
typedef struct _ZelAravisCameraClass ZelAravisCameraClass;

/**
 * ZelAravisCamera:
 *
 * A GenICam camera (GigE Vision or USB3 Vision) driven through Aravis.
 */
G_MODULE_EXPORT GType      zel_aravis_camera_get_type (void) G_GNUC_CONST;

G_END_DECLS
