/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <gmodule.h>
#include <zel-camera.h>

/* Declares a final ZelCamera subclass; the export marker lands on its get_type function, the
   macro's first declaration. */
G_BEGIN_DECLS

#define ZEL_TYPE_FAULTS_CAMERA (zel_faults_camera_get_type ())
G_MODULE_EXPORT G_DECLARE_FINAL_TYPE (ZelFaultsCamera, zel_faults_camera, ZEL, FAULTS_CAMERA,
                                      ZelCamera)

G_END_DECLS
