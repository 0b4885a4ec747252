/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * zel-serve's two ways of serving a camera: as a GigE Vision device
 * (zel-serve-gige.cpp) and as a ZeroMQ stream (zel-serve-stream.cpp).
 * zel-serve.cpp parses the options, opens the camera, applies its
 * settings, and hands it to one of them.
 */

#include <zel.h>

#include <gio/gio.h>

struct ServeOptions {
  const char *camera;            /* the camera's name */
  const char *gige_address;      /* --gige, or NULL */
  const char *serial;            /* --serial, or NULL */
  const char *stream_endpoint;   /* --stream, or NULL */
  bool pub;                      /* --pub */
  const char *curve_secret;      /* --curve-secret FILE, or NULL */
  const char *curve_clients;     /* --curve-clients DIR, or NULL */
};

/* Each serves @camera (opened, settings applied, not recording) until
 * @stop is cancelled or the camera's recording ends; returns the tool's exit status and prints one line on failure. */
int serve_gige (ZelCamera *camera, const ServeOptions &options, GCancellable *stop);
int serve_stream (ZelCamera *camera, const ServeOptions &options, GCancellable *stop);
