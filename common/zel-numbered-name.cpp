/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-numbered-name.h"

#include "zel-values.h"

// Literal text goes to the prefix until the number is met, then to the suffix. On refusal @parsed
// keeps what was read so far.
bool
zel_numbered_name_parse (const std::string &name,
                         ZelNumberedName   &parsed,
                         GError           **error)
{
  std::string *part = &parsed.prefix;

  parsed = ZelNumberedName ();
  for (gsize i = 0; i < name.size (); i++)
    {
      if (name[i] != '%')
        {
          *part += name[i];
          continue;
        }

      gsize j = i + 1;
      if (j < name.size () && name[j] == '%')
        {
          *part += '%';
          i = j;
          continue;
        }

      // The bound of 100 stops the loop before a long run of digits could overflow; what it leaves
      // is refused below. “%04d” gives 4, “%d” and “%0d” give 0, and “%4d” is refused because its
      // width lacks the leading 0.
      guint width = 0;
      if (j < name.size () && name[j] == '0')
        for (j++; j < name.size () && g_ascii_isdigit (name[j]) && width < 100; j++)
          width = width * 10 + (name[j] - '0');

      if (j >= name.size () || name[j] != 'd' || parsed.numbered ||
          width > ZEL_NUMBERED_NAME_MAX_DIGITS)
        {
          g_autofree gchar *display = g_filename_display_name (name.c_str ());
          g_autofree gchar *shown = zel_text_shown (display, 4 * ZEL_SHOWN_MAX_CHARS);

          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "name “%s”: only one %%d or %%0Nd (at most %u digits) and %%%% may stand "
                       "in it", shown, ZEL_NUMBERED_NAME_MAX_DIGITS);
          return false;
        }

      parsed.numbered = true;
      parsed.digits = width;
      part = &parsed.suffix;
      // Leaves i on the “d”, which the loop's own step then passes.
      i = j;
    }

  return true;
}
