// Runs in the web engine's page process: gives a view's requests the Origin the view was made
// with, when they carry none or a file one (the main page is a local file).
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "ui/window/origin_rule.h"

namespace {

void onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer data) {
  const auto* origin = static_cast<std::string*>(data);
  if (origin->empty()) return;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return;
  const char* current = soup_message_headers_get_one(headers, "Origin");
  if (ui::gtkwin::replacesOrigin(current)) soup_message_headers_replace(headers, "Origin", origin->c_str());
}

gboolean onUserMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "origin") != 0) return FALSE;
  GVariant* value = webkit_user_message_get_parameters(message);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    *static_cast<std::string*>(data) = g_variant_get_string(value, nullptr);
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* origin = new std::string;
  g_object_set_data_full(G_OBJECT(page), "installer-origin", origin,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), origin);
  g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), origin);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
