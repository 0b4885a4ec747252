/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* zel-serve: what its main hands to the part that serves. */

#include <gio/gio.h>
#include <zel.h>

struct ServeOptions
{
  const char *camera;
  const char *gige_address;
  const char *serial;
  const char *stream_endpoint;
  bool pub;
  const char *curve_secret;
  const char *curve_clients;
};

/* Each serves @camera (opened, settings applied, not recording) until
 * @stop is cancelled or the camera's recording ends; returns the tool's
 * exit status and prints one line on failure. */
int serve_gige (ZelCamera *camera, const ServeOptions &options, GCancellable *stop);
int serve_stream (ZelCamera *camera, const ServeOptions &options, GCancellable *stop);
