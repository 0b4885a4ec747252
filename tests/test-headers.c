/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public headers compile as plain C, for C programs and for
 * introspection, and name what a C caller needs. */

#include <zel.h>
#include <zel-camera-plugin.h>

/* zel.h leaves the plugin writer's calls and the host's private macros
 * out: an application cannot reach for them by accident. */
#ifdef zel_return_if_fail
#error "zel.h brings the host's private macros"
#endif

int
main (void)
{
  ZelCamera *camera = NULL;
  ZelCameraClass *klass = NULL;
  ZelCameraGrabFunc func = NULL;

  (void) camera;
  (void) klass;
  (void) func;

  /* The layout a plugin relies on: the operations in their order, the
   * callback and its data right after the GObject. */
  g_assert_cmpuint (G_STRUCT_OFFSET (ZelCameraClass, start_recording), ==, sizeof (GObjectClass));
  g_assert_cmpuint (G_STRUCT_OFFSET (ZelCameraClass, stop_recording), ==,
                    sizeof (GObjectClass) + sizeof (gpointer));
  g_assert_cmpuint (G_STRUCT_OFFSET (ZelCameraClass, grab), ==,
                    sizeof (GObjectClass) + 5 * sizeof (gpointer));
  g_assert_cmpuint (G_STRUCT_OFFSET (ZelCamera, grab_callback), ==, sizeof (GObject));
  g_assert_cmpuint (G_STRUCT_OFFSET (ZelCamera, user_data), ==, sizeof (GObject) + sizeof (gpointer));
  g_assert_cmpstr (zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], ==,
                   "transfer-asynchronously");
  g_assert_null (zel_camera_props[0]);
  g_assert_null (zel_camera_props[ZEL_CAMERA_N_BASE_PROPERTIES]);
  g_assert_cmpint (ZEL_UNIT_FRAMES_PER_SECOND, ==, 5);
  return 0;
}
