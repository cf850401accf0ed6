#include "platform/url_launcher.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/errors.h"

namespace tunelink {

void DesktopUrlLauncher::launch(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return;
  std::string reason = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  throw Error(fmt::format("Cannot open {} in the default browser: {}", url, reason));
}

std::shared_ptr<UrlLauncher> default_url_launcher() { return std::make_shared<DesktopUrlLauncher>(); }

}  // namespace tunelink
