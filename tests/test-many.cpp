/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Many cameras recording at once in one process, then all dropped: every
 * one delivers, none after its stop, and the process gets its threads and
 * its memory back. */

#include "zel-test.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

constexpr guint N_CAMERAS = 64;

/* Resident memory in kB, once the allocator has handed back what it holds
 * free: freed frames otherwise stay in its lists, and that is not a leak. */
static guint64 process_status (const gchar *field);

static guint64
resident_memory (void)
{
  malloc_trim (0);
  return process_status ("VmRSS");
}

/* A field of /proc/self/status, such as "Threads" or "VmRSS" (in kB). */
static guint64
process_status (const gchar *field)
{
  g_autofree gchar *status = NULL;
  g_autofree gchar *prefix = g_strconcat (field, ":", NULL);

  g_assert_true (g_file_get_contents ("/proc/self/status", &status, NULL, NULL));
  for (gchar *line = status; line != NULL && *line != '\0';)
    {
      gchar *next = strchr (line, '\n');

      if (g_str_has_prefix (line, prefix))
        return g_ascii_strtoull (line + strlen (prefix), NULL, 10);
      line = next != NULL ? next + 1 : NULL;
    }
  g_assert_not_reached ();
}

static void
record_all (std::vector<std::unique_ptr<ZelTestDelivery>> &deliveries,
            gulong                                  duration_us,
            guint                                   min_frames)
{
  std::vector<ZelCamera *> cameras;

  for (guint i = 0; i < N_CAMERAS; i++)
    {
      ZelCamera *camera = zel_test_open_mock ();

      deliveries.push_back (std::make_unique<ZelTestDelivery> ());
      deliveries.back ()->allowed = true;
      g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 100.0f, NULL);
      zel_camera_set_grab_func (camera, zel_test_delivery_callback, deliveries.back ().get ());
      g_assert_true (zel_camera_start_recording (camera, NULL));
      cameras.push_back (camera);
    }

  /* At least @duration_us, and until every camera has delivered
   * @min_frames: a loaded machine may take longer. */
  g_usleep (duration_us);
  zel_test_wait_until ([&] {
    return std::all_of (deliveries.begin (), deliveries.end (),
                        [&] (const auto &d) { return d->frames.load () >= min_frames; });
  });

  /* Half are stopped first, half dropped while recording. */
  for (guint i = 0; i < N_CAMERAS; i++)
    {
      if (i % 2 == 0)
        g_assert_true (zel_camera_stop_recording (cameras[i], NULL));
      g_object_unref (cameras[i]);
      deliveries[i]->allowed = false;
    }
}

static void
test_many_cameras (void)
{
  std::vector<std::unique_ptr<ZelTestDelivery>> warm_up, deliveries;

  /* A first round lets the allocator, GLib and any sanitizer runtime
   * start what they keep for the life of the process. */
  record_all (warm_up, 200000, 1);
  guint64 threads_before = process_status ("Threads");
  guint64 memory_before = resident_memory ();

  record_all (deliveries, 2 * G_USEC_PER_SEC, 50);
  g_usleep (50000);

  guint64 least = G_MAXUINT64;
  for (const auto &delivery : deliveries)
    {
      g_assert_cmpuint (delivery->late.load (), ==, 0);
      least = MIN (least, delivery->frames.load ());
    }
  /* About 200 frames each in two seconds; at least 50, which the
   * recording waited for, and none after its camera's stop or drop. */
  g_test_message ("fewest frames of a camera: %" G_GUINT64_FORMAT, least);
  g_assert_cmpuint (least, >=, 50);

  g_assert_cmpuint (process_status ("Threads"), ==, threads_before);
  guint64 memory_after = resident_memory ();
  g_test_message ("resident memory %" G_GUINT64_FORMAT " kB before, %" G_GUINT64_FORMAT " kB after",
                  memory_before, memory_after);
  if (!zel_test_memory_is_instrumented ())
    g_assert_cmpuint (memory_after, <=, memory_before + 2048);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/many/cameras", test_many_cameras);

  return g_test_run ();
}
