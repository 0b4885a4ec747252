/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The rows that every benchmark here prints: what is measured, against
 * which peer or limit, the result with its spread over the rounds, the
 * target and whether it is met. Both sides of a ratio run interleaved,
 * round after round, the order alternating, so that the drift of a shared
 * machine falls on both alike; a row shows the median of the rounds'
 * ratios and their range. A row is printed as a line of a Markdown table
 * (the README's performance table is that output), and appended to the
 * file that $ZEL_BENCH_SUMMARY names, from which `make bench` prints its
 * summary: a missed target stays a row of its own there. */

#include <glib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

namespace zel_bench
{

inline gint64
now_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

/* CPU seconds of this process, all its threads. */
inline gdouble
process_cpu_seconds (void)
{
  struct rusage usage;

  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* CPU nanoseconds of the calling thread. */
inline gint64
thread_cpu_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

inline gdouble
median (std::vector<gdouble> values)
{
  if (values.empty ())
    return 0;
  std::sort (values.begin (), values.end ());
  const gsize n = values.size ();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string
format (const char *form, ...) G_GNUC_PRINTF (1, 2);

inline std::string
format (const char *form, ...)
{
  va_list args;

  va_start (args, form);
  g_autofree gchar *text = g_strdup_vprintf (form, args);
  va_end (args);
  return text;
}

/* A measure as a row shows it: four significant digits, whole numbers
 * from 10000 on. */
inline std::string
number (gdouble value)
{
  return fabs (value) >= 10000 ? format ("%.0f", value) : format ("%.4g", value);
}

/* The spread of a row's values: their range over a few rounds, the
 * tenth to the ninetieth percentile over many. */
inline std::string
range (std::vector<gdouble> values, const char *form)
{
  if (values.empty ())
    return "";
  std::sort (values.begin (), values.end ());
  if (values.size () <= 20)
    return "range " + format (form, values.front ()) + " … " + format (form, values.back ());
  return "p10 … p90 " + format (form, values[values.size () / 10]) + " … " +
         format (form, values[values.size () * 9 / 10]);
}

/* Runs @a and @b @rounds times each, interleaved, the one that goes first
 * alternating; each returns its measure of one round. */
inline void
interleave (guint                      rounds,
            const std::function<gdouble ()> &a,
            const std::function<gdouble ()> &b,
            std::vector<gdouble>      *a_values,
            std::vector<gdouble>      *b_values)
{
  for (guint round = 0; round < rounds; round++)
    for (guint turn = 0; turn < 2; turn++)
      {
        if ((turn == 0) == (round % 2 == 0))
          a_values->push_back (a ());
        else
          b_values->push_back (b ());
      }
}

struct Report
{
  guint rows = 0, missed = 0;

  /* A section's heading: a line of its own before its rows, and a row
   * of its own in the summary. */
  void section (const std::string &title)
  {
    printf ("\n%s\n\n| measured | against | result | target | |\n|---|---|---|---|---|\n",
            title.c_str ());
    fflush (stdout);
    summarise ("| **" + title + "** | | | | |");
  }

  static void summarise (const std::string &line)
  {
    const char *summary = g_getenv ("ZEL_BENCH_SUMMARY");

    if (summary == NULL || *summary == '\0')
      return;
    FILE *file = fopen (summary, "a");
    if (file != NULL)
      {
        fprintf (file, "%s\n", line.c_str ());
        fclose (file);
      }
  }

  /* One row. @result says the median and the spread. */
  void row (const std::string &what,
            const std::string &against,
            const std::string &result,
            const std::string &target,
            bool               met)
  {
    const std::string line = "| " + what + " | " + against + " | " + result + " | " + target +
                             " | " + (met ? "met" : "**MISSED**") + " |";

    printf ("%s\n", line.c_str ());
    fflush (stdout);
    rows++;
    missed += met ? 0 : 1;
    summarise (line);
  }

  /* A row for no target: a figure for comparison. */
  void note (const std::string &what,
             const std::string &against,
             const std::string &result)
  {
    const std::string line = "| " + what + " | " + against + " | " + result +
                             " | for comparison | |";

    printf ("%s\n", line.c_str ());
    fflush (stdout);
    summarise (line);
  }

  /* A ratio row: the median of the rounds' ratios @subject[i] / @peer[i]
   * and their range, with each side's median in @unit (its values times
   * @scale). Met when the median is at most @most. */
  void ratio (const std::string          &what,
              const std::string          &against,
              const std::vector<gdouble> &subject,
              const std::vector<gdouble> &peer,
              gdouble                     scale,
              const char                 *unit,
              gdouble                     most)
  {
    std::vector<gdouble> ratios;

    for (gsize i = 0; i < MIN (subject.size (), peer.size ()); i++)
      ratios.push_back (subject[i] / peer[i]);
    const gdouble r = median (ratios);
    /* A ratio just above its target shows it: never as the target itself. */
    const char *form = r > most && format ("%.3f", r) == format ("%.3f", most)
                         ? "%.4f × (%s of %zu rounds; %s against %s %s)"
                         : "%.3f × (%s of %zu rounds; %s against %s %s)";
    row (what, against,
         format (form, r, range (ratios, "%.3f").c_str (), ratios.size (),
                 number (median (subject) * scale).c_str (),
                 number (median (peer) * scale).c_str (), unit),
         format ("≤ %.2f ×", most), r <= most);
  }

  /* A difference row: the median of @subject[i] - @peer[i] in @unit (times
   * @scale) and its range; met when at most @most (in @unit). */
  void difference (const std::string          &what,
                   const std::string          &against,
                   const std::vector<gdouble> &subject,
                   const std::vector<gdouble> &peer,
                   gdouble                     scale,
                   const char                 *unit,
                   gdouble                     most)
  {
    std::vector<gdouble> differences;

    for (gsize i = 0; i < MIN (subject.size (), peer.size ()); i++)
      differences.push_back ((subject[i] - peer[i]) * scale);
    const gdouble d = median (differences);
    row (what, against,
         format ("%+.3g %s (%s of %zu rounds; %s against %s %s)", d, unit,
                 range (differences, "%+.3g").c_str (), differences.size (),
                 number (median (subject) * scale).c_str (),
                 number (median (peer) * scale).c_str (), unit),
         format ("≤ %+g %s", most, unit), d <= most);
  }

  /* Whether every row met its target, said once more at the end. */
  bool finish ()
  {
    if (missed == 0)
      printf ("\nAll %u targets met.\n", rows);
    else
      printf ("\n%u of %u targets MISSED (the rows marked above).\n", missed, rows);
    fflush (stdout);
    return missed == 0;
  }
};

}  // namespace zel_bench
