#include "platform/url_launcher.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/errors.h"
#include "platform/process_environment.h"

namespace tunelink {

void DesktopUrlLauncher::launch(const std::string& url) {
  // The browser is the user's: it gets the environment we were started
  // with, not what we set for ourselves. GLib's spawn closes every
  // descriptor above 2 in the child.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : added_environment()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error) != FALSE;
  g_object_unref(context);
  if (launched) return;
  std::string reason = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  throw Error(fmt::format("Cannot open {} in the default browser: {}", url, reason));
}

std::shared_ptr<UrlLauncher> default_url_launcher() { return std::make_shared<DesktopUrlLauncher>(); }

}  // namespace tunelink
