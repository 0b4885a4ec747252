/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/*
 * Precondition checks that name the function the way a C build of
 * g_return_if_fail() does.  Under g++ G_STRFUNC expands to the whole
 * signature, which would make the critical message depend on the
 * compiler; __func__ is the bare name in both languages.
 */

/**
 * zel_return_if_fail:
 * @expr: the condition to check
 *
 * Like g_return_if_fail(), but the critical message names the bare
 * function in C and C++ alike.
 */
#define zel_return_if_fail(expr) \
  G_STMT_START { \
    if (G_LIKELY (expr)) { } \
    else \
      { \
        g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr); \
        return; \
      } \
  } G_STMT_END

/**
 * zel_return_val_if_fail:
 * @expr: the condition to check
 * @val: the value to return when @expr is false
 *
 * Like g_return_val_if_fail(), with the message of zel_return_if_fail().
 */
#define zel_return_val_if_fail(expr, val) \
  G_STMT_START { \
    if (G_LIKELY (expr)) { } \
    else \
      { \
        g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr); \
        return (val); \
      } \
  } G_STMT_END

/**
 * ZEL_WARN_INVALID_PROPERTY_ID:
 * @object: the object
 * @property_id: the property's ID
 * @pspec: the property's parameter specification
 *
 * The invalid-property warning with both type names quoted `like this',
 * and the location as one "file:line" string; GLib's own
 * G_OBJECT_WARN_INVALID_PROPERTY_ID quotes differently across versions.
 */
#define ZEL_WARN_INVALID_PROPERTY_ID(object, property_id, pspec) \
  g_warning ("%s: invalid %s id %u for \"%s\" of type `%s' in `%s'", \
             __FILE__ ":" G_STRINGIFY (__LINE__), \
             "property", \
             (guint) (property_id), \
             ((GParamSpec *) (pspec))->name, \
             G_PARAM_SPEC_TYPE_NAME (pspec), \
             G_OBJECT_TYPE_NAME (object))

G_END_DECLS
