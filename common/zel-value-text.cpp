/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Property values as text, both ways, the way users read and type them.
 * The list properties are GValueArrays, which GLib deprecates. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS

#include "zel-value-text.h"
#include "zel-near-miss.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <errno.h>
#include <math.h>
#include <stdlib.h>

// Switches on the fundamental type, so that every registered enum or flags type reaches one shared
// branch; the caller frees the returned string. Whatever the switch does not handle falls through
// to the code below it, where a value array is printed as a bracketed list and the rest goes to
// GLib's own description of the value.
gchar *
zel_value_to_text (const GValue *value)
{
  GType type = G_VALUE_TYPE (value);

  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      return g_strdup (g_value_get_boolean (value) ? "true" : "false");
    case G_TYPE_UINT:
      return g_strdup_printf ("%u", g_value_get_uint (value));
    case G_TYPE_INT:
      return g_strdup_printf ("%d", g_value_get_int (value));
    case G_TYPE_UINT64:
      return g_strdup_printf ("%" G_GUINT64_FORMAT, g_value_get_uint64 (value));
    case G_TYPE_INT64:
      return g_strdup_printf ("%" G_GINT64_FORMAT, g_value_get_int64 (value));
    // Both floating point cases print with %g, which keeps six significant digits: 1234567 becomes
    // 1.23457e+06, so the text can be less exact than the value.
    case G_TYPE_FLOAT:
      return g_strdup_printf ("%g", (gdouble) g_value_get_float (value));
    case G_TYPE_DOUBLE:
      return g_strdup_printf ("%g", g_value_get_double (value));
    case G_TYPE_STRING:
      // A NULL string prints as empty text, so the result does not tell it from "".
      return g_strdup (g_value_get_string (value) != NULL ? g_value_get_string (value) : "");
    case G_TYPE_ENUM:
      {
        g_autoptr (GEnumClass) klass = (GEnumClass *) g_type_class_ref (type);
        GEnumValue *entry = g_enum_get_value (klass, g_value_get_enum (value));

        // A number that the enum does not define has no entry, and is printed as digits instead.
        return entry != NULL ? g_strdup (entry->value_nick)
                             : g_strdup_printf ("%d", g_value_get_enum (value));
      }
    case G_TYPE_FLAGS:
      {
        g_autoptr (GFlagsClass) klass = (GFlagsClass *) g_type_class_ref (type);
        guint rest = g_value_get_flags (value);
        GFlagsValue *entry;
        g_autoptr (GString) text = g_string_new (NULL);

        if (rest == 0)
          {
            // No flags set is shown by the nick of the type's zero value if it has one, otherwise
            // by empty text, which parse_flags() reads back as zero.
            entry = g_flags_get_first_value (klass, 0);
            return g_strdup (entry != NULL ? entry->value_nick : "");
          }
        /* Each flag by its nick, and bits that no flag names as a number. */
        while (rest != 0 && (entry = g_flags_get_first_value (klass, rest)) != NULL &&
               entry->value != 0)
          {
            // Each round takes the first entry whose bits are all still in rest and clears them,
            // so the loop must end. With a = 1 and b = 2, the value 7 gives "a", then "b", and
            // leaves 4, for "a|b|4". An entry of several bits that is declared before its parts is
            // named in place of them.
            g_string_append_printf (text, "%s%s", text->len > 0 ? "|" : "", entry->value_nick);
            rest &= ~entry->value;
          }
        if (rest != 0)
          g_string_append_printf (text, "%s%u", text->len > 0 ? "|" : "", rest);
        // Stealing the pointer leaves text NULL, so the automatic cleanup does not free the string
        // that is being returned.
        return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
      }
    default:
      break;
    }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (type == G_TYPE_VALUE_ARRAY)
    {
      GValueArray *list = (GValueArray *) g_value_get_boxed (value);
      g_autoptr (GString) text = g_string_new ("[");

      // A NULL list skips the loop and prints as "[]". Elements go through this same function, so
      // a list inside a list gets its own brackets.
      for (guint i = 0; list != NULL && i < list->n_values; i++)
        {
          g_autofree gchar *element = zel_value_to_text (&list->values[i]);

          g_string_append_printf (text, "%s%s", i > 0 ? ", " : "", element);
        }
      g_string_append_c (text, ']');
      return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
    }
  G_GNUC_END_IGNORE_DEPRECATIONS

  return g_strdup_value_contents (value);
}

// Gives the permitted values as newly allocated text: "minimum .. maximum" for the four number
// types handled here, nicks joined by "|" for enums and flags. Any other type, 64-bit integers
// included, gives NULL, so a caller must be ready for that unless it knows that the property is an
// enum or flags.
gchar *
zel_param_spec_range (GParamSpec *pspec)
{
  if (G_IS_PARAM_SPEC_UINT (pspec))
    return g_strdup_printf ("%u .. %u", G_PARAM_SPEC_UINT (pspec)->minimum,
                            G_PARAM_SPEC_UINT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_INT (pspec))
    return g_strdup_printf ("%d .. %d", G_PARAM_SPEC_INT (pspec)->minimum,
                            G_PARAM_SPEC_INT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_FLOAT (pspec))
    return g_strdup_printf ("%g .. %g", (gdouble) G_PARAM_SPEC_FLOAT (pspec)->minimum,
                            (gdouble) G_PARAM_SPEC_FLOAT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_DOUBLE (pspec))
    return g_strdup_printf ("%g .. %g", G_PARAM_SPEC_DOUBLE (pspec)->minimum,
                            G_PARAM_SPEC_DOUBLE (pspec)->maximum);
  if (G_IS_PARAM_SPEC_ENUM (pspec))
    {
      GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;
      g_autoptr (GString) text = g_string_new (NULL);

      for (guint i = 0; i < klass->n_values; i++)
        g_string_append_printf (text, "%s%s", i > 0 ? "|" : "", klass->values[i].value_nick);
      return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
    }
  if (G_IS_PARAM_SPEC_FLAGS (pspec))
    {
      GFlagsClass *klass = G_PARAM_SPEC_FLAGS (pspec)->flags_class;
      g_autoptr (GString) text = g_string_new (NULL);

      // The zero value is left out, since it adds no bit to a combination; value_nicks() does keep
      // it, so a mistyped zero nick can still be matched.
      for (guint i = 0; i < klass->n_values; i++)
        if (klass->values[i].value != 0)
          g_string_append_printf (text, "%s%s", text->len > 0 ? "|" : "",
                                  klass->values[i].value_nick);
      return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
    }

  return NULL;
}

// Compares a lower-case copy, so "TRUE" and "Off" are accepted, but the whole text must match:
// surrounding spaces are not stripped. *result is left alone when nothing matches.
static gboolean
parse_boolean (const gchar *text,
               gboolean    *result)
{
  static const gchar *const yes[] = { "true", "yes", "on", "1", NULL };
  static const gchar *const no[] = { "false", "no", "off", "0", NULL };
  g_autofree gchar *lower = g_ascii_strdown (text, -1);

  if (g_strv_contains (yes, lower))
    *result = TRUE;
  else if (g_strv_contains (no, lower))
    *result = FALSE;
  else
    return FALSE;
  return TRUE;
}

/* Flags as "nick|nick", each by nick or name; empty text for none. */
static gboolean
parse_flags (GFlagsClass *klass,
             const gchar *text,
             guint       *result)
{
  // Empty text splits into no words at all, so the loop is skipped and the result is 0. An empty
  // word between or after bars, as in "a||b" or "a|", is looked up like any other and refused if
  // no flag has that name.
  g_auto (GStrv) words = g_strsplit (text, "|", -1);
  guint flags = 0;

  for (gchar **word = words; *word != NULL; word++)
    {
      // Strips in place, which lets users write "a | b"; the pointer stays the same, so the vector
      // can still be freed as a whole.
      g_strstrip (*word);

      GFlagsValue *entry = g_flags_get_value_by_nick (klass, *word);
      if (entry == NULL)
        entry = g_flags_get_value_by_name (klass, *word);
      if (entry == NULL)
        return FALSE;
      flags |= entry->value;
    }

  *result = flags;
  return TRUE;
}

// Checks the form by hand before converting, because g_ascii_strtod() alone would also take
// leading spaces, hexadecimal, "inf" and "nan", and would stop quietly at trailing characters.
// "-.5e3" passes and gives -500; ".", "1e" and "5 mm" do not. *number may have been written even
// when the range test at the end fails, so use it only after TRUE.
gboolean
zel_parse_decimal (const gchar *text,
                   gdouble     *number)
{
  const gchar *c = text;
  gsize digits = 0;

  if (*c == '+' || *c == '-')
    c++;
  for (; g_ascii_isdigit (*c); c++)
    digits++;
  if (*c == '.')
    for (c++; g_ascii_isdigit (*c); c++)
      digits++;
  // Digits are counted on both sides of the point together, so "1." and ".5" are numbers while "."
  // and "+" are not.
  if (digits == 0)
    return FALSE;
  if (*c == 'e' || *c == 'E')
    {
      c++;
      if (*c == '+' || *c == '-')
        c++;
      if (!g_ascii_isdigit (*c))
        return FALSE;
      while (g_ascii_isdigit (*c))
        c++;
    }
  if (*c != '\0')
    return FALSE;

  // strtod-style functions set errno on a range error but do not clear it on success, so an old
  // value would make a good number look bad. "1e999" has a valid form and is refused here.
  errno = 0;
  *number = g_ascii_strtod (text, NULL);
  return errno == 0 && isfinite (*number);
}

// Makes user text fit for an error message: invalid UTF-8 is replaced, control characters are
// escaped and long text is cut. The limit counts characters of the input, not bytes, and an escape
// such as \x0a counts as one although it prints four.
gchar *
zel_text_shown (const gchar *text,
                gsize        max_chars)
{
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);
  GString *shown = g_string_new (NULL);
  gsize chars = 0;

  for (const gchar *c = valid; *c != '\0'; c = g_utf8_next_char (c), chars++)
    {
      // Tested only when another character follows, so text of exactly the maximum length gets no
      // ellipsis: with a limit of 3, "abc" stays as it is and "abcd" becomes "abc…".
      if (chars == max_chars)
        {
          g_string_append (shown, "…");
          break;
        }
      // Without the cast, the lead byte of a multi-byte character would be negative where char is
      // signed, and would be escaped as a control character.
      if ((guchar) *c < 0x20 || *c == 0x7f)
        g_string_append_printf (shown, "\\x%02x", (guchar) *c);
      else
        g_string_append_len (shown, c, g_utf8_next_char (c) - c);
    }

  return g_string_free (shown, FALSE);
}

// Lets the pspec judge the value: g_param_value_validate() alters a value that does not conform
// and reports that it did. With a range of 0 to 100, 150 would be altered to 100, so it is refused
// rather than silently clamped. @text serves only the error message.
gboolean
zel_value_check_range (GParamSpec   *pspec,
                const GValue *value,
                const gchar  *text,
                GError      **error)
{
  GValue checked = G_VALUE_INIT;

  g_value_init (&checked, pspec->value_type);
  // Validation writes to the value it is given, so it works on a copy and the caller's value keeps
  // what was typed.
  g_value_copy (value, &checked);
  const gboolean changed = g_param_value_validate (pspec, &checked);
  g_value_unset (&checked);
  if (!changed)
    return TRUE;

  g_autofree gchar *range = zel_param_spec_range (pspec);
  g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);

  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
               "%s is out of range for property “%s” (%s)", shown, pspec->name,
               range != NULL ? range : "no range given");
  return FALSE;
}

/* Converts @text to the value type of @pspec and checks it against the
 * pspec's range; @value is initialised on success only. */
gboolean
zel_value_from_text (GParamSpec   *pspec,
                     const gchar  *text,
                     GValue       *value,
                     GError      **error)
{
  GType type = pspec->value_type;
  // Built up here and handed over at the end by plain struct assignment, which passes on any
  // string that it owns. Hence each failure path unsets it, the success path must not, and the
  // caller unsets @value.
  GValue parsed = G_VALUE_INIT;
  gboolean ok = TRUE;
  gint64 signed_number = 0;
  guint64 unsigned_number = 0;
  gdouble real = 0;
  gboolean boolean = FALSE;

  g_value_init (&parsed, type);

  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      ok = parse_boolean (text, &boolean);
      if (ok)
        g_value_set_boolean (&parsed, boolean);
      break;
    case G_TYPE_UINT:
      // The bounds passed to the integer parsers are those of the target type, so the casts that
      // follow lose nothing. Their own errors are dropped (NULL) because zel_value_refuse() writes
      // one that names the property.
      ok = g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT, &unsigned_number, NULL);
      if (ok)
        g_value_set_uint (&parsed, (guint) unsigned_number);
      break;
    case G_TYPE_INT:
      ok = g_ascii_string_to_signed (text, 10, G_MININT, G_MAXINT, &signed_number, NULL);
      if (ok)
        g_value_set_int (&parsed, (gint) signed_number);
      break;
    case G_TYPE_UINT64:
      ok = g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT64, &unsigned_number, NULL);
      if (ok)
        g_value_set_uint64 (&parsed, unsigned_number);
      break;
    case G_TYPE_INT64:
      ok = g_ascii_string_to_signed (text, 10, G_MININT64, G_MAXINT64, &signed_number, NULL);
      if (ok)
        g_value_set_int64 (&parsed, signed_number);
      break;
    case G_TYPE_FLOAT:
      // The text is parsed as a double, so the size is checked before narrowing: 1e39 is a finite
      // double but exceeds the largest float.
      ok = zel_parse_decimal (text, &real) && fabs (real) <= G_MAXFLOAT;
      if (ok)
        g_value_set_float (&parsed, (gfloat) real);
      break;
    case G_TYPE_DOUBLE:
      ok = zel_parse_decimal (text, &real);
      if (ok)
        g_value_set_double (&parsed, real);
      break;
    case G_TYPE_STRING:
      g_value_set_string (&parsed, text);
      break;
    case G_TYPE_ENUM:
      {
        GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;
        GEnumValue *entry = g_enum_get_value_by_nick (klass, text);

        if (entry == NULL)
          entry = g_enum_get_value_by_name (klass, text);
        ok = entry != NULL;
        if (ok)
          g_value_set_enum (&parsed, entry->value);
      }
      break;
    case G_TYPE_FLAGS:
      {
        guint flags = 0;

        ok = parse_flags (G_PARAM_SPEC_FLAGS (pspec)->flags_class, text, &flags);
        if (ok)
          g_value_set_flags (&parsed, flags);
      }
      break;
    // Types with no text form for input end here, among them the value arrays that
    // zel_value_to_text() can print.
    default:
      g_value_unset (&parsed);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "property “%s” holds a %s, which cannot be set from text",
                   pspec->name, g_type_name (type));
      return FALSE;
    }

  // Text that does not parse for the type is reported differently from a number that parses but
  // breaks the property's limits. For a guint property limited to 0 to 10, "4294967296" is refused
  // here as not a valid guint, while "11" gets as far as the range check below.
  if (!ok)
    {
      g_value_unset (&parsed);
      return zel_value_refuse (pspec, text, error);
    }

  if (!zel_value_check_range (pspec, &parsed, text, error))
    {
      g_value_unset (&parsed);
      return FALSE;
    }

  *value = parsed;
  return TRUE;
}

/* The nicks of an enum's or a flags type's values, in their order. */
static GStrv
value_nicks (GParamSpec *pspec)
{
  // A pspec that is neither an enum nor flags adds nothing, and the result is an empty vector, not
  // NULL.
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();

  if (G_IS_PARAM_SPEC_ENUM (pspec))
    {
      GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;

      for (guint i = 0; i < klass->n_values; i++)
        g_strv_builder_add (builder, klass->values[i].value_nick);
    }
  else if (G_IS_PARAM_SPEC_FLAGS (pspec))
    {
      GFlagsClass *klass = G_PARAM_SPEC_FLAGS (pspec)->flags_class;

      for (guint i = 0; i < klass->n_values; i++)
        g_strv_builder_add (builder, klass->values[i].value_nick);
    }
  return g_strv_builder_end (builder);
}

/* Flags text as it was meant: each word that names no flag replaced by
 * the nearest nicks, several ways when one word alone is unknown, one way
 * (each by its nearest) when more are; none when a word has no near
 * nick. */
static GStrv
flags_near_misses (GFlagsClass       *klass,
                   const gchar       *text,
                   const gchar *const *nicks)
{
  g_auto (GStrv) words = g_strsplit (text, "|", -1);
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();
  // Filled in the order of the words, which the rebuilding loop relies on. The vector does not
  // free the arrays that it holds; the loop at the end does.
  std::vector<std::pair<guint, GStrv>> unknown;   /* word's index, its near nicks */
  guint n_words = 0;

  for (gchar **word = words; *word != NULL; word++, n_words++)
    {
      g_strstrip (*word);
      if (g_flags_get_value_by_nick (klass, *word) != NULL ||
          g_flags_get_value_by_name (klass, *word) != NULL)
        continue;
      unknown.emplace_back (n_words, zel_near_misses (*word, nicks, ZEL_NEAR_MISS_MAX_NAMES));
    }

  // True for an empty list as well, which is why the count below tests for that separately;
  // otherwise text without unknown words would be suggested back unchanged.
  const bool each_near = std::all_of (unknown.begin (), unknown.end (),
                                      [] (const auto &u) { return u.second[0] != NULL; });
  const guint ways = !each_near || unknown.empty () ? 0
                     : unknown.size () == 1 ? g_strv_length (unknown[0].second)
                     : 1;

  // Each way rebuilds the full text. If only "gren" is unknown in "red|gren" and its near nicks
  // are green and grey, the ways are "red|green" and "red|grey". If "rad" is unknown too, with red
  // nearest, the single way is "red|green".
  for (guint way = 0; way < ways; way++)
    {
      g_autoptr (GString) meant = g_string_new (NULL);
      gsize next = 0;

      for (guint i = 0; i < n_words; i++)
        {
          const gchar *word = words[i];

          // next moves on only when its word's index comes up, so one pass pairs each unknown word
          // with its replacement. A lone unknown word takes the nick numbered by way, several take
          // their first.
          if (next < unknown.size () && unknown[next].first == i)
            word = unknown[next++].second[unknown.size () == 1 ? way : 0];
          g_string_append_printf (meant, "%s%s", i > 0 ? "|" : "", word);
        }
      g_strv_builder_add (builder, meant->str);
    }

  // Only now can the near nicks go, since word pointed into them while the texts were being built.
  for (auto &u : unknown)
    g_strfreev (u.second);
  return g_strv_builder_end (builder);
}

// Sets the error for text that could not be converted and always returns FALSE, so a caller can
// return its result directly, as zel_value_from_text() does.
gboolean
zel_value_refuse (GParamSpec   *pspec,
                  const gchar  *text,
                  GError      **error)
{
  g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);

  /* An enum's or flags' refusal lists the choices and the ones meant. */
  if (G_IS_PARAM_SPEC_ENUM (pspec) || G_IS_PARAM_SPEC_FLAGS (pspec))
    {
      // Cannot be NULL here, as zel_param_spec_range() returns a string for both enums and flags,
      // so it can go straight into the message.
      g_autofree gchar *choices = zel_param_spec_range (pspec);
      g_auto (GStrv) nicks = value_nicks (pspec);
      // An enum's text is matched as a whole, whereas flags text is matched word by word and put
      // together again, so that each suggestion is complete text to type.
      g_auto (GStrv) meant =
        G_IS_PARAM_SPEC_ENUM (pspec)
          ? zel_near_misses (text, (const gchar *const *) nicks, ZEL_NEAR_MISS_MAX_NAMES)
          : flags_near_misses (G_PARAM_SPEC_FLAGS (pspec)->flags_class, text,
                               (const gchar *const *) nicks);
      g_autofree gchar *hint = zel_did_you_mean ((const gchar *const *) meant);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "“%s” is not a valid %s for property “%s” (%s)%s", shown,
                   g_type_name (pspec->value_type), pspec->name, choices, hint);
      return FALSE;
    }

  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
               "“%s” is not a valid %s for property “%s”", shown,
               g_type_name (pspec->value_type), pspec->name);
  return FALSE;
}

/* The names of @object's properties that can be set, in the class's
 * order. */
static GStrv
settable_property_names (GObject *object)
{
  guint n_pspecs = 0;
  // Only the array is freed; the pspecs in it belong to the class.
  g_autofree GParamSpec **pspecs =
    g_object_class_list_properties (G_OBJECT_GET_CLASS (object), &n_pspecs);
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();

  // The same condition by which zel_find_settable_property() accepts a property, so a hint does
  // not suggest a name that would then be refused. Keep the two in step.
  for (guint i = 0; i < n_pspecs; i++)
    if ((pspecs[i]->flags & G_PARAM_WRITABLE) && !(pspecs[i]->flags & G_PARAM_CONSTRUCT_ONLY))
      g_strv_builder_add (builder, pspecs[i]->name);
  return g_strv_builder_end (builder);
}

// Looks up a property that can be set on an existing object. The returned pspec is borrowed from
// the object's class and must not be unreffed; NULL means that @error was set, either for an
// unknown name, with near names as a hint, or for a property that cannot be set.
GParamSpec *
zel_find_settable_property (GObject     *object,
                            const gchar *name,
                            GError     **error)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name);

  if (pspec == NULL)
    {
      g_autofree gchar *shown = zel_text_shown (name, ZEL_SHOWN_MAX_CHARS);
      g_auto (GStrv) settable = settable_property_names (object);
      g_autofree gchar *hint = zel_near_miss_hint (name, (const gchar *const *) settable);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s has no property “%s” (zel-info lists them)%s", G_OBJECT_TYPE_NAME (object),
                   shown, hint);
      return NULL;
    }

  // A construct-only property is writable by its flags but takes a value only while the object is
  // being created, so here it counts as read-only.
  if (!(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "property “%s” is read-only", name);
      return NULL;
    }
  return pspec;
}

