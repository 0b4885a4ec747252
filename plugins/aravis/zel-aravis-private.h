/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * What the files of the camera "aravis" share, and nothing outside the
 * plugin sees (the plugin exports only its factory, its descriptor and
 * its type getter: libzelaravis.map):
 *
 *   zel-aravis-device.cpp   the device: open, close, feature reads and
 *                           writes, the calls bounded on a silent device
 *   zel-aravis-stream.cpp   the stream: buffers lent to frames, the
 *                           capture's wait, frame ids, missing bytes,
 *                           chunk data
 *   zel-aravis-formats.cpp  GenICam pixel formats as zel's
 *   zel-aravis-camera.cpp   the camera type: its properties, class and
 *                           slots
 *
 * The plugin's own locks and conditions are the C++ library's, whose
 * threads ThreadSanitizer sees; GLib's wait on futexes it does not. The
 * camera's lock, taken by property calls, is GLib's recursive mutex.
 */

#include "zel-aravis-camera.h"

#include <arv.h>
#include <zel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

/* The time of the steady clock at @deadline of g_get_monotonic_time(). */
static inline std::chrono::steady_clock::time_point
aravis_time_point (gint64 deadline)
{
  return std::chrono::steady_clock::now () +
         std::chrono::microseconds (deadline - g_get_monotonic_time ());
}

/*
 * What the camera shares with threads that may outlive it: Aravis's
 * heartbeat thread, which reports a lost device, and the stream's thread,
 * which says that a frame came. Reference-counted; each holder releases
 * its own.
 */
struct AravisShared
{
  std::atomic<bool> lost;
  std::atomic<guint64> frames_incomplete;

  /* What a capture waits on: a frame in the stream, a lost device, an
   * unlock. */
  std::mutex lock;
  std::condition_variable_any changed;
  gboolean flushing;            /* under @lock: captures return at once */

  /* The running recording's frame ids, under @lock. */
  gboolean have_id;
  gboolean extended_ids;        /* the device numbers past 65535 */
  guint64 last_raw_id;          /* as the device sent it last */
  guint64 last_id;              /* widened */
};

AravisShared *shared_new   (void);
AravisShared *shared_ref   (AravisShared *shared);
void          shared_unref (gpointer      shared);
/* Wakes whatever waits on @shared to look again. */
void          shared_wake  (AravisShared *shared);

/*
 * How the stream fills a buffer: Aravis copies each GigE Vision packet's
 * bytes to their place and leaves the places of lost packets as they
 * were, and says only that some are missing. Before each fill the start
 * of every packet's place gets the recording's marker, a random number:
 * a place that still begins with it after the fill got no packet.
 */
struct AravisBlocks
{
  gsize block;                 /* bytes of image in a packet; 0: not GigE Vision */
  gsize payload;               /* bytes of a buffer */
  guint64 marker;
  gboolean gigevision;         /* frames are numbered from 1 */
};

/*
 * Lends a recording's stream buffers to its frames, without a copy. The
 * recording holds a reference, and so does each of its buffers (the
 * buffer's user data), so that a frame that its consumer keeps past the
 * stop, or past the camera's drop, gives its buffer back through here
 * from whatever thread lets go of it: into the stream while the recording
 * runs; once the stop has cleared @stream, the buffer is just let go.
 */
struct AravisLender
{
  std::mutex lock;
  ArvStream *stream;           /* under @lock; NULL once the stream ends */
  AravisBlocks blocks;
};

/* A chunk feature that a frame may carry, read as a float or an
 * integer, and kept as the frame's value of the feature's name. */
struct AravisChunk
{
  const gchar *name;
  gboolean is_float;
};

struct _ZelAravisCamera
{
  ZelCamera parent_instance;

  /* Guards the device and every call into it: triggers, flushes and
   * temperatures come from any thread. Recursive, since property helpers
   * nest. */
  GRecMutex lock;
  gchar *device_id;            /* as asked for; NULL or "" for the first found */
  ArvCamera *arv;
  gchar *opened_id;            /* the id of the device that @arv drives */
  gulong lost_handler;
  gboolean open_tried;         /* since the last change of device */
  gchar *reset_id;             /* the device that zel's reset was made on */
  gchar *open_error;           /* why the last open failed */
  gchar *silent_reason;        /* why a read found the device silent */
  gint64 silent_until;         /* until when that holds for an open */
  AravisShared *shared;
  gchar *feature;              /* the feature that "feature-value" reads */
  gchar *command_text;         /* what executed it, when it is a command */

  /* Stream settings, applied at each start. */
  gdouble timeout;             /* of a grab, in seconds; 0: automatic */
  guint buffer_count;
  guint packet_size;           /* 0: negotiated with the device */
  gboolean packet_resend;
  gboolean packet_socket;      /* asked for: where it works */
  guint socket_buffer_size;    /* 0: grown as frames need */
  /* The running stream's: whether it receives through the packet socket,
   * and whether a frame came through it yet. */
  gboolean packet_socket_used;
  gboolean frame_came;
  gint64 stream_opened;        /* monotonic time */

  /* The running recording; changed by start and stop only. */
  ArvStream *stream;
  gboolean recording;
  gint64 grab_timeout_us;
  gint64 automatic_us;         /* the last automatic grab timeout; 1 s before any */
  gboolean asynchronous;       /* delivered back to back by the host */
  ZelFrameLayout whole;        /* the recording's whole frame */
  ZelFrameLayout expected;     /* its region, as the device sends it */
  guint sensor_width, sensor_height;
  AravisBlocks blocks;
  guint64 packets_missing;     /* of the last stream */
  guint64 packets_resent;      /* of the last stream */
  guint negotiated_packet_size; /* of the last stream; 0 before any */
  AravisLender *lender;        /* of the running recording's stream */
  /* The chunk features that the device sends with each frame, read
   * through @chunk_parser; none when it sends none. */
  ArvChunkParser *chunk_parser;
  const AravisChunk *chunks[8];
  guint n_chunks;
  /* What a frame without chunks says of its exposure (in seconds) and
   * gain: as read at the start and written since; NaN when the device
   * has none. */
  std::atomic<gdouble> exposure_time;
  std::atomic<gdouble> gain;
  gboolean dropping;           /* from the start of its dispose */
};

struct _ZelAravisCameraClass
{
  ZelCameraClass parent_class;
};

/* How long a drop waits for the device as it lets it go; the rest goes on
 * in the background. */
static constexpr gint64 aravis_drop_wait_us = 50 * 1000;

/* ---- Pixel formats (zel-aravis-formats.cpp) ---- */

/* The zel format of a GenICam one; FALSE for one that zel cannot
 * describe (colour, packed Bayer, signed). */
gboolean       format_from_genicam (ArvPixelFormat  genicam,
                                    ZelPixelFormat *format,
                                    guint          *bits);
/* The names of the device's pixel formats that zel describes, in the
 * device's order. */
gchar        **format_choices      (ArvCamera      *arv);
/* Sets the device's pixel format to the one of format_choices() that
 * @text names, without regard to case, "-" and "_" (Mono8, mono8,
 * bayer-rg8); a refusal lists the choices. */
gboolean       format_set          (ArvCamera      *arv,
                                    const gchar    *device_name,
                                    const gchar    *text,
                                    GError        **error);

/* ---- The device (zel-aravis-device.cpp) ---- */

/* What a call into Aravis on another thread found. */
struct AravisOutcome
{
  gboolean done = FALSE;
  gdouble value = 0;
  GError *error = NULL;

  ~AravisOutcome () { g_clear_error (&error); }
};

/* Drops a reference to an Aravis object, on a thread of its own when the
 * device is gone (@device_lost). */
void         aravis_let_go            (gpointer         object,
                                       gboolean         device_lost);
/* Runs @work and waits for it at most @wait_us; TRUE if it ended in that
 * time. */
gboolean     aravis_call              (gint64           wait_us,
                                       std::function<void ()> work);
/* The device's name for messages; under @lock. */
const gchar *aravis_device_name       (ZelAravisCamera *self);
/* How long a call waits for the device to answer; under @lock. */
gint64       aravis_answer_us         (ZelAravisCamera *self);
/* From now on the device counts as gone: no call waits for it. */
void         aravis_mark_lost         (ZelAravisCamera *self);
/* Runs @work on the open device as an aravis_call() that waits @wait_us;
 * a device that does not answer counts as gone. Under @lock. */
gboolean     aravis_call_device       (ZelAravisCamera *self,
                                       gint64           wait_us,
                                       const gchar     *what,
                                       std::function<gboolean (ArvCamera *, AravisOutcome *)> work,
                                       AravisOutcome   *outcome,
                                       GError         **error);
/* Whether the open device answers a read in @wait_us; under @lock. */
gboolean     aravis_answers           (ZelAravisCamera *self,
                                       gint64           wait_us,
                                       GError         **error);
/* Lets go of the stream and (@close_device) the device, waiting at most
 * @wait_us; under @lock. */
gboolean     aravis_release           (ZelAravisCamera *self,
                                       gboolean         end_stream,
                                       gboolean         close_device,
                                       gint64           wait_us);
void         aravis_close             (ZelAravisCamera *self);
gboolean     aravis_open              (ZelAravisCamera *self,
                                       GError         **error);
gboolean     aravis_ready             (ZelAravisCamera *self,
                                       GError         **error);
ArvCamera   *aravis_for_reading       (ZelAravisCamera *self);
ArvCamera   *aravis_for_writing       (ZelAravisCamera *self,
                                       const gchar     *property,
                                       GError         **error);
gboolean     aravis_check_write       (ZelAravisCamera *self,
                                       const gchar     *property,
                                       GError          *device_error,
                                       GError         **error);
gchar       *aravis_feature_text      (ArvCamera       *arv,
                                       const gchar     *name,
                                       GError         **error);
gboolean     aravis_set_feature_text  (ArvCamera       *arv,
                                       const gchar     *name,
                                       const gchar     *value,
                                       GError         **error);
gboolean     aravis_has_feature       (ArvCamera       *arv,
                                       const gchar     *name);
void         aravis_describe_device   (ArvCamera       *arv,
                                       ZelFrameLayout  *whole);
void         aravis_describe_whole    (ZelAravisCamera *self,
                                       ZelFrameLayout  *whole);
ZelCameraTriggerMode aravis_get_trigger_mode (ArvCamera *arv);
void         aravis_set_trigger_mode  (ArvCamera           *arv,
                                       ZelCameraTriggerMode mode,
                                       GError             **error);
void         aravis_set_frame_rate    (ArvCamera       *arv,
                                       gdouble          rate,
                                       GError         **error);
GValueArray *aravis_binnings          (ArvCamera       *arv,
                                       gboolean         horizontal);
gchar      **aravis_list_devices      (void);
/* The feature @name (a category: its tree) as text: each feature's type,
 * access, value, range or choices and description. */
gchar       *aravis_feature_tree      (ArvCamera       *arv,
                                       const gchar     *name,
                                       GError         **error);
/* The device's own bounds of the camera's properties that it bounds, as
 * "property-ranges" holds them. */
GVariant    *aravis_ranges            (ArvCamera       *arv);
/* Why the feature @name does not change during a recording, or NULL. */
const gchar *aravis_held_by_recording (ArvCamera       *arv,
                                       const gchar     *name);
void         aravis_trigger           (ZelCamera       *camera,
                                       GError         **error);
gboolean     aravis_get_temperature   (ZelCamera       *camera,
                                       gdouble         *celsius,
                                       GError         **error);

/* ---- The stream (zel-aravis-stream.cpp) ---- */

/* Ends acquisition and drops the stream; under @lock. */
void         aravis_end_stream        (ZelAravisCamera *self,
                                       gboolean         close_device,
                                       gint64           wait_us);
void         aravis_start_recording   (ZelCamera       *camera,
                                       GError         **error);
void         aravis_stop_recording    (ZelCamera       *camera);
gboolean     aravis_capture_frame     (ZelCamera       *camera,
                                       ZelFrame        *frame,
                                       GError         **error);
void         aravis_unlock            (ZelCamera       *camera);
void         aravis_unlock_stop       (ZelCamera       *camera);
void         aravis_flush             (ZelCamera       *camera);
