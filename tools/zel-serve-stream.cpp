/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-serve --stream: serves a camera as a ZeroMQ stream. Not built yet:
 * the run is refused. */

#include "zel-serve.h"

#include "zel-tool.h"

int
serve_stream (ZelCamera          *camera,
              const ServeOptions &options,
              GCancellable       *stop)
{
  (void) camera;
  (void) options;
  (void) stop;
  return zel_tool_fail ("zel-serve", "--stream is not built yet");
}
