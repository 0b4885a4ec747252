/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The score of a consumer against the faults camera's records: what it
 * saw of the frames (their camera frame ids, the faults camera's frame
 * numbers, and their status) held against the "injections" of the
 * camera, per kind of fault that frames show (drop, duplicate, reorder,
 * incomplete): injected, detected, missed and falsely reported. zel-grab
 * --verify prints it; the tests use it. */

#include <zel.h>

G_BEGIN_DECLS

typedef struct _ZelFaultScore ZelFaultScore;

typedef struct
{
  const gchar *kind;
  guint64 injected;     /* within the frames seen: up to the last frame's number */
  guint64 detected;     /* injected, and seen so */
  guint64 missed;       /* injected, not seen */
  guint64 false_reports;/* seen, not injected */
} ZelFaultTally;

#define ZEL_FAULT_SCORE_N_KINDS 4

#pragma GCC visibility push(hidden)

ZelFaultScore *zel_fault_score_new       (void);
void           zel_fault_score_free      (ZelFaultScore *score);
/* A frame as the consumer received it, in the order it came. */
void           zel_fault_score_add       (ZelFaultScore *score,
                                          guint64        frame_number,
                                          gboolean       incomplete);
void           zel_fault_score_add_frame (ZelFaultScore  *score,
                                          const ZelFrame *frame);
/* Scores against @injections (the camera's "injections": JSON lines; the
 * last recording's are taken) into @tallies, in the order drop,
 * duplicate, reorder, incomplete. FALSE when @injections holds no
 * record of the form the faults camera writes and is not empty. */
gboolean       zel_fault_score_tally     (const ZelFaultScore *score,
                                          const gchar         *injections,
                                          ZelFaultTally        tallies[ZEL_FAULT_SCORE_N_KINDS]);
/* One line a kind: "drop: injected 3, detected 3, missed 0, false 0". */
gchar         *zel_fault_score_describe  (const ZelFaultTally tallies[ZEL_FAULT_SCORE_N_KINDS]);
/* No miss and no false report. */
gboolean       zel_fault_score_perfect   (const ZelFaultTally tallies[ZEL_FAULT_SCORE_N_KINDS]);

#pragma GCC visibility pop

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZelFaultScore, zel_fault_score_free)

G_END_DECLS
