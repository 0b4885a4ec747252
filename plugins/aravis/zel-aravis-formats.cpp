/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* GenICam's pixel formats as zel's. */

#include "zel-aravis-private.h"

#include <array>

struct FormatEntry
{
  ArvPixelFormat genicam;
  ZelPixelFormat zel;
  guint bits;
};

/* The first entry of a zel format is the one written for it. */
static constexpr std::array<FormatEntry, 27> format_table = { {
  { ARV_PIXEL_FORMAT_MONO_8, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_MONO_16, ZEL_PIXEL_FORMAT_MONO16, 16 },
  { ARV_PIXEL_FORMAT_MONO_14, ZEL_PIXEL_FORMAT_MONO16, 14 },
  { ARV_PIXEL_FORMAT_MONO_12, ZEL_PIXEL_FORMAT_MONO16, 12 },
  { ARV_PIXEL_FORMAT_MONO_10, ZEL_PIXEL_FORMAT_MONO16, 10 },
  { ARV_PIXEL_FORMAT_MONO_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_8, ZEL_PIXEL_FORMAT_BAYER_GR8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_RG_8, ZEL_PIXEL_FORMAT_BAYER_RG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GB_8, ZEL_PIXEL_FORMAT_BAYER_GB8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_BG_8, ZEL_PIXEL_FORMAT_BAYER_BG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_16, ZEL_PIXEL_FORMAT_BAYER_GR16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_RG_16, ZEL_PIXEL_FORMAT_BAYER_RG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GB_16, ZEL_PIXEL_FORMAT_BAYER_GB16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_BG_16, ZEL_PIXEL_FORMAT_BAYER_BG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12, ZEL_PIXEL_FORMAT_BAYER_GR16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12, ZEL_PIXEL_FORMAT_BAYER_RG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12, ZEL_PIXEL_FORMAT_BAYER_GB16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12, ZEL_PIXEL_FORMAT_BAYER_BG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_10, ZEL_PIXEL_FORMAT_BAYER_GR16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_RG_10, ZEL_PIXEL_FORMAT_BAYER_RG16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_GB_10, ZEL_PIXEL_FORMAT_BAYER_GB16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_BG_10, ZEL_PIXEL_FORMAT_BAYER_BG16, 10 },
  { ARV_PIXEL_FORMAT_MONO_8_SIGNED, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
} };

/* The zel format of a GenICam one; FALSE for one that zel cannot
 * describe (colour, packed Bayer, signed). */
gboolean
format_from_genicam (ArvPixelFormat genicam,
                     ZelPixelFormat *format,
                     guint          *bits)
{
  for (const FormatEntry &entry : format_table)
    if (entry.genicam == genicam && entry.bits != 0 && genicam != ARV_PIXEL_FORMAT_MONO_8_SIGNED)
      {
        *format = entry.zel;
        *bits = entry.bits;
        return TRUE;
      }
  return FALSE;
}

ArvPixelFormat
format_to_genicam (ZelPixelFormat format)
{
  for (const FormatEntry &entry : format_table)
    if (entry.zel == format)
      return entry.genicam;
  return ARV_PIXEL_FORMAT_MONO_8;
}
