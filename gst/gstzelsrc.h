/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ZEL_SRC (gst_zel_src_get_type ())
G_DECLARE_FINAL_TYPE (GstZelSrc, gst_zel_src, GST, ZEL_SRC, GstPushSrc)

/**
 * GstZelSrcMode:
 * @GST_ZEL_SRC_MODE_GRAB: each buffer is a grab of the camera
 * @GST_ZEL_SRC_MODE_PUSH: the camera records asynchronously and its
 *   delivery thread pushes the frames
 *
 * How zelsrc takes its frames.
 */
typedef enum
{
  GST_ZEL_SRC_MODE_GRAB,
  GST_ZEL_SRC_MODE_PUSH,
} GstZelSrcMode;

GST_ELEMENT_REGISTER_DECLARE (zelsrc);

G_END_DECLS
