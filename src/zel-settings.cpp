/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Camera settings as users make them: a property set by name, from a
 * value or from text, whose refusal comes back as a GError with the
 * camera's reason. Tools, zelsrc and the Python layer all set through
 * here.
 */

#include "zel-camera.h"
#include "zel-camera-private.h"
#include "zel-macros.h"
#include "zel-value-text.h"

/* The text module's refusals, in the camera's domain. */
static void
settings_move_to_camera_domain (GError *error,
                                gint    code)
{
  if (error != NULL && error->domain == G_OPTION_ERROR)
    {
      error->domain = ZEL_CAMERA_ERROR;
      error->code = code;
    }
}

static GParamSpec *
settings_find (ZelCamera   *camera,
               const gchar *name,
               GError     **error)
{
  GError *local = NULL;
  GParamSpec *pspec = zel_find_settable_property (G_OBJECT (camera), name, &local);

  settings_move_to_camera_domain (local, ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY);
  if (local != NULL)
    g_propagate_error (error, local);
  return pspec;
}

/* Hands @value, of @pspec's type and in its range, to the class; @shown
 * names the value in the message of a refusal. */
static gboolean
settings_apply (ZelCamera    *camera,
                GParamSpec   *pspec,
                const GValue *value,
                const gchar  *shown,
                GError      **error)
{
  GError *reason = NULL;

  if (ZEL_CAMERA_GET_CLASS (camera)->set_value (camera, pspec, value, &reason))
    {
      g_clear_error (&reason);
      return TRUE;
    }
  if (reason != NULL && reason->message[0] != '\0')
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                 "the camera did not take %s for property “%s”: %s", shown, pspec->name,
                 reason->message);
  else
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                 "the camera did not take %s for property “%s”", shown, pspec->name);
  g_clear_error (&reason);
  return FALSE;
}

/* The base class's set_value: sets the property and reads it back, for a
 * camera that refuses a value by keeping its own (and perhaps a warning
 * in the log, which is the application's). */
gboolean
camera_real_set_value (ZelCamera    *camera,
                       GParamSpec   *pspec,
                       const GValue *value,
                       GError      **error)
{
  g_object_set_property (G_OBJECT (camera), pspec->name, value);
  if (!(pspec->flags & G_PARAM_READABLE))
    return TRUE;

  GValue kept = G_VALUE_INIT;
  g_value_init (&kept, pspec->value_type);
  g_object_get_property (G_OBJECT (camera), pspec->name, &kept);
  const gboolean taken = g_param_values_cmp (pspec, value, &kept) == 0;
  if (!taken)
    {
      g_autofree gchar *kept_text = zel_value_to_text (&kept);

      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE, "it kept %s",
                   kept_text);
    }
  g_value_unset (&kept);
  return taken;
}

/**
 * zel_camera_set_value:
 * @camera: a camera
 * @name: the property's name
 * @value: the value, of the property's type (or one that converts to it
 *   without loss, as a #gint for an #gint64)
 * @error: return location for a #GError
 *
 * Sets a camera property as a user asks for it, and says when the camera
 * does not take the value: an unknown or read-only property fails with
 * %ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY, a value of another type or outside
 * the property's range, or one that the camera refuses, with
 * %ZEL_CAMERA_ERROR_INVALID_VALUE and a message with the camera's reason
 * (or, for a camera that only keeps its own value, what it kept). A
 * refused value leaves the property as it was. Nothing is logged: the
 * refusal is the error.
 *
 * @value stays the caller's. Safe from any thread for cameras whose
 * properties are; a camera refuses some settings during a recording.
 *
 * Returns: %TRUE if the camera holds @value now
 */
gboolean
zel_camera_set_value (ZelCamera    *camera,
                      const gchar  *name,
                      const GValue *value,
                      GError      **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (name != NULL, FALSE);
  zel_return_val_if_fail (G_IS_VALUE (value), FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  GParamSpec *pspec = settings_find (camera, name, error);
  if (pspec == NULL)
    return FALSE;

  g_autofree gchar *text = zel_value_to_text (value);
  g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);
  GError *local = NULL;

  /* No conversion between types: GLib's would wrap -1 round to a large
   * unsigned number. */
  if (!g_value_type_compatible (G_VALUE_TYPE (value), pspec->value_type))
    {
      zel_value_refuse (pspec, text, &local);
      settings_move_to_camera_domain (local, ZEL_CAMERA_ERROR_INVALID_VALUE);
      g_propagate_error (error, local);
      return FALSE;
    }

  GValue converted = G_VALUE_INIT;
  g_value_init (&converted, pspec->value_type);
  g_value_copy (value, &converted);
  gboolean taken = zel_value_check_range (pspec, &converted, text, &local);
  settings_move_to_camera_domain (local, ZEL_CAMERA_ERROR_INVALID_VALUE);
  if (local != NULL)
    g_propagate_error (error, local);
  else
    taken = settings_apply (camera, pspec, &converted, shown, error);
  g_value_unset (&converted);
  return taken;
}

/**
 * zel_camera_set_from_text:
 * @camera: a camera
 * @name: the property's name
 * @text: the value as a user types it: a number, true or false, an enum
 *   value's nick or name, flags as nicks joined by `|`, or a string
 * @error: return location for a #GError
 *
 * Sets a camera property from text, with the checks, errors and
 * threading of zel_camera_set_value(); text that is no value of the
 * property's type fails with %ZEL_CAMERA_ERROR_INVALID_VALUE. This is the
 * call behind `zel-grab --set`, `zel-info --set`, zelsrc's
 * "camera-properties" and the keyword arguments of Python's `Zel.open()`.
 *
 * Returns: %TRUE if the camera holds the value now
 */
gboolean
zel_camera_set_from_text (ZelCamera   *camera,
                          const gchar *name,
                          const gchar *text,
                          GError     **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (name != NULL, FALSE);
  zel_return_val_if_fail (text != NULL, FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  GParamSpec *pspec = settings_find (camera, name, error);
  if (pspec == NULL)
    return FALSE;

  GValue value = G_VALUE_INIT;
  GError *local = NULL;
  if (!zel_value_from_text (pspec, text, &value, &local))
    {
      settings_move_to_camera_domain (local, ZEL_CAMERA_ERROR_INVALID_VALUE);
      g_propagate_error (error, local);
      return FALSE;
    }

  g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);
  const gboolean taken = settings_apply (camera, pspec, &value, shown, error);
  g_value_unset (&value);
  return taken;
}
