/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Helpers shared by the tests: they open the mock camera the way an
 * application does, through the plugin manager and ZEL_PLUGIN_PATH. */

#include <zel.h>

#include "zel-mock-camera-private.h"
#include "zel-stamp-font.h"
#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <atomic>

static inline ZelCamera *
zel_test_open_mock (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, "mock", &error);

  g_assert_no_error (error);
  g_assert_true (ZEL_IS_CAMERA (camera));
  return camera;
}

/* The mock camera's type, looked up by name: the tests do not link the
 * plugin, they load it. */
static inline GType
zel_test_mock_type (void)
{
  GType type = g_type_from_name ("ZelMockCamera");

  g_assert_cmpuint (type, !=, 0);
  return type;
}

static inline ZelMockCameraPrivate *
zel_test_mock_private (ZelCamera *camera)
{
  g_assert_true (G_TYPE_CHECK_INSTANCE_TYPE (camera, zel_test_mock_type ()));
  return ((ZelMockCamera *) camera)->priv;
}

static inline ZelCameraClass *
zel_test_mock_class (void)
{
  return (ZelCameraClass *) g_type_class_peek (zel_test_mock_type ());
}

/* A camera of another kind, to hand to the mock camera's slots. */
typedef struct { ZelCamera parent_instance; } ZelTestOtherCamera;
typedef struct { ZelCameraClass parent_class; } ZelTestOtherCameraClass;
G_DEFINE_TYPE (ZelTestOtherCamera, zel_test_other_camera, ZEL_TYPE_CAMERA)
static void zel_test_other_camera_class_init (ZelTestOtherCameraClass *) {}
static void zel_test_other_camera_init (ZelTestOtherCamera *) {}

static inline ZelCamera *
zel_test_other_camera_new (void)
{
  return ZEL_CAMERA (g_object_new (zel_test_other_camera_get_type (), NULL));
}

/* Counts the frames a grab callback receives, and those that arrive
 * outside the window in which the test allows them; it outlives its
 * camera. */
struct ZelTestDelivery
{
  std::atomic<bool> allowed { false };
  std::atomic<guint> frames { 0 };
  std::atomic<guint> late { 0 };
};

static inline void
zel_test_delivery_callback (gpointer data,
                            gpointer user_data)
{
  auto *delivery = static_cast<ZelTestDelivery *> (user_data);

  (void) data;
  if (!delivery->allowed.load ())
    delivery->late++;
  delivery->frames++;
}
