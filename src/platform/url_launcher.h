// Opening a URL in the user's default browser. The launcher is an interface
// so that its users can be given another one (tests record the URLs).
//
//   default_url_launcher()->launch("http://127.0.0.1:3000");  // throws Error on failure
#pragma once

#include <memory>
#include <string>

namespace tunelink {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Returns once the desktop has taken the URL over (not when the browser
  // closes); throws Error describing the failure.
  virtual void launch(const std::string& url) = 0;
};

// The desktop's default handler for the URL's scheme, through GIO.
class DesktopUrlLauncher final : public UrlLauncher {
 public:
  void launch(const std::string& url) override;
};

std::shared_ptr<UrlLauncher> default_url_launcher();

}  // namespace tunelink
