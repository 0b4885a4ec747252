/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The faults camera over the test camera, the replay camera and the
 * mock: every fault, through the frame callback and through grabs, with
 * what the consumer saw held against the records of what was injected;
 * the same seed twice, another seed; a disconnect and the reconnect. */

#include <zel.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <json-glib/json-glib.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/* The test camera's frames: 64 × 48, pixel (x, y) of its frame n is
 * (x + 3 y + n) mod 256, "frame-counter" n, timestamp n µs. */
constexpr guint WIDTH = 64, HEIGHT = 48, FRAMES = 40;

// A copy of what the checks need from one frame. Nothing in it points into the ZelFrame, so it
// stays usable after the frame is released or the callback has returned.
struct Seen
{
  // The key that ties a frame to the records: check_seen looks for it in Record.frame.
  guint64 id;
  // Stays -1 when the frame carries no "frame-counter" metadata.
  gint64 counter;            /* the test camera's number */
  gint64 timestamp;
  ZelFrameStatus status;
  gsize missing;
  gboolean intact;           /* the pattern of its number */
  // The whole buffer, so that two runs can be compared byte for byte.
  std::string bytes;
};

static Seen
seen_of (const ZelFrame *frame)
{
  Seen seen {};
  const GValue *counter = zel_frame_get_meta (frame, "frame-counter");

  seen.id = frame->camera_frame_id;
  seen.counter = counter != NULL ? g_value_get_int64 (counter) : -1;
  seen.timestamp = frame->timestamp;
  seen.status = frame->status;
  seen.missing = frame->missing;
  seen.intact = TRUE;
  // Pixels are one byte each and rows start a stride apart, which may be more than the width. The
  // cast to guint8 does the mod 256 of the pattern: x = 10, y = 40 and counter = 200 give 330,
  // stored as 74.
  for (guint y = 0; y < frame->height; y++)
    for (guint x = 0; x < frame->width; x++)
      if (frame->data[y * frame->stride + x] != (guint8) (x + 3 * y + seen.counter))
        seen.intact = FALSE;
  // Pixels may be zero, so the length is given instead of relying on a terminating NUL.
  seen.bytes.assign ((const char *) frame->data, frame->size);
  return seen;
}

// One line of the "injections" property, parsed. The members with a default of 0 are read just
// where the line has them, so 0 can also mean that the line said nothing.
struct Record
{
  // The number of the frame the fault fell on, in the same count as Seen.id.
  gint64 frame;
  std::string kind;
  gint64 offset = 0;         /* a jitter's */
  gint64 missing = 0;        /* an incomplete frame's */
};

// Reads the "injections" text of the camera, one JSON object to a line, and returns the records in
// the order of the lines. A line that doesn't parse aborts the test, so a broken record can't pass
// as a missing one.
static std::vector<Record>
records_of (ZelCamera *camera)
{
  g_autofree gchar *text = NULL;
  std::vector<Record> records;

  g_object_get (camera, "injections", &text, NULL);
  // A NULL text counts as an empty one, which splits into no lines and so gives no records.
  g_auto (GStrv) lines = g_strsplit (text != NULL ? text : "", "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    {
      // Text that ends in a newline leaves an empty last piece, which holds no object to read.
      if (**line == '\0')
        continue;
      g_autoptr (JsonParser) parser = json_parser_new ();
      g_assert_true (json_parser_load_from_data (parser, *line, -1, NULL));
      // The parser owns the object and its strings. The record copies what it keeps, since the
      // parser is freed at the end of this turn of the loop.
      JsonObject *object = json_node_get_object (json_parser_get_root (parser));
      Record record;
      record.frame = json_object_get_int_member (object, "frame");
      record.kind = json_object_get_string_member (object, "kind");
      if (json_object_has_member (object, "offset"))
        record.offset = json_object_get_int_member (object, "offset");
      if (json_object_has_member (object, "missing"))
        record.missing = json_object_get_int_member (object, "missing");
      records.push_back (record);
    }
  return records;
}

// Counts records, not frames: two records of a kind on the same frame count as two here, but as
// one entry in frames_of_kind.
static gsize
count_of_kind (const std::vector<Record> &records,
               const std::string         &kind)
{
  gsize count = 0;

  for (const Record &record : records)
    count += record.kind == kind;
  return count;
}

// The frame numbers as a set, so that check_seen can compare them directly with the sets it builds
// from the frames.
static std::set<gint64>
frames_of_kind (const std::vector<Record> &records,
                const std::string         &kind)
{
  std::set<gint64> frames;

  for (const Record &record : records)
    if (record.kind == kind)
      frames.insert (record.frame);
  return frames;
}

/* A faults camera on the test camera, with @settings ("NAME=VALUE ..."). */
static ZelCamera *
open_faults (const gchar *inner,
             const gchar *inner_settings,
             const gchar *settings)
{
  ZelCamera *camera = zel_test_open_camera ("faults");
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_set_from_text (camera, "camera-properties", inner_settings, &error));
  g_assert_no_error (error);
  g_assert_true (zel_camera_set_from_text (camera, "camera", inner, &error));
  g_assert_no_error (error);
  // Spaces separate the pairs, so a value can't contain one. Lists are written with ';' and get
  // their spaces back below: "drop-frames=3;7;8" sets drop-frames to "3 7 8".
  g_auto (GStrv) pairs = g_strsplit (settings, " ", -1);
  for (gchar **pair = pairs; *pair != NULL; pair++)
    {
      // Doubled or trailing spaces leave empty pieces.
      if (**pair == '\0')
        continue;
      // At most two parts, so a value may itself contain '='. A pair without any '=' isn't
      // allowed: parts[1] would be NULL.
      g_auto (GStrv) parts = g_strsplit (*pair, "=", 2);
      // g_strdelimit changes the string in place and returns the same pointer, so it works on a
      // copy, and that copy is what gets freed.
      g_autofree gchar *value = g_strdelimit (g_strdup (parts[1]), ";", ' ');
      g_assert_true (zel_camera_set_from_text (camera, parts[0], value, &error));
      g_assert_no_error (error);
    }
  return camera;
}

// What the callbacks leave for the test that started the recording. It lives on that test's stack,
// so the callbacks have to be taken off the camera before it goes out of scope.
struct Collector
{
  // Guards seen. The end of the recording is passed on through ended instead.
  std::mutex lock;
  std::vector<Seen> seen;
  // Set after reason is stored, so whoever reads TRUE here can read reason too.
  std::atomic<gboolean> ended {FALSE};
  // An owned copy, NULL when the recording ended without an error.
  GError *reason = NULL;
};

// Copies the frame before taking the lock, so that the lock is held just for the append.
static void
on_frame (ZelCamera *,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *collector = (Collector *) user_data;
  Seen seen = seen_of (frame);
  std::lock_guard<std::mutex> hold (collector->lock);

  collector->seen.push_back (std::move (seen));
}

// Takes a copy of the error, because the one passed in belongs to whoever emits the signal.
static void
on_ended (ZelCamera    *,
          const GError *reason,
          gpointer      user_data)
{
  auto *collector = (Collector *) user_data;

  if (reason != NULL)
    collector->reason = g_error_copy (reason);
  // Has to come last: it releases the wait in record_frames, which then goes on to read reason.
  collector->ended = TRUE;
}

/* The frames of one recording through the frame callback, to its end. */
static std::vector<Seen>
record_frames (ZelCamera *camera,
               GError   **reason)
{
  Collector collector;
  g_autoptr (GError) error = NULL;

  // Set before the start, as the way frames are delivered has to be settled by then; grab_frames
  // sets the opposite.
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  // Connected before the start, since a short recording can be over within milliseconds and its
  // end would otherwise be missed. 40 frames at 5000 a second take 8 ms.
  gulong handler = g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), &collector);
  g_assert_true (zel_camera_set_frame_callback (camera, on_frame, &collector, NULL, &error));
  g_assert_no_error (error);
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  // Nothing here ends the recording, so the camera has to do it: the caller needs a frame limit in
  // the inner settings, such as "frames=40", or a disconnect.
  zel_test_wait_until ([&] { return collector.ended.load (); });
  zel_camera_stop_recording (camera, NULL);
  // Both the handler and the frame callback hold a pointer to the local collector, so they are
  // removed before this function returns.
  g_signal_handler_disconnect (camera, handler);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  // The caller takes over the error and has to free it; without a place to put it, it is freed
  // here. *reason is overwritten, so it should be NULL on entry.
  if (reason != NULL)
    *reason = collector.reason;
  else
    g_clear_error (&collector.reason);
  return collector.seen;
}

/* @frames grabs of one recording; a grab that fails counts in @failures
 * by its error code. Stops at an error other than a timeout. */
static std::vector<Seen>
grab_frames (ZelCamera           *camera,
             guint                frames,
             std::map<gint, int> *failures,
             GError             **last_error)
{
  // Every grab counts as one of the tries, whether or not it brings a frame. With 40 tries and 8
  // timeouts, 32 frames are returned.
  std::vector<Seen> seen;
  g_autoptr (GError) error = NULL;

  // Undoes what record_frames may have set on the same camera.
  g_object_set (camera, "transfer-asynchronously", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  for (guint i = 0; i < frames; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

      if (frame == NULL)
        {
          g_assert_nonnull (error);
          // Counted before the check below, so an error that ends the loop is in the map as well.
          if (failures != NULL)
            (*failures)[error->code]++;
          // A timeout costs one frame and the recording goes on; after another error, such as a
          // disconnect, further grabs would have nothing to wait for.
          if (error->code != ZEL_CAMERA_ERROR_TIMEOUT)
            {
              // A copy, because error is freed when this function returns.
              if (last_error != NULL)
                *last_error = g_error_copy (error);
              break;
            }
          // A GError has to be NULL again before it is passed to the next call.
          g_clear_error (&error);
          continue;
        }
      seen.push_back (seen_of (frame));
    }
  // Also reached after an error broke the loop, when the recording may have ended already, so the
  // result is ignored.
  zel_camera_stop_recording (camera, NULL);
  return seen;
}

/* What the consumer saw, held against the records, for one fault. */
static void
check_seen (const gchar               *kind,
            const std::vector<Seen>   &seen,
            const std::vector<Record> &records)
{
  // Each kind of fault is worked out again from the frames alone: gaps in the ids, ids seen twice,
  // ids out of order, frames marked incomplete and frames with wrong pixels. These sets are then
  // compared with the records.
  const std::set<gint64> injected = frames_of_kind (records, kind);
  std::map<guint64, int> times;
  std::set<gint64> late, incomplete, damaged;
  guint64 highest = 0;
  // The distance between the two numberings, taken from the first frame seen, so that the test
  // camera's count needn't begin at 0. A first frame with counter 3 and id 1 gives 2, and the
  // later frames have to keep that distance.
  gint64 base = seen.empty () ? 0 : seen[0].counter - (gint64) seen[0].id;

  g_assert_false (seen.empty ());
  // The pixels' own number shows whether the id is right. In the wrap case the setting is 3, and
  // ids run modulo 8, the values of three bits: with a base of 0, counter 9 has to arrive as id 1.
  for (const Seen &frame : seen)
    {
      /* The frame id is the inner camera's frame number, the pixels its
       * frame's. */
      if (g_str_equal (kind, "sequence-wrap"))
        g_assert_cmpuint (frame.id, ==, (guint64) (frame.counter - base) % 8);
      else
        g_assert_cmpint (frame.counter - base, ==, (gint64) frame.id);
      // A frame is late when it is first seen after a higher id. For 3, 5, 4, 6 the 4 arrives
      // while highest is 5, so late is {4}. The second sighting of a duplicate isn't counted,
      // because its entry in times is no longer 0.
      if (times[frame.id]++ == 0 && frame.id < highest)
        late.insert ((gint64) frame.id);
      highest = MAX (highest, frame.id);
      // Incomplete frames are kept out of damaged, since missing data may well break the pattern
      // and would otherwise look like corruption.
      if (frame.status == ZEL_FRAME_STATUS_INCOMPLETE)
        {
          incomplete.insert ((gint64) frame.id);
          g_assert_cmpuint (frame.missing, >, 0);
        }
      else if (!frame.intact)
        damaged.insert ((gint64) frame.id);
    }

  // Gaps can be found just up to the highest id seen. Ids 0, 1, 2, 4, 5, 6, 9 give {3, 7, 8}.
  std::set<gint64> missing, twice;
  for (guint64 id = 0; id <= highest; id++)
    if (times.count (id) == 0)
      missing.insert ((gint64) id);
  // Apart from the wrap case, an id may come once or twice; three times fails the test. Wrapped
  // ids repeat by design: 40 frames spread over 8 ids make 5 of each.
  for (const auto &entry : times)
    if (entry.second == 2)
      twice.insert ((gint64) entry.first);
    else if (!g_str_equal (kind, "sequence-wrap"))
      g_assert_cmpint (entry.second, ==, 1);

  /* Only the fault of the case, each as injected. */
  auto expect = [&] (const gchar *which, const std::set<gint64> &found) {
    // The set that belongs to the case has to match the records exactly, and the other sets have
    // to be empty, so one fault can't cause traces of another. For "delay" and "jitter" no set
    // matches, so all five must be empty. The wrap case is left out, as repeated ids would look
    // like duplicates and late frames.
    if (g_str_equal (kind, which))
      {
        g_assert_false (injected.empty ());
        /* A fault after the consumer's last frame shows nowhere. */
        std::set<gint64> shown;
        // If frame 39 of 40 was dropped, the highest id seen is 38. The drop leaves no gap that
        // the loop above could find, so its record isn't expected either.
        for (gint64 frame : injected)
          if (frame < (gint64) highest)
            shown.insert (frame);
        g_assert_true (found == shown);
      }
    else if (!g_str_equal (kind, "sequence-wrap"))
      g_assert_true (found.empty ());
  };
  expect ("drop", missing);
  expect ("duplicate", twice);
  expect ("reorder", late);
  expect ("incomplete", incomplete);
  expect ("corrupt", damaged);

  // Some records carry a number that the frame itself has to show. A record whose frame didn't
  // arrive matches nothing here and is passed over.
  for (const Record &record : records)
    {
      // The test camera's timestamp is its counter in microseconds, held as nanoseconds, and the
      // offset is added to that: counter 5 with offset -300 has to read 4700.
      if (record.kind == "jitter")
        for (const Seen &frame : seen)
          if ((gint64) frame.id == record.frame)
            g_assert_cmpint (frame.timestamp, ==, frame.counter * 1000 + record.offset);
      // The frame has to report exactly as much missing as the record says was taken away.
      if (record.kind == "incomplete")
        for (const Seen &frame : seen)
          if ((gint64) frame.id == record.frame)
            g_assert_cmpuint (frame.missing, ==, (gsize) record.missing);
    }
  // Jitter touches each frame, so there has to be a record for as many different frames as were
  // seen.
  if (g_str_equal (kind, "jitter"))
    g_assert_cmpuint (frames_of_kind (records, "jitter").size (), ==, seen.size ());
  // A delay leaves no mark on ids, pixels or status, so beyond the empty sets above just its
  // record can be checked.
  if (g_str_equal (kind, "delay"))
    g_assert_false (injected.empty ());
}

// One row of the table below. The kind is the name used in the records, and main also builds the
// test paths from it.
struct FaultCase
{
  const gchar *kind;
  const gchar *settings;
};

// Most rows name fixed frames as well as a rate. The fixed frames make sure that the fault occurs
// whatever the seed picks, which check_seen needs, as it refuses an empty set of records. Drops at
// 7 and 8 also make a gap of two frames.
static const FaultCase fault_cases[] = {
  { "drop", "drop-frames=3;7;8 drop-rate=0.1" },
  { "duplicate", "duplicate-frames=2;9 duplicate-rate=0.1" },
  { "reorder", "reorder-frames=4;12 reorder-rate=0.05" },
  { "delay", "delay-frames=5 delay=0.01" },
  { "incomplete", "incomplete-frames=6;10 incomplete-rate=0.1" },
  { "corrupt", "corrupt-frames=1;11 corrupt-rate=0.1" },
  { "jitter", "jitter=0.000002" },
  { "sequence-wrap", "sequence-wrap=3" },
};

static void
test_fault_by_callback (gconstpointer data)
{
  const FaultCase *fault = (const FaultCase *) data;
  // The limit of 40 frames lets the recording end by itself, which record_frames waits for.
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "frames=40 frame-rate=5000",
                                              fault->settings);
  // A fixed seed, so that the rates pick the same frames on every run of the test.
  g_object_set (camera, "seed", (guint64) 7, NULL);
  g_autoptr (GError) reason = NULL;

  std::vector<Seen> seen = record_frames (camera, &reason);
  /* The inner camera's normal end is the faults camera's. */
  g_assert_no_error (reason);
  check_seen (fault->kind, seen, records_of (camera));
}

static void
test_fault_by_grab (gconstpointer data)
{
  const FaultCase *fault = (const FaultCase *) data;
  // No frame limit here: the number of grabs bounds the recording. Dropped frames use up no grab,
  // so ids can go past 39.
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "", fault->settings);
  g_object_set (camera, "seed", (guint64) 7, NULL);

  std::vector<Seen> seen = grab_frames (camera, FRAMES, NULL, NULL);
  check_seen (fault->kind, seen, records_of (camera));
}

/* Grabs that time out lose their frame, and say so. */
static void
test_grab_timeout (void)
{
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "", "timeout-rate=0.2 seed=3");
  std::map<gint, int> failures;

  std::vector<Seen> seen = grab_frames (camera, FRAMES, &failures, NULL);
  const std::set<gint64> timeouts = frames_of_kind (records_of (camera), "timeout");
  g_assert_false (timeouts.empty ());
  // One record for each failed grab: the wrapper neither reports a timeout it didn't record nor
  // records one it didn't report.
  g_assert_cmpint (failures[ZEL_CAMERA_ERROR_TIMEOUT], ==, (int) timeouts.size ());
  // Other errors would have ended the grabs early and left this sum short of 40.
  g_assert_cmpuint (seen.size () + timeouts.size (), ==, FRAMES);
  // The frame of a timed-out grab is gone for good and must not turn up in a later one.
  for (const Seen &frame : seen)
    g_assert_false (timeouts.count ((gint64) frame.id));
}

/* The same seed, and settings, twice: the same records and frames,
 * through callbacks and through grabs; another seed: others. */
static void
test_same_seed_same_run (void)
{
  const gchar *settings = "drop-rate=0.1 duplicate-rate=0.1 reorder-rate=0.1 incomplete-rate=0.1 "
                          "corrupt-rate=0.1 jitter=0.000001";
  std::string runs[2][2];   /* [seed][which]: records, frames */

  for (guint seed = 0; seed < 2; seed++)
    for (guint pass = 0; pass < 2; pass++)
      {
        // A new camera for each pass, so that no state of an earlier recording can make the runs
        // agree or differ.
        g_autoptr (ZelCamera) camera = open_faults ("testcam", "frames=40 frame-rate=5000", settings);
        g_object_set (camera, "seed", (guint64) (seed + 11), NULL);
        /* A slow consumer in one pass, a fast one in the other. */
        std::vector<Seen> seen = pass == 0 ? record_frames (camera, NULL)
                                           : grab_frames (camera, FRAMES, NULL, NULL);
        g_autofree gchar *records = NULL;
        g_object_get (camera, "injections", &records, NULL);
        // Id, timestamp and pixels in one string. It can contain zero bytes, so it is compared as
        // a std::string and not as C text.
        std::string frames;
        for (const Seen &frame : seen)
          frames += std::to_string (frame.id) + ":" + std::to_string (frame.timestamp) + ":" +
                    frame.bytes + ";";
        // The callback pass has to run first, as its records are what the grabs are compared with.
        // The grabs' frames aren't compared, just their records.
        if (pass == 0)
          {
            runs[seed][0] = records;
            runs[seed][1] = frames;
          }
        else
          {
            /* Grabs, one after the other, meet the same faults on the
             * same frames as the callback did. */
            g_assert_cmpstr (records, ==, runs[seed][0].c_str ());
          }
      }
  // Without this, a seed that had no effect would pass the other comparisons.
  g_assert_true (runs[0][0] != runs[1][0]);
  g_assert_true (runs[0][1] != runs[1][1]);

  // A further callback run for each seed, on a new camera. This time the frames have to be
  // identical too, timestamps and pixels included.
  for (guint seed = 0; seed < 2; seed++)
    {
      g_autoptr (ZelCamera) camera = open_faults ("testcam", "frames=40 frame-rate=5000", settings);
      g_object_set (camera, "seed", (guint64) (seed + 11), NULL);
      std::vector<Seen> seen = record_frames (camera, NULL);
      g_autofree gchar *records = NULL;
      g_object_get (camera, "injections", &records, NULL);
      std::string frames;
      for (const Seen &frame : seen)
        frames += std::to_string (frame.id) + ":" + std::to_string (frame.timestamp) + ":" +
                  frame.bytes + ";";
      g_assert_cmpstr (records, ==, runs[seed][0].c_str ());
      g_assert_true (frames == runs[seed][1]);
    }
}

/* The same faults through callbacks and grabs, whatever the pace: the
 * records of frames that both saw are the same. */
static void
test_pace_does_not_matter (void)
{
  const gchar *settings = "drop-rate=0.2 duplicate-rate=0.1 seed=5";
  // The same 40 frames in about 4 ms here and about 200 ms on the slow camera.
  g_autoptr (ZelCamera) fast = open_faults ("testcam", "frames=40 frame-rate=10000", settings);
  g_autoptr (ZelCamera) slow = open_faults ("testcam", "frames=40 frame-rate=200", settings);

  record_frames (fast, NULL);
  record_frames (slow, NULL);
  g_autofree gchar *a = NULL, *b = NULL;
  g_object_get (fast, "injections", &a, NULL);
  g_object_get (slow, "injections", &b, NULL);
  // Compared as text, so the order of the records and all their members have to agree, not just
  // the frames hit.
  g_assert_cmpstr (a, ==, b);
}

/* A disconnect ends the recording with the device-lost error; calls fail
 * until the reconnect; then the same camera records again. */
static void
test_disconnect_and_reconnect (gconstpointer data)
{
  const gboolean by_grab = GPOINTER_TO_INT (data);
  // No frame limit, because the disconnect is what ends this recording.
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "frame-rate=5000",
                                              "disconnect-at=5 reconnect-after=0.3");
  g_autoptr (GError) reason = NULL;
  g_autoptr (GError) error = NULL;
  std::vector<Seen> seen;

  if (by_grab)
    seen = grab_frames (camera, FRAMES, NULL, &reason);
  else
    seen = record_frames (camera, &reason);
  // The error code is the general one, so the message is what tells a lost device from other
  // failures.
  g_assert_error (reason, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (reason->message, "went away"));
  // The disconnect falls on frame 5, so frames 0 to 4 have arrived. Its record, checked at the
  // end, carries the 5.
  g_assert_cmpuint (seen.size (), ==, 5);
  g_assert_false (zel_camera_is_recording (camera));

  /* Away: a start and a setting fail. */
  g_assert_false (zel_camera_start_recording (camera, &error));
  // These calls have to come before the 0.3 of reconnect-after has passed; after that they would
  // be expected to succeed.
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "went away"));
  g_clear_error (&error);
  g_assert_false (zel_camera_set_from_text (camera, "exposure-time", "0.001", &error));
  g_assert_nonnull (error);
  g_clear_error (&error);

  /* Back. */
  zel_test_wait_until ([&] {
    // The condition itself tries a start, as that is how the test learns that the device is back.
    // Failures are expected until then, so their error is dropped. The trial recording is stopped
    // at once, to leave the camera idle for the real one.
    g_autoptr (GError) ignored = NULL;
    if (!zel_camera_start_recording (camera, &ignored))
      return false;
    zel_camera_stop_recording (camera, NULL);
    return true;
  }, 20000);
  // The limit lets record_frames see an end, now that no disconnect will bring one.
  g_object_set (camera, "camera-properties", "frames=10", NULL);
  std::vector<Seen> again = by_grab ? grab_frames (camera, 10, NULL, NULL)
                                    : record_frames (camera, NULL);
  // disconnect-at is still 5, yet ten frames arrive: the disconnect must not strike again after
  // the reconnect.
  g_assert_cmpuint (again.size (), ==, 10);
  // The records cover more than the last recording: the disconnect of the first one is still
  // listed.
  std::vector<Record> records = records_of (camera);
  g_assert_cmpuint (count_of_kind (records, "disconnect"), ==, 1);
  g_assert_true (frames_of_kind (records, "disconnect") == std::set<gint64> { 5 });
  g_assert_cmpuint (count_of_kind (records, "reconnect"), ==, 1);
}

/* A disconnect that meets a stop, at every point of a short recording:
 * each recording ends once, with the device's error or with the stop,
 * and the camera records again after the reconnect. */
static void
test_disconnect_meets_stop (void)
{
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "frame-rate=5000",
                                              "reconnect-after=0");
  /* Recordings ended, and of those, by the device going away. */
  std::atomic<guint> counts[2] = {{0}, {0}};
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer that
  // G_CALLBACK can cast. The counters are atomic because the signal may come from another thread
  // than the test's.
  gulong handler = g_signal_connect (camera, "recording-ended", G_CALLBACK (+[] (
    ZelCamera *, GError *reason, gpointer data) {
      auto *counts = (std::atomic<guint> *) data;
      counts[0]++;
      if (reason != NULL && strstr (reason->message, "went away") != NULL)
        counts[1]++;
    }), counts);
  Collector collector;
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  g_assert_true (zel_camera_set_frame_callback (camera, on_frame, &collector, NULL, NULL));

  const guint rounds = 24;
  for (guint round = 0; round < rounds; round++)
    {
      g_autoptr (GError) error = NULL;

      // Disconnects at frame 0, 1 or 2 are paired with stops after 0 to 750 µs, while frames are
      // 200 µs apart. Round 0 stops at once with the disconnect at frame 0; round 4 has it at
      // frame 1 and stops after 600 µs. So the stop can come before, during or after the
      // disconnect. The six pairs each run four times.
      g_object_set (camera, "disconnect-at", (gint64) (round % 3), NULL);
      /* Back at once: the start after a disconnect takes the reconnect. */
      g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_no_error (error);
      g_usleep ((round % 6) * 150);
      zel_camera_stop_recording (camera, NULL);
      // Holds whichever of the two ended the recording.
      g_assert_false (zel_camera_is_recording (camera));
    }
  // 24 starts and 24 ends: a disconnect and a stop that meet may neither emit the signal twice nor
  // lose it.
  g_assert_cmpuint (counts[0].load (), ==, rounds);
  // Both come off here because record_frames below connects its own, and its recording must not
  // add to counts.
  g_signal_handler_disconnect (camera, handler);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);

  /* And then a whole recording, to its end. */
  g_object_set (camera, "disconnect-at", (gint64) -1, "camera-properties", "frames=10", NULL);
  // With disconnect-at at -1 no disconnect is due, so the recording has to run to its limit of ten
  // frames and end without an error.
  g_autoptr (GError) reason = NULL;
  g_assert_cmpuint (record_frames (camera, &reason).size (), ==, 10);
  g_assert_no_error (reason);
}

/* Starts and settings that fail, settings taken late. */
static void
test_failing_calls (void)
{
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "", "fail-start-rate=0.5 seed=1");
  guint failed = 0;

  for (guint i = 0; i < 20; i++)
    {
      g_autoptr (GError) error = NULL;

      // A start that worked is stopped again, so that the next turn tries a fresh one.
      if (zel_camera_start_recording (camera, &error))
        zel_camera_stop_recording (camera, NULL);
      else
        {
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
          failed++;
        }
    }
  // At a rate of 0.5, twenty tries have to show both outcomes; otherwise the setting would be
  // ignored or applied to every start. The fixed seed keeps the count the same from run to run.
  g_assert_cmpuint (failed, >, 0);
  g_assert_cmpuint (failed, <, 20);
  g_assert_cmpuint (count_of_kind (records_of (camera), "fail-start"), ==, failed);

  g_autoptr (ZelCamera) setting = open_faults ("mock", "", "fail-setting-rate=0.5 seed=2");
  failed = 0;
  for (guint i = 0; i < 20; i++)
    {
      g_autoptr (GError) error = NULL;

      if (!zel_camera_set_from_text (setting, "exposure-time", "0.002", &error))
        {
          // The message names the fault setting, which tells an injected failure from a refusal by
          // the inner camera.
          g_assert_nonnull (strstr (error->message, "fail-setting-rate"));
          failed++;
        }
    }
  g_assert_cmpuint (failed, >, 0);
  g_assert_cmpuint (failed, <, 20);
  g_assert_cmpuint (count_of_kind (records_of (setting), "fail-setting"), ==, failed);

  /* Late: the old value until the delay has passed. */
  g_autoptr (ZelCamera) late = open_faults ("mock", "", "setting-delay=2");
  g_autoptr (GError) error = NULL;
  gdouble exposure = 0;
  g_object_get (late, "exposure-time", &exposure, NULL);
  const gdouble before = exposure;
  // Has to differ from the present value, whatever that is, or the checks below couldn't tell the
  // old value from the new one.
  const gdouble wanted = before == 0.004 ? 0.003 : 0.004;
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_DOUBLE);
  g_value_set_double (&value, wanted);
  // The call succeeds at once although the value isn't in force yet, as the read right after it
  // shows.
  g_assert_true (zel_camera_set_value (late, "exposure-time", &value, &error));
  g_assert_no_error (error);
  g_object_get (late, "exposure-time", &exposure, NULL);
  g_assert_cmpfloat (exposure, ==, before);
  // No recording runs here, so the new value has to appear without frames driving it.
  zel_test_wait_until ([&] {
    g_object_get (late, "exposure-time", &exposure, NULL);
    return exposure == wanted;
  });
  g_assert_cmpuint (count_of_kind (records_of (late), "setting-delay"), ==, 1);
}

/* The wrapper's base properties are the inner camera's. */
static void
test_properties_pass_through (void)
{
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "", "");
  guint width = 0, height = 0;
  ZelFrameLayout layout;

  g_object_get (camera, "sensor-width", &width, "sensor-height", &height, NULL);
  g_assert_cmpuint (width, ==, WIDTH);
  g_assert_cmpuint (height, ==, HEIGHT);
  g_assert_true (zel_camera_get_sensor_layout (camera, &layout, NULL));
  g_assert_cmpuint (layout.width, ==, WIDTH);

  g_autoptr (ZelCamera) mock = open_faults ("mock", "", "");
  g_autoptr (GError) error = NULL;
  // Set on the wrapper, then checked in two places: read back as a property, and in the width of a
  // real frame, which shows that the inner camera took it.
  g_assert_true (zel_camera_set_from_text (mock, "roi-width", "100", &error));
  g_assert_no_error (error);
  g_object_get (mock, "roi-width", &width, NULL);
  g_assert_cmpuint (width, ==, 100);
  g_autoptr (ZelFrame) frame = NULL;
  g_assert_true (zel_camera_start_recording (mock, &error));
  frame = zel_camera_grab_new_frame (mock, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpuint (frame->width, ==, 100);
  zel_camera_stop_recording (mock, NULL);

  /* A camera that is not there, settings it refuses. */
  g_autoptr (ZelCamera) none = zel_test_open_camera ("faults");
  g_assert_false (zel_camera_set_from_text (none, "camera", "no-such-camera", &error));
  g_assert_nonnull (error);
  g_clear_error (&error);
  g_assert_false (zel_camera_start_recording (none, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_clear_error (&error);
  // The list is refused because of its second entry, though the first is a valid number.
  g_assert_false (zel_camera_set_from_text (camera, "drop-frames", "1 x", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
}

/* Faults from a file of JSON lines; the records written to another. */
static void
test_injections_files (void)
{
  ZelTestScratch scratch;
  const std::string in = scratch.path ("in.jsonl"), out = scratch.path ("out.jsonl");
  g_assert_true (g_file_set_contents (in.c_str (),
                                      "{\"frame\": 2, \"kind\": \"drop\"}\n"
                                      "{\"frame\": 4, \"kind\": \"duplicate\"}\n\n", -1, NULL));
  g_autoptr (ZelCamera) camera = open_faults ("testcam", "", "");
  g_autoptr (GError) error = NULL;
  g_assert_true (zel_camera_set_from_text (camera, "injections-file", in.c_str (), &error));
  g_assert_no_error (error);
  g_assert_true (zel_camera_set_from_text (camera, "injections-log", out.c_str (), &error));
  g_assert_no_error (error);

  // Frame 2 is dropped and 4 comes twice, so the ten grabs should bring 0, 1, 3, 4, 4, 5, 6, 7, 8,
  // 9.
  std::vector<Seen> seen = grab_frames (camera, 10, NULL, NULL);
  std::vector<Record> records = records_of (camera);
  g_assert_true (frames_of_kind (records, "drop") == std::set<gint64> { 2 });
  g_assert_true (frames_of_kind (records, "duplicate") == std::set<gint64> { 4 });
  // Cut to the first three frames, 0, 1 and 3, which show the gap at 2. With the two 4s included,
  // the check for "drop" would fail on the duplicate.
  check_seen ("drop", std::vector<Seen> (seen.begin (), seen.begin () + 3), records);

  g_autofree gchar *written = NULL, *injections = NULL;
  g_assert_true (g_file_get_contents (out.c_str (), &written, NULL, NULL));
  g_object_get (camera, "injections", &injections, NULL);
  // The log has to hold the same text as the property, and be complete once the recording has
  // stopped.
  g_assert_cmpstr (written, ==, injections);

  /* A line that is not a fault. */
  g_assert_true (g_file_set_contents (in.c_str (), "{\"frame\": 2, \"kind\": \"lost\"}\n", -1,
                                      NULL));
  // The line is valid JSON, but "lost" is no kind of fault, so the file is refused when it is set
  // and not later at a start.
  g_assert_false (zel_camera_set_from_text (camera, "injections-file", in.c_str (), &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
}

/* The replay camera and the mock, wrapped: drops show as gaps. */
static void
test_other_cameras (void)
{
  for (const gchar *inner : { "mock", "replay" })
    {
      ZelTestScratch scratch;
      std::string settings;
      if (g_str_equal (inner, "replay"))
        {
          /* Three frames of a PGM, played in a loop. */
          std::string pgm = "P5\n8 8\n255\n" + std::string (64, '\x10');
          // The header promises 8 by 8 pixels of one byte, so 64 bytes follow it.
          const std::string path = scratch.path ("f.pgm");
          g_assert_true (g_file_set_contents (path.c_str (), pgm.c_str (), pgm.size (), NULL));
          settings = "source=" + path;
        }
      g_autoptr (ZelCamera) camera = open_faults (inner, settings.c_str (), "drop-frames=1;3 seed=9");
      g_autoptr (GError) error = NULL;
      std::vector<guint64> sequence;

      g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_no_error (error);
      for (guint i = 0; i < 6; i++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
          g_assert_no_error (error);
          sequence.push_back (frame->sequence - (sequence.empty () ? frame->sequence : sequence[0]));
        }
      zel_camera_stop_recording (camera, NULL);
      // Frames 1 and 3 are dropped, so six grabs reach up to 7. The sequence numbers keep the gaps
      // instead of being closed up.
      g_assert_true (sequence == (std::vector<guint64> { 0, 2, 4, 5, 6, 7 }));
    }
}

/* zel-grab --verify scores what it saw against the records: every drop,
 * duplicate, reorder and incomplete frame caught, none reported falsely,
 * through grabs and through the frame callback. */
static void
test_grab_tool_verify (gconstpointer data)
{
  const gboolean asynchronous = GPOINTER_TO_INT (data);
  g_autofree gchar *out = NULL, *err = NULL;
  g_autoptr (GError) error = NULL;
  gint status = 0;
  // The two ways differ in what ends the run: 150 grabs, or 200 frames at 5000 a second, about 40
  // ms, within the duration given. The arguments reach the tool without a shell or open_faults in
  // between, so "3 4" keeps its plain space and needs no ';'.
  const gchar *argv[] = {
    ZEL_GRAB, "faults", "--set", "camera=testcam",
    "--set", asynchronous ? "camera-properties=frames=200 frame-rate=5000" : "camera-properties=",
    "--set", "seed=7", "--set", "drop-rate=0.05", "--set", "duplicate-rate=0.03",
    "--set", "reorder-rate=0.03", "--set", "incomplete-rate=0.03", "--set", "drop-frames=3 4",
    "--verify", asynchronous ? "--async" : "-n", asynchronous ? "--duration=5" : "150", NULL,
  };

  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out,
                               &err, &status, &error));
  g_assert_no_error (error);
  /* Frames were lost, as the faults asked: the verdict says so. */
  g_assert_true (g_spawn_check_wait_status (status, NULL) == FALSE);
  // Counts the score lines that could be read, to be checked after the loop.
  guint kinds = 0;
  g_auto (GStrv) lines = g_strsplit (out, "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    {
      gchar kind[32];
      guint64 injected, detected, missed, falsely;

      // A line such as "faults: drop: injected 9, detected 9, missed 0, false 0" fills all five
      // fields; other output fills fewer and is skipped. The limit of 31 leaves room in kind for
      // the closing NUL.
      if (sscanf (*line, "faults: %31[a-z]: injected %" G_GUINT64_FORMAT ", detected %"
                  G_GUINT64_FORMAT ", missed %" G_GUINT64_FORMAT ", false %" G_GUINT64_FORMAT,
                  kind, &injected, &detected, &missed, &falsely) != 5)
        continue;
      kinds++;
      // A kind that was never injected would pass the remaining checks without proving anything.
      g_assert_cmpuint (injected, >, 0);
      g_assert_cmpuint (detected, ==, injected);
      g_assert_cmpuint (missed, ==, 0);
      g_assert_cmpuint (falsely, ==, 0);
    }
  // Drop, duplicate, reorder and incomplete. If the tool worded its lines differently, none would
  // be read and the loop would check nothing; this makes that a failure.
  g_assert_cmpuint (kinds, ==, 4);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  // Taken by reference, because the tests run later, in g_test_run, and are given the address of
  // the table's row. The address of a copy would no longer be valid by then. The path strings can
  // be freed here, as GLib keeps its own.
  for (const FaultCase &fault : fault_cases)
    {
      g_autofree gchar *callback = g_strdup_printf ("/faults/callback/%s", fault.kind);
      g_autofree gchar *grab = g_strdup_printf ("/faults/grab/%s", fault.kind);

      g_test_add_data_func (callback, &fault, test_fault_by_callback);
      g_test_add_data_func (grab, &fault, test_fault_by_grab);
    }
  g_test_add_func ("/faults/grab/timeout", test_grab_timeout);
  g_test_add_func ("/faults/same-seed", test_same_seed_same_run);
  g_test_add_func ("/faults/pace", test_pace_does_not_matter);
  // The flag travels in the data pointer itself, so one function serves both ways of taking
  // frames.
  g_test_add_data_func ("/faults/disconnect/recording", GINT_TO_POINTER (FALSE),
                        test_disconnect_and_reconnect);
  g_test_add_data_func ("/faults/disconnect/grabbing", GINT_TO_POINTER (TRUE),
                        test_disconnect_and_reconnect);
  g_test_add_func ("/faults/disconnect/meets-stop", test_disconnect_meets_stop);
  g_test_add_func ("/faults/failing-calls", test_failing_calls);
  g_test_add_func ("/faults/properties", test_properties_pass_through);
  g_test_add_func ("/faults/injections-files", test_injections_files);
  g_test_add_func ("/faults/other-cameras", test_other_cameras);
  g_test_add_data_func ("/faults/zel-grab/verify-grab", GINT_TO_POINTER (FALSE),
                        test_grab_tool_verify);
  g_test_add_data_func ("/faults/zel-grab/verify-async", GINT_TO_POINTER (TRUE),
                        test_grab_tool_verify);
  return g_test_run ();
}
