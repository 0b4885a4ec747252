/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * 16-bit samples in memory of any alignment. A frame's bytes may start at
 * any address, an odd one too (zel_camera_grab_frame() fills the caller's
 * memory), where a guint16 pointer may not point: samples are loaded and
 * stored through memcpy(), which the compiler turns into plain moves.
 */

#include <glib.h>

#include <string.h>

/* The sample at @bytes, in the machine's order. */
static inline guint16
zel_sample16_load (const guint8 *bytes)
{
  guint16 sample;

  memcpy (&sample, bytes, sizeof sample);
  return sample;
}

/* Stores @sample at @bytes, in the machine's order. */
static inline void
zel_sample16_store (guint8  *bytes,
                    guint16  sample)
{
  memcpy (bytes, &sample, sizeof sample);
}

/* Swaps the two bytes of each of the @size / 2 samples at @bytes, eight
 * bytes at a time; an odd last byte stays. */
static inline void
zel_samples16_swap (guint8 *bytes,
                    gsize   size)
{
  gsize i = 0;

  for (; i + 8 <= size; i += 8)
    {
      guint64 word;

      memcpy (&word, bytes + i, sizeof word);
      word = (word & G_GUINT64_CONSTANT (0x00FF00FF00FF00FF)) << 8 |
             (word >> 8 & G_GUINT64_CONSTANT (0x00FF00FF00FF00FF));
      memcpy (bytes + i, &word, sizeof word);
    }
  for (; i + 2 <= size; i += 2)
    zel_sample16_store (bytes + i, GUINT16_SWAP_LE_BE (zel_sample16_load (bytes + i)));
}
