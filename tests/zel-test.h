#pragma once

/* Helpers shared by the tests: they open the mock camera the way an
 * application does, through the plugin manager and ZEL_PLUGIN_PATH. */

#include <zel.h>

#include "zel-mock-camera-private.h"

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

#include <valgrind/valgrind.h>

/* Whether the process runs under a sanitizer or valgrind, which keep freed
 * memory and reserve address space of their own. */
static inline gboolean
zel_test_memory_is_instrumented (void)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return TRUE;
#else
  return RUNNING_ON_VALGRIND;
#endif
}
