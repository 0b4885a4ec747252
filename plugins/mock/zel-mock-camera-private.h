#pragma once

/*
 * The mock camera's state and its stamp font, shared with the stamp
 * reader and the tests; not installed.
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

/* Where the running number is stamped on a frame. */
constexpr guint MOCK_STAMP_ROW = 10;
constexpr guint MOCK_STAMP_COLUMN = 10;
constexpr guint MOCK_STAMP_DIGITS = 8;
constexpr guint MOCK_GLYPH_WIDTH = 4;
constexpr guint MOCK_GLYPH_HEIGHT = 5;
constexpr guint MOCK_GLYPH_PITCH = 5;     /* glyph width plus one gap column */
constexpr guint32 MOCK_STAMP_MODULUS = 100000000;   /* ten to the number of digits */

using MockGlyph = std::array<guint8, MOCK_GLYPH_WIDTH * MOCK_GLYPH_HEIGHT>;
using MockFont = std::array<MockGlyph, 10>;

/* The digits 0 to 9 side by side, one text row per glyph row: '#' is a
 * lit byte, '.' a dark one, and a space separates two glyphs. */
constexpr const char *mock_font_drawing[MOCK_GLYPH_HEIGHT] = {
  ".##. ..#. .##. .##. #... #### .### #### .##. .##.",
  "#..# .##. #..# #..# #..# #... #... ...# #..# #..#",
  "#..# ..#. ..#. ..#. #### .##. ###. ..#. .##. .###",
  "#..# ..#. .#.. #..# ...# ...# #..# .#.. #..# ...#",
  ".##. ..#. #### .##. ...# ###. .##. #... .##. ###.",
};

constexpr MockFont
mock_font_from_drawing (const char *const (&drawing)[MOCK_GLYPH_HEIGHT])
{
  MockFont font {};

  for (guint digit = 0; digit < font.size (); digit++)
    for (guint r = 0; r < MOCK_GLYPH_HEIGHT; r++)
      for (guint c = 0; c < MOCK_GLYPH_WIDTH; c++)
        font[digit][r * MOCK_GLYPH_WIDTH + c] =
          drawing[r][digit * MOCK_GLYPH_PITCH + c] == '#' ? 0xFF : 0x00;

  return font;
}
