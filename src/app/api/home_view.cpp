/*
 * Answers the web page request in two steps: HomeViewData gathers the current state into one JSON
 * object, and HomeView renders the template with it. Nothing is cached between requests, so each
 * page load shows the values of that moment.
 */
#include "app/api/home_view.hpp"

#include "app/api/app.hpp"
#include "app/api/startup.hpp"
#include "app/api/web_state.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

nlohmann::json HomeViewData(const Context& c) {
  using nlohmann::json;
  WebAppDirs dirs = WebAppFolders();
  // Read once, so both run mode entries below agree: "PROD" gives "( Mode : PROD )" for display
  // and plain "PROD" under `runmode`.
  std::string run_mode = WebRunMode();
  json data = json::object();
  data["VERSION"] = WebVersion();
  data["BUILD_DATE"] = WebBuildDate();
  data["RUN_MODE"] = cvnlib::Format("( Mode : %s )", run_mode);
  data["runmode"] = run_mode;
  data["readerTypeChoices"] = GlReaderTypeChoices();
  data["pedTypeChoices"] = PedTypeChoices();
  data["dispenserTypeChoices"] = DispenserTypeChoices();
  data["upsTypeChoices"] = UpsTypeChoices();
  data["GlAppDirGlobal"] = dirs.global;
  data["GlAppDirLocal"] = dirs.local;
  data["GlAppDirSystem"] = dirs.system;
  data["GlAppDirCache"] = dirs.cache;
  data["LASTTXNNO"] = WebLastCvRefNo();
  data["runserver"] = util::GlRunServer();
  data["pin"] = GlRandPin();
  data["can_init"] = !WebIsRegistered();
  data["provider_type"] = WebProviderType();
  data["up"] = WebUpdateAvailable();
  data["remote_version"] = "";
  // An empty string when the request has no such header.
  data["listen_address"] = c.Header("Host");
  return data;
}

void HomeView(const App& app, Context& c) {
  std::string html;
  // The page is built in full before anything is put in the response, so a failed render sends no
  // partial HTML; the cause goes only to the debug log.
  if (cvnlib::Err err = app.Render("home.html", HomeViewData(c), html)) {
    cvnlib::LOGDebug("HomeView %s", *err);
    c.String(500, "Internal Server Error");
    return;
  }
  c.HTML(200, std::move(html));
}

}  // namespace app::api
