/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The mock camera's state, shared with the tests; not installed.
 */

#include "zel-mock-camera.h"

#include <array>
#include <atomic>
#include <type_traits>

/* GValueArray is deprecated, but the list properties are made of it. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct _ZelMockCameraPrivate
{
  guint32 width;
  guint32 height;
  guint32 roi_x;
  guint32 roi_y;
  guint32 roi_width;
  guint32 roi_height;
  /* Written by property writes, read once by a starting delivery thread. */
  std::atomic<gfloat> frame_rate;
  gfloat  fixed_float;
  gdouble double_setting;
  /* Allocated at the start of a recording, freed at its stop only after
   * the delivery thread has been joined. */
  guint8 *frame_buffer;
  guint32 frame_counter;
  /* The delivery thread runs while this is set. */
  std::atomic<bool> thread_running;
  GThread *grab_thread;
  GValueArray *single_value_list;

  /* Between a start and a stop; frame_buffer alone cannot tell, since a
   * region of zero bytes records without one. */
  gboolean recording;
  gsize    frame_buffer_size;
  /* What the delivery thread of an asynchronous recording reads. It is
   * shared with that thread and outlives the camera while the thread
   * needs it: a callback may stop the recording or drop the camera. */
  struct _MockDelivery *delivery;
};

G_GNUC_END_IGNORE_DEPRECATIONS

/* The GObject type system allocates the record zero-filled and never runs
 * constructors: the atomics must be usable from all-zero bytes. */
static_assert (std::is_trivially_default_constructible_v<std::atomic<gfloat>> &&
               std::atomic<gfloat>::is_always_lock_free &&
               std::atomic<bool>::is_always_lock_free,
               "atomics of the private record must be plain memory");
