/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The score of a consumer against the faults camera's records. */
#include "zel-fault-score.h"

#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// Collects what a consumer received, frame by frame, and holds it against the JSON lines of faults
// that a camera injected. The add functions append to the one list in the score, and its order
// matters, since reorders and repeats are told from it. The tally reads that list and the
// injection text without changing the score, so it can run again after more frames. Describe and
// perfect work on the filled tallies alone.
struct _ZelFaultScore
{
  std::vector<std::pair<guint64, bool>> seen;
};

// The index here is the index in the tallies. The strings are also the keys of both maps in the
// tally, so they must match the "kind" of the records letter for letter.
static const gchar *const score_kinds[ZEL_FAULT_SCORE_N_KINDS] = {
  "drop", "duplicate", "reorder", "incomplete",
};

ZelFaultScore *
zel_fault_score_new (void)
{
  return new ZelFaultScore ();
}

void
zel_fault_score_free (ZelFaultScore *score)
{
  delete score;
}

void
zel_fault_score_add (ZelFaultScore *score,
                     guint64        frame_number,
                     gboolean       incomplete)
{
  score->seen.emplace_back (frame_number, incomplete != FALSE);
}

// A frame without a camera id is left out, as it has no number to compare. Any status but COMPLETE
// counts as incomplete.
void
zel_fault_score_add_frame (ZelFaultScore  *score,
                           const ZelFrame *frame)
{
  if (frame->camera_frame_id != ZEL_FRAME_ID_NONE)
    zel_fault_score_add (score, frame->camera_frame_id,
                         frame->status != ZEL_FRAME_STATUS_COMPLETE);
}

/* The records' frames by kind, of the last recording. */
static gboolean
score_read (const gchar                                  *injections,
            std::map<std::string, std::set<guint64>>     &injected)
{
  struct Line { gint64 frame; std::string kind; guint recording; };
  std::vector<Line> lines;
  guint last = 0;
  gboolean any_line = FALSE;

  g_auto (GStrv) rows = g_strsplit (injections != NULL ? injections : "", "\n", -1);
  for (gchar **row = rows; *row != NULL; row++)
    {
      gint64 frame;
      gchar kind[32];
      guint recording;

      if (**row == '\0')
        continue;
      any_line = TRUE;
      // The width of 31 leaves room for the closing NUL in kind. A longer kind fails at the quote
      // that must follow, so the row is skipped, not cut short.
      if (sscanf (*row, "{\"frame\":%" G_GINT64_FORMAT ",\"kind\":\"%31[^\"]\",\"recording\":%u",
                  &frame, kind, &recording) != 3)
        continue;
      lines.push_back ({ frame, kind, recording });
      last = MAX (last, recording);
    }
  // A second pass, because the last recording is known only once all rows are read: with
  // recordings 1, 1 and 2, only the row of 2 is kept.
  for (const Line &line : lines)
    if (line.recording == last && line.frame >= 0)
      injected[line.kind].insert ((guint64) line.frame);
  // Empty text is a valid record of no faults. Rows of which none parsed are a failure, but one
  // good row is enough for TRUE.
  return !any_line || !lines.empty ();
}

gboolean
zel_fault_score_tally (const ZelFaultScore *score,
                       const gchar         *injections,
                       ZelFaultTally        tallies[ZEL_FAULT_SCORE_N_KINDS])
{
  std::map<std::string, std::set<guint64>> injected;
  // FALSE does not stop the tally: nothing is injected then, so whatever was found counts as
  // false.
  const gboolean read = score_read (injections, injected);

  /* What the consumer saw: numbers that never came (between the first
   * and the highest), numbers that came again, numbers that came after a
   * higher one, incomplete frames. */
  std::map<guint64, guint> times;
  std::map<std::string, std::set<guint64>> found;
  guint64 highest = 0, lowest = G_MAXUINT64;
  for (const auto &frame : score->seen)
    {
      const guint64 n = frame.first;

      // A number that comes again is a duplicate only, never also a reorder. For 1, 2, 4, 3, 3,
      // the first 3 is a reorder and the second a duplicate.
      if (times[n]++ > 0)
        found["duplicate"].insert (n);
      else if (n < highest)
        found["reorder"].insert (n);
      highest = MAX (highest, n);
      lowest = MIN (lowest, n);
      if (frame.second)
        found["incomplete"].insert (n);
    }
  for (guint64 n = lowest; !score->seen.empty () && n < highest; n++)
    if (times.count (n) == 0)
      found["drop"].insert (n);

  for (guint k = 0; k < ZEL_FAULT_SCORE_N_KINDS; k++)
    {
      const std::string kind = score_kinds[k];
      ZelFaultTally *tally = &tallies[k];
      std::set<guint64> shown;

      *tally = ZelFaultTally {};
      tally->kind = score_kinds[k];
      /* What the consumer could see: the faults before its last frame. */
      for (guint64 n : injected[kind])
        if (!score->seen.empty () && n >= lowest && n < highest + (kind == "drop" ? 0 : 1))
          shown.insert (n);
      // With 1 the lowest and 9 the highest number seen, an incomplete 9 counts but a drop of 9
      // does not, as the search for gaps ends at 8.
      tally->injected = shown.size ();
      for (guint64 n : shown)
        {
          if (found[kind].count (n) > 0)
            tally->detected++;
          else
            tally->missed++;
        }
      for (guint64 n : found[kind])
        {
          /* A frame that a timeout or a disconnect took is no false drop. */
          if (shown.count (n) > 0)
            continue;
          // Only drops are excused this way: a gap recorded under timeout or reorder is neither
          // detected nor false.
          if (kind == "drop" && (injected["timeout"].count (n) > 0 ||
                                 injected["reorder"].count (n) > 0))
            continue;
          tally->false_reports++;
        }
    }
  return read;
}

gchar *
zel_fault_score_describe (const ZelFaultTally tallies[ZEL_FAULT_SCORE_N_KINDS])
{
  GString *text = g_string_new (NULL);

  for (guint k = 0; k < ZEL_FAULT_SCORE_N_KINDS; k++)
    g_string_append_printf (text, "%s%s: injected %" G_GUINT64_FORMAT ", detected %"
                            G_GUINT64_FORMAT ", missed %" G_GUINT64_FORMAT ", false %"
                            G_GUINT64_FORMAT, k == 0 ? "" : "\n", tallies[k].kind,
                            tallies[k].injected, tallies[k].detected, tallies[k].missed,
                            tallies[k].false_reports);
  // Hands the buffer to the caller, who releases it with g_free(). The last line has no newline.
  return g_string_free (text, FALSE);
}

// Also TRUE when nothing was injected or found, so the result of the tally must be checked
// separately.
gboolean
zel_fault_score_perfect (const ZelFaultTally tallies[ZEL_FAULT_SCORE_N_KINDS])
{
  for (guint k = 0; k < ZEL_FAULT_SCORE_N_KINDS; k++)
    if (tallies[k].missed > 0 || tallies[k].false_reports > 0)
      return FALSE;
  return TRUE;
}
