/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <gmodule.h>
#include <zel-camera.h>

G_BEGIN_DECLS

#define ZEL_TYPE_MOCK_CAMERA            (zel_mock_camera_get_type ())
#define ZEL_MOCK_CAMERA(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZEL_TYPE_MOCK_CAMERA, ZelMockCamera))
#define ZEL_IS_MOCK_CAMERA(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZEL_TYPE_MOCK_CAMERA))
#define ZEL_MOCK_CAMERA_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), ZEL_TYPE_MOCK_CAMERA, ZelMockCameraClass))
#define ZEL_IS_MOCK_CAMERA_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), ZEL_TYPE_MOCK_CAMERA))
#define ZEL_MOCK_CAMERA_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), ZEL_TYPE_MOCK_CAMERA, ZelMockCameraClass))

typedef struct _ZelMockCamera        ZelMockCamera;
typedef struct _ZelMockCameraClass   ZelMockCameraClass;
typedef struct _ZelMockCameraPrivate ZelMockCameraPrivate;

/**
 * ZelMockCamera:
 *
 * A camera without hardware: fixed properties, blank frames stamped with
 * their running number, and asynchronous delivery at a set frame rate.
 */
struct _ZelMockCamera
{
  ZelCamera parent_instance;

  /*< private >*/
  ZelMockCameraPrivate *priv;
};

struct _ZelMockCameraClass
{
  ZelCameraClass parent_class;
};

G_MODULE_EXPORT GType      zel_mock_camera_get_type (void) G_GNUC_CONST;
G_MODULE_EXPORT ZelCamera *zel_camera_impl_new      (void);

G_END_DECLS
