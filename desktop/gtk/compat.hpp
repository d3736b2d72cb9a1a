#pragma once
// The one place for GTK/WebKitGTK version differences.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Replies to page messages need script message handlers with reply (WebKitGTK 2.40).
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is required (script message handlers with reply)"
#endif
