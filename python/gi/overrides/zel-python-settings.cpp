/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Properties set from Python, from text as zel-grab --set takes it or
 * from values, with the library's checks and messages.
 */

#include "zel-python-private.h"

#include "zel-values.h"

/* set_from_text(camera, name, text): sets a property as zel-grab --set
 * does; ValueError with the library's message when it does not take. */
PyObject *
zel_set_from_text (PyObject *module,
                   PyObject *const *args,
                   Py_ssize_t nargs)
{
  (void) module;
  const char *name, *text;

  if (nargs != 3 || !PyUnicode_Check (args[1]) || !PyUnicode_Check (args[2]))
    {
      PyErr_SetString (PyExc_TypeError, "set_from_text(camera, name, text)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  if (camera == NULL || (name = PyUnicode_AsUTF8 (args[1])) == NULL ||
      (text = PyUnicode_AsUTF8 (args[2])) == NULL)
    return NULL;

  g_autoptr (GError) error = NULL;
  if (!zel_camera_set_from_text (camera, name, text, &error))
    {
      PyErr_SetString (PyExc_ValueError, error->message);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* @object as a value of @pspec's type, converted as PyGObject converts
 * property values; FALSE, with no Python error, when it is none. */
static gboolean
value_from_object (GParamSpec *pspec,
                   PyObject   *object,
                   GValue     *value)
{
  /* An enum or flags value, or an object, of another type: PyGObject
   * would only warn and take its number. */
  PyObject *gtype = PyObject_GetAttrString (object, "__gtype__");
  if (gtype != NULL)
    {
      GType type = pyg_type_from_object (gtype);

      Py_DECREF (gtype);
      if (type == G_TYPE_INVALID || !g_type_is_a (type, pspec->value_type))
        {
          PyErr_Clear ();
          return FALSE;
        }
    }
  PyErr_Clear ();

  g_value_init (value, pspec->value_type);
  if (pyg_value_from_pyobject (value, object) < 0)
    {
      PyErr_Clear ();
      g_value_unset (value);
      return FALSE;
    }
  return TRUE;
}

/* A Python number that is no enum or flags value, which the text path
 * reads exactly (PyGObject would cut 1.5 down to 1 for an integer). */
static gboolean
is_plain_number (PyObject *object)
{
  if (!PyNumber_Check (object))
    return FALSE;
  const int typed = PyObject_HasAttrString (object, "__gtype__");
  PyErr_Clear ();
  return !typed;
}

/* set_value(camera, name, value): sets a property from a Python value, with
 * the checks and messages of set_from_text(): booleans and numbers as
 * their text, except numbers for an enum or flags property; enum and flags
 * values, objects and anything else PyGObject takes for the property as
 * PyGObject converts them. */
PyObject *
zel_set_value (PyObject *module,
               PyObject *const *args,
               Py_ssize_t nargs)
{
  (void) module;
  const char *name;

  if (nargs != 3 || !PyUnicode_Check (args[1]))
    {
      PyErr_SetString (PyExc_TypeError, "set_value(camera, name, value)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  PyObject *object = args[2];
  if (camera == NULL || (name = PyUnicode_AsUTF8 (args[1])) == NULL)
    return NULL;

  g_autoptr (GError) error = NULL;
  GParamSpec *pspec = zel_find_settable_property (G_OBJECT (camera), name, &error);
  GType fundamental = pspec != NULL ? G_TYPE_FUNDAMENTAL (pspec->value_type) : G_TYPE_INVALID;
  GValue value = G_VALUE_INIT;

  if (pspec == NULL)
    ;
  else if (PyBool_Check (object))
    zel_camera_set_from_text (camera, name, object == Py_True ? "true" : "false", &error);
  else if (is_plain_number (object) && fundamental != G_TYPE_ENUM && fundamental != G_TYPE_FLAGS)
    {
      PyObject *text = PyObject_Str (object);
      const char *utf8 = text != NULL ? PyUnicode_AsUTF8 (text) : NULL;

      if (utf8 == NULL)
        {
          Py_XDECREF (text);
          return NULL;
        }
      zel_camera_set_from_text (camera, name, utf8, &error);
      Py_DECREF (text);
    }
  else if (value_from_object (pspec, object, &value))
    {
      zel_camera_set_value (camera, name, &value, &error);
      g_value_unset (&value);
    }
  else
    {
      PyObject *text = PyObject_Str (object);
      const char *shown = text != NULL ? PyUnicode_AsUTF8 (text) : NULL;

      PyErr_Clear ();
      zel_value_refuse (pspec, shown != NULL ? shown : Py_TYPE (object)->tp_name, &error);
      Py_XDECREF (text);
    }

  if (error != NULL)
    {
      PyErr_SetString (PyExc_ValueError, error->message);
      return NULL;
    }
  Py_RETURN_NONE;
}
