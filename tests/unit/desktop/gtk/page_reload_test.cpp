/*
 * Checks that is_network_failure picks out, by GError domain and code, the failures another try
 * may not meet: refused or closed connections, unreachable hosts or networks, timeouts, partial
 * input, and resolver not-found or temporary failures. Cancellations, internal resolver errors,
 * generic or unsupported I/O errors, TLS and WebKit policy errors, and a null error are not
 * counted as network failures.
 */
#include "desktop/gtk/page_reload.hpp"

#include <gtest/gtest.h>

namespace {

using pk::desktop::gtk::is_network_failure;

TEST(NetworkFailure, OnlyWhatAnotherTryMayNotMeet) {
  struct Case {
    GQuark domain;
    int code;
    bool network;
  };
  const Case cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true},  // what WebKit reports for a server not up
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, true},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, true},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, true},
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, true},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, true},  // no name service yet at boot
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, true},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_INTERNAL, false},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, false},  // another load took its place
      {G_IO_ERROR, G_IO_ERROR_FAILED, false},
      {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, false},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, false},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, false},
  };
  for (const auto& c : cases) {
    // Each iteration owns a fresh error with the case's domain and code, and the error is freed
    // when the iteration ends.
    const pk::desktop::gtk::GErrorPtr error(g_error_new_literal(c.domain, c.code, "test"));
    // On a mismatch the message names the domain through its quark string together with the
    // numeric code.
    EXPECT_EQ(is_network_failure(error.get()), c.network) << g_quark_to_string(c.domain) << " " << c.code;
  }
  EXPECT_FALSE(is_network_failure(nullptr));
}

}  // namespace
