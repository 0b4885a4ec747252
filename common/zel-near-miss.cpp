/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-near-miss.h"

#include <algorithm>
#include <vector>

/* Longest text compared: beyond it a text is no near miss of a name, and
 * the comparison's cost stays small. */
static constexpr glong MAX_COMPARED_CHARS = 256;

/* @text as the characters compared: lower case, “_” as “-”. */
static std::vector<gunichar>
compared_characters (const gchar *text)
{
  // Stepping by g_utf8_next_char() is sound only on valid UTF-8: a cut-off sequence at the end
  // could carry it past the terminating NUL.
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);
  std::vector<gunichar> characters;

  for (const gchar *c = valid; *c != '\0'; c = g_utf8_next_char (c))
    {
      gunichar character = g_unichar_tolower (g_utf8_get_char (c));

      characters.push_back (character == '_' ? '-' : character);
    }
  return characters;
}

// Fills the edit table row by row, a cell holding the cost of turning the first i characters of @a
// into the first j of @b. For “ab” and “ba” the last cell gets 2 from its three neighbours, then
// before[0] + 1 = 1 by the swap.
static guint
distance (const std::vector<gunichar> &a,
          const std::vector<gunichar> &b)
{
  const gsize n = a.size (), m = b.size ();
  /* Three rows of the table: the one before the previous, the previous
   * and the current. */
  std::vector<guint> before (m + 1), previous (m + 1), current (m + 1);

  // Row 0: an empty text becomes the first j characters of @b by j insertions.
  for (gsize j = 0; j <= m; j++)
    previous[j] = (guint) j;
  for (gsize i = 1; i <= n; i++)
    {
      current[0] = (guint) i;
      for (gsize j = 1; j <= m; j++)
        {
          const guint cost = a[i - 1] == b[j - 1] ? 0 : 1;

          current[j] = std::min ({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost });
          if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            current[j] = std::min (current[j], before[j - 2] + 1);
        }
      // Rotates the rows without copying. The finished row ends up in previous, which is why the
      // result is read there, also when @a is empty; current gets the oldest row, to be
      // overwritten.
      std::swap (before, previous);
      std::swap (previous, current);
    }
  return previous[m];
}

guint
zel_near_miss_distance (const gchar *a,
                        const gchar *b)
{
  g_return_val_if_fail (a != NULL && b != NULL, G_MAXUINT);

  return distance (compared_characters (a), compared_characters (b));
}

gchar **
zel_near_misses (const gchar        *typed,
                 const gchar *const *candidates,
                 guint               max_names)
{
  struct Near { guint distance; gsize index; };
  std::vector<Near> near;
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();

  const std::vector<gunichar> typed_characters =
    typed != NULL ? compared_characters (typed) : std::vector<gunichar> ();

  if (!typed_characters.empty () && (glong) typed_characters.size () <= MAX_COMPARED_CHARS &&
      candidates != NULL)
    {
      for (gsize i = 0; candidates[i] != NULL; i++)
        {
          const std::vector<gunichar> characters = compared_characters (candidates[i]);
          // The lengths differ by no more than the distance, so a larger gap than allowed rules a
          // candidate out before the table is filled. “gian” and “gain” have 4 characters each: (4
          // + 1) / 4 allows 1, and their distance is 1.
          const gsize longer = std::max (typed_characters.size (), characters.size ());
          const gsize shorter = std::min (typed_characters.size (), characters.size ());
          const guint allowed = (guint) ((longer + 1) / 4);

          if (characters.empty () || (glong) characters.size () > MAX_COMPARED_CHARS ||
              longer - shorter > allowed)
            continue;

          const guint d = distance (typed_characters, characters);
          if (d <= allowed)
            near.push_back ({ d, i });
        }
    }

  // The sort must be stable, as equally near names keep the order of their indices.
  std::stable_sort (near.begin (), near.end (),
                    [] (const Near &x, const Near &y) { return x.distance < y.distance; });

  g_autoptr (GPtrArray) taken = g_ptr_array_new ();
  for (const Near &n : near)
    {
      if (taken->len == max_names)
        break;
      // Only exact repeats are dropped; names that differ in case or in “_” against “-” both stay.
      // The array borrows the candidates' strings, while the builder copies them.
      if (g_ptr_array_find_with_equal_func (taken, candidates[n.index], g_str_equal, NULL))
        continue;
      g_ptr_array_add (taken, (gpointer) candidates[n.index]);
      g_strv_builder_add (builder, candidates[n.index]);
    }
  return g_strv_builder_end (builder);
}

gchar *
zel_did_you_mean (const gchar *const *names)
{
  const guint n = names != NULL ? g_strv_length ((gchar **) names) : 0;

  if (n == 0)
    return g_strdup ("");

  GString *text = g_string_new ("; did you mean ");
  // The first name is tested before the last, so a single name gets no “ or ”.
  for (guint i = 0; i < n; i++)
    g_string_append_printf (text, "%s“%s”", i == 0 ? "" : i + 1 == n ? " or " : ", ", names[i]);
  g_string_append_c (text, '?');
  return g_string_free (text, FALSE);
}

gchar *
zel_near_miss_hint (const gchar        *typed,
                    const gchar *const *candidates)
{
  // The names are freed on return, after their text has been copied into the hint.
  g_auto (GStrv) names = zel_near_misses (typed, candidates, ZEL_NEAR_MISS_MAX_NAMES);

  return zel_did_you_mean ((const gchar *const *) names);
}
