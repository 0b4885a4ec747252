/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Serving over GigE Vision is not in this build yet. */

#include "zel-serve.h"
#include "zel-tool.h"

int
serve_gige (ZelCamera          *camera,
            const ServeOptions &options,
            GCancellable       *stop)
{
  (void) camera;
  (void) options;
  (void) stop;
  return zel_tool_fail ("zel-serve", "--gige is not available in this build");
}
