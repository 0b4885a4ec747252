/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* GenICam's pixel formats as zel's. */

#include "zel-aravis-private.h"

#include <array>

// Translates between the pixel formats a GenICam camera reports and the ones zel records, by way
// of one constant table. Stream code asks it what a received buffer holds; the same lookup filters
// the entries of the device's PixelFormat feature down to those that zel can take. Setting a
// format builds that filtered list afresh, compares names in a folded form and writes the device's
// own spelling. Nothing is kept between calls, so the answers follow the device's present state.
struct FormatEntry
{
  ArvPixelFormat genicam;
  ZelPixelFormat zel;
  // Significant bits of a sample, which may be fewer than its container has: MONO_12 maps to
  // MONO16 with 12 here. 0 marks a format that is listed but refused by the lookup.
  guint bits;
};

/* The first entry of a zel format is the one written for it. */
static constexpr std::array<FormatEntry, 29> format_table = { {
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
  { ARV_PIXEL_FORMAT_RGB_8_PACKED, ZEL_PIXEL_FORMAT_RGB8, 8 },
  { ARV_PIXEL_FORMAT_BGR_8_PACKED, ZEL_PIXEL_FORMAT_BGR8, 8 },
} };

/* The zel format of a GenICam one; FALSE for one that zel cannot
 * describe (colour, packed Bayer, signed). */
gboolean
format_from_genicam (ArvPixelFormat genicam,
                     ZelPixelFormat *format,
                     guint          *bits)
{
  // A linear scan, where the first usable entry wins. Packed Bayer falls out through its 0 bits,
  // while signed Mono8 carries 8 and so needs the test by name. On FALSE neither output is
  // written, so callers must not read them.
  for (const FormatEntry &entry : format_table)
    if (entry.genicam == genicam && entry.bits != 0 && genicam != ARV_PIXEL_FORMAT_MONO_8_SIGNED)
      {
        *format = entry.zel;
        *bits = entry.bits;
        return TRUE;
      }
  return FALSE;
}

/* A pixel format's name as it is matched: without case, "-" or "_", so
 * that zel's names (mono16, bayer-rg8, mono12-packed) are the GenICam
 * ones (Mono16, BayerRG8, Mono12Packed). */
static gchar *
format_key (const gchar *name)
{
  // Folding is ASCII only, so the result does not depend on the locale: "bayer-rg8" and "BayerRG8"
  // both become "bayerrg8". The name must not be NULL.
  GString *key = g_string_new (NULL);

  for (const gchar *c = name; *c != '\0'; c++)
    if (*c != '-' && *c != '_')
      g_string_append_c (key, g_ascii_tolower (*c));
  // FALSE frees only the GString and hands its characters to the caller, who frees them with
  // g_free().
  return g_string_free (key, FALSE);
}

gchar **
format_choices (ArvCamera *arv)
{
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();
  ArvGcNode *node = arv != NULL ? arv_device_get_feature (arv_camera_get_device (arv), "PixelFormat")
                                : NULL;

  // Without a camera or an enumeration of that name the result is an empty vector, not NULL, so
  // format_set() can walk and join it unchecked.
  if (node == NULL || !ARV_IS_GC_ENUMERATION (node))
    return g_strv_builder_end (builder);
  for (const GSList *item = arv_gc_enumeration_get_entries (ARV_GC_ENUMERATION (node));
       item != NULL; item = item->next)
    {
      auto *entry = ARV_GC_ENUM_ENTRY (item->data);
      g_autoptr (GError) error = NULL;
      ZelPixelFormat format;
      guint bits;

      if (!arv_gc_feature_node_is_available (ARV_GC_FEATURE_NODE (entry), NULL))
        continue;
      // The error is fresh for each entry: one whose value cannot be read is left out, and the
      // rest are still tried.
      const gint64 value = arv_gc_enum_entry_get_value (entry, &error);
      if (error == NULL && format_from_genicam ((ArvPixelFormat) value, &format, &bits))
        g_strv_builder_add (builder, arv_gc_feature_node_get_name (ARV_GC_FEATURE_NODE (entry)));
    }
  return g_strv_builder_end (builder);
}

gboolean
format_set (ArvCamera   *arv,
            const gchar *device_name,
            const gchar *text,
            GError     **error)
{
  g_auto (GStrv) choices = format_choices (arv);
  g_autofree gchar *key = format_key (text);

  for (gchar **choice = choices; *choice != NULL; choice++)
    {
      g_autofree gchar *choice_key = format_key (*choice);

      if (g_strcmp0 (key, choice_key) == 0)
        {
          // The device gets its own entry name, not the caller's text: "mono-16" is sent as
          // "Mono16".
          arv_camera_set_string (arv, "PixelFormat", *choice, error);
          return error == NULL || *error == NULL;
        }
    }
  // An empty vector joins to "", which the message below replaces with words.
  g_autofree gchar *listed = g_strjoinv ("|", choices);
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "%s offers no pixel format “%s” that zel records; its PixelFormat offers %s",
               device_name, text, listed[0] != '\0' ? listed : "none that zel records");
  return FALSE;
}
