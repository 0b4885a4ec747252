/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* A file name with one %d or %0Nd standing for a frame's number, as
 * zel-grab writes sequences and the replay camera reads them; %% stands
 * for a percent sign. The name is never handed to printf. */

#include <glib.h>

#include <string>

struct ZelNumberedName
{
  std::string prefix;      /* the whole name when it is not numbered */
  std::string suffix;
  guint digits = 0;        /* zero-padded width; 0: as many as it takes */
  bool numbered = false;

  /* The name of frame @number. */
  std::string path (guint number) const
  {
    if (!numbered)
      return prefix;

    /* At most ZEL_NUMBERED_NAME_MAX_DIGITS digits, or a guint's 10. */
    char text[32];
    std::string name = prefix;

    g_snprintf (text, sizeof text, "%0*u", (int) digits, number);
    name += text;
    name += suffix;
    return name;
  }
};

/* Most digits that %0Nd may ask for. */
constexpr guint ZEL_NUMBERED_NAME_MAX_DIGITS = 12;

bool zel_numbered_name_parse (const std::string &name,
                              ZelNumberedName   &parsed,
                              GError           **error);
