/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * For the writers of camera plugins: what a plugin calls of the host while
 * it records, the factory it exports, and the descriptor it may export.
 * Applications include <zel.h> only; this header is not part of it.
 */

#include <gmodule.h>

#include "zel.h"

G_BEGIN_DECLS

/**
 * ZEL_PLUGIN_API_VERSION:
 *
 * The major version of the plugin interface that this host implements: a
 * plugin whose descriptor names another one is refused.
 */
#define ZEL_PLUGIN_API_VERSION 1

/**
 * ZelPluginDescriptor:
 * @api_version: %ZEL_PLUGIN_API_VERSION as the plugin was built
 * @name: the camera's name, as the plugin's file gives it (`libNAME.so`
 *   without `libzel` and `.so`)
 * @description: one line on the camera
 * @license: the plugin's licence, as an SPDX identifier
 *
 * What a plugin says of itself, exported under the name
 * `zel_plugin_descriptor` by ZEL_PLUGIN_DEFINE(). The host reads it when
 * it is there and refuses a plugin built for another major version of
 * the interface before it calls anything of it; a plugin without one is
 * loaded as before.
 */
typedef struct
{
  guint        api_version;
  const gchar *name;
  const gchar *description;
  const gchar *license;

  /*< private >*/
  gpointer     padding[4];
} ZelPluginDescriptor;

/**
 * ZEL_PLUGIN_DEFINE:
 * @name: the camera's name, a string literal
 * @description: one line on the camera, a string literal
 * @license: the SPDX identifier of the plugin's licence
 *
 * Defines and exports the plugin's #ZelPluginDescriptor. Use it once, at
 * file scope, in one source file of the plugin.
 */
#define ZEL_PLUGIN_DEFINE(name, description, license) \
  G_BEGIN_DECLS \
  G_MODULE_EXPORT extern const ZelPluginDescriptor zel_plugin_descriptor; \
  G_END_DECLS \
  const ZelPluginDescriptor zel_plugin_descriptor = { \
    ZEL_PLUGIN_API_VERSION, (name), (description), (license), { NULL, NULL, NULL, NULL } \
  }

/**
 * zel_camera_impl_new:
 *
 * The factory that every plugin exports: a new camera of the plugin's
 * type, with the caller holding its one reference. The host calls it from
 * any thread.
 *
 * Returns: (transfer full): a new camera
 */
G_MODULE_EXPORT ZelCamera *zel_camera_impl_new (void);

/* Frames that a plugin makes and fills. */
ZelFrame     *zel_frame_new_transient        (const ZelFrameLayout *layout,
                                              gpointer           data,
                                              gsize              size);
void          zel_frame_set_layout           (ZelFrame          *frame,
                                              const ZelFrameLayout *layout);
void          zel_frame_set_memory           (ZelFrame          *frame,
                                              gpointer           data,
                                              gsize              size,
                                              GDestroyNotify     release,
                                              gpointer           release_data);

/**
 * ZEL_DELIVERY_BACK_TO_BACK:
 *
 * For zel_camera_run_delivery(): the host's delivery thread keeps no pace
 * of its own, and begins the next capture as soon as the frame callback
 * returns. The class's capture_frame then blocks until the device has a
 * frame, and returns at once when the host calls the class's unlock (on a
 * stop); a capture that fails with %ZEL_CAMERA_ERROR_TIMEOUT is taken
 * again rather than end the recording. For cameras whose device sets the
 * pace (a GenICam camera's stream).
 */
#define ZEL_DELIVERY_BACK_TO_BACK 0.0

void          zel_camera_run_delivery        (ZelCamera         *camera,
                                              gdouble            frames_per_second);
void          zel_camera_deliver_frame       (ZelCamera         *camera,
                                              ZelFrame          *frame);
void          zel_camera_end_recording       (ZelCamera         *camera,
                                              const GError      *reason);

G_END_DECLS
