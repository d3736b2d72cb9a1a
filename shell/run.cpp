#include "shell/run.hpp"

#include <utility>

#include "context/context_thread.hpp"
#include "desktop/facilities.hpp"
#include "desktop/run.hpp"
#include "shell/commands.hpp"
#include "shell/handlers.hpp"
#include "shell/setup.hpp"
#include "updater/updater.hpp"
#include "web/assets.hpp"

namespace pk::shell {

void run() {
  desktop::AppBuilder builder;
  // The framework initialises facilities in this order.
  builder.plugin(desktop::dialog_facility())
      .plugin(desktop::process_facility())
      .plugin(updater::updater_facility())
      .plugin(desktop::opener_facility(true));
  builder.invoke_handler(handle_command)
      .on_menu_event(handle_menu_event)
      .setup_routine(shell_setup)
      .on_window_event(handle_main_window_event)
      .on_second_launch(restore_main_window);

  // The asset set moves into the context-building thread; nothing of it stays here.
  auto context = context::build_context_on_thread(web::embedded_assets());
  desktop::run(std::move(builder), std::move(context));
}

}  // namespace pk::shell
