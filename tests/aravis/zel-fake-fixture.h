/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * A fake GigE Vision camera for a test: zel-fake-gv in a child process on
 * 127.0.0.1, with a serial of its own, so that parallel tests never meet
 * on one device. Killing it is a device that goes away; a second fixture
 * with the same serial is the device coming back; a stall is a device
 * that stops for a while.
 */

#include <gio/gio.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#ifndef ZEL_FAKE_GV
#error "ZEL_FAKE_GV names the fixture's program"
#endif

struct FakeOptions
{
  bool pattern = true;
  double loss = 0;                /* share of stream packets lost */
  double trigger_frequency = -1;  /* of the simulated external trigger; < 0: the fake's */
  const char *address = NULL;     /* a loopback address; NULL: 127.0.0.1 */
  /* In a network of its own, joined to the test's by a veth pair named
   * zel-veth<N> here: the device answers on 10.77.<N>.2, the test's end
   * is 10.77.<N>.1. Needs the test in a network of its own
   * (fake_enter_own_network()). -1: on the loopback interface. */
  int veth = -1;
};

class FakeCamera
{
public:
  explicit FakeCamera (const std::string &serial_number, const FakeOptions &options = FakeOptions ())
    : serial (serial_number)
  {
    std::vector<std::string> args = { ZEL_FAKE_GV, "--serial", serial };
    if (options.pattern)
      args.push_back ("--pattern");
    if (options.loss > 0)
      args.insert (args.end (), { "--loss", number (options.loss) });
    if (options.address != NULL)
      args.insert (args.end (), { "--address", options.address });
    if (options.trigger_frequency >= 0)
      args.insert (args.end (), { "--trigger-frequency", number (options.trigger_frequency) });
    g_autofree gchar *device_address = g_strdup_printf ("10.77.%d.2", options.veth);
    if (options.veth >= 0)
      {
        /* It waits for its end of the pair, then is the device. */
        args.insert (args.end (), { "--address", device_address });
        args.insert (args.begin (), { "unshare", "-n", "sh", "-c",
                                      "i=0; while ! ip -o addr show dev veth 2>/dev/null | "
                                      "grep -q 10.77; do i=$((i+1)); [ $i -lt 3000 ] || exit 1; "
                                      "sleep 0.01; done; exec \"$0\" \"$@\"" });
      }
    std::vector<const gchar *> argv;
    for (const auto &arg : args)
      argv.push_back (arg.c_str ());
    argv.push_back (NULL);

    g_autoptr (GError) error = NULL;
    process = g_subprocess_newv (argv.data (), (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                   G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 &error);
    g_assert_no_error (error);
    output = g_data_input_stream_new (g_subprocess_get_stdout_pipe (process));
    if (options.veth >= 0)
      join_by_veth (options.veth);
    const std::string ready = read_line ();
    g_assert_cmpstr (ready.c_str (), ==, "ready");
  }

  ~FakeCamera ()
  {
    /* Closing stdin ends it; a killed one has ended already. */
    if (stopped)
      resume ();
    g_output_stream_close (g_subprocess_get_stdin_pipe (process), NULL, NULL);
    g_subprocess_wait (process, NULL, NULL);
    g_object_unref (output);
    g_object_unref (process);
  }

  FakeCamera (const FakeCamera &) = delete;
  FakeCamera &operator= (const FakeCamera &) = delete;

  /* Aravis's id of the device. */
  std::string id () const { return "Aravis-Fake-" + serial; }

  /* The device goes away at once, as a pulled cable. */
  void kill ()
  {
    g_subprocess_send_signal (process, SIGKILL);
    g_subprocess_wait (process, NULL, NULL);
  }

  /* The device stalls for @ms milliseconds: no frame, no answer (its
   * frames hold the pattern). */
  void stall (guint ms)
  {
    g_autoptr (GError) error = NULL;
    g_autofree gchar *command = g_strdup_printf ("stall %u\n", ms);

    g_output_stream_write_all (g_subprocess_get_stdin_pipe (process), command, strlen (command),
                               NULL, NULL, &error);
    g_assert_no_error (error);
    const std::string said = read_line ();
    g_assert_cmpstr (said.c_str (), ==, "stalled");
  }

  /* The device stops answering anything, as a device that hangs, until
   * resume(). */
  void stop ()
  {
    g_subprocess_send_signal (process, SIGSTOP);
    stopped = true;
    /* A thread that runs as the signal comes may answer one more request:
     * the device hangs once each of its threads is stopped. */
    g_autofree gchar *tasks = g_strdup_printf ("/proc/%s/task", g_subprocess_get_identifier (process));
    for (bool all = false; !all; )
      {
        g_autoptr (GDir) dir = g_dir_open (tasks, 0, NULL);
        g_assert_nonnull (dir);
        all = true;
        for (const gchar *task; all && (task = g_dir_read_name (dir)) != NULL; )
          {
            g_autofree gchar *path = g_build_filename (tasks, task, "stat", NULL);
            g_autofree gchar *stat = NULL;
            /* The state follows the name in parentheses. */
            if (g_file_get_contents (path, &stat, NULL, NULL))
              {
                const gchar *state = strrchr (stat, ')');
                all = state != NULL && (state[2] == 'T' || state[2] == 't');
              }
          }
        if (!all)
          g_usleep (1000);
      }
  }

  void resume ()
  {
    g_subprocess_send_signal (process, SIGCONT);
    stopped = false;
  }

  /* The device's registers, as the device holds them. */
  std::map<std::string, guint> registers ()
  {
    g_autoptr (GError) error = NULL;
    std::map<std::string, guint> values;

    g_output_stream_write_all (g_subprocess_get_stdin_pipe (process), "registers\n", 10, NULL,
                               NULL, &error);
    g_assert_no_error (error);
    for (std::string line = read_line (); line != "end"; line = read_line ())
      {
        const auto equals = line.find ('=');
        g_assert_true (equals != std::string::npos);
        values[line.substr (0, equals)] = (guint) g_ascii_strtoull (line.c_str () + equals + 1,
                                                                   NULL, 10);
      }
    return values;
  }

  const std::string serial;

private:
  /* unshare(1) runs the shell in its own process: its network is that
   * process's. */
  void join_by_veth (int n)
  {
    const std::string pid = g_subprocess_get_identifier (process);
    /* Until unshare(1) made its network, the process is in this one. */
    g_autofree gchar *own = g_file_read_link ("/proc/self/ns/net", NULL);
    g_autofree gchar *theirs_path = g_strdup_printf ("/proc/%s/ns/net", pid.c_str ());
    for (gint64 deadline = g_get_monotonic_time () + 30 * G_USEC_PER_SEC;;)
      {
        g_autofree gchar *theirs = g_file_read_link (theirs_path, NULL);
        if (theirs != NULL && g_strcmp0 (theirs, own) != 0)
          break;
        g_assert_cmpint (g_get_monotonic_time (), <, deadline);
        g_usleep (1000);
      }
    g_autofree gchar *here = g_strdup_printf ("zel-veth%d", n);
    g_autofree gchar *near = g_strdup_printf ("10.77.%d.1/24", n);
    g_autofree gchar *far = g_strdup_printf ("10.77.%d.2/24", n);
    const std::vector<std::vector<const char *>> commands = {
      { "ip", "link", "add", here, "type", "veth", "peer", "name", "veth", "netns", pid.c_str () },
      { "ip", "addr", "add", near, "dev", here },
      { "ip", "link", "set", here, "up" },
      { "nsenter", "-t", pid.c_str (), "-n", "ip", "link", "set", "lo", "up" },
      { "nsenter", "-t", pid.c_str (), "-n", "ip", "link", "set", "veth", "up" },
      { "nsenter", "-t", pid.c_str (), "-n", "ip", "addr", "add", far, "dev", "veth" },
    };
    for (auto command : commands)
      {
        g_autoptr (GError) error = NULL;
        gint status = 0;

        command.push_back (NULL);
        g_spawn_sync (NULL, (gchar **) command.data (), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL,
                      NULL, NULL, &status, &error);
        g_assert_no_error (error);
        g_spawn_check_wait_status (status, &error);
        g_assert_no_error (error);
      }
  }

  static std::string number (double value)
  {
    gchar text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_dtostr (text, sizeof text, value);
  }

  std::string read_line ()
  {
    g_autoptr (GError) error = NULL;
    gsize length = 0;
    g_autofree gchar *line = g_data_input_stream_read_line (output, &length, NULL, &error);

    g_assert_no_error (error);
    g_assert_nonnull (line);
    return line;
  }

  GSubprocess *process = NULL;
  GDataInputStream *output = NULL;
  bool stopped = false;
};

static inline bool
fake_write_file (const char *path, const char *text)
{
  const int fd = open (path, O_WRONLY);
  if (fd < 0)
    return false;
  const bool written = write (fd, text, strlen (text)) == (ssize_t) strlen (text);
  close (fd);
  return written;
}

/*
 * Moves the process into a network of its own, before it starts any
 * thread: its loopback interface up, with 127.0.0.2 beside 127.0.0.1.
 * Tests that run at once then never meet on a device's control port, and
 * one test can run two devices. Without the rights to (no user
 * namespaces), the test stays on the machine's network and says so.
 */
static inline bool
fake_enter_own_network (void)
{
  const uid_t uid = geteuid ();
  const gid_t gid = getegid ();

  if (unshare (CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
    {
      g_printerr ("# no network namespace (%s): the fake cameras share 127.0.0.1\n",
                  g_strerror (errno));
      return false;
    }
  if (uid != 0)
    {
      g_autofree gchar *uid_map = g_strdup_printf ("0 %u 1", (guint) uid);
      g_autofree gchar *gid_map = g_strdup_printf ("0 %u 1", (guint) gid);
      if (!fake_write_file ("/proc/self/setgroups", "deny") ||
          !fake_write_file ("/proc/self/uid_map", uid_map) ||
          !fake_write_file ("/proc/self/gid_map", gid_map))
        g_error ("cannot map this user into its namespace: %s", g_strerror (errno));
    }
  const char *const commands[][8] = {
    { "ip", "link", "set", "lo", "up", NULL },
    { "ip", "addr", "add", "127.0.0.2/8", "dev", "lo", NULL },
  };
  for (const auto &command : commands)
    {
      g_autoptr (GError) error = NULL;
      gint status = 0;

      g_spawn_sync (NULL, (gchar **) command, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL,
                    &status, &error);
      g_assert_no_error (error);
      g_spawn_check_wait_status (status, &error);
      g_assert_no_error (error);
    }
  return true;
}

/* A serial that no other test, nor another run of this one, takes. */
static inline std::string
fake_serial (const char *what)
{
  static guint count;
  g_autofree gchar *serial = g_strdup_printf ("%s%d-%u", what, (int) getpid (), count++);
  return serial;
}

/* The number that the fake camera gave the frame that the camera "aravis"
 * numbers @id: the fake camera numbers its frames as GigE Vision 1.x
 * numbers blocks, 1 to 65535 and then 1 again (a fresh one begins at
 * 65400), which the camera counts on past 65535. */
static inline guint64
fake_block_id (guint64 id)
{
  return (id - 1) % 65535 + 1;
}

/* The fixture's pattern: the byte at @offset of pixel (@column, @row) of
 * frame @n, for a region at (@x, @y), binned @bx × @by, at
 * @bytes_per_pixel bytes a pixel (3: RGB8, red first). */
static inline guint8
fake_pattern_byte (guint64 n, guint x, guint y, guint column, guint row, guint bx, guint by,
                   guint bytes_per_pixel, guint offset)
{
  const guint64 sx = (guint64) (x + column) * bx, sy = (guint64) (y + row) * by;

  if (bytes_per_pixel == 1)
    return (guint8) (sx + 3 * sy + n);
  if (bytes_per_pixel == 3)
    return (guint8) (sx + 3 * sy + n + 64 * offset);
  const guint16 value = (guint16) (7 * sx + 13 * sy + n);
  return offset == 0 ? (guint8) value : (guint8) (value >> 8);
}
